#include "launcher/tbq_load.h"

#include <exception>
#include <filesystem>
#include <iostream>
#include <memory>
#include <system_error>

#include "core/app_db.h"
#include "core/environment_settings.h"
#include "core/general_settings.h"
#include "core/jobs_reader.h"
#include "core/log_writer.h"
#include "core/qst_app.h"
#include "core/startup_checks.h"
#include "core/startup_globals.h"
#include "core/vmrun.h"
#include "core/vmx_reader.h"
#include "platform/instance_lock.h"

namespace tolbrin {

namespace {

constexpr int kDatabaseAttempts = 10;
constexpr int kRetrySleeps = 21;
constexpr int kRetrySleepMs = 1000;
constexpr int kAutorunPollMs = 2000;
constexpr int kAutorunMaxPolls = 600;
constexpr int kSuspendRetries = 5;
constexpr int kSuspendRetryMs = 5000;
constexpr int kStartRetries = 6;
constexpr int kStartRetryMs = 2000;
constexpr int kPauseAfterStartMs = 2000;
constexpr int kRequiredDatabaseVersion = 1;

const char* const kBanner[] = {
    "|                                                                           |",
    "|---------------------------------------------------------------------------|",
    "| Started Tolbrin Launcher                                                  |",
    "|---------------------------------------------------------------------------|",
    "|                                                                           |",
};

RealSleeper g_real_sleeper;
ISleeper* g_sleeper = nullptr;
// Held from the start-up to the end of the run: one launcher per user at a time.
std::unique_ptr<platform::TInstanceLock> g_instance_lock;

// False when another launcher of this user runs. A lock that can't be taken at all is logged
// and the run goes on: a launcher that never runs would be worse.
bool TakeInstanceLock() {
  // One path per user whatever the environment: a launcher started with $XDG_RUNTIME_DIR and
  // one started without it (sudo -u) must find the same lock.
  const std::string path = InstanceLockPath(DaemonName);
  g_instance_lock = std::make_unique<platform::TInstanceLock>();
  switch (g_instance_lock->Acquire(path)) {
    case platform::TInstanceLock::Result::kAcquired:
      return true;
    case platform::TInstanceLock::Result::kHeld:
      LogMessage("Another TolbrinLauncher of this user is running (" + path + " is locked), this one ends.");
      return false;
    case platform::TInstanceLock::Result::kFailed:
      LogMessage("Unable to lock " + path + ": " + g_instance_lock->error() + "; going on without the lock.");
      return true;
  }
  return true;
}

std::string VersionText() {
  return GetExeVersionText();
}

std::string WillRetryLine() {
  return DaemonName + ": " + VersionText() + " will wait and try again.";
}

// Set when the service's host-shutdown mark was seen: the walk ends there.
bool g_host_shutdown = false;

// Asked before every start and suspend: a machine started now could outlive the shutdown pass,
// which may already have looked at it.
bool HostShutdownStops() {
  if (g_host_shutdown) return true;
  if (!TQstApp::HostShutdownUnderway()) return false;
  g_host_shutdown = true;
  LogMessage("Host shutdown under way (" + TQstApp::ShutdownTagPath() +
             "): the launcher starts and suspends nothing more.");
  return true;
}

}  // namespace

void TTbqLoad::SetSleeper(ISleeper* sleeper) {
  g_sleeper = sleeper;
}

ISleeper& TTbqLoad::Sleeper() {
  return g_sleeper ? *g_sleeper : g_real_sleeper;
}

void SleepBeforeRetry() {
  // A host shutdown ends the wait: the pass waits for this launcher to end.
  for (int i = 0; i < kRetrySleeps && !HostShutdownStops(); ++i)
    TTbqLoad::Sleeper().Sleep(kRetrySleepMs);
}

bool TTbqLoad::OpenSQLDatabase() {
  const std::string path = UserAppSupportPath + "tolbrin.db";
  if (!TAppDB::DatabaseFileMissing(path)) {
    try {
      TAppDB::connectToSQLDatabase();
      const int version = TAppDB::SQLDatabaseVersion();
      if (version == kRequiredDatabaseVersion) {
        LogMessage("Database opened OK.");
        return true;
      }
      LogMessage("Error: Database version mismatch, stopping tolbrinLauncher.");
      LogMessage("Required Worker database version " + std::to_string(kRequiredDatabaseVersion) +
                 " is not equal to actual database version " + std::to_string(version));
    } catch (const std::exception& e) {
      // An empty, corrupt or locked file is a failed open like a missing one.
      LogMessage("Error: Database could not be opened, stopping tolbrinLauncher.");
      LogMessage(std::string("Unable to open ") + path + ": " + e.what());
    }
    TAppDB::disconnectSQLDatabase();
    LogMessage(WillRetryLine());
  } else {
    LogMessage("Error: Database not found, stopping tolbrinLauncher.");
    LogMessage("Required Worker database version " + std::to_string(kRequiredDatabaseVersion) +
               " at " + path);
    LogMessage(WillRetryLine());
  }
  SleepBeforeRetry();
  return false;
}

int TTbqLoad::InitializeTolbrinLoader() {
  if (!InitializeDaemonGlobals("TolbrinLauncher", std::cerr)) return kLauncherExitNoFolders;

  for (const char* line : kBanner) LogMessage(line);
  LogMessage(DaemonName + " " + VersionText());
  if (!TRODorozaJobsReader::JobFileExists())
    LogMessage("|  New install                                                              |");
  // Two launchers at once would suspend and start the same machines and remove the lock
  // folder of a machine the other one just started.
  if (!TakeInstanceLock()) return kLauncherExitAnotherRuns;

  TAppDB::initSQLDatabaseObject();
  int attempts = 0;
  while (!OpenSQLDatabase()) {
    if (HostShutdownStops()) {
      TAppDB::disconnectSQLDatabase();
      return kLauncherExitHostShutdown;
    }
    if (++attempts >= kDatabaseAttempts) {
      LogMessage("Unable to open the database after trying 10 times.");
      TAppDB::disconnectSQLDatabase();
      return kLauncherExitNoDatabase;
    }
  }

  readEnvironmentSettings();
  PlayerMode = IsPlayerInstall(GetWorkstationInstallPath());
  if (PlayerMode) LogMessage("Tolbrin running in VMware Player mode.");
  return kLauncherExitOk;
}

void TTbqLoad::CheckWaitForAutorunCompletion() {
  if (!TQstApp::AutorunInProgress()) {
    LogMessage("Autorun is not in progress.");
    return;
  }
  LogMessage("Autorun is still in progress, waiting...");
  int polls = 0;
  bool done = false;
  while (!done) {
    // The walk that follows starts nothing now; the shutdown pass waits for this launcher.
    if (HostShutdownStops()) return;
    ++polls;
    if (!TQstApp::AutorunInProgress()) {
      LogMessage("Autorun finished, continuing with our job.");
      done = true;
    }
    if (polls > kAutorunMaxPolls) {
      LogMessage("Autorun timed out, continuing with our job.");
      done = true;
    }
    Sleeper().Sleep(kAutorunPollMs);
  }
}

bool TTbqLoad::trySuspend(const std::string& vmx, Tvmrun::TRunningState& state) {
  bool hard;
  if (Tvmrun::hasVirtualMachineToolsInstalled(vmx, false)) {
    LogMessage("VMware Tools is running");
    hard = false;
  } else {
    LogMessage("VMware Tools is not running");
    hard = true;
  }
  if (HostShutdownStops()) return true;
  Tvmrun::suspendVirtualMachine(vmx, false, hard);
  bool running = Tvmrun::CheckVmIsRunning(vmx, false, state);
  for (int n = 1; n <= kSuspendRetries && running; ++n) {
    Sleeper().Sleep(kSuspendRetryMs);
    if (HostShutdownStops()) break;
    LogMessage("VM did not suspend, retrying suspend attempt " + std::to_string(n) + ".");
    Tvmrun::suspendVirtualMachine(vmx, false, hard);
    running = Tvmrun::CheckVmIsRunning(vmx, false, state);
    if (n >= 2 && running) {
      hard = true;
      LogMessage("Switching over to hard suspend.");
    }
  }
  return running;
}

bool TTbqLoad::tryResume(const std::string& vmx) {
  if (HostShutdownStops()) return false;
  Tvmrun::startVirtualMachine(vmx, false, true);
  Tvmrun::TRunningState state;
  bool running = Tvmrun::CheckVmIsRunning(vmx, false, state);
  for (int n = 1; n <= kStartRetries && !running; ++n) {
    // No second start on a machine that may run already.
    if (state == Tvmrun::TRunningState::Unknown) {
      LogMessage("VM " + vmx + " not started again: whether it runs is unknown.");
      break;
    }
    Sleeper().Sleep(kStartRetryMs);
    if (HostShutdownStops()) break;
    LogMessage("VM did not start, retrying resume/start attempt " + std::to_string(n) + ".");
    Tvmrun::startVirtualMachine(vmx, false, true);
    running = Tvmrun::CheckVmIsRunning(vmx, false, state);
  }
  return running;
}

void TTbqLoad::TestRemoveLockFolder(const std::string& vmx, Tvmrun::TRunningState state) {
  if (!Tvmrun::CheckVmHasLockfolder(vmx)) return;
  LogMessage("VM has lock folder.");
  // A folder kept on purpose has its own line.
  if (Tvmrun::RemoveLockFolder(vmx, state) && state == Tvmrun::TRunningState::NotRunning)
    LogMessage("Unable to remove lock folder for " + vmx + ".");
}

void TTbqLoad::switchToForeground() {
  TRODorozaJobList jobs = TRODorozaJobsReader::EmptyJobList();
  const TZelkSettingsData settings = TZelkSettings::Read();
  if (settings.Main.autoStartEnabled) jobs = TRODorozaJobsReader::ReadJobs();
  if (!jobs.FileExists) return;

  CheckWaitForAutorunCompletion();

  for (const TJobItem& job : jobs.Job) {
    const std::string& vmx = job.fileName;
    TvmxHardwareData hw{};
    if (!vmx.empty()) {
      try {
        hw = TvmxHardware::Read(vmx);
      } catch (const std::exception& e) {
        // One unreadable .vmx must not keep the other machines from their windows.
        LogMessage("Error: Unable to read " + vmx + ": " + e.what());
        continue;
      }
    }
    if (!(job.IsSelected && job.RunForeground && hw.FileExists)) continue;
    if (hw.encrypted) {
      LogMessage("Error: Failed restarting VM with GUI (vmx " + vmx + ") as VM is encrypted.");
      continue;
    }

    if (HostShutdownStops()) break;
    bool suspended = false;
    bool still_running = false;
    // The state of the last running test decides on the lock folder: one list per test.
    Tvmrun::TRunningState state;
    if (Tvmrun::CheckVmIsRunning(vmx, false, state)) {
      LogMessage("suspending VM to switch to foreground (vmx " + vmx + ")");
      suspended = true;
      still_running = trySuspend(vmx, state);
      if (g_host_shutdown) break;
    }
    // A machine that may run keeps its lock folder and gets no start.
    if (state == Tvmrun::TRunningState::Unknown) {
      LogMessage("Error: Failed restarting VM with GUI (vmx " + vmx +
                 ") as whether it runs is unknown.");
      continue;
    }
    if (still_running) {
      LogMessage("Unable to suspend VM, it is still running...");
      LogMessage("Error: Failed restarting VM with GUI (vmx " + vmx + ")");
      continue;
    }
    if (suspended) LogMessage("suspended VM successfully.");
    TestRemoveLockFolder(vmx, state);
    const bool started = tryResume(vmx);
    if (g_host_shutdown && !started) break;
    if (started)
      LogMessage("VM restarted with GUI OK.");
    else
      LogMessage("Error: VM failed to start (vmx " + vmx + ")");
    Sleeper().Sleep(kPauseAfterStartMs);
  }
}

int TTbqLoad::Run() {
  struct LockRelease {
    ~LockRelease() { g_instance_lock.reset(); }
  } lock_release;
  try {
    g_host_shutdown = false;
    const int code = InitializeTolbrinLoader();
    if (code == kLauncherExitAnotherRuns || code == kLauncherExitHostShutdown)
      return kLauncherExitOk;
    if (code != kLauncherExitOk) return code;
    switchToForeground();
    TAppDB::disconnectSQLDatabase();
    return kLauncherExitOk;
  } catch (const std::exception& e) {
    std::cerr << "TolbrinLauncher: " << e.what() << '\n';
    LogMessage(std::string("Error: ") + e.what());
    TAppDB::disconnectSQLDatabase();
    return kLauncherExitFailure;
  }
}

}  // namespace tolbrin
