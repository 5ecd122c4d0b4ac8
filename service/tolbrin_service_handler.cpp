#include "service/tolbrin_service_handler.h"

#include <algorithm>
#include <filesystem>
#include <iostream>
#include <set>
#include <stdexcept>

#include "core/app_db.h"
#include "core/environment_settings.h"
#include "core/general_settings.h"
#include "core/log_writer.h"
#include "core/qst_app.h"
#include "core/startup_globals.h"
#include "core/text_ascii.h"
#include "core/vmrun.h"
#include "core/vmx_reader.h"
#include "platform/sysroot.h"
#include "service/lsa_nt_sec_api.h"
#include "service/pass_clock.h"
#include "service/shutdown_pass.h"
#include "service/start_watch.h"

namespace tolbrin {

TTolbrinSvc* TolbrinSvc = nullptr;

namespace {

std::string WithDelimiter(std::string s) {
  if (s.empty() || s.back() != '/') s += '/';
  return s;
}

void Log(const std::string& text) { LogMessage(text); }

std::string PidText(std::uint32_t pid) { return "(PID " + std::to_string(pid) + ")"; }

// One machine's trouble is logged with its path and the pass goes on with the next one.
void LogMachineError(const std::string& vmx, const std::exception& e) {
  LogAndReport("Error: VM " + vmx + " skipped: " + e.what());
}

// Whether the tag already held this process's id. A tag that cannot be written (disk full, a
// file-size limit) is logged and stands for `unwritable`: the passes still run.
bool ServiceAlreadyRunning(std::uint32_t pid, bool unwritable) {
  try {
    return TQstApp::serviceAlreadyRunning(pid);
  } catch (const std::exception& e) {
    LogAndReport(e.what());
    return unwritable;
  }
}

}  // namespace

std::string BannerLine(const std::string& text) {
  std::string inner = text;
  if (inner.size() < 75) inner.append(75 - inner.size(), ' ');
  return "|" + inner + "|";
}

TRunTimeout ShutdownPassBound(std::optional<TRunTimeout> left, TRunTimeout fallback) {
  if (!left) return fallback;
  if (left->count() <= 0) return TRunTimeout(0);
  // The pass's end: the vmrun run under way is killed, two log lines are written, the process
  // ends; seconds on a host that is busy going down.
  const TRunTimeout reserve = std::min(
      std::clamp<TRunTimeout>(*left / 10, std::chrono::seconds(2), std::chrono::seconds(30)),
      *left / 2);
  return *left - reserve;
}

std::string ShutdownPassBoundLine(TRunTimeout pass, bool known, const std::string& source) {
  const long long ms = pass.count();
  const std::string length =
      ms % 1000 == 0 ? std::to_string(ms / 1000) + " s" : std::to_string(ms) + " ms";
  if (!known)
    return "Shutdown pass bound: " + length +
           ", its own: no time-out of the service manager is known to end the service.";
  return "Shutdown pass bound: " + length + ", set by " +
         (source.empty() ? std::string("the service's stop deadline") : source) + ".";
}

std::uint32_t ServiceControlHandler(std::uint32_t code, std::uint32_t event_type, void* event_data, void*) {
  if (!TolbrinSvc) return platform::kErrorCallNotImplemented;
  return TolbrinSvc->Host().Controller(code, event_type, event_data);
}

TTolbrinSvc::TTolbrinSvc(platform::TServiceHost& host, ISleeper& sleeper, platform::ILogonSessions& sessions)
    : host_(host), sleeper_(sleeper), sessions_(sessions) {
  TolbrinSvc = this;
  ServiceCreate();
}

TTolbrinSvc::~TTolbrinSvc() {
  ServiceDestroy();
  if (TolbrinSvc == this) TolbrinSvc = nullptr;
}

void TTolbrinSvc::ServiceCreate() { FCurrentPID = 0; }

void TTolbrinSvc::ServiceDestroy() {}

platform::TServiceController TTolbrinSvc::GetServiceController() { return &ServiceControlHandler; }

void TTolbrinSvc::ServiceStart(bool& started) {
  if (!InitializeDaemonGlobals("TolbrinService", std::cerr)) {
    started = false;
    return;
  }
  Log("Service start.");
  // Two services of one user would take turns at claiming the tag and repeat the pass for good.
  const std::string lock = InstanceLockPath(DaemonName);
  instance_lock_ = std::make_unique<platform::TInstanceLock>();
  switch (instance_lock_->Acquire(lock)) {
    case platform::TInstanceLock::Result::kAcquired:
      break;
    case platform::TInstanceLock::Result::kHeld:
      LogAndReport("Another TolbrinService of this user is running (" + lock +
                   " is locked), this one ends.");
      another_runs_ = true;
      break;
    case platform::TInstanceLock::Result::kFailed:
      // A service that never runs its passes would be worse than two.
      LogAndReport("Unable to lock " + lock + ": " + instance_lock_->error() +
                   "; going on without the lock.");
      break;
  }
  host_.SetSessionChangeHandler(
      [this](std::uint32_t type, const std::string& session) { SessionChanged(type, session); });
  started = true;
}

void TTolbrinSvc::InitializeTolbrinServiceHandler() {
  FbIsNewInstall = false;
  FbUserLoggedIn = false;
  FbSwitchedToGui = false;
  winsta0_found_ = false;
  environment_read_ = false;
  DisableRunningCheck = false;
  ShutdownNotSuspend = false;
  FJobList = TRODorozaJobsReader::EmptyJobList();
  // DaemonName and the folder globals were set by ServiceStart, which always runs first.

  Log(BannerLine(""));
  Log(BannerLine(std::string(75, '-')));
  Log(BannerLine(" Started Tolbrin Service"));
  Log(BannerLine(std::string(75, '-')));
  Log(BannerLine(""));
  Log(DaemonName + " " + kServiceVersion);

  if (!TRODorozaJobsReader::JobFileExists()) {
    FbIsNewInstall = true;
    Log(BannerLine("  New install"));
  }

  TAppDB::initSQLDatabaseObject();
  while (!host_.Terminated() && !OpenSQLDatabase()) {
  }

  if (!environment_read_) ReadEnvironment();
}

void TTolbrinSvc::ReadEnvironment() {
  environment_read_ = true;
  readEnvironmentSettings();
  PlayerMode = IsPlayerInstall(GetWorkstationInstallPath());
  if (PlayerMode) Log("Tolbrin running in VMware Player mode.");
}

bool TTolbrinSvc::OpenSQLDatabase() {
  std::string path = WithDelimiter(UserAppSupportPath) + "tolbrin.db";
  if (!TAppDB::DatabaseFileMissing(path)) {
    int version = 0;
    bool opened = false;
    std::string failure;
    try {
      TAppDB::connectToSQLDatabase();
      version = TAppDB::SQLDatabaseVersion();
      opened = true;
    } catch (const std::exception& e) {
      failure = e.what();
    }
    if (opened && version == kRequiredDatabaseVersion) {
      Log("Database opened OK.");
      return true;
    }
    if (opened) {
      Log("Error: Database version mismatch, stopping tolbrin Service.");
      Log("Required Worker database version " + std::to_string(kRequiredDatabaseVersion) +
          " is not equal to actual database version " + std::to_string(version));
    } else {
      // An empty, damaged or locked file is a failed open like a missing one.
      Log("Error: Database could not be opened, stopping tolbrin Service.");
      Log("Required Worker database version " + std::to_string(kRequiredDatabaseVersion) + " at " + path + ": " +
          failure);
    }
    TAppDB::disconnectSQLDatabase();
  } else {
    Log("Error: Database not found, stopping tolbrin Service.");
    Log("Required Worker database version " + std::to_string(kRequiredDatabaseVersion) + " at " + path);
  }
  Log(DaemonName + ": " + kServiceVersion + " will wait and try again.");
  SleepBeforeSQLConnectRetry();
  return false;
}

void TTolbrinSvc::SleepBeforeSQLConnectRetry() {
  for (int i = 0; i < 21 && !host_.Terminated(); ++i) {
    sleeper_.SleepUnless(1000, host_.StopRequested());
    host_.ProcessRequests(false);
  }
}

bool TTolbrinSvc::StopPending() const {
  return host_.StopRequested().Raised();
}

void TTolbrinSvc::ServiceExecute() {
  // Nothing of the other service's is touched: its tags, its database, its machines.
  if (another_runs_) return;
  try {
    ExecuteService();
  } catch (...) {
    // The process ends: its tag must not outlive it.
    try {
      TQstApp::DeleteServiceRunningTag();
    } catch (...) {
    }
    throw;
  }
}

void TTolbrinSvc::ExecuteService() {
  // The mark of the last host shutdown would keep the owner's launcher from its work.
  if (!TQstApp::DeleteShutdownTag())
    LogAndReport("Unable to delete the host shutdown mark " + TQstApp::ShutdownTagPath() + ".");
  InitializeTolbrinServiceHandler();
  FCurrentPID = process_id ? process_id() : platform::CurrentProcessId();
  Log("Current User ID (" + LowerCase(GetLoginName()) + ")");
  // A stop or shutdown served while the start-up waited for the database: the process ends
  // without a pass, so it claims no tag, which would outlive it. Otherwise, without a tag the
  // pass still runs once.
  bool done = host_.Terminated() || ServiceAlreadyRunning(FCurrentPID, false);
  if (FbIsNewInstall) done = true;
  if (done)
    Log("Running service, no need to run autostart " + PidText(FCurrentPID));
  else
    Log("Running service, about to run autostart " + PidText(FCurrentPID));

  int round = 0;
  bool idle = false;
  while (!host_.Terminated()) {
    if (++round == 2) {
      round = 0;
      if (!done) {
        runAutoStartProcess();
        Log("Finished autoStart. " + PidText(FCurrentPID));
        // A tag that still cannot be written must not repeat the pass every two rounds.
        done = ServiceAlreadyRunning(FCurrentPID, true);
        Log(done ? "Done with AutoStart." : "Continuing autostart.");
      }
    }
    // From here on the service only waits for requests, maybe for days.
    if (done && !idle) {
      platform::ReleaseIdleMemory();
      idle = true;
    }
    sleeper_.SleepUnless(1000, host_.StopRequested());
    host_.ProcessRequests(false);
  }
  // The check after a pass may have claimed the tag again after a stop had deleted it.
  TQstApp::DeleteServiceRunningTag();
}

void TTolbrinSvc::ServicePause(bool& paused) { paused = true; }

void TTolbrinSvc::ServiceContinue(bool& continued) { continued = true; }

void TTolbrinSvc::ServiceStop(bool& stopped) {
  if (!TQstApp::DeleteServiceRunningTag()) Log("Unable to delete service running tag.");
  Log("Service stopped.");
  stopped = true;
}

void TTolbrinSvc::ServiceShutdown() {
  // First of all: the owner's launcher starts and suspends nothing once the mark is there.
  try {
    TQstApp::WriteShutdownTag(process_id ? process_id() : platform::CurrentProcessId());
  } catch (const std::exception& e) {
    LogAndReport(std::string("Unable to mark the host shutdown: ") + e.what());
  }
  if (!TQstApp::DeleteServiceRunningTag()) Log("Unable to delete service running tag.");
  Log("Service shutdown, ready for autoSuspend.");
  std::string launcher = "\"" + SystemAppPath + "TolbrinLauncher" + std::string(platform::kExeSuffix) + "\"";
  TQstApp::writeRunOnce("TolbrinLauncher", launcher);
  if (TQstApp::readRunOnce("TolbrinLauncher") == launcher)
    Log("Launcher reg key set.");
  else
    Log("Unable to set Launcher registry key.");
  // The pass ends before the service manager ends the service.
  if (shutdown_limits.pass_follows_stop_timeout) {
    std::optional<TRunTimeout> left;
    if (const auto ends = host_.StopDeadline())
      left = std::chrono::duration_cast<TRunTimeout>(*ends - std::chrono::steady_clock::now());
    shutdown_limits.pass = ShutdownPassBound(left, TShutdownLimits{}.pass);
    Log(ShutdownPassBoundLine(shutdown_limits.pass, left.has_value(), host_.StopDeadlineSource()));
  }
  // A shutdown during the database wait comes before the start-up has read which vmrun to use;
  // without it no machine would be found running and none suspended.
  if (!environment_read_) ReadEnvironment();
  try {
    runAutoSuspendProcess();
  } catch (const std::exception& e) {
    // The end line is still written; the handler fails so the program ends with an error.
    LogAndReport(std::string("Error: the shutdown pass ended early: ") + e.what());
    Log("Service shutdown, autoSuspend commands ended with failures: the pass ended early.");
    throw;
  }
  if (shutdown_failures_ > 0 || !still_at_work_.empty()) {
    // A machine may be left unsaved: the end line and the exit code say so. A launcher still at
    // work may start a selected machine after the pass's last look.
    std::string where;
    if (shutdown_failures_ > 0)
      where = " at " + std::to_string(shutdown_failures_) +
              (shutdown_failures_ == 1 ? " machine" : " machines");
    if (!still_at_work_.empty())
      where += std::string(where.empty() ? ":" : ";") + " " + still_at_work_;
    Log("Service shutdown, autoSuspend commands ended with failures" + where + ".");
    throw std::runtime_error("the shutdown pass met failures" + where + "; see " +
                             DaemonLogFileName);
  }
  Log("Service shutdown, autoSuspend commands completed.");
}

void TTolbrinSvc::SessionChanged(std::uint32_t event_type, const std::string&) {
  Log("Session Changed - eventType = " + std::to_string(event_type) + " " + PidText(FCurrentPID));
  switch (event_type) {
    case 1: Log("Console Connect Session"); break;
    case 2: Log("Console Disconnect Session"); break;
    case 3: Log("Remote Connect Session"); break;
    case 4: Log("Remote Disconnect Session"); break;
    case 5: Log("Logon Session"); break;
    case 6: Log("Logoff Session"); break;
    case 7:
      Log("Lock Session");
      FbUserLoggedIn = false;
      break;
    case 8:
      Log("Unlock Session");
      FbUserLoggedIn = true;
      break;
    default: break;
  }
}

void TTolbrinSvc::ServiceAfterInstall() { platform::SetServiceDescription(kServiceName, kServiceDescription); }

// ---------------------------------------------------------------------------------------------
// The passes.

void TTolbrinSvc::runAutoStartProcess() {
  if (!TZelkSettings::Read().Main.autoStartEnabled) return;
  try {
    TQstApp::WriteAutorunTag(FCurrentPID);
  } catch (const std::exception& e) {
    // A full log folder must not keep the machines from starting.
    LogAndReport(e.what());
  }
  // The launcher waits while the tag exists, so it goes on every way out of the pass, and so
  // does the pass's end line.
  struct PassEnd {
    ~PassEnd() {
      try {
        Log("Resuming done");
        if (!TQstApp::DeleteAutorunTag()) Log("Unable to delete autorun tag.");
      } catch (...) {
      }
    }
  } pass_end;
  Log("Resuming VMs");
  FJobList = TRODorozaJobsReader::ReadJobs();
  bool launcher_found = false;
  if (!FJobList.FileExists) return;
  // A stop or shutdown request ends the vmrun run under way and every wait of the pass.
  Tvmrun::TRunLimits limits;
  limits.interrupt = &host_.StopRequested();
  Tvmrun::TRunLimitsScope bounds(limits);
  for (const TJobItem& job : FJobList.Job) {
    if (StopPending()) {
      Log("Autostart pass ended early: a stop or shutdown request is pending.");
      break;
    }
    try {
      StartJob(job, launcher_found);
    } catch (const std::exception& e) {
      LogMachineError(job.fileName, e);
    }
  }
}

void TTolbrinSvc::StartJob(const TJobItem& job, bool& launcher_found) {
  const std::string& vmx = job.fileName;
  bool exists = false;
  bool encrypted = false;
  if (!vmx.empty()) {
    TvmxHardwareData data = TvmxHardware::Read(vmx);
    exists = data.FileExists;
    encrypted = data.encrypted;
  }
  if (!job.IsSelected) {
    Log("VM " + vmx + " did not start as it is not selected for auto start.");
    return;
  }
  if (!exists) {
    Log("VM " + vmx + " did not start, as the .vmx file is not found.");
    return;
  }
  if (encrypted) {
    Log("VM " + vmx + " did not start, as the .vmx file is encrypted.");
    return;
  }
  bool leave = false;
  if (job.RunForeground) {
    if (!launcher_found) launcher_found = HasTolbrinLauncherProcess();
    leave = launcher_found;
  }
  if (leave) return;
  // Nothing is started on a machine that may already run.
  Tvmrun::TRunningState state;
  bool running = Tvmrun::CheckVmIsRunning(vmx, false, state);
  if (state == Tvmrun::TRunningState::Unknown) {
    Log("VM " + vmx + " not started: whether it runs is unknown.");
    return;
  }
  for (int round = 1; round <= 6 && !running; ++round) {
    bool stopped = false;
    Tvmrun::startVirtualMachine(vmx, false, false, &stopped);
    // A start cut short by the stop may still be finished by VMware: the shutdown pass watches
    // for its machine. One that ended by itself is over; the pass's lists show what it did.
    if (stopped)
      stopped_starts_.emplace_back(vmx, pass_now ? pass_now() : std::chrono::steady_clock::now());
    if (StopPending()) return;
    sleeper_.SleepUnless(9000, host_.StopRequested());
    if (StopPending()) return;
    running = Tvmrun::CheckVmIsRunning(vmx, false, state);
    if (state == Tvmrun::TRunningState::Unknown) {
      Log("VM " + vmx + " not started again: whether it runs is unknown.");
      return;
    }
    if (round >= 2 && !running) Log("VM did not start, about to run autostart " + PidText(FCurrentPID));
  }
}

void TTolbrinSvc::runAutoSuspendProcess() {
  shutdown_failures_ = 0;
  still_at_work_.clear();
  if (!TZelkSettings::Read().Main.autoStartEnabled) return;
  Log("Current User ID (" + LowerCase(GetLoginName()) + ")");
  TRODorozaJobList jobs = TRODorozaJobsReader::ReadJobs();
  if (!jobs.FileExists) {
    // Something other than a file in its place (a folder, a dangling link) is no job list
    // without jobs: the machines it named may run and can't be told.
    const std::string path = TRODorozaJobsReader::JobFilePath();
    std::error_code ec;
    if (!path.empty() &&
        std::filesystem::symlink_status(path, ec).type() != std::filesystem::file_type::not_found &&
        !ec)
      throw std::runtime_error("the job list " + path + " is not a readable file");
    return;
  }
  // Hung vmrun runs are cut short, so the pass ends before the service manager kills it.
  TPassClock clock(shutdown_limits.pass, shutdown_limits.query, shutdown_limits.power, pass_now);
  std::string machines;
  for (const TJobItem& job : jobs.Job)
    if (!job.fileName.empty()) machines += Tvmrun::NormalizedPath(job.fileName) + "\n";
  TStartWatch::TSeams seams;
  seams.processes = process_snapshot;
  seams.arguments = process_arguments;
  seams.folder = process_folder;
  seams.now = pass_now;
  TStartWatch watch(seams, std::move(machines));
  for (const auto& [vmx, when] : stopped_starts_) watch.AddStopped(vmx, when);
  TVmrunPassRunner runner(clock.Deadline(), shutdown_limits.query);
  TShutdownPass::TOptions options;
  options.stop = ShutdownNotSuspend;
  options.disable_running_check = DisableRunningCheck;
  options.wait_limit = shutdown_limits.power;
  TShutdownPass pass(jobs, clock, watch, runner, sleeper_, options);
  pass.Run();
  shutdown_failures_ = pass.Failures();
  still_at_work_ = pass.StillAtWork();
}

bool TTolbrinSvc::HasTolbrinLauncherProcess() {
  TPIDList list;
  std::uint32_t error = ListProcesses(list, process_snapshot);
  if (error != 0) {
    Log(platform::SystemErrorMessage(error));
    return false;
  }
  // Only the owner's own launcher counts: a process of another user, or one whose name merely
  // holds the launcher's, would keep the foreground machines from starting.
  const std::string launcher = "TolbrinLauncher" + std::string(platform::kExeSuffix);
  const long long own_user = platform::CurrentUserId();
  bool found = false;
  for (const TProcessItem& p : list) {
    if (p.UserId == own_user && SameTextAscii(p.FileName, launcher)) {
      Log("launcher process exists.");
      found = true;
    }
  }
  return found;
}

std::uint32_t ListProcesses(TPIDList& list, const ProcessSnapshotFn& snapshot) {
  Log("--------enum processes---------");
  std::vector<platform::ProcessEntry> all = snapshot ? snapshot() : platform::SnapshotProcesses();
  list.clear();
  list.reserve(all.size());
  for (const auto& p : all) {
    TProcessItem item;
    item.PID = static_cast<std::uint32_t>(p.pid);
    item.ParentPID = static_cast<std::uint32_t>(p.parent_pid);
    item.cntThreads = static_cast<std::uint32_t>(p.thread_count);
    item.FileName = p.exe_file.substr(0, 260);
    item.UserId = p.uid;
    list.push_back(std::move(item));
  }
  Log("--------enum processes ends---------");
  return 0;
}

// ---------------------------------------------------------------------------------------------
// Logon sessions and the interactive desktop.

bool TTolbrinSvc::UserInLogonSession(const std::string& user_id) {
  Log("Enum logon sessions: ");
  std::vector<std::string> entries;
  TlsaNtSecAPI::GetActiveUserNames(entries, sessions_);
  std::set<std::string> sorted(entries.begin(), entries.end());
  std::string needle = "\\" + UpperCase(user_id);
  bool found = false;
  for (const std::string& e : sorted) {
    Log("logon: " + e);
    if (e.find(needle) != std::string::npos) found = true;
  }
  return found;
}

bool TTolbrinSvc::OpenOnInputDesktop() {
  winsta0_found_ = false;
  for (const std::string& name : sessions_.WindowStations()) {
    Log("Windows Station: " + name);
    if (name == "WinSta0") winsta0_found_ = true;
  }
  std::optional<long> old_station = sessions_.ProcessWindowStation();
  if (!old_station) {
    Log("cannot get Process WindowStation");
  } else {
    Log("old Process WindowStation " + std::to_string(*old_station));
    std::optional<long> station = sessions_.OpenWindowStation("WinSta0");
    if (!station) {
      Log("unable to open new WindowStation");
    } else {
      Log("open WindowStation" + std::to_string(*station));
      std::uint32_t error = 0;
      if (!sessions_.SetProcessWindowStation(*station, error))
        Log("unable to set process to new WindowStation. " + std::to_string(error));
      if (sessions_.OpenInputDesktop())
        Log("opened input desktop");
      else
        Log("cannot open input desktop");
      std::uint32_t ignored = 0;
      sessions_.SetProcessWindowStation(*old_station, ignored);
      sessions_.CloseWindowStation(*station);
    }
  }
  for (const std::string& desk : sessions_.Desktops()) Log("Desktop Name: " + desk);
  return winsta0_found_;
}

}  // namespace tolbrin
