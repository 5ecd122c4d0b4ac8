// TolbrinLauncher: after a logon, waits for the service's autostart pass to end and brings every
// selected foreground machine of the job list into a VMware window.
#pragma once

#include <string>

#include "core/sleeper.h"
#include "core/vmrun.h"

namespace tolbrin {

// Exit codes of the launcher.
inline constexpr int kLauncherExitOk = 0;
inline constexpr int kLauncherExitNoDatabase = 1;  // gave up waiting for the database
inline constexpr int kLauncherExitFailure = 70;    // an unexpected error ended the run
inline constexpr int kLauncherExitNoFolders = 78;  // a folder parameter is missing
// From the start-up only: another launcher of this user runs. The program then ends with
// kLauncherExitOk, as there is nothing left for it to do.
inline constexpr int kLauncherExitAnotherRuns = -1;
// From the database wait only: a host shutdown is under way, so nothing is left to do either.
inline constexpr int kLauncherExitHostShutdown = -2;

class TTbqLoad {
 public:
  TTbqLoad() = delete;

  // True when the database is open with version 1; otherwise logs why, waits and gives false.
  static bool OpenSQLDatabase();
  // Start-up: globals, banner, the one-launcher lock, database wait, environment settings,
  // Player mode. Gives kLauncherExitOk to go on, kLauncherExitAnotherRuns,
  // kLauncherExitHostShutdown, else the exit code to end with (folders missing, no database).
  static int InitializeTolbrinLoader();
  static void CheckWaitForAutorunCompletion();
  // Result: the machine still runs. state: that of the last running test.
  static bool trySuspend(const std::string& vmx, Tvmrun::TRunningState& state);
  // Result: the machine runs.
  static bool tryResume(const std::string& vmx);
  // state: that of the caller's last running test, so no second list is taken.
  static void TestRemoveLockFolder(const std::string& vmx, Tvmrun::TRunningState state);
  static void switchToForeground();

  // The whole program: start-up, then the walk over the job list; returns the exit code.
  static int Run();

  // Every wait goes through this sleeper (not owned); nullptr restores the real one.
  static void SetSleeper(ISleeper* sleeper);
  static ISleeper& Sleeper();
};

// The database retry pause: 21 sleeps of one second.
void SleepBeforeRetry();

}  // namespace tolbrin
