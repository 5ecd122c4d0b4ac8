// The shutdown pass's time as a value: a table of moments, no real time.
#include <gtest/gtest.h>

#include "service/pass_clock.h"

namespace tolbrin::test {
namespace {

using ms = std::chrono::milliseconds;

struct ClockCase {
  const char* what;
  long long pass, query, power;
  size_t plan;        // machines to save when the pass plans
  long long elapsed;  // since the pass began
  size_t after;       // machines still to save behind the next command
  long long want_query, want_next_query, want_command, want_retry, want_wait;
  friend void PrintTo(const ClockCase& c, std::ostream* os) { *os << c.what; }
};

const ClockCase kClockCases[] = {
    // 25 minutes, three machines: every bound at its cap.
    {"long_pass", 1500000, 20000, 600000, 3, 0, 2, 20000, 20000, 600000, 600000, 600000},
    // A 90 s stop time-out (81 s of pass), three suspends of 40 s. The second keeps a reserve
    // for the third only; the last runs to the end's margin, no reserve for those that had
    // their turn.
    {"second_of_three", 81000, 20000, 600000, 3, 40000, 1, 3681, 20000, 26276, 26276, 26276},
    {"last_of_three", 81000, 20000, 600000, 3, 66300, 0, 3681, 11019, 11019, 11019, 0},
    // A short pass for five machines: the list's floor is no reserve of each of them.
    {"short_pass_many", 10000, 20000, 600000, 5, 0, 4, 2000, 4472, 4472, 4472, 7118},
    // Behind time: the machines still to save share what is left; no second try beyond it;
    // the next list has the floor.
    {"behind_time", 10000, 20000, 600000, 5, 6000, 4, 2000, 2000, 400, 0, 1118},
    // A minute for ten machines: the next list has the time beyond the nine reserves, so lists
    // of 2.5 s that succeed are not cut; behind time it has the floor.
    {"ten_machines_early", 60000, 20000, 600000, 10, 5000, 9, 2000, 20000, 27701, 27701, 50189},
    {"ten_machines_late", 60000, 20000, 600000, 10, 45000, 3, 2000, 4567, 4567, 4567, 10189},
    {"ten_machines_behind", 60000, 20000, 600000, 10, 50000, 3, 2000, 2000, 2000, 0, 5189},
    // Too late for the list after it: the command still has what is left.
    {"too_late_for_the_list", 10000, 20000, 600000, 0, 9000, 0, 2500, 2500, 1000, 0, 0},
    {"out_of_time", 10000, 20000, 600000, 0, 10000, 0, 2500, 2500, 0, 0, 0},
    {"past_the_end", 10000, 20000, 600000, 0, 12000, 0, 2500, 2500, 0, 0, 0},
    {"no_pass", 0, 20000, 600000, 0, 0, 0, 1, 1, 0, 0, 0},
    // A short query bound of the caller is kept.
    {"short_query", 1500000, 500, 600000, 3, 0, 1, 500, 500, 600000, 600000, 600000},
    // The power bound caps a command however much time is left.
    {"power_cap", 1500000, 20000, 3000, 1, 0, 0, 20000, 20000, 3000, 3000, 3000},
};

class PassClockTest : public ::testing::TestWithParam<ClockCase> {};

TEST_P(PassClockTest, AnswersByTheTimeLeft) {
  const ClockCase& c = GetParam();
  std::chrono::steady_clock::time_point now{};
  TPassClock clock(ms(c.pass), ms(c.query), ms(c.power), [&] { return now; });
  clock.PlanFor(c.plan);
  now += ms(c.elapsed);
  EXPECT_EQ(clock.Query(), ms(c.want_query));
  EXPECT_EQ(clock.Query(c.after), ms(c.want_next_query));
  EXPECT_EQ(clock.Command(c.after), ms(c.want_command));
  EXPECT_EQ(clock.Retry(c.after), ms(c.want_retry));
  EXPECT_EQ(clock.Wait(), ms(c.want_wait));
  EXPECT_EQ(clock.Out(), c.elapsed >= c.pass);
  EXPECT_EQ(clock.Left(), ms(std::max(0LL, c.pass - c.elapsed)));
}

INSTANTIATE_TEST_SUITE_P(Moments, PassClockTest, ::testing::ValuesIn(kClockCases),
                         [](const auto& info) { return std::string(info.param.what); });

}  // namespace
}  // namespace tolbrin::test
