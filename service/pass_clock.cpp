#include "service/pass_clock.h"

#include <algorithm>

namespace tolbrin {

TPassClock::TPassClock(TRunTimeout pass, TRunTimeout query, TRunTimeout power, Now now)
    : now_(std::move(now)), pass_(std::max(pass, TRunTimeout(0))), query_max_(query),
      power_(power), query_(query), share_(query) {
  deadline_ = Now_() + pass_;
  PlanFor(0);
}

TRunTimeout TPassClock::Left() const {
  return std::max(std::chrono::duration_cast<TRunTimeout>(deadline_ - Now_()), TRunTimeout(0));
}

void TPassClock::PlanFor(std::size_t machines) {
  const long long parts = 2 * (3 * static_cast<long long>(machines) + 2);
  const TRunTimeout floor =
      std::min(TRunTimeout(std::chrono::seconds(2)), TRunTimeout(pass_.count() / 4));
  const TRunTimeout share(pass_.count() / parts);
  query_ = std::min(std::max(share, std::max(floor, TRunTimeout(1))), query_max_);
  // The floor is what one list needs, not what every machine keeps: floored reserves of many
  // machines would take the whole pass and cut every slow list.
  share_ = std::min(std::max(share, TRunTimeout(1)), query_);
}

TRunTimeout TPassClock::Query(std::size_t after) const {
  const TRunTimeout beyond =
      Left() - EndMargin() - MachineReserve() * static_cast<long long>(after);
  return std::clamp(beyond, query_, std::max(query_, query_max_));
}

TRunTimeout TPassClock::Command(std::size_t after) const {
  const TRunTimeout left = Left();
  if (left.count() <= 0) return TRunTimeout(0);
  // Too late for the list after it: the command still has what is left.
  const TRunTimeout room = left - EndMargin();
  if (room.count() <= 0) return std::min(left, power_);
  const long long n = static_cast<long long>(after);
  TRunTimeout bound = room - MachineReserve() * n;
  // Behind time: the machines still to save share what is left.
  bound = std::max(bound, TRunTimeout(room.count() / (n + 1)));
  return std::clamp(bound, TRunTimeout(1), power_);
}

TRunTimeout TPassClock::Retry(std::size_t after) const {
  const TRunTimeout bound =
      Left() - EndMargin() - MachineReserve() * static_cast<long long>(after);
  return std::clamp(bound, TRunTimeout(0), power_);
}

TRunTimeout TPassClock::Wait() const {
  return std::clamp(Left() - EndMargin() - MachineReserve(), TRunTimeout(0), power_);
}

}  // namespace tolbrin
