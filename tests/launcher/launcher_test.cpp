/*
 * Tests TTbqLoad::Run in-process against the VmSim simulator, inside a Sandbox folder tree. SetUp
 * writes the folder config, a tolbrin.ini that points at the simulator's vmrun, turns automatic
 * start on, copies the template database and installs a fake sleeper, so every pause is recorded
 * instead of slept. Each test writes its job list with WriteJobs, may add tags, marks or simulator
 * settings, runs the launcher once, then checks the vmrun power calls, the launcher's own log
 * lines, the recorded pauses and each machine's run mode. TearDown unhooks the sleeper and closes
 * the database before the sandbox goes.
 */
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/app_db.h"
#include "core/startup_globals.h"
#include "launcher/tbq_load.h"
#include "platform/boot_time.h"
#include "platform/instance_lock.h"
#include "support/sandbox.h"
#include "support/vmsim_fixture.h"

namespace fs = std::filesystem;

namespace tolbrin {
namespace {

using test::VmSim;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

// One job of vmautorun.ini; both flags default to true, so `{vmx}` is a selected foreground job.
struct Job {
  std::string vmx;
  bool selected = true;
  bool foreground = true;
};

// The launcher's own lines start with these; the vmrun layer's lines are tested with that layer.
const char* const kOwnPrefixes[] = {
    "Autorun ",         "suspending VM",     "VMware Tools is", "VM did not",
    "Switching over",   "Unable to suspend", "Error: Failed",   "suspended VM",
    "VM has lock",      "Unable to remove",  "VM restarted",    "Error: VM failed",
    "Unable to open",   "Database opened",   "Error: Database", "Required Worker",
    "TolbrinLauncher:", "Tolbrin running",   "Error: Unable",
};

// Expected pause lists: Repeat(2000, 3) gives {2000, 2000, 2000}.
std::vector<int> Repeat(int value, int times) {
  return std::vector<int>(times, value);
}

// `a` is taken by value and extended, so Concat(Repeat(2000, 7), {2000}) gives eight entries and
// neither argument changes.
std::vector<int> Concat(std::vector<int> a, const std::vector<int>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Fixture for the in-process launcher; the sleeper, simulator and settings files it sets up are
// what TTbqLoad::Run reads and drives.
class LauncherTest : public test::Sandbox {
 protected:
  void SetUp() override {
    // The sandbox comes first: every Path() and WriteFile below depends on it.
    Sandbox::SetUp();
    WriteConf();
    // Built in SetUp, not in the constructor, so a derived fixture's constructor can change
    // install_ first.
    sim_ = std::make_unique<VmSim>(root_, install_);
    // Written after the simulator exists because it needs the simulator's install folder and vmrun
    // path.
    WriteFile("data/tolbrin.ini", "[base]\nhomePath=" + Path("home") +
                                      "/\n[vmware]\nworkstation.mainPath=" + sim_->InstallDir() +
                                      "\nworkstation.vmrun=" + sim_->VmrunPath() + "\n");
    AutostartEnabled("true");
    fs::copy_file(TOLBRIN_TEMPLATE_DB, Path("data/tolbrin.db"));
    // From here on the launcher's pauses go to sleeper_ and return at once.
    TTbqLoad::SetSleeper(&sleeper_);
  }

  void TearDown() override {
    // Unhooked before sleeper_ is destroyed with the fixture, so no later run can call into a dead
    // object.
    TTbqLoad::SetSleeper(nullptr);
    // Closes any database connection a run left open before the sandbox holding tolbrin.db is
    // removed.
    TAppDB::disconnectSQLDatabase();
    sim_.reset();
    Sandbox::TearDown();
  }

  // All four folder parameters point into the sandbox; MissingFolderParametersEndTheProgram
  // deletes this file to see the launcher refuse to start.
  void WriteConf() {
    WriteFile("sysroot/etc/tolbrin/tolbrin.conf",
              "UserAppSupportPath=" + Path("data") + "\nSystemAppPath=" + Path("prog") +
                  "\nSystemAppLogPath=" + Path("logs") +
                  "\nAppLibraryPath=" + Path("prog/Library") + "\n");
  }

  // The value is written as given, so "" yields an empty setting, not a missing one.
  void AutostartEnabled(const std::string& value) {
    WriteFile("data/generalSettings.ini",
              "[General]\nconfig.version=1.0\nautostart.Enabled=" + value + "\n");
  }

  // Jobs are numbered from 1; one job gives
  // "[jobs]\njob1=<vmx>\n[job1]\nIsSelected=true\nRunForeground=true\n", and an empty list gives
  // just "[jobs]\n".
  void WriteJobs(const std::vector<Job>& jobs) {
    std::string text = "[jobs]\n";
    for (size_t i = 0; i < jobs.size(); ++i)
      text += "job" + std::to_string(i + 1) + "=" + jobs[i].vmx + "\n";
    for (size_t i = 0; i < jobs.size(); ++i)
      text += "[job" + std::to_string(i + 1) +
              "]\nIsSelected=" + (jobs[i].selected ? "true" : "false") +
              "\nRunForeground=" + (jobs[i].foreground ? "true" : "false") + "\n";
    WriteFile("data/vmautorun.ini", text);
  }

  // The launcher's log file inside the sandbox's log folder.
  std::string LogPath() const { return Path("logs/TolbrinLauncher.log"); }
  std::vector<std::string> Log() const { return test::LogLines(LogPath()); }

  // The launcher's own lines after its start-up.
  std::vector<std::string> OwnLines() const {
    // Banner lines, "Creating new log..." and the vmrun layer's lines match no prefix and are
    // dropped.
    std::vector<std::string> out;
    for (const auto& line : Log())
      for (const char* prefix : kOwnPrefixes)
        if (line.rfind(prefix, 0) == 0) {
          out.push_back(line);
          break;
        }
    return out;
  }

  // vmrun's power commands (list and tools checks left out).
  std::vector<std::string> PowerCalls() const {
    std::vector<std::string> out;
    for (const auto& call : sim_->Calls())
      if (call.program == "vmrun" && call.args.size() >= 3 &&
          (call.args[2] == "start" || call.args[2] == "suspend" || call.args[2] == "stop"))
        out.push_back(call.Text());
    return out;
  }

  // While this tag exists the launcher waits for the autorun pass before touching any machine.
  void WriteAutorunTag() { WriteFile("logs/tolbrinAutorun.pid", "4321\r\n"); }

  // Read when SetUp builds the simulator; PlayerLauncherTest switches it to Player.
  VmSim::Install install_ = VmSim::Install::Workstation;
  std::unique_ptr<VmSim> sim_;
  // Records each pause's length in `sleeps`; `on_sleep`, when set, runs with a count that the
  // tests treat as the sleep's 1-based number.
  test::FakeSleeper sleeper_;
};

// The one-launcher lock, one file per user in the log folder whatever the environment: held by
// another launcher, this one logs that and ends before the database and any machine; a lock
// that can't be taken at all is logged and the run goes on.
TEST_F(LauncherTest, InstanceLockHeldEndsTheRunUnusableLockIsLogged) {
  std::string vmx = sim_->AddMachine("one");
  WriteJobs({{vmx}});
  fs::create_directories(Path("run"));
  setenv("XDG_RUNTIME_DIR", Path("run").c_str(), 1);
  fs::create_directories(Path("logs"));
  const std::string lock = Path("logs/TolbrinLauncher-" + std::to_string(geteuid()) + ".lock");
  {
    // Held in its own scope, so it is released at the closing brace after this run.
    platform::TInstanceLock other;
    ASSERT_EQ(other.Acquire(lock), platform::TInstanceLock::Result::kAcquired);
    // Ending early because another launcher holds the lock still counts as a normal exit.
    EXPECT_EQ(TTbqLoad::Run(), kLauncherExitOk);
  }
  EXPECT_THAT(Log(), Contains("Another TolbrinLauncher of this user is running (" + lock + " is locked), this one ends."));
  EXPECT_THAT(Log(), Not(Contains("Database opened OK.")));
  EXPECT_THAT(sim_->Calls(), IsEmpty());

  // The lock path is replaced by a folder, so the lock cannot be taken at all.
  fs::remove(lock);
  fs::create_directories(lock);
  EXPECT_EQ(TTbqLoad::Run(), kLauncherExitOk);
  auto log = Log();
  // Exactly one line must start with the lock path and end the run-on message; the text between
  // them is the reason given for the failure.
  EXPECT_EQ(std::count_if(log.begin(), log.end(),
                          [&](const std::string& l) {
                            return l.rfind("Unable to lock " + lock + ": ", 0) == 0 &&
                                   l.find("; going on without the lock.") != std::string::npos;
                          }),
            1);
  // Without the lock the walk still runs and the machine gets its window.
  EXPECT_EQ(sim_->RunMode(vmx), "gui");
}

TEST_F(LauncherTest, StartUpLogsTheBannerAndOpensTheDatabase) {
  WriteJobs({});
  EXPECT_EQ(TTbqLoad::Run(), kLauncherExitOk);
  auto log = Log();
  // Guards the slice of the first eight lines below.
  ASSERT_GE(log.size(), 8u);
  EXPECT_THAT(
      std::vector<std::string>(log.begin(), log.begin() + 8),
      ElementsAre("Creating new log...",
                  "|                                                                           |",
                  "|---------------------------------------------------------------------------|",
                  "| Started Tolbrin Launcher                                                  |",
                  "|---------------------------------------------------------------------------|",
                  "|                                                                           |",
                  "TolbrinLauncher 1.0.102", "Database opened OK."));
  // Run fills these globals: the daemon name, the log folder with a trailing slash, vmrun from
  // tolbrin.ini, and Workstation mode.
  EXPECT_EQ(DaemonName, "TolbrinLauncher");
  EXPECT_EQ(DaemonLogPath, Path("logs") + "/");
  EXPECT_EQ(VmrunPath, sim_->VmrunPath());
  EXPECT_FALSE(PlayerMode);
  // An empty job list written by WriteJobs({}) is enough to not count as a new install.
  EXPECT_THAT(log, Not(Contains(HasSubstr("New install"))));
}

TEST_F(LauncherTest, NewInstallIsNotedAndNothingElseHappens) {
  std::string vmx = sim_->AddMachine("Alpha");
  // No WriteJobs here: with no vmautorun.ini the run only logs the new install and opens the
  // database.
  EXPECT_EQ(TTbqLoad::Run(), kLauncherExitOk);
  EXPECT_THAT(
      Log(),
      Contains("|  New install                                                              |"));
  EXPECT_THAT(OwnLines(), ElementsAre("Database opened OK."));
  EXPECT_THAT(sim_->Calls(), IsEmpty());
}

// Automatic start off (or no settings file): no tag wait, no vmrun run, no pause.
TEST_F(LauncherTest, AutostartOffTouchesNothing) {
  // "missing" comes last, so removing the settings file never affects a later case.
  for (const char* setting : {"false", "", "missing"}) {
    SCOPED_TRACE(setting);
    if (std::string(setting) == "missing")
      fs::remove(Path("data/generalSettings.ini"));
    else
      AutostartEnabled(setting);
    std::string vmx = sim_->AddMachine("Alpha");
    sim_->SetRunning(vmx);
    WriteJobs({{vmx}});
    // The tag is present, yet no pause may be recorded: with automatic start off the tag is never
    // looked at.
    WriteAutorunTag();
    sleeper_.sleeps.clear();

    EXPECT_EQ(TTbqLoad::Run(), kLauncherExitOk);
    EXPECT_THAT(sim_->Calls(), IsEmpty());
    EXPECT_THAT(sleeper_.sleeps, IsEmpty());
    EXPECT_EQ(sim_->RunMode(vmx), "nogui");
    // The database is opened before the autostart setting is checked; nothing is logged after it.
    EXPECT_THAT(Log().back(), "Database opened OK.");
  }
}

TEST_F(LauncherTest, MachineThatIsOffStartsWithAWindowAtOnce) {
  // A name with non-ASCII letters still starts directly.
  std::string vmx = sim_->AddMachine("Büro Win 10");
  WriteJobs({{vmx}});

  EXPECT_EQ(TTbqLoad::Run(), kLauncherExitOk);

  // An off machine needs no suspend: one list, one start with a window, and one list after the
  // start.
  EXPECT_THAT(
      sim_->CallTexts("vmrun"),
      ElementsAre("vmrun -T ws list", "vmrun -T ws start " + vmx + " gui", "vmrun -T ws list"));
  EXPECT_THAT(OwnLines(), ElementsAre("Database opened OK.", "Autorun is not in progress.",
                                      "VM restarted with GUI OK."));
  EXPECT_EQ(sim_->RunMode(vmx), "gui");
  // The only pause is the 2000 ms one after the machine's start.
  EXPECT_THAT(sleeper_.sleeps, ElementsAre(2000));
}

TEST_F(LauncherTest, RunningMachineIsSuspendedThenRestartedWithAWindow) {
  std::string vmx = sim_->AddMachine("Alpha");
  sim_->SetRunning(vmx);
  WriteJobs({{vmx}});

  EXPECT_EQ(TTbqLoad::Run(), kLauncherExitOk);

  // Tools that answer "running" count as present: a soft suspend.
  EXPECT_THAT(PowerCalls(), ElementsAre("vmrun -T ws suspend " + vmx + " soft",
                                        "vmrun -T ws start " + vmx + " gui"));
  EXPECT_THAT(OwnLines(), ElementsAre("Database opened OK.", "Autorun is not in progress.",
                                      "suspending VM to switch to foreground (vmx " + vmx + ")",
                                      "VMware Tools is running", "suspended VM successfully.",
                                      "VM restarted with GUI OK."));
  EXPECT_EQ(sim_->RunMode(vmx), "gui");
  // Starting again with a window leaves no checkpoint behind.
  EXPECT_EQ(VmSim::Checkpoint(vmx), "");
  EXPECT_THAT(sleeper_.sleeps, ElementsAre(2000));
}

// The service's host-shutdown mark: once it is there the launcher starts and suspends nothing,
// also when it comes during the walk; a mark left by an earlier boot changes nothing.
TEST_F(LauncherTest, HostShutdownMarkStopsEveryStartAndSuspend) {
  enum class Mark { kBefore, kDuringTheWalk, kEarlierBoot, kFolder };
  struct Case {
    const char* what;
    Mark mark;
    // Also the count of suspend/start pairs expected, in job order.
    int machines_done;  // machines suspended and started again with a window
  } cases[] = {
      {"before", Mark::kBefore, 0},
      {"during_the_walk", Mark::kDuringTheWalk, 1},
      {"earlier_boot", Mark::kEarlierBoot, 2},
      {"folder_of_that_name", Mark::kFolder, 2},
  };
  const std::string mark = Path("logs/tolbrinShutdown.pid");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string a = sim_->AddMachine(std::string("a ") + c.what);
    const std::string b = sim_->AddMachine(std::string("b ") + c.what);
    sim_->SetRunning(a);
    sim_->SetRunning(b);
    WriteJobs({{a}, {b}});
    // remove_all because the folder case leaves a directory at the mark's path.
    fs::remove_all(mark);
    fs::remove(LogPath());
    sim_->ClearCalls();
    sleeper_.sleeps.clear();
    // Clears the previous case's hook, which would otherwise write the mark again.
    sleeper_.on_sleep = nullptr;
    switch (c.mark) {
      case Mark::kBefore:
        WriteFile("logs/tolbrinShutdown.pid", "4321\r\n");
        break;
      case Mark::kDuringTheWalk:
        // The pause after the first machine's start.
        sleeper_.on_sleep = [&](int) { WriteFile("logs/tolbrinShutdown.pid", "4321\r\n"); };
        break;
      case Mark::kEarlierBoot: {
        WriteFile("logs/tolbrinShutdown.pid", "4321\r\n");
        const auto boot = platform::BootTime();
        ASSERT_TRUE(boot.has_value());
        // Both access and modification times are set an hour before this boot, so the mark reads
        // as left over.
        const timespec times[2] = {{*boot - 3600, 0}, {*boot - 3600, 0}};
        ASSERT_EQ(utimensat(AT_FDCWD, mark.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
        break;
      }
      case Mark::kFolder:
        // A directory at the mark's path does not count as a mark; both machines are handled.
        fs::create_directories(mark);
        break;
    }

    EXPECT_EQ(TTbqLoad::Run(), kLauncherExitOk);

    std::vector<std::string> expected;
    for (const auto& vmx : {a, b}) {
      // Stops after 2 * machines_done entries: with 1, only "suspend a soft" and "start a gui" are
      // expected.
      if (static_cast<int>(expected.size()) == 2 * c.machines_done) break;
      expected.push_back("vmrun -T ws suspend " + vmx + " soft");
      expected.push_back("vmrun -T ws start " + vmx + " gui");
    }
    EXPECT_THAT(PowerCalls(), ElementsAreArray(expected));
    EXPECT_EQ(sim_->RunMode(a), c.machines_done >= 1 ? "gui" : "nogui");
    EXPECT_EQ(sim_->RunMode(b), c.machines_done >= 2 ? "gui" : "nogui");
    const std::string line =
        "Host shutdown under way (" + mark + "): the launcher starts and suspends nothing more.";
    const auto log = Log();
    // The shutdown line appears once whenever the mark stopped anything, and never when both
    // machines were done.
    EXPECT_EQ(std::count(log.begin(), log.end(), line), c.machines_done == 2 ? 0 : 1);
    EXPECT_THAT(log, Not(Contains(HasSubstr("Error:"))));
  }
  sleeper_.on_sleep = nullptr;
}

// The mark may come at any moment of the walk: it is looked at again right before the first
// suspend, before the first start and before every further start, so a mark that comes while
// the machine's Tools or state are looked at, or during a pause between starts, stops the next
// command. A vmrun in front of the simulator's writes the mark at the run named.
TEST_F(LauncherTest, HostShutdownMarkIsLookedAtBeforeEachCommand) {
  struct Case {
    const char* what;
    bool running;
    const char* settings;
    // The wrapper compares its third argument, which is the verb after "-T ws".
    const char* mark_at;  // the vmrun verb whose run writes the mark; "" at the first pause
    size_t starts;
  } cases[] = {
      {"before_the_first_suspend", true, "", "checkToolsState", 0},
      {"before_the_first_start", false, "", "list", 0},
      {"in_the_start_retries", false, "vmsim.startFailures = \"100\"\n", "", 1},
  };
  const std::string mark = Path("logs/tolbrinShutdown.pid");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string vmx = sim_->AddMachine(std::string("m ") + c.what, c.settings);
    if (c.running) sim_->SetRunning(vmx);
    WriteJobs({{vmx}});
    fs::remove(mark);
    fs::remove(LogPath());
    sim_->ClearCalls();
    sleeper_.sleeps.clear();
    sleeper_.on_sleep = nullptr;
    // A shell wrapper in front of the simulator: it writes the mark when its verb matches, then
    // hands all arguments to the real vmrun.
    const std::string vmrun = WriteFile(std::string("wrap/") + c.what + "/vmrun",
                                        std::string("#!/bin/sh\nif [ \"$3\" = \"") + c.mark_at +
                                            "\" ]; then printf '4321\\r\\n' > '" + mark +
                                            "'; fi\nexec '" + sim_->VmrunPath() + "' \"$@\"\n");
    // Without execute permission the wrapper could not be run as vmrun.
    fs::permissions(vmrun, fs::perms::owner_all);
    // tolbrin.ini now names the wrapper instead of the simulator's vmrun.
    WriteFile("data/tolbrin.ini", "[base]\nhomePath=" + Path("home") +
                                      "/\n[vmware]\nworkstation.mainPath=" + sim_->InstallDir() +
                                      "\nworkstation.vmrun=" + vmrun + "\n");
    // With no verb named, the mark comes from the first pause instead.
    if (std::string(c.mark_at).empty())
      sleeper_.on_sleep = [&](int) { WriteFile("logs/tolbrinShutdown.pid", "4321\r\n"); };

    EXPECT_EQ(TTbqLoad::Run(), kLauncherExitOk);

    EXPECT_THAT(PowerCalls(), ElementsAreArray(std::vector<std::string>(
                                  c.starts, "vmrun -T ws start " + vmx + " gui")));
    // A running machine stays running with no suspend; an off machine stays off.
    EXPECT_EQ(sim_->IsRunning(vmx), c.running);
    const auto log = Log();
    EXPECT_EQ(std::count(log.begin(), log.end(),
                         "Host shutdown under way (" + mark +
                             "): the launcher starts and suspends nothing more."),
              1);
    // The machine still runs after its case; it is stopped before the next one.
    if (c.running) sim_->Run("vmrun", {"stop", vmx, "hard"});
  }
  sleeper_.on_sleep = nullptr;
}

TEST_F(LauncherTest, StaleLockFolderIsRemovedBeforeTheStart) {
  std::string vmx = sim_->AddMachine("Alpha", "vmsim.keepLockFolder = \"suspend\"\n");
  sim_->SetRunning(vmx);
  // A stale file inside the machine's .vmx.lck folder, which the launcher must clear before
  // starting.
  WriteFile("vms/Alpha/Alpha.vmx.lck/stale.lck", "x");
  WriteJobs({{vmx}});

  EXPECT_EQ(TTbqLoad::Run(), kLauncherExitOk);

  EXPECT_THAT(OwnLines(), Contains("VM has lock folder."));
  EXPECT_THAT(OwnLines(), Not(Contains(HasSubstr("Unable to remove lock folder"))));
  // The stale file is gone and the start still happened.
  EXPECT_FALSE(fs::exists(Path("vms/Alpha/Alpha.vmx.lck/stale.lck")));
  EXPECT_EQ(sim_->RunMode(vmx), "gui");
  // One list per running test (before, after the suspend, after the start); the lock folder
  // goes by the one after the suspend.
  auto calls = sim_->CallTexts("vmrun");
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "vmrun -T ws list"), 3);
}

// Six suspend commands at most; "Switching over" after every failed retry from the second on,
// and no pause after a machine that could not be suspended.
TEST_F(LauncherTest, SuspendThatNeverWorks) {
  struct Case {
    const char* tools;
    std::string first_line;
    std::vector<std::string> modes;
  };
  // With Tools present the first three suspends are soft and the last three hard; without Tools
  // all six are hard.
  const Case cases[] = {
      {"installed", "VMware Tools is running", {"soft", "soft", "soft", "hard", "hard", "hard"}},
      {"notInstalled",
       "VMware Tools is not running",
       {"hard", "hard", "hard", "hard", "hard", "hard"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tools);
    sim_->ClearCalls();
    sleeper_.sleeps.clear();
    std::string vmx = sim_->AddMachine(
        std::string("Stuck ") + c.tools,
        std::string("vmsim.staysRunning = \"suspend\"\nvmsim.toolsState = \"") + c.tools + "\"\n");
    sim_->SetRunning(vmx);
    WriteJobs({{vmx}});
    fs::remove(LogPath());

    EXPECT_EQ(TTbqLoad::Run(), kLauncherExitOk);

    std::vector<std::string> calls;
    for (const std::string& mode : c.modes)
      calls.push_back("vmrun -T ws suspend " + vmx + " " + mode);
    EXPECT_THAT(PowerCalls(), ElementsAreArray(calls));
    EXPECT_THAT(
        OwnLines(),
        ElementsAre(
            "Database opened OK.", "Autorun is not in progress.",
            "suspending VM to switch to foreground (vmx " + vmx + ")", c.first_line,
            "VM did not suspend, retrying suspend attempt 1.",
            "VM did not suspend, retrying suspend attempt 2.", "Switching over to hard suspend.",
            "VM did not suspend, retrying suspend attempt 3.", "Switching over to hard suspend.",
            "VM did not suspend, retrying suspend attempt 4.", "Switching over to hard suspend.",
            "VM did not suspend, retrying suspend attempt 5.", "Switching over to hard suspend.",
            "Unable to suspend VM, it is still running...",
            "Error: Failed restarting VM with GUI (vmx " + vmx + ")"));
    // Five 5000 ms waits between six suspends, and no 2000 ms pause since the machine was never
    // started.
    EXPECT_THAT(sleeper_.sleeps, ElementsAreArray(Repeat(5000, 5)));
    EXPECT_EQ(sim_->RunMode(vmx), "nogui");
    // Stops the stuck machine so the next case starts clean.
    sim_->Run("vmrun", {"stop", vmx, "hard"});
  }
}

TEST_F(LauncherTest, SuspendThatWorksOnTheSecondRetry) {
  std::string vmx = sim_->AddMachine("Slow");
  sim_->SetRunning(vmx);
  WriteJobs({{vmx}});
  // The third suspend takes effect: the machine stops staying up before it.
  sleeper_.on_sleep = [&](int n) {
    if (n == 2) VmSim::SetVmxKey(vmx, "vmsim.staysRunning", "");
  };
  // Set before Run, so the first two suspends fail.
  VmSim::SetVmxKey(vmx, "vmsim.staysRunning", "suspend");

  EXPECT_EQ(TTbqLoad::Run(), kLauncherExitOk);

  EXPECT_THAT(
      PowerCalls(),
      ElementsAre("vmrun -T ws suspend " + vmx + " soft", "vmrun -T ws suspend " + vmx + " soft",
                  "vmrun -T ws suspend " + vmx + " soft", "vmrun -T ws start " + vmx + " gui"));
  EXPECT_THAT(OwnLines(), Contains("suspended VM successfully."));
  EXPECT_THAT(OwnLines(), Not(Contains("Switching over to hard suspend.")));
  // Two retry waits, then the usual pause after the start; soft suspend was never abandoned.
  EXPECT_THAT(sleeper_.sleeps, ElementsAre(5000, 5000, 2000));
}

// Seven starts at most, 2000 ms apart, and the pause after the machine all the same.
TEST_F(LauncherTest, StartThatNeverWorks) {
  std::string vmx = sim_->AddMachine("Broken", "vmsim.startFailures = \"100\"\n");
  std::string next = sim_->AddMachine("Next");
  WriteJobs({{vmx}, {next}});

  EXPECT_EQ(TTbqLoad::Run(), kLauncherExitOk);

  // Seven starts for the broken machine, then the next job still gets its start.
  std::vector<std::string> calls(7, "vmrun -T ws start " + vmx + " gui");
  calls.push_back("vmrun -T ws start " + next + " gui");
  EXPECT_THAT(PowerCalls(), ElementsAreArray(calls));
  std::vector<std::string> lines = {"Database opened OK.", "Autorun is not in progress."};
  for (int n = 1; n <= 6; ++n)
    lines.push_back("VM did not start, retrying resume/start attempt " + std::to_string(n) + ".");
  lines.push_back("Error: VM failed to start (vmx " + vmx + ")");
  lines.push_back("VM restarted with GUI OK.");
  EXPECT_THAT(OwnLines(), ElementsAreArray(lines));
  // Six 2000 ms waits between the seven starts, the pause after the broken machine and the pause
  // after the next one make eight.
  EXPECT_THAT(sleeper_.sleeps, ElementsAreArray(Concat(Repeat(2000, 7), {2000})));
  EXPECT_FALSE(sim_->IsRunning(vmx));
  EXPECT_EQ(sim_->RunMode(next), "gui");
}

TEST_F(LauncherTest, StartThatWorksOnTheThirdTry) {
  std::string vmx = sim_->AddMachine("Late", "vmsim.startFailures = \"2\"\n");
  WriteJobs({{vmx}});

  EXPECT_EQ(TTbqLoad::Run(), kLauncherExitOk);

  EXPECT_EQ(PowerCalls().size(), 3u);
  EXPECT_THAT(OwnLines(), ElementsAre("Database opened OK.", "Autorun is not in progress.",
                                      "VM did not start, retrying resume/start attempt 1.",
                                      "VM did not start, retrying resume/start attempt 2.",
                                      "VM restarted with GUI OK."));
  // Two waits between the three starts plus the pause after the machine.
  EXPECT_THAT(sleeper_.sleeps, ElementsAre(2000, 2000, 2000));
}

// A host shutdown ends the launcher's waits (for the boot pass, for the database) within one
// poll: the shutdown pass waits for the owner's launcher to end, and it would start nothing now.
TEST_F(LauncherTest, HostShutdownEndsTheWaits) {
  struct Case {
    const char* what;
    // The tag keeps the launcher in its autorun wait.
    bool autorun;  // the boot pass's tag is there
    // Without the database the launcher waits and retries its open.
    bool no_database;
    int mark_at;  // the wait at which the shutdown mark appears
  } cases[] = {
      {"autorun", true, false, 3},
      {"database", false, true, 5},
  };
  const std::string mark = Path("logs/tolbrinShutdown.pid");
  const std::string db_path = Path("data") + "/tolbrin.db";
  std::string vmx = sim_->AddMachine("Alpha");
  WriteJobs({{vmx}});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove(LogPath());
    fs::remove(mark);
    sim_->ClearCalls();
    sleeper_.sleeps.clear();
    if (c.autorun) WriteAutorunTag();
    if (c.no_database) fs::remove(db_path);
    // The mark is written during sleep mark_at, and no further sleep may follow it.
    sleeper_.on_sleep = [&](int n) {
      if (n == c.mark_at) WriteFile("logs/tolbrinShutdown.pid", "4321\r\n");
    };

    EXPECT_EQ(TTbqLoad::Run(), kLauncherExitOk);

    // Exactly mark_at sleeps: the wait ends at the next poll after the mark appears.
    EXPECT_EQ(sleeper_.sleeps.size(), static_cast<size_t>(c.mark_at));
    EXPECT_THAT(sim_->Calls(), IsEmpty());
    // An empty run mode: the machine was never started.
    EXPECT_EQ(sim_->RunMode(vmx), "");
    const auto log = Log();
    EXPECT_EQ(std::count(log.begin(), log.end(),
                         "Host shutdown under way (" + mark +
                             "): the launcher starts and suspends nothing more."),
              1);
    // Restores the tag and database state for the next case.
    fs::remove(Path("logs/tolbrinAutorun.pid"));
    if (c.no_database) fs::copy_file(TOLBRIN_TEMPLATE_DB, db_path);
  }
  sleeper_.on_sleep = nullptr;
  fs::remove(mark);
}

// The tag is polled every 2000 ms: gone at poll `gone_at`, or never (0); 601 polls at most.
TEST_F(LauncherTest, WaitForTheAutorunTag) {
  struct Case {
    int gone_at;
    std::vector<std::string> lines;
    int polls;
  };
  // Three cases: tag removed during sleep 2, never removed, or removed during sleep 600.
  const Case cases[] = {
      {3,
       {"Autorun is still in progress, waiting...", "Autorun finished, continuing with our job."},
       3},
      {0,
       {"Autorun is still in progress, waiting...", "Autorun timed out, continuing with our job."},
       601},
      {601,
       {"Autorun is still in progress, waiting...", "Autorun finished, continuing with our job.",
        "Autorun timed out, continuing with our job."},
       601},
  };
  std::string vmx = sim_->AddMachine("Alpha");
  WriteJobs({{vmx}});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.gone_at);
    fs::remove(LogPath());
    // Each case begins with the machine off, since the previous case started it.
    sim_->Run("vmrun", {"stop", vmx, "hard"});
    sim_->ClearCalls();
    sleeper_.sleeps.clear();
    WriteAutorunTag();
    // Before poll n the launcher has slept n - 1 times.
    bool started_early = false;
    sleeper_.on_sleep = [&](int n) {
      // Any vmrun call seen during the first c.polls sleeps means the launcher acted before its
      // tag wait ended.
      if (n <= c.polls && !sim_->Calls().empty()) started_early = true;
      // Removing during sleep gone_at - 1 makes poll gone_at the first to find the tag gone; for
      // case 3 that is sleep 2.
      if (c.gone_at > 0 && n == c.gone_at - 1) fs::remove(Path("logs/tolbrinAutorun.pid"));
    };

    EXPECT_EQ(TTbqLoad::Run(), kLauncherExitOk);

    std::vector<std::string> expected = {"Database opened OK."};
    expected.insert(expected.end(), c.lines.begin(), c.lines.end());
    expected.push_back("VM restarted with GUI OK.");
    EXPECT_THAT(OwnLines(), ElementsAreArray(expected));
    // c.polls sleeps of 2000 ms for the tag, plus the pause after the start.
    EXPECT_THAT(sleeper_.sleeps, ElementsAreArray(Concat(Repeat(2000, c.polls), {2000})));
    EXPECT_FALSE(started_early);
    // The never-removed case leaves the tag; it is cleared here.
    fs::remove(Path("logs/tolbrinAutorun.pid"));
  }
}

// A folder, link or pipe named like the autorun tag is not the service's tag: the launcher
// goes on at once instead of waiting twenty minutes for it to vanish.
TEST_F(LauncherTest, SomethingNamedLikeTheTagIsNoAutorun) {
  const std::string tag = Path("logs/tolbrinAutorun.pid");
  // Each case puts something other than a regular file at the tag's path.
  const struct {
    const char* name;
    std::function<void()> make;
  } cases[] = {
      {"folder", [&] { fs::create_directory(tag); }},
      {"dangling link", [&] { fs::create_symlink(Path("logs/gone"), tag); }},
      {"pipe", [&] { ASSERT_EQ(::mkfifo(tag.c_str(), 0600), 0); }},
  };
  fs::create_directories(Path("logs"));
  std::string vmx = sim_->AddMachine("Alpha");
  WriteJobs({{vmx}});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(LogPath());
    sim_->Run("vmrun", {"stop", vmx, "hard"});
    sleeper_.sleeps.clear();
    c.make();

    EXPECT_EQ(TTbqLoad::Run(), kLauncherExitOk);

    EXPECT_THAT(OwnLines(), ElementsAre("Database opened OK.", "Autorun is not in progress.",
                                        "VM restarted with GUI OK."));
    EXPECT_THAT(sleeper_.sleeps, ElementsAre(2000)) << "only the pause after the start";
    // Removes the link itself, the empty folder or the pipe.
    fs::remove(tag);
  }
}

// Ten failed opens, 21 seconds apart, then the program ends without running vmrun.
TEST_F(LauncherTest, DatabaseThatNeverOpens) {
  // Rewrites the database's version field to test a version the launcher refuses.
  auto set_version = [&](int version) {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(Path("data/tolbrin.db").c_str(), &db), SQLITE_OK);
    std::string sql = "UPDATE \"System\" SET \"DatabaseVersion\" = " + std::to_string(version);
    EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(db);
  };
  const std::string db_path = Path("data") + "/tolbrin.db";
  struct Case {
    const char* name;
    std::function<void()> prepare;
    std::vector<std::string> lines;
  };
  const Case cases[] = {
      {"missing",
       [&] { fs::remove(db_path); },
       {"Error: Database not found, stopping tolbrinLauncher.",
        "Required Worker database version 1 at " + db_path,
        "TolbrinLauncher: 1.0.102 will wait and try again."}},
      {"version 2",
       [&] { set_version(2); },
       {"Error: Database version mismatch, stopping tolbrinLauncher.",
        "Required Worker database version 1 is not equal to actual database version 2",
        "TolbrinLauncher: 1.0.102 will wait and try again."}},
  };
  std::string vmx = sim_->AddMachine("Alpha");
  WriteJobs({{vmx}});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(LogPath());
    // Each case starts from a fresh copy of the template before `prepare` changes it.
    fs::remove(db_path);
    fs::copy_file(TOLBRIN_TEMPLATE_DB, db_path);
    c.prepare();
    sleeper_.sleeps.clear();

    EXPECT_EQ(TTbqLoad::Run(), kLauncherExitNoDatabase);

    std::vector<std::string> expected;
    // Each of the ten attempts logs the same three lines, then one final line.
    for (int i = 0; i < 10; ++i) expected.insert(expected.end(), c.lines.begin(), c.lines.end());
    expected.push_back("Unable to open the database after trying 10 times.");
    EXPECT_THAT(OwnLines(), ElementsAreArray(expected));
    // 210 one-second sleeps: each failed attempt, the tenth included, is followed by 21 of them.
    EXPECT_THAT(sleeper_.sleeps, ElementsAreArray(Repeat(1000, 210)));
    EXPECT_THAT(sim_->Calls(), IsEmpty());
    // Waiting never creates the file.
    if (std::string(c.name) == "missing") {
      EXPECT_FALSE(fs::exists(db_path));
    }
  }
}

// An empty or damaged file is a failed open like a missing one, and is left as it was.
TEST_F(LauncherTest, DamagedDatabaseIsRetriedAndKept) {
  // An empty file and plain text both fail the open.
  for (const std::string& contents : {std::string(), std::string("this is not a database\n")}) {
    SCOPED_TRACE(contents);
    WriteFile("data/tolbrin.db", contents);
    sleeper_.sleeps.clear();
    fs::remove(LogPath());

    EXPECT_EQ(TTbqLoad::Run(), kLauncherExitNoDatabase);

    EXPECT_EQ(sleeper_.sleeps.size(), 210u);
    EXPECT_THAT(OwnLines(),
                Contains("Error: Database could not be opened, stopping tolbrinLauncher."));
    EXPECT_THAT(OwnLines().back(), "Unable to open the database after trying 10 times.");
    // The failed file is not replaced or repaired.
    EXPECT_EQ(test::Sandbox::ReadFile(Path("data/tolbrin.db")), contents);
  }
}

// A file the launcher can't look at (here a link loop; a folder it may not enter is the same) is
// no missing database: the open fails and says why.
TEST_F(LauncherTest, DatabaseThatCantBeLookedAtIsNotCalledMissing) {
  fs::remove(Path("data/tolbrin.db"));
  // A link to itself: a link loop that can't be followed.
  fs::create_symlink("tolbrin.db", Path("data/tolbrin.db"));

  EXPECT_EQ(TTbqLoad::Run(), kLauncherExitNoDatabase);

  EXPECT_THAT(OwnLines(), Contains("Error: Database could not be opened, stopping tolbrinLauncher."));
  EXPECT_THAT(OwnLines(), Not(Contains("Error: Database not found, stopping tolbrinLauncher.")));
}

TEST_F(LauncherTest, DatabaseThatAppearsDuringTheWait) {
  fs::remove(Path("data/tolbrin.db"));
  std::string vmx = sim_->AddMachine("Alpha");
  WriteJobs({{vmx}});
  // Copied during the second 21-second wait: the third attempt opens it.
  sleeper_.on_sleep = [&](int n) {
    // Sleeps 22 to 42 form the second wait; copying at sleep 30 lets the third attempt open it.
    if (n == 30) fs::copy_file(TOLBRIN_TEMPLATE_DB, Path("data/tolbrin.db"));
  };

  EXPECT_EQ(TTbqLoad::Run(), kLauncherExitOk);

  // Two full 21-sleep waits plus the pause after the start.
  EXPECT_EQ(sleeper_.sleeps.size(), 42u + 1u);
  EXPECT_EQ(sim_->RunMode(vmx), "gui");
}

// Only selected foreground jobs whose .vmx exists are touched; encrypted ones get a line.
TEST_F(LauncherTest, JobsThatAreLeftAlone) {
  std::string encrypted =
      sim_->AddMachine("Secret", "encryption.keySafe = \"vmware:key/list/(pair/(phrase/abc))\"\n");
  std::string unselected = sim_->AddMachine("Unselected");
  std::string background = sim_->AddMachine("Background");
  std::string good = sim_->AddMachine("Good");
  std::string missing = Path("vms/Gone/Gone.vmx");
  sim_->SetRunning(encrypted);
  sim_->SetRunning(background);
  WriteJobs(
      {{encrypted}, {unselected, false, true}, {background, true, false}, {missing}, {""}, {good}});

  EXPECT_EQ(TTbqLoad::Run(), kLauncherExitOk);

  EXPECT_THAT(OwnLines(), ElementsAre("Database opened OK.", "Autorun is not in progress.",
                                      "Error: Failed restarting VM with GUI (vmx " + encrypted +
                                          ") as VM is encrypted.",
                                      "VM restarted with GUI OK."));
  EXPECT_THAT(PowerCalls(), ElementsAre("vmrun -T ws start " + good + " gui"));
  // The encrypted machine keeps running without a window; it is neither suspended nor restarted.
  EXPECT_EQ(sim_->RunMode(encrypted), "nogui");
  EXPECT_EQ(sim_->RunMode(background), "nogui");
  EXPECT_FALSE(sim_->IsRunning(unselected));
  EXPECT_THAT(sleeper_.sleeps, ElementsAre(2000));
}

// A .vmx that exists but cannot be read costs only its own job.
TEST_F(LauncherTest, UnreadableVmxSkipsOnlyItsJob) {
  std::string fifo = Path("vms/Pipe/Pipe.vmx");
  fs::create_directories(Path("vms/Pipe"));
  // A pipe exists but can't be read like a file.
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  std::string good = sim_->AddMachine("Good");
  WriteJobs({{fifo}, {good}});

  EXPECT_EQ(TTbqLoad::Run(), kLauncherExitOk);

  auto own = OwnLines();
  ASSERT_EQ(own.size(), 4u);
  EXPECT_THAT(own[2], HasSubstr("Error: Unable to read " + fifo + ": "));
  EXPECT_EQ(own[3], "VM restarted with GUI OK.");
  EXPECT_EQ(sim_->RunMode(good), "gui");
}

// Without the environment settings vmrun's path is empty: every step only logs that it is
// missing, and a lock folder whose machine may run is kept.
// A machine whose state is unknown (vmrun missing, or a list that does not count) may run:
// its lock folder stays and it gets no start, no suspend, no wait.
TEST_F(LauncherTest, UnknownStateKeepsTheLockFolderAndStartsNothing) {
  struct Case {
    std::string name;
    std::function<void()> arrange;
  } cases[] = {
      {"vmrun missing", [&] { fs::remove(Path("data/tolbrin.ini")); }},
      {"list ends with an error after its header",
       [&] { sim_->SetGlobal("vmsim.listExitCode", "1"); }},
      {"list killed after its header", [&] { sim_->SetGlobal("vmsim.listSignal", "9"); }},
      {"list header disagrees with its lines",
       [&] { sim_->SetGlobal("vmsim.listHeaderCount", "0"); }},
  };
  // Saved so the first case's removal can be undone at the start of every later case.
  const std::string ini = ReadFile(Path("data/tolbrin.ini"));
  int n = 0;
  for (const auto& c : cases) {
    WriteFile("data/tolbrin.ini", ini);
    std::string vmx = sim_->AddMachine("Alpha " + std::to_string(++n));
    sim_->SetRunning(vmx);
    WriteJobs({{vmx}});
    c.arrange();
    sim_->ClearCalls();
    sleeper_.sleeps.clear();
    fs::remove(LogPath());

    EXPECT_EQ(TTbqLoad::Run(), kLauncherExitOk) << c.name;

    EXPECT_THAT(PowerCalls(), IsEmpty()) << c.name;
    EXPECT_TRUE(VmSim::HasLockFolder(vmx)) << c.name;
    EXPECT_EQ(sim_->RunMode(vmx), "nogui") << c.name;
    auto own = OwnLines();
    // Lines before the walk differ per case; only those from the autorun check on are compared.
    auto walk = std::find(own.begin(), own.end(), "Autorun is not in progress.");
    ASSERT_NE(walk, own.end()) << c.name;
    EXPECT_THAT(
        std::vector<std::string>(walk, own.end()),
        ElementsAre("Autorun is not in progress.", "Error: Failed restarting VM with GUI (vmx " +
                                                       vmx + ") as whether it runs is unknown."))
        << c.name;
    EXPECT_THAT(sleeper_.sleeps, IsEmpty()) << c.name;
    // Removes StateDir()/settings, where the next case must not find this case's setting.
    fs::remove(fs::path(sim_->StateDir()) / "settings");
  }
}

class PlayerLauncherTest : public LauncherTest {
 protected:
  // Set before SetUp runs, so the simulator is built as a Player install.
  PlayerLauncherTest() { install_ = VmSim::Install::Player; }
};

TEST_F(PlayerLauncherTest, PowerCommandsRunInPlayerMode) {
  std::string vmx = sim_->AddMachine("Alpha");
  sim_->SetRunning(vmx);
  WriteJobs({{vmx}});

  EXPECT_EQ(TTbqLoad::Run(), kLauncherExitOk);

  // Player mode is set by the run from the installation it finds.
  EXPECT_TRUE(PlayerMode);
  EXPECT_THAT(OwnLines(), Contains("Tolbrin running in VMware Player mode."));
  // Power commands use "-T player" instead of "-T ws".
  EXPECT_THAT(PowerCalls(), ElementsAre("vmrun -T player suspend " + vmx + " soft",
                                        "vmrun -T player start " + vmx + " gui"));
}

// Without the folder parameters nothing may land in the root folder.
TEST_F(LauncherTest, MissingFolderParametersEndTheProgram) {
  fs::remove(Path("sysroot/etc/tolbrin/tolbrin.conf"));
  std::string vmx = sim_->AddMachine("Alpha");
  WriteJobs({{vmx}});
  testing::internal::CaptureStderr();
  // Run fails without the folder config and names the missing parameter on standard error.
  EXPECT_NE(TTbqLoad::Run(), kLauncherExitOk);
  EXPECT_THAT(testing::internal::GetCapturedStderr(), HasSubstr("SystemAppLogPath"));
  EXPECT_THAT(sim_->Calls(), IsEmpty());
  // No log may be written at the root folder, nor in the sandbox's log folder.
  EXPECT_FALSE(fs::exists("/TolbrinLauncher.log"));
  EXPECT_FALSE(fs::exists(LogPath()));
}

// A list of 10,000 jobs: 20 selected foreground machines (5 of them running in the background)
// among machines left alone and jobs whose .vmx is gone. Each of the 20 gets exactly one start
// with a window, in list order; nothing else is touched.
TEST_F(LauncherTest, TenThousandJobsHandleEachSelectedForegroundJobOnce) {
  constexpr int kJobs = 10000;
  std::vector<Job> jobs;
  std::vector<std::string> foreground, suspends, background, unselected;
  jobs.reserve(kJobs);
  for (int i = 0; i < kJobs; ++i) {
    const std::string n = std::to_string(i);
    // Every 500th job, 20 in all, is a selected foreground machine; those at multiples of 2000 (0,
    // 2000, 4000, 6000, 8000) run first and need a soft suspend.
    if (i % 500 == 0) {
      std::string vmx = sim_->AddMachine("Fg " + n);
      if (i % 2000 == 0) {
        sim_->SetRunning(vmx);
        suspends.push_back("vmrun -T ws suspend " + vmx + " soft");
      }
      foreground.push_back(vmx);
      jobs.push_back({vmx, true, true});
    } else if (i % 500 == 250) {
      std::string vmx = sim_->AddMachine("Other " + n);
      bool selected = i % 1000 == 250;
      if (selected) {
        sim_->SetRunning(vmx);
        background.push_back(vmx);
      } else {
        unselected.push_back(vmx);
      }
      jobs.push_back({vmx, selected, !selected});
    } else {
      // The rest name .vmx files that don't exist, with mixed flags; none may cause a call or
      // pause.
      jobs.push_back({Path("vms/Gone " + n + "/Gone " + n + ".vmx"), i % 3 != 0, i % 2 == 0});
    }
  }
  WriteJobs(jobs);

  EXPECT_EQ(TTbqLoad::Run(), kLauncherExitOk);

  std::vector<std::string> starts;
  std::vector<std::string> suspended;
  for (const auto& call : PowerCalls())
    (call.find(" start ") != std::string::npos ? starts : suspended).push_back(call);
  std::vector<std::string> expected_starts;
  for (const auto& vmx : foreground) expected_starts.push_back("vmrun -T ws start " + vmx + " gui");
  EXPECT_THAT(starts, ElementsAreArray(expected_starts));
  EXPECT_THAT(suspended, ElementsAreArray(suspends));
  for (const auto& vmx : foreground) EXPECT_EQ(sim_->RunMode(vmx), "gui") << vmx;
  for (const auto& vmx : background) EXPECT_EQ(sim_->RunMode(vmx), "nogui") << vmx;
  for (const auto& vmx : unselected) EXPECT_FALSE(sim_->IsRunning(vmx)) << vmx;
  const auto own = OwnLines();
  EXPECT_EQ(std::count(own.begin(), own.end(), "VM restarted with GUI OK."), 20);
  // One 2000 ms pause per foreground machine and none for any skipped job.
  EXPECT_THAT(sleeper_.sleeps, ElementsAreArray(Repeat(2000, 20)));
}

}  // namespace
}  // namespace tolbrin
