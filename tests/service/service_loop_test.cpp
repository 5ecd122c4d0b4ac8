// The service module on its service thread: start-up sequence, database wait, loop, requests.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <thread>

#include "core/qst_app.h"
#include "core/startup_globals.h"
#include "platform/boot_time.h"
#include "service_fixture.h"

namespace tolbrin::test {
namespace {

using ::testing::Contains;
using ::testing::Each;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

class ServiceLoopTest : public ServiceFixture {};

// A file the service can't look at (here a link loop; a folder it may not enter is the same) is
// no missing database: the open fails and says why.
TEST_F(ServiceLoopTest, DatabaseThatCantBeLookedAtIsNotCalledMissing) {
  WriteEnvironment();
  WriteGeneral(true);
  Module();
  std::filesystem::create_symlink("tolbrin.db", data_ + "tolbrin.db");
  ASSERT_TRUE(RunService([&](int n) {
    if (n == 5) Post(platform::kControlStop);
  }));
  EXPECT_EQ(CountLog("Error: Database not found, stopping tolbrin Service."), 0);
  EXPECT_EQ(CountLog("Error: Database could not be opened, stopping tolbrin Service."), 1);
}

TEST_F(ServiceLoopTest, MissingDatabaseIsRetriedEvery21SecondsUntilAStop) {
  WriteEnvironment();
  WriteGeneral(true);
  Module();
  // Stop in the third wait, during its eighth second. The second attempt comes right after
  // the 21st second of the first wait, not one second earlier or later.
  std::vector<long> attempts_at;
  ASSERT_TRUE(RunService([&](int n) {
    if (n == 21 || n == 22) attempts_at.push_back(CountLog("TolbrinService: 1.0.102 will wait and try again."));
    if (n == 50) Post(platform::kControlStop);
  }));
  EXPECT_THAT(attempts_at, ElementsAre(1, 2));
  EXPECT_EQ(sleeper_.sleeps.size(), 50u);
  EXPECT_THAT(sleeper_.sleeps, Each(1000));
  EXPECT_EQ(CountLog("Error: Database not found, stopping tolbrin Service."), 3);
  EXPECT_EQ(CountLog("Required Worker database version 1 at " + data_ + "tolbrin.db"), 3);
  EXPECT_EQ(CountLog("TolbrinService: 1.0.102 will wait and try again."), 3);
  // The wait never made a database file.
  EXPECT_FALSE(std::filesystem::exists(data_ + "tolbrin.db"));

  auto log = Log();
  std::vector<std::string> head(log.begin(), log.begin() + 9);
  EXPECT_THAT(head, ElementsAre("Creating new log...", "Service start.", std::string("|") + std::string(75, ' ') + "|",
                                "|" + std::string(75, '-') + "|",
                                "| Started Tolbrin Service                                                   |",
                                "|" + std::string(75, '-') + "|", "|" + std::string(75, ' ') + "|",
                                "TolbrinService 1.0.102",
                                "|  New install                                                              |"));
  // After the stop the rest of the start-up runs and the loop ends at once.
  long stopped = IndexOf("Service stopped.");
  ASSERT_GT(stopped, 0);
  EXPECT_GT(IndexOf("Running service, no need to run autostart (PID 4242)", stopped), stopped);
  EXPECT_EQ(host_->Status(), platform::ServiceStatus::Stopped);
}

TEST_F(ServiceLoopTest, DatabaseOfAnotherVersionOrDamagedIsAFailedOpen) {
  WriteEnvironment();
  WriteDatabase(2);
  Module();
  RunService([&](int n) {
    if (n == 21) {
      // Now a damaged file: still a failed open, then the good one opens.
      WriteFile("data/tolbrin.db", "this is no database");
    }
    if (n == 42) WriteDatabase(1);
    if (n == 50) Post(platform::kControlStop);
  });
  EXPECT_EQ(CountLog("Error: Database version mismatch, stopping tolbrin Service."), 1);
  EXPECT_EQ(CountLog("Required Worker database version 1 is not equal to actual database version 2"), 1);
  EXPECT_EQ(CountLog("Error: Database could not be opened, stopping tolbrin Service."), 1);
  EXPECT_EQ(CountLog("TolbrinService: 1.0.102 will wait and try again."), 2);
  EXPECT_EQ(CountLog("Database opened OK."), 1);
}

TEST_F(ServiceLoopTest, LockedDatabaseIsAFailedOpenAndIsRetried) {
  WriteEnvironment();
  WriteDatabase();
  // Another program holds the database locked through the first attempt.
  sqlite3* holder = nullptr;
  ASSERT_EQ(sqlite3_open((data_ + "tolbrin.db").c_str(), &holder), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(holder, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);
  TAppDB::SetBusyTimeoutMs(20);
  Module();
  RunService([&](int n) {
    if (n == 3) sqlite3_exec(holder, "COMMIT", nullptr, nullptr, nullptr);
    if (n == 25) Post(platform::kControlStop);
  });
  sqlite3_close(holder);
  TAppDB::SetBusyTimeoutMs(TAppDB::kBusyTimeoutMs);
  EXPECT_EQ(CountLog("Error: Database could not be opened, stopping tolbrin Service."), 1);
  EXPECT_EQ(CountLog("TolbrinService: 1.0.102 will wait and try again."), 1);
  EXPECT_EQ(CountLog("Database opened OK."), 1);
  EXPECT_GT(IndexOf("Database opened OK."), IndexOf("TolbrinService: 1.0.102 will wait and try again."));
}

TEST_F(ServiceLoopTest, ShutdownDuringTheDatabaseWaitSuspendsTheRunningMachines) {
  std::string a = Machine("alpha");
  std::string b = Machine("beta");
  sim_->SetRunning(a);
  sim_->SetRunning(b);
  Install({{a}, {b, false}});
  WriteDatabase(2);
  WriteEnvironment("tolbrin.ShutdownNotSuspend=true\n");
  Module();
  RunService([&](int n) {
    if (n == 3) Post(platform::kControlShutdown);
  });
  EXPECT_EQ(sleeper_.sleeps.size(), 3u);
  long shutdown = IndexOf("Service shutdown, ready for autoSuspend.");
  ASSERT_GT(shutdown, IndexOf("TolbrinService: 1.0.102 will wait and try again."));
  // The pass knows vmrun and the switches of the environment settings.
  EXPECT_THAT(sim_->CallTexts("vmrun"), Contains("vmrun -T ws stop " + a + " soft"));
  EXPECT_THAT(sim_->CallTexts("vmrun"), Contains("vmrun -T ws stop " + b + " soft"));
  EXPECT_FALSE(sim_->IsRunning(a));
  EXPECT_FALSE(sim_->IsRunning(b));
  EXPECT_EQ(CountLog("Shutting down vm instead of suspending."), 2);
  EXPECT_GT(IndexOf("Service shutdown, autoSuspend commands completed."), shutdown);
}

TEST_F(ServiceLoopTest, NewInstallRunsNoPass) {
  std::string vmx = Machine("alpha");
  WriteDatabase();
  WriteEnvironment();
  WriteGeneral(true);
  Module();
  RunService([&](int n) {
    if (n == 2) WriteJobs({{vmx}});  // created later: still no pass in this process
    if (n == 6) Post(platform::kControlStop);
  });
  EXPECT_EQ(CountLog("|  New install                                                              |"), 1);
  EXPECT_EQ(CountLog("Running service, no need to run autostart (PID 4242)"), 1);
  EXPECT_EQ(CountLog("Resuming VMs"), 0);
  EXPECT_TRUE(sim_->CallTexts().empty());
}

TEST_F(ServiceLoopTest, PassRunsOnTheSecondRoundAndAgainInANewProcess) {
  std::string vmx = Machine("alpha");
  Install({{vmx}});
  Module(1000);
  RunService([&](int n) {
    if (n == 1) {
      EXPECT_EQ(CountLog("Resuming VMs"), 0);
    }
    if (n == 4) Post(platform::kControlStop);
  });
  // Round 1 sleeps, round 2 runs the pass (one start, 9000 ms), then sleeps.
  EXPECT_THAT(sleeper_.sleeps, ElementsAre(1000, 9000, 1000, 1000));
  EXPECT_TRUE(sim_->IsRunning(vmx));
  EXPECT_EQ(CountLog("Running service, about to run autostart (PID 1000)"), 1);
  EXPECT_EQ(CountLog("Finished autoStart. (PID 1000)"), 1);
  EXPECT_EQ(CountLog("Done with AutoStart."), 1);
  EXPECT_FALSE(std::filesystem::exists(logs_ + "tolbrinService.pid"));
  EXPECT_FALSE(std::filesystem::exists(logs_ + "tolbrinAutorun.pid"));

  // A stop and a new start: a new process with a new id runs the pass again.
  sim_->Run("vmrun", {"-T", "ws", "stop", vmx, "hard"});
  sleeper_.sleeps.clear();
  Module(1001);
  RunService([&](int n) {
    if (n == 3) Post(platform::kControlStop);
  });
  EXPECT_EQ(CountLog("Running service, about to run autostart (PID 1001)"), 1);
  EXPECT_EQ(CountLog("Finished autoStart. (PID 1001)"), 1);
  EXPECT_TRUE(sim_->IsRunning(vmx));
}

// Tags that can't be written (here a folder holds each tag's name, which works for root too)
// are reported and the pass runs once, not again every two rounds; nothing fails.
TEST_F(ServiceLoopTest, UnwritableTagsStopNeitherPassAndDoNotRepeatIt) {
  std::string vmx = Machine("alpha");
  std::string running = Machine("beta");
  sim_->SetRunning(running);
  Install({{vmx}, {running}});
  for (const char* tag : {"tolbrinService.pid", "tolbrinAutorun.pid"}) WriteFile("logs/" + std::string(tag) + "/x", "");
  Module(1000);
  testing::internal::CaptureStderr();
  RunService([&](int n) {
    if (n == 8) Post(platform::kControlShutdown);
  });
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_THAT(err, HasSubstr("Unable to write " + logs_ + "tolbrinService.pid"));
  EXPECT_THAT(err, HasSubstr("Unable to write " + logs_ + "tolbrinAutorun.pid"));
  EXPECT_EQ(CountLog("Running service, about to run autostart (PID 1000)"), 1);
  EXPECT_EQ(CountLog("Resuming VMs"), 1);
  EXPECT_EQ(CountLog("Resuming done"), 1);
  EXPECT_EQ(CountLog("Done with AutoStart."), 1);
  EXPECT_EQ(VmSim::Checkpoint(vmx), "alpha.vmss");  // started at boot, suspended at shutdown
  EXPECT_EQ(VmSim::Checkpoint(running), "beta.vmss");
  EXPECT_THAT(event_log_, ::testing::IsEmpty());
  EXPECT_FALSE(host_->HandlerFailed());
}

TEST_F(ServiceLoopTest, PassIsRepeatedTwoRoundsLaterWhenTheTagWasLostMeanwhile) {
  std::string vmx = Machine("alpha");
  Install({{vmx}});
  Module();
  RunService([&](int n) {
    if (n == 2) std::filesystem::remove(logs_ + "tolbrinService.pid");  // during the pass's wait
    if (n == 5) Post(platform::kControlStop);
  });
  // Round 2: the pass (one start, 9000 ms); round 4: the pass again, the machine runs by then.
  EXPECT_THAT(sleeper_.sleeps, ElementsAre(1000, 9000, 1000, 1000, 1000));
  EXPECT_EQ(CountLog("Resuming VMs"), 2);
  EXPECT_EQ(CountLog("Continuing autostart."), 1);
  EXPECT_EQ(CountLog("Done with AutoStart."), 1);
  EXPECT_LT(IndexOf("Continuing autostart."), IndexOf("Done with AutoStart."));
}

TEST_F(ServiceLoopTest, PlayerInstallStartsMachinesAsPlayer) {
  sim_ = std::make_unique<VmSim>(root_, VmSim::Install::Player);
  std::string vmx = Machine("alpha");
  Install({{vmx}});
  Module();
  RunService([&](int n) {
    if (n == 3) Post(platform::kControlStop);
  });
  EXPECT_EQ(CountLog("Tolbrin running in VMware Player mode."), 1);
  EXPECT_THAT(sim_->CallTexts("vmrun"), Contains("vmrun -T player start " + vmx + " nogui"));
  EXPECT_TRUE(sim_->IsRunning(vmx));
}

TEST_F(ServiceLoopTest, TagOfThisProcessMeansThePassAlreadyRan) {
  Install({{Machine("alpha")}});
  WriteFile("logs/tolbrinService.pid", "4242\r\n" + platform::ProcessMark() + "\r\n");
  Module(4242);
  RunService([&](int n) {
    if (n == 4) Post(platform::kControlStop);
  });
  EXPECT_EQ(CountLog("Running service, no need to run autostart (PID 4242)"), 1);
  EXPECT_EQ(CountLog("Resuming VMs"), 0);
}

TEST_F(ServiceLoopTest, TagFromBeforeThisBootBelongsToAnotherProcess) {
  Install({{Machine("alpha")}});
  std::string tag =
      WriteFile("logs/tolbrinService.pid", "4242\r\n" + platform::ProcessMark() + "\r\n");
  std::filesystem::last_write_time(tag, std::filesystem::file_time_type::clock::now() - std::chrono::hours(24 * 365 * 20));
  Module(4242);
  RunService([&](int n) {
    if (n == 4) Post(platform::kControlStop);
  });
  EXPECT_EQ(CountLog("Running service, about to run autostart (PID 4242)"), 1);
  EXPECT_EQ(CountLog("Resuming VMs"), 1);
}

// A stop or shutdown request that comes during the autostart pass ends it at its next wait:
// no further start, the pass's end lines and tags as always, then the request is served.
TEST_F(ServiceLoopTest, StopAndShutdownDuringAPassEndItAtItsNextWait) {
  std::string a = Machine("alpha");
  std::string b = Machine("beta");
  Install({{a}, {b}});
  Module();
  RunService([&](int n) {
    if (n == 2) Post(platform::kControlShutdown);  // inside the first 9000 ms wait
  });
  long early = IndexOf("Autostart pass ended early: a stop or shutdown request is pending.");
  long done = IndexOf("Resuming done");
  long shutdown = IndexOf("Service shutdown, ready for autoSuspend.");
  ASSERT_GT(early, 0);
  EXPECT_EQ(done, early + 1);
  EXPECT_GT(shutdown, done);
  EXPECT_GT(IndexOf("Finished autoStart. (PID 4242)"), done);
  // The first machine was started and is suspended; the second was never started.
  EXPECT_EQ(VmSim::Checkpoint(a), "alpha.vmss");
  EXPECT_THAT(sim_->CallTexts("vmrun"), Not(Contains(HasSubstr(" start " + b))));
  EXPECT_FALSE(sim_->IsRunning(b));
  EXPECT_GT(IndexOf("Service shutdown, autoSuspend commands completed."), shutdown);
  EXPECT_THAT(sleeper_.sleeps, ElementsAre(1000, 9000));
  EXPECT_FALSE(std::filesystem::exists(logs_ + "tolbrinAutorun.pid"));

  Module();
  sleeper_.sleeps.clear();
  sim_->ClearCalls();
  RunService([&](int n) {
    if (n == 2) Post(platform::kControlStop);
  });
  long stopped = IndexOf("Service stopped.");
  EXPECT_GT(stopped,
            IndexOf("Resuming done", IndexOf("Service shutdown, autoSuspend commands completed.")));
  EXPECT_THAT(sim_->CallTexts("vmrun"), Not(Contains(HasSubstr(" start " + b))));
  EXPECT_TRUE(sim_->IsRunning(a));
  EXPECT_FALSE(std::filesystem::exists(logs_ + "tolbrinAutorun.pid"));
  EXPECT_FALSE(std::filesystem::exists(logs_ + "tolbrinService.pid"));
}

// A vmrun that never returns does not hold a shutdown: the run is ended and logged at once,
// and the shutdown pass saves the machines.
TEST_F(ServiceLoopTest, HungStartIsEndedByAShutdownRequest) {
  std::string a = Machine("alpha");
  std::string b = Machine("beta", "vmsim.hang = \"start\"\n");
  sim_->SetRunning(a);
  Install({{a}, {b}});
  Module();
  std::atomic<bool> posted{false};
  std::thread watcher([&] {
    // Until the hung start is under way.
    for (int i = 0; i < 3000 && !posted; ++i) {
      for (const auto& c : sim_->CallTexts("vmrun"))
        if (c.find(" start " + b) != std::string::npos) {
          Post(platform::kControlShutdown);
          posted = true;
        }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  });
  const auto begin = std::chrono::steady_clock::now();
  RunService([](int) {});
  watcher.join();
  ASSERT_TRUE(posted);
  EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(20));
  EXPECT_EQ(CountLog("vmrun start was stopped: a stop or shutdown request is pending."), 1);
  EXPECT_GT(IndexOf("Service shutdown, ready for autoSuspend."), IndexOf("Resuming done"));
  EXPECT_EQ(VmSim::Checkpoint(a), "alpha.vmss");
  EXPECT_FALSE(sim_->IsRunning(b));
  // No 9000 ms wait after the ended start.
  EXPECT_THAT(sleeper_.sleeps, Not(Contains(9000)));
  // VMware may still finish the start the service ended: the pass says so to its end.
  EXPECT_EQ(CountLog("The start of " + Tvmrun::NormalizedPath(b) +
                     " was stopped by the service, VMware may still bring it up: the pass looks "
                     "again at its end."),
            1);
  EXPECT_EQ(CountLog("The start of " + Tvmrun::NormalizedPath(b) +
                     " that the service stopped may still bring it up."),
            1);
}

// A start that ended by itself before the shutdown, its machine not up, is no start the
// service stopped: the pass neither waits for it nor names it, and ends clean.
TEST_F(ServiceLoopTest, AStartThatEndedByItselfIsNotCountedAsStopped) {
  std::string a = Machine("alpha", "vmsim.startFailures = \"9\"\n");
  Install({{a}});
  Module();
  RunService([&](int n) {
    if (n == 2) Post(platform::kControlShutdown);  // inside the wait after its start ended
  });
  EXPECT_THAT(sim_->CallTexts("vmrun"), Contains(HasSubstr(" start " + a)));
  EXPECT_FALSE(sim_->IsRunning(a));
  for (const auto& line : Log()) {
    EXPECT_THAT(line, Not(HasSubstr("stopped by the service"))) << line;
    EXPECT_THAT(line, Not(HasSubstr("that the service stopped"))) << line;
    EXPECT_THAT(line, Not(HasSubstr("launcher is not running"))) << line;
  }
  EXPECT_EQ(CountLog("Service shutdown, autoSuspend commands completed."), 1);
}

// A pass that met failures says so in its end line, and the program ends with an error; so does
// one that ended while the owner's launcher was still at work.
TEST_F(ServiceLoopTest, ShutdownPassWithFailuresSaysSoAndFails) {
  struct Case {
    const char* what;
    bool list_fails;
    bool launcher_runs;
    const char* end_line;
  } cases[] = {
      {"list", true, false, "ended with failures at 1 machine."},
      {"launcher", false, true, "ended with failures: the owner's launcher still runs."},
      {"both", true, true, "ended with failures at 1 machine; the owner's launcher still runs."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::string a = Machine(std::string("alpha ") + c.what);
    sim_->SetRunning(a);
    Install({{a}});
    std::filesystem::remove(logs_ + "TolbrinService.log");
    std::filesystem::remove(std::filesystem::path(sim_->StateDir()) / "settings");
    event_log_.clear();
    Module();
    module_->shutdown_limits.power = std::chrono::milliseconds(2000);
    platform::TInstanceLock launcher;
    if (c.launcher_runs) {
      ASSERT_EQ(launcher.Acquire(InstanceLockPath("TolbrinLauncher")),
                platform::TInstanceLock::Result::kAcquired);
    }
    RunService([&](int n) {
      if (n == 2) {
        if (c.list_fails) sim_->SetGlobal("vmsim.listExitCode", "1");
        Post(platform::kControlShutdown);
      }
    });
    EXPECT_EQ(VmSim::Checkpoint(a), "alpha " + std::string(c.what) + ".vmss");
    EXPECT_EQ(CountLog("Service shutdown, autoSuspend commands completed."), 0);
    EXPECT_EQ(CountLog(std::string("Service shutdown, autoSuspend commands ") + c.end_line), 1);
    EXPECT_TRUE(host_->HandlerFailed());
    EXPECT_THAT(event_log_,
                Contains(HasSubstr("Service failed on shutdown: the shutdown pass met failures")));
  }
}

TEST_F(ServiceLoopTest, PauseHoldsTheLoopUntilContinue) {
  Install({});
  Module();
  std::atomic<int> waits{0};
  sleeper_.on_sleep = [&](int n) {
    waits = n;
    if (n == 3) Post(platform::kControlPause);
    if (n == 6) Post(platform::kControlStop);
  };
  std::thread service([&] { host_->RunServiceThread(*module_); });
  while (host_->Status() != platform::ServiceStatus::Paused) std::this_thread::yield();
  EXPECT_EQ(waits.load(), 3);
  Post(platform::kControlContinue);
  service.join();
  EXPECT_EQ(waits.load(), 6);
  EXPECT_EQ(CountLog("Service stopped."), 1);
}

TEST_F(ServiceLoopTest, SessionEventsAreLoggedByType) {
  struct Case {
    std::uint32_t type;
    const char* line;  // nullptr: only the first line
  } cases[] = {{1, "Console Connect Session"}, {2, "Console Disconnect Session"}, {3, "Remote Connect Session"},
               {4, "Remote Disconnect Session"}, {5, "Logon Session"},          {6, "Logoff Session"},
               {7, "Lock Session"},            {8, "Unlock Session"},          {9, nullptr},
               {0, nullptr},                   {1234, nullptr}};
  Install({});
  Module(77);
  RunService([&](int n) {
    if (n == 3) {
      for (const auto& c : cases) Post(platform::kControlSessionChange, c.type);
    }
    if (n == 4) Post(platform::kControlStop);
  });
  auto log = Log();
  long at = IndexOf("Session Changed - eventType = 1 (PID 77)");
  ASSERT_GT(at, 0);
  for (const auto& c : cases) {
    std::string first = "Session Changed - eventType = " + std::to_string(c.type) + " (PID 77)";
    ASSERT_LT(at, static_cast<long>(log.size()));
    EXPECT_EQ(log[at++], first);
    if (c.line) {
      EXPECT_EQ(log[at++], c.line);
    }
  }
  EXPECT_EQ(log[at], "Service stopped.");
}

TEST_F(ServiceLoopTest, LockAndUnlockSetTheLoggedInFlag) {
  Install({});
  TTolbrinSvc& svc = Module();
  RunService([&](int n) {
    if (n == 1) Post(platform::kControlSessionChange, 8);
    if (n == 2) {
      EXPECT_TRUE(svc.FbUserLoggedIn);
      Post(platform::kControlSessionChange, 7);
    }
    if (n == 3) {
      EXPECT_FALSE(svc.FbUserLoggedIn);
      Post(platform::kControlStop);
    }
  });
}

// A stop or shutdown served while the start-up waits for the database ends the process
// without a pass: it claims no tag, which would outlive it.
TEST_F(ServiceLoopTest, RequestDuringTheDatabaseWaitLeavesNoClaim) {
  WriteEnvironment();
  WriteGeneral(true);
  WriteJobs({{Machine("alpha")}});
  for (std::uint32_t code : {platform::kControlStop, platform::kControlShutdown}) {
    SCOPED_TRACE(code);
    Module(4242);
    RunService([&](int n) {
      if (n == 3) Post(code);
    });
    EXPECT_EQ(CountLog("Running service, about to run autostart (PID 4242)"), 0);
    EXPECT_EQ(CountLog("Resuming VMs"), 0);
    EXPECT_FALSE(std::filesystem::exists(logs_ + "tolbrinService.pid"));
    EXPECT_FALSE(host_->HandlerFailed());
  }
}

TEST_F(ServiceLoopTest, SessionEventDuringTheDatabaseWaitHasPidZero) {
  WriteEnvironment();
  Module(4242);
  RunService([&](int n) {
    if (n == 5) Post(platform::kControlSessionChange, 5);
    if (n == 6) Post(platform::kControlStop);
  });
  EXPECT_EQ(CountLog("Session Changed - eventType = 5 (PID 0)"), 1);
  EXPECT_EQ(CountLog("Logon Session"), 1);
}

TEST_F(ServiceLoopTest, ShutdownLeavesTheLauncherEntryAndReadsItBack) {
  Install({});
  Module();
  RunService([&](int n) {
    if (n == 2) Post(platform::kControlShutdown);
  });
  EXPECT_EQ(CountLog("Launcher reg key set."), 1);
  std::string entry = ReadFile(Path("home/.config/autostart/TolbrinLauncher.desktop"));
  EXPECT_THAT(entry, HasSubstr("X-RunOnce-Data=\"" + prog_ + "TolbrinLauncher\""));
  EXPECT_FALSE(std::filesystem::exists(logs_ + "tolbrinService.pid"));

  // An entry that can't be written is reported, and the pass still runs.
  std::filesystem::remove_all(Path("home/.config/autostart"));
  WriteFile("home/.config/autostart", "a file where the folder belongs");
  Module();
  RunService([&](int n) {
    if (n == 2) Post(platform::kControlShutdown);
  });
  EXPECT_EQ(CountLog("Unable to set Launcher registry key."), 1);
  EXPECT_EQ(CountLog("Service shutdown, autoSuspend commands completed."), 2);
}

// Lines that tell a failure of the job and can't go to the log go to standard error (the
// journal), each once; the log's other lines stay off it.
TEST_F(ServiceLoopTest, FailureLinesTheLogCantTakeGoToStandardError) {
  Install({});
  std::filesystem::create_directories(logs_ + "TolbrinService.log");  // the log can't be written
  // Neither can the tag be deleted nor the launcher entry written.
  WriteFile("logs/tolbrinService.pid/x", "");
  WriteFile("home/.config/autostart", "a file where the folder belongs");
  Module();
  testing::internal::CaptureStderr();
  RunService([&](int n) {
    if (n == 2) Post(platform::kControlShutdown);
  });
  const std::string err = testing::internal::GetCapturedStderr();
  auto count = [&](const std::string& text) {
    size_t n = 0;
    for (size_t at = err.find(text); at != std::string::npos; at = err.find(text, at + 1)) ++n;
    return n;
  };
  EXPECT_EQ(count("TolbrinService: cannot write the log " + logs_ + "TolbrinService.log"), 1u)
      << err;
  EXPECT_EQ(count(" Unable to set Launcher registry key.\n"), 1u) << err;
  EXPECT_EQ(count(" Unable to delete service running tag.\n"), 1u) << err;
  EXPECT_EQ(count("Service shutdown, ready for autoSuspend."), 0u) << err;
  EXPECT_EQ(count("Service shutdown, autoSuspend commands completed."), 0u) << err;
}

// When the log works, a failure line is not said on standard error as well.
TEST_F(ServiceLoopTest, FailureLinesStayInAWorkingLog) {
  Install({});
  WriteFile("home/.config/autostart", "a file where the folder belongs");
  Module();
  testing::internal::CaptureStderr();
  RunService([&](int n) {
    if (n == 2) Post(platform::kControlShutdown);
  });
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(CountLog("Unable to set Launcher registry key."), 1);
}

// The shutdown pass's bound: the time the service manager leaves the service (its unit's stop
// time-out, counted from the request) less a reserve for the pass's end; the default when the
// manager could not tell it; what a test fixed stays.
TEST_F(ServiceLoopTest, TheShutdownPassEndsBeforeTheManagerEndsTheService) {
  Install({});
  using std::chrono::milliseconds;
  using std::chrono::seconds;
  const struct {
    const char* name;
    std::optional<std::chrono::steady_clock::duration> left;
    bool fixed;
    milliseconds low, high;
  } cases[] = {
      {"unknown", std::nullopt, false, std::chrono::minutes(25), std::chrono::minutes(25)},
      {"eight seconds", seconds(8), false, milliseconds(5500), seconds(6)},
      {"an hour", std::chrono::hours(1), false, std::chrono::minutes(59) + seconds(29),
       std::chrono::minutes(59) + seconds(30)},
      {"fixed by a test", seconds(8), true, seconds(77), seconds(77)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Module();
    if (c.fixed) {
      module_->shutdown_limits.pass = seconds(77);
      module_->shutdown_limits.pass_follows_stop_timeout = false;
    }
    if (c.left) host_->SetStopDeadline(std::chrono::steady_clock::now() + *c.left);
    RunService([&](int n) {
      if (n == 2) Post(platform::kControlShutdown);
    });
    EXPECT_GE(module_->shutdown_limits.pass, c.low);
    EXPECT_LE(module_->shutdown_limits.pass, c.high);
  }
}

TEST(ShutdownPassBoundTest, AReserveForThePasssEnd) {
  using std::chrono::milliseconds;
  using std::chrono::seconds;
  const milliseconds fallback = std::chrono::minutes(25);
  const struct {
    std::optional<milliseconds> left;
    milliseconds bound;
  } cases[] = {
      {std::nullopt, fallback},
      {std::chrono::minutes(30), std::chrono::minutes(29) + seconds(30)},  // at most 30 s
      {seconds(90), seconds(81)},                                          // a tenth
      {seconds(8), seconds(6)},                                            // at least 2 s
      {seconds(3), milliseconds(1500)},                                    // at most half
      {seconds(0), milliseconds(0)},
      {seconds(-4), milliseconds(0)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.left ? std::to_string(c.left->count()) + " ms" : "unknown");
    EXPECT_EQ(ShutdownPassBound(c.left, fallback), c.bound);
  }
}

TEST_F(ServiceLoopTest, MissingFolderParametersStopTheStartWithoutWritingAnything) {
  WriteFile("sysroot/etc/tolbrin/tolbrin.conf", "UserAppSupportPath=" + data_ + "\nSystemAppPath=" + prog_ + "\n");
  Module();
  testing::internal::CaptureStderr();
  EXPECT_FALSE(RunService(nullptr));
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_THAT(err, HasSubstr("SystemAppLogPath"));
  EXPECT_FALSE(std::filesystem::exists("/TolbrinService.log"));
  EXPECT_TRUE(Log().empty());
}

TEST_F(ServiceLoopTest, AutorunTagIsGoneWhenThePassFails) {
  WriteDatabase();
  WriteEnvironment();
  WriteGeneral(true);
  // Not a regular file: the job list can't be read.
  std::filesystem::create_symlink("/dev/null", data_ + "vmautorun.ini");
  Module();
  RunService([&](int n) {
    if (n == 3) Post(platform::kControlStop);
  });
  EXPECT_EQ(CountLog("Resuming VMs"), 1);
  EXPECT_EQ(CountLog("Resuming done"), 1);
  EXPECT_FALSE(std::filesystem::exists(logs_ + "tolbrinAutorun.pid"));
  // The process ends: its service tag goes with it.
  EXPECT_FALSE(std::filesystem::exists(logs_ + "tolbrinService.pid"));
  EXPECT_TRUE(host_->HandlerFailed());
  ASSERT_EQ(event_log_.size(), 1u);
  EXPECT_THAT(event_log_[0], HasSubstr("Service failed on execute: "));
}

}  // namespace
}  // namespace tolbrin::test
