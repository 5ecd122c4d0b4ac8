// The shutdown pass's sweeps against a fake vmrun, a fake process table and a fake clock: who
// starts what during which command, and how the pass ends.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>

#include "core/jobs_reader.h"
#include "service/shutdown_pass.h"
#include "service_fixture.h"

namespace tolbrin::test {
namespace {

using ::testing::Contains;
using ::testing::Not;
using ms = std::chrono::milliseconds;
using TimePoint = std::chrono::steady_clock::time_point;

// vmrun as the pass sees it: machines by the path vmrun lists them under; each command takes
// its time on the fake clock.
class FakeRunner : public IPassRunner {
 public:
  explicit FakeRunner(TimePoint& now) : now_(now) {}
  struct Machine {
    bool running = false;
    long long command_ms = 1000;  // a suspend's length
    bool fails = false;
  };
  Tvmrun::TListRun List(TRunTimeout bound) override {
    calls.push_back("list");
    Tvmrun::TListRun run;
    if (list_ms > bound.count()) {
      now_ += bound;
      run.failure = "did not end in time";
      return run;
    }
    now_ += ms(list_ms);
    if (failing_lists > 0) {
      --failing_lists;
      run.failure = "exit code 1";
      return run;
    }
    std::string lines;
    int n = 0;
    for (const auto& [path, m] : machines)
      if (m.running) {
        lines += path + "\n";
        ++n;
      }
    run.output = "Total running VMs: " + std::to_string(n) + "\n" + lines;
    run.whole = true;
    return run;
  }
  Tvmrun::TToolsState Tools(const std::string& vmx, TRunTimeout) override {
    calls.push_back("tools " + vmx);
    now_ += ms(100);
    return Tvmrun::TToolsState::Present;
  }
  Tvmrun::TCommandOutcome Command(const std::string& vmx, bool, bool hard,
                                  TRunTimeout bound) override {
    calls.push_back("suspend " + vmx + (hard ? " hard" : " soft"));
    bounds.push_back(bound.count());
    Machine* m = Find(vmx);
    const long long takes = m ? m->command_ms : 100;
    // What others do while it runs.
    if (during) during(vmx);
    if (takes > bound.count()) {
      now_ += bound;
      return {false, "did not end in time"};
    }
    now_ += ms(takes);
    if (!m || m->fails) return {false, "exit code 255"};
    m->running = false;
    return {true, ""};
  }
  // By the job's spelling, or by the file it names.
  Machine* Find(const std::string& vmx) {
    if (auto it = machines.find(vmx); it != machines.end()) return &it->second;
    std::error_code ec;
    for (auto& [path, m] : machines)
      if (std::filesystem::equivalent(path, vmx, ec)) return &m;
    return nullptr;
  }
  int Runs() const { return static_cast<int>(calls.size()); }

  std::map<std::string, Machine> machines;
  std::vector<std::string> calls;
  std::vector<long long> bounds;
  int failing_lists = 0;
  long long list_ms = 100;  // a list's length
  std::function<void(const std::string&)> during;

 private:
  TimePoint& now_;
};

class ShutdownSweepTest : public ServiceFixture {
 protected:
  void SetUp() override {
    ServiceFixture::SetUp();
    PrepareForPass();
    sleeper_.on_sleep = [this](int) {
      now_ += ms(TStartWatch::kPollMs);
      if (on_poll) on_poll();
    };
  }
  // One pass over `jobs` (path, selected) with a 25-minute clock unless `pass` says otherwise.
  void RunPass(const std::vector<JobSpec>& jobs, TRunTimeout pass = std::chrono::minutes(25)) {
    TRODorozaJobList list;
    list.FileExists = true;
    std::string machines;
    for (const JobSpec& j : jobs) {
      TJobItem item;
      item.fileName = j.vmx;
      item.IsSelected = j.selected;
      item.RunForeground = j.foreground;
      list.Job.push_back(item);
      machines += Tvmrun::NormalizedPath(j.vmx) + "\n";
    }
    TPassClock clock(pass, std::chrono::seconds(20), std::chrono::minutes(10),
                     [this] { return now_; });
    TStartWatch::TSeams seams;
    seams.processes = [this] { return processes_; };
    seams.arguments = [this](int pid) { return arguments_[pid]; };
    seams.folder = [](int) { return std::string(); };
    seams.launcher_lock = [this](std::string& why) {
      why = "its lock";
      return launcher_ ? platform::TInstanceLock::Result::kHeld
                       : platform::TInstanceLock::Result::kAcquired;
    };
    seams.now = [this] { return now_; };
    TStartWatch watch(seams, machines);
    for (const auto& vmx : stopped_) watch.AddStopped(vmx, now_);
    TShutdownPass::TOptions options;
    options.wait_limit = std::chrono::minutes(10);
    TShutdownPass pass_run(list, clock, watch, runner_, sleeper_, options);
    pass_run.Run();
    failures_ = pass_run.Failures();
    still_ = pass_run.StillAtWork();
  }
  // A running machine whose suspend takes `command_ms`.
  std::string Running(const std::string& name, long long command_ms = 1000) {
    const std::string vmx = Machine(name);
    runner_.machines[vmx] = {true, command_ms, false};
    return vmx;
  }
  std::string Off(const std::string& name) {
    const std::string vmx = Machine(name);
    runner_.machines[vmx] = {false, 1000, false};
    return vmx;
  }
  long Suspends(const std::string& vmx) const {
    return std::count_if(runner_.calls.begin(), runner_.calls.end(), [&](const std::string& c) {
      return c.rfind("suspend " + vmx + " ", 0) == 0;
    });
  }
  platform::ProcessEntry VmrunStart(int pid, const std::string& vmx) {
    arguments_[pid] = {"vmrun", "-T", "ws", "start", vmx, "gui"};
    return Own(pid, "vmrun");
  }

  TimePoint now_{};
  FakeRunner runner_{now_};
  std::map<int, std::vector<std::string>> arguments_;
  std::vector<std::string> stopped_;
  bool launcher_ = false;
  std::function<void()> on_poll;
  int failures_ = -1;
  std::string still_;
};

// A machine of the job list started while another machine's slow suspend runs is saved before
// the pass ends, selected or not: in its turn when it comes later, by the next sweep when its
// turn has passed; one saved first and started again is saved again.
TEST_F(ShutdownSweepTest, MachinesStartedDuringASlowSuspendAreSaved) {
  struct Case {
    const char* what;
    bool selected;
    bool before;  // its job comes before the slow one's
    bool saved_first;  // it ran at the start and was saved before the slow suspend
  } cases[] = {
      {"unselected_after", false, false, false},
      {"unselected_before", false, true, false},
      {"selected_before", true, true, false},
      {"selected_saved_first", true, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    runner_.machines.clear();
    runner_.calls.clear();
    const std::string tag = std::string(" ") + c.what;
    const std::string slow = Running("slow" + tag, 120000);
    const std::string late = c.saved_first ? Running("late" + tag) : Off("late" + tag);
    runner_.during = [&](const std::string& vmx) {
      if (vmx == slow) runner_.machines[late].running = true;
    };
    if (c.before)
      RunPass({{late, c.selected}, {slow}});
    else
      RunPass({{slow}, {late, c.selected}});
    runner_.during = nullptr;
    EXPECT_FALSE(runner_.machines[late].running);
    EXPECT_FALSE(runner_.machines[slow].running);
    EXPECT_EQ(Suspends(late), c.saved_first ? 2 : 1);
    EXPECT_EQ(failures_, 0);
    EXPECT_EQ(CountLog("VM " + late + " was started during the shutdown pass: it is saved now."),
              c.before ? 1 : 0);
  }
}

// A vmrun start of a job-list machine that begins during the saves is waited for, and what it
// brings up is saved; so is one of a machine whose start the service itself stopped, which
// VMware finishes later. A start still at work when the waits end is said.
TEST_F(ShutdownSweepTest, StartsUnderWayAreWaitedFor) {
  struct Case {
    const char* what;
    bool stopped;     // the service stopped its start before the pass
    int comes_up;     // the poll at which the machine runs and the start ends; 0: never
  } cases[] = {
      {"start_begun_during_a_suspend", false, 16},
      {"stopped_start_finished_by_vmware", true, 6},
      {"stopped_start_that_never_comes", true, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    runner_.machines.clear();
    runner_.calls.clear();
    processes_.clear();
    stopped_.clear();
    const std::string tag = std::string(" ") + c.what;
    const std::string a = Running("alpha" + tag, 6000);
    const std::string x = Off("x" + tag);
    if (c.stopped) stopped_ = {x};
    runner_.during = [&](const std::string& vmx) {
      if (vmx == a && !c.stopped) processes_ = {VmrunStart(90, x)};
    };
    int polls = 0;
    on_poll = [&] {
      if (++polls == c.comes_up) {
        runner_.machines[x].running = true;
        processes_.clear();
      }
    };
    RunPass({{a}, {x}});
    on_poll = nullptr;
    runner_.during = nullptr;
    EXPECT_EQ(runner_.machines[x].running, false);
    EXPECT_EQ(Suspends(x), c.comes_up ? 1 : 0);
    EXPECT_EQ(failures_, 0);
    if (!c.comes_up) {
      // Waited no longer than the grace, but the start is not over for that: the pass says so.
      EXPECT_LE(polls * TStartWatch::kPollMs, TStartWatch::kStoppedStartGrace.count());
      EXPECT_EQ(still_, "a start that the service stopped may still bring a machine up");
      // The wait's closing line names what it waited for; no launcher was involved.
      EXPECT_EQ(CountLog("The start of " + Tvmrun::NormalizedPath(x) +
                         " that the service stopped is waited for no longer."),
                1);
      EXPECT_EQ(CountLog("The owner's launcher is not running."), 0);
      EXPECT_EQ(CountLog("The start of " + Tvmrun::NormalizedPath(x) +
                         " that the service stopped may still bring it up."),
                1);
    } else {
      EXPECT_EQ(still_, "");
    }
  }
  // A start that outlives every wait leaves the pass unclean.
  runner_.machines.clear();
  const std::string b = Running("beta");
  const std::string y = Off("y");
  processes_ = {VmrunStart(91, y)};
  on_poll = nullptr;
  RunPass({{b}, {y, false}});
  EXPECT_EQ(still_, "a vmrun start of a machine of the job list still runs");
  EXPECT_EQ(CountLog("A vmrun start of a machine of the job list still runs after 600000 ms "
                     "(process 91)."),
            1);
}

// A job whose path can't be looked at (its linked folder on a share that is gone, a link loop)
// is of unknown state, never off: a selected one is saved by its path and, never shown off,
// counts; an unselected one is logged and does not.
TEST_F(ShutdownSweepTest, APathThatCannotBeLookedAtIsNeverOff) {
  // vmrun lists the machine under its real path on the share, gone now as well.
  const std::string real = Path("share/vm/vm.vmx");
  runner_.machines[real] = {true, 1000, true};
  std::filesystem::create_directories(Path("links"));
  std::filesystem::create_directory_symlink(Path("share/vm"), Path("links/vm"));
  const std::string job = Path("links/vm/vm.vmx");
  const std::string loop = Path("links/loop.vmx");
  std::filesystem::create_symlink(loop, loop);
  const std::string good = Running("good");
  RunPass({{job}, {loop, false}, {good}});
  // Its Tools can't be asked: the soft command, then the hard one.
  EXPECT_EQ(Suspends(job), 2);
  EXPECT_EQ(Suspends(loop), 0);
  EXPECT_EQ(CountLog("VM " + job + " no longer runs: nothing is left to save after its suspend."),
            0);
  EXPECT_EQ(CountLog("VM " + job + " may be running, but its .vmx is not found: it is saved by "
                     "its path."),
            1);
  EXPECT_FALSE(runner_.machines[good].running);
  // The job's machine: no whole list showed it off.
  EXPECT_EQ(failures_, 1);
}

// A list that fails once leaves every state unknown for a while: the machines saved meanwhile
// and seen off by a later whole list are no failure; an unselected running one is suspended as
// soon as a whole list shows it; the lock folders follow the last list.
TEST_F(ShutdownSweepTest, AListThatFailsOnceIsMadeGoodByTheNextWholeOne) {
  const std::string sel = Running("selected");
  const std::string unsel = Running("unselected");
  const std::string stale = Off("stale");
  std::filesystem::create_directories(stale + ".lck");
  runner_.failing_lists = 1;
  RunPass({{sel}, {unsel, false}, {stale, false}});
  EXPECT_FALSE(runner_.machines[sel].running);
  EXPECT_FALSE(runner_.machines[unsel].running);
  EXPECT_EQ(Suspends(unsel), 1);
  EXPECT_FALSE(std::filesystem::exists(stale + ".lck"));
  EXPECT_EQ(CountLog("Lock folder of " + stale +
                     " kept: the running virtual machines could not be listed."),
            0);
  EXPECT_EQ(failures_, 0);
}

// An unselected job whose .vmx can't be read and that no whole list shows running is logged and
// is no failure of a pass that saved everything.
TEST_F(ShutdownSweepTest, AnUnreadableJobNotShownRunningIsNoFailure) {
  std::filesystem::create_directories(Path("bad"));
  const std::string pipe = Path("bad/pipe.vmx");
  ASSERT_EQ(mkfifo(pipe.c_str(), 0600), 0);
  const std::string a = Running("alpha");
  RunPass({{pipe, false}, {a}});
  EXPECT_FALSE(runner_.machines[a].running);
  auto lines = Log();
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [&](const std::string& l) {
                            return l.rfind("Error: VM " + pipe + " skipped: ", 0) == 0;
                          }),
            1);
  EXPECT_EQ(failures_, 0);
}

// One machine through two spellings of its path, with a slow suspend that succeeds: one
// command, judged off at the second job's turn.
TEST_F(ShutdownSweepTest, OneMachineThroughTwoSpellingsGetsOneCommand) {
  const std::string vmx = Running("twice", 90000);
  std::filesystem::create_directory_symlink(std::filesystem::path(vmx).parent_path(),
                                            Path("linked"));
  const std::string other = Path("linked/twice.vmx");
  RunPass({{other}, {vmx}});
  EXPECT_EQ(Suspends(other), 1);
  EXPECT_EQ(Suspends(vmx), 0);
  EXPECT_EQ(CountLog("VM " + other + " runs as " + vmx + "."), 1);
  EXPECT_EQ(failures_, 0);
}

// The vmrun runs per machine saved do not grow with the other jobs: a list at the start, then
// a Tools check, a command and a list for each machine saved.
TEST_F(ShutdownSweepTest, RunsPerMachineSavedDoNotGrowWithTheOtherJobs) {
  for (const int others : {0, 100}) {
    SCOPED_TRACE(others);
    runner_.machines.clear();
    runner_.calls.clear();
    std::vector<JobSpec> jobs;
    for (int i = 0; i < 5; ++i)
      jobs.push_back({Running("run " + std::to_string(i) + " " + std::to_string(others), 30000)});
    for (int i = 0; i < others; ++i) {
      const std::string name = "idle " + std::to_string(i);
      jobs.push_back({i % 2 ? Off(name) : Path("vms/" + name + "/gone.vmx"), i % 3 != 0});
    }
    RunPass(jobs);
    EXPECT_EQ(runner_.Runs(), 1 + 3 * 5);
    EXPECT_EQ(failures_, 0);
  }
}

// Slow suspends that succeed are never cut while the pass has time beyond a reserve for each
// machine still to save: only the machines that need a command count.
TEST_F(ShutdownSweepTest, SlowSuspendsThatSucceedAreNeverCut) {
  struct Case {
    const char* what;
    int running;  // the first jobs, each suspend `takes` long
    int idle;     // jobs after them that need no command
    long long takes;
  } cases[] = {
      // Twenty jobs, only the first running: its suspend takes nearly the whole pass.
      {"one_of_twenty", 1, 19, 70000},
      // Ten running machines whose suspends take 60 % of the pass together.
      {"ten_of_ten", 10, 0, 4800},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    runner_.machines.clear();
    runner_.calls.clear();
    std::vector<JobSpec> jobs;
    for (int i = 0; i < c.running; ++i)
      jobs.push_back({Running("slow " + std::to_string(i) + " " + c.what, c.takes)});
    for (int i = 0; i < c.idle; ++i) {
      const std::string name = "idle " + std::to_string(i) + " " + c.what;
      jobs.push_back({i % 2 ? Off(name) : Path("vms/" + name + "/gone.vmx"), i % 3 != 0});
    }
    RunPass(jobs, ms(80000));
    for (const auto& job : jobs)
      EXPECT_FALSE(runner_.machines[job.vmx].running) << job.vmx;
    for (const long long bound : runner_.bounds) EXPECT_GE(bound, c.takes);
    EXPECT_EQ(failures_, 0);
  }
}

// When time can't save every machine it is spent saving machines: the last command runs to the
// end's margin, with no reserve kept for the machines that had their turn.
TEST_F(ShutdownSweepTest, TheLastCommandRunsToTheEndsMargin) {
  std::vector<std::string> vms;
  for (const char* name : {"one", "two", "three"}) vms.push_back(Running(name, 40000));
  RunPass({{vms[0]}, {vms[1]}, {vms[2]}}, ms(81000));
  ASSERT_EQ(runner_.bounds.size(), 3u);
  EXPECT_FALSE(runner_.machines[vms[0]].running);
  // The second keeps a reserve for the third (three queries of 3681 ms) and the end's margin.
  const long long second_begins = 100 + 100 + 40000 + 100 + 100;
  EXPECT_EQ(runner_.bounds[1], 81000 - second_begins - 3681 - 3 * 3681);
  // The third: all that is left, less the list after it.
  const long long third_begins = second_begins + runner_.bounds[1] + 100 + 100;
  EXPECT_EQ(runner_.bounds[2], 81000 - third_begins - 3681);
  EXPECT_EQ(failures_, 2);
}

}  // namespace
}  // namespace tolbrin::test

namespace tolbrin::test {
namespace {

// Slow lists that succeed, among many machines to save, are not cut while the pass has time
// beyond the reserves of the machines still to save: every machine is saved, the unselected
// running one last as well.
TEST_F(ShutdownSweepTest, SlowListsAmongManyMachinesAreNotCut) {
  std::vector<JobSpec> jobs;
  for (int i = 0; i < 10; ++i) jobs.push_back({Running("m" + std::to_string(i), 200)});
  const std::string unselected = Running("unselected");
  jobs.push_back({unselected, false});
  runner_.list_ms = 2500;
  RunPass(jobs, std::chrono::seconds(60));
  for (const auto& [vmx, m] : runner_.machines) EXPECT_FALSE(m.running) << vmx;
  EXPECT_EQ(failures_, 0);
  EXPECT_EQ(CountLog("Error: vmrun list failed (did not end in time): which virtual machines run "
                     "is unknown."),
            0);
  EXPECT_EQ(Suspends(unselected), 1);
}

}  // namespace
}  // namespace tolbrin::test
