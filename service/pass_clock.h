// The shutdown pass's time: one value over an injected clock that owns the pass's deadline and
// answers how long its next list, Tools check, command or wait may take.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>

#include "core/shell_commands.h"

namespace tolbrin {

class TPassClock {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;
  using Now = std::function<TimePoint()>;

  // `pass`: the whole pass from now; `query` and `power`: the longest list or Tools check and
  // the longest suspend or stop; `now`: steady_clock's when empty.
  TPassClock(TRunTimeout pass, TRunTimeout query, TRunTimeout power, Now now = {});

  TimePoint Deadline() const { return deadline_; }
  // Time to the deadline; never below zero.
  TRunTimeout Left() const;
  bool Out() const { return Left().count() <= 0; }

  // The machines still to save set the query bound: each keeps a reserve of three queries (its
  // Tools check, its command's least share and the list after it), the end one more; the
  // reserves together at most half the pass. The planned query bound is never below what a
  // list needs (2 s, or a quarter of a very short pass), and never above `query`.
  void PlanFor(std::size_t machines);
  TRunTimeout Query() const { return query_; }
  // The next list or Tools check with `after` machines still to save behind it: the time left
  // beyond their reserves and the end's margin, so a slow query that succeeds is not cut while
  // the pass has time; never below the planned bound nor above `query`.
  TRunTimeout Query(std::size_t after) const;
  TRunTimeout MachineReserve() const { return 3 * share_; }
  // What the end keeps: the list that judges the last command.
  TRunTimeout EndMargin() const { return query_; }

  // A suspend or stop with `after` machines still to save behind it: what is left beyond their
  // reserves and the end's margin, at least an even share of it when behind time; the last one
  // runs to the end's margin. At most `power`; at least 1 ms while any time is left.
  TRunTimeout Command(std::size_t after) const;
  // A second try (the hard command after a failed soft one) runs only within the time beyond
  // the reserves: zero when there is none.
  TRunTimeout Retry(std::size_t after) const;
  // A wait for a start under way: what is left beyond saving one machine it brings up and the
  // end's margin, at most `power`; zero when none.
  TRunTimeout Wait() const;

 private:
  TimePoint Now_() const { return now_ ? now_() : std::chrono::steady_clock::now(); }
  Now now_;
  TRunTimeout pass_, query_max_, power_;
  TRunTimeout query_;
  TRunTimeout share_;  // a query's part of the reserves, without the floor
  TimePoint deadline_;
};

}  // namespace tolbrin
