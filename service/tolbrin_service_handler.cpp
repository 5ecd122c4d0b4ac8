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
  std::error_code ec;
  if (std::filesystem::exists(path, ec)) {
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
    Tvmrun::startVirtualMachine(vmx, false, false);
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

namespace {

// What the list at the start of the shutdown pass says of one job.
struct TShutdownStep {
  Tvmrun::TRunningState state = Tvmrun::TRunningState::NotRunning;
  bool readable = false;  // its .vmx exists and could be read
  bool save = false;      // it gets a suspend or stop
  bool failed = false;
};

constexpr int kLauncherPollMs = 500;

// vmrun's options that take a value, in lower case.
const std::set<std::string> kVmrunValueOptions = {"-t", "-h", "-p", "-u", "-vp", "-gu", "-gp"};

const char* StateText(Tvmrun::TRunningState state) {
  switch (state) {
    case Tvmrun::TRunningState::Running:
      return "True";
    case Tvmrun::TRunningState::NotRunning:
      return "False";
    case Tvmrun::TRunningState::Unknown:
      break;
  }
  return "Unknown";
}

// The list's answer and, when it does not count, why; vmrun missing has its line already.
void LogPassList(const Tvmrun::TListRun& list) {
  if (!list.output.empty()) Log(Tvmrun::AnswerForLog(list.output));
  if (!list.whole && !list.vmrunMissing)
    Log("Error: vmrun list failed (" + list.failure + "): which virtual machines run is unknown.");
}

// The machines not to save, looked at after every save (`unsaved`: their steps): those with a
// lock folder, whose folders are tidied, and the selected ones, which may have been started
// since their turn. While a start may still be under way (`starts_run`: the owner's launcher, or a
// vmrun start of a selected machine, outlived the pass's wait), the machines `selected` names
// keep theirs, under whatever spelling: a folder can come before the list shows its machine.
// Gives the selected machines that were off and now run, or may run when that list failed:
// someone may have started them during the pass, and they are still to save.
struct TLateMachines {
  std::vector<size_t> started, unsure;
};
TLateMachines LookAtUnsavedMachines(const TRODorozaJobList& jobs, std::vector<TShutdownStep>& steps,
                                    std::vector<size_t> unsaved, bool starts_run,
                                    const Tvmrun::TRunningLines& selected) {
  using State = Tvmrun::TRunningState;
  // Saved after the launcher meanwhile.
  std::erase_if(unsaved, [&](size_t i) { return steps[i].save; });
  // Machines seen off are looked at anew, once for all: one may have been started since.
  const bool look = std::any_of(unsaved.begin(), unsaved.end(),
                                [&](size_t i) { return steps[i].state == State::NotRunning; });
  const Tvmrun::TListRun now = look ? Tvmrun::TakeRunningList(false) : Tvmrun::TListRun{};
  if (look) LogPassList(now);
  TLateMachines late;
  for (size_t i : unsaved) {
    const std::string& vmx = jobs.Job[i].fileName;
    try {
      State state = steps[i].state;
      if (state == State::NotRunning)
        state = !now.whole ? State::Unknown : now.Shows(vmx) ? State::Running : State::NotRunning;
      if (jobs.Job[i].IsSelected && steps[i].state == State::NotRunning &&
          state != State::NotRunning) {
        (state == State::Running ? late.started : late.unsure).push_back(i);
        continue;
      }
      // Gone during the saves, or taken by another spelling of one machine.
      if (!Tvmrun::CheckVmHasLockfolder(vmx)) continue;
      if (starts_run && selected.Shows(Tvmrun::NormalizedPath(vmx))) {
        Log("Lock folder of " + vmx + " kept: a start of it may still be under way.");
        continue;
      }
      Log("VM has lock folder.");
      // A folder kept on purpose has its own line.
      if (Tvmrun::RemoveLockFolder(vmx, state) && state == State::NotRunning)
        Log("Unable to remove lock folder for " + vmx + ".");
    } catch (const std::exception& e) {
      LogMachineError(vmx, e);
      steps[i].failed = true;
    }
  }
  return late;
}

}  // namespace

void TTolbrinSvc::runAutoSuspendProcess() {
  using State = Tvmrun::TRunningState;
  shutdown_failures_ = 0;
  still_at_work_.clear();
  final_reserve_ = TRunTimeout(0);
  pass_query_ = QueryBoundFor(0);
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
  Tvmrun::TRunLimits limits;
  limits.query = PassQuery();
  limits.power = shutdown_limits.power;
  const auto deadline = std::chrono::steady_clock::now() + shutdown_limits.pass;
  limits.deadline = deadline;
  Tvmrun::TRunLimitsScope bounds(limits);

  // The shutdown mark is written: a launcher that does not run now starts nothing any more,
  // but one that runs may be bringing a machine up behind the pass's back.
  // So may a vmrun start of a selected machine that the launcher, killed, left behind, or that
  // the window or a user began.
  std::string selected_paths;
  for (const TJobItem& job : jobs.Job)
    if (job.IsSelected && !job.fileName.empty())
      selected_paths += Tvmrun::NormalizedPath(job.fileName) + "\n";
  const Tvmrun::TRunningLines selected(selected_paths);
  std::string why;
  const bool launcher = OwnLauncherLock(why) != platform::TInstanceLock::Result::kAcquired;
  bool look_again = launcher;
  if (launcher) {
    Log("The owner's launcher may be running" + why + ": the pass looks again at its end.");
  } else if (const int pid = StartOfSelected(Processes(), selected)) {
    Log("A vmrun start of a selected machine runs (process " + std::to_string(pid) +
        "): the pass looks again at its end.");
    look_again = true;
  }

  // One list tells which machines need a command, so only those count for the time.
  const Tvmrun::TListRun list = Tvmrun::TakeRunningList(false);
  LogPassList(list);
  const size_t count = jobs.Job.size();
  std::vector<TShutdownStep> steps(count);
  std::vector<size_t> unsaved;  // not to save, and with a lock folder or selected
  for (size_t i = 0; i < count; ++i) {
    const TJobItem& job = jobs.Job[i];
    const std::string& vmx = job.fileName;
    TShutdownStep& step = steps[i];
    if (vmx.empty()) continue;
    std::string unreadable;
    bool exists = false;
    try {
      exists = TvmxHardware::Read(vmx).FileExists;
      step.readable = exists;
    } catch (const std::exception& e) {
      unreadable = e.what();
    }
    const bool listed = list.whole && list.Shows(vmx);
    if (!step.readable) {
      // A machine whose file can't be seen any more (a share gone, a folder removed) may still
      // run: a whole list that shows it says so, and it is reached by its path; without a
      // whole list it may run as well.
      const bool save = job.IsSelected && (listed || !list.whole);
      if (!unreadable.empty()) {
        step.failed = true;
        if (save)
          LogAndReport("Error: VM " + vmx + " can't be read (" + unreadable +
                       "), but it runs: it is saved by its path.");
        else
          LogMachineError(vmx, std::runtime_error(unreadable));
      } else if (save) {
        Log("VM " + vmx + (listed ? " runs" : " may be running") +
            ", but its .vmx is not found: it is saved by its path.");
      }
      if (save) {
        step.state = listed ? State::Running : State::Unknown;
        step.save = true;
      }
      continue;
    }
    step.state = list.whole ? (listed ? State::Running : State::NotRunning) : State::Unknown;
    Log("Check if VM is running " + Tvmrun::NormalizedPath(vmx) + " " + StateText(step.state));
    if (step.state == State::Unknown) step.failed = true;
    if (step.state == State::Running) {
      step.save = true;
    } else if (DisableRunningCheck) {
      Log("Override detection of \"is running\" logic and declaring this vm as \"running\".");
      step.save = true;
    } else if (step.state == State::Unknown) {
      // A machine that may run is saved rather than left to lose its state.
      if (job.IsSelected) {
        Log("VM " + vmx + " may be running: it is saved as a running one.");
        step.save = true;
      } else {
        Log("VM " + vmx + " left as it is: whether it runs is unknown and it is not selected.");
      }
    }
  }

  size_t to_save = static_cast<size_t>(
      std::count_if(steps.begin(), steps.end(), [](const TShutdownStep& s) { return s.save; }));
  // The queries and reserves fit the pass's own length, so they never eat the time a slow
  // command that succeeds needs.
  pass_query_ = QueryBoundFor(to_save + (look_again ? 1 : 0));
  if (look_again) final_reserve_ = PassQuery() + MachineReserve();
  Tvmrun::TRunLimits tuned = limits;
  tuned.query = PassQuery();
  Tvmrun::TRunLimitsScope tuned_bounds(tuned);
  for (size_t i = 0; i < count; ++i) {
    const std::string& vmx = jobs.Job[i].fileName;
    TShutdownStep& step = steps[i];
    try {
      if (step.save) {
        --to_save;
        if (SuspendJob(vmx, step.state, step.readable, to_save, deadline)) step.failed = true;
      } else if (step.readable && (jobs.Job[i].IsSelected || Tvmrun::CheckVmHasLockfolder(vmx))) {
        // Looked at after every save: that is outside the reserves.
        unsaved.push_back(i);
      }
    } catch (const std::exception& e) {
      // A machine that may run and was not saved: the pass met a failure.
      LogMachineError(vmx, e);
      step.failed = true;
    }
  }

  // Saves machines found running after their turn; `why` ends their first line.
  const auto save_late = [&](const std::vector<size_t>& late, State state, const std::string& why) {
    for (size_t n = 0; n < late.size(); ++n) {
      const size_t i = late[n];
      const std::string& vmx = jobs.Job[i].fileName;
      steps[i].save = true;
      if (state == State::Unknown) steps[i].failed = true;
      Log("VM " + vmx + why);
      try {
        if (SuspendJob(vmx, state, steps[i].readable, late.size() - n - 1, deadline))
          steps[i].failed = true;
      } catch (const std::exception& e) {
        LogMachineError(vmx, e);
        steps[i].failed = true;
      }
    }
  };
  if (look_again) {
    // What the launcher brought up while the pass ran is saved before the pass ends.
    still_at_work_ = WaitForOwnLauncher(deadline, selected);
    final_reserve_ = TRunTimeout(0);
    Log("Looking again for machines started during the shutdown pass.");
    const Tvmrun::TListRun again = Tvmrun::TakeRunningList(false);
    LogPassList(again);
    std::vector<size_t> late;
    for (size_t i = 0; i < count; ++i) {
      const TJobItem& job = jobs.Job[i];
      if (!job.IsSelected || job.fileName.empty()) continue;
      // Without a whole list, the machines a launcher starts (selected foreground ones) may
      // run.
      if (again.whole ? again.Shows(job.fileName) : job.RunForeground && steps[i].readable)
        late.push_back(i);
    }
    const std::string after =
        launcher ? " is saved after the launcher" : " is saved after the start";
    save_late(late, again.whole ? State::Running : State::Unknown,
              after + (again.whole ? ": it runs." : ": whether it runs is unknown."));
  }
  const TLateMachines late =
      LookAtUnsavedMachines(jobs, steps, std::move(unsaved), !still_at_work_.empty(), selected);
  save_late(late.started, State::Running,
            " was started during the shutdown pass: it is saved now.");
  save_late(late.unsure, State::Unknown,
            " may have been started during the shutdown pass: it is saved as a running one.");
  shutdown_failures_ = static_cast<int>(
      std::count_if(steps.begin(), steps.end(), [](const TShutdownStep& s) { return s.failed; }));
}

TRunTimeout TTolbrinSvc::QueryBoundFor(size_t machines) const {
  // Each machine to save costs a reserve of three queries, the pass's end one more: together
  // at most half the pass, but a query is never cut below what a list needs (2 s, or a quarter
  // of a very short pass).
  const TRunTimeout pass = shutdown_limits.pass;
  const long long parts = 2 * (3 * static_cast<long long>(machines) + 2);
  const TRunTimeout floor =
      std::min(TRunTimeout(std::chrono::seconds(2)), TRunTimeout(pass.count() / 4));
  // Never above `query` itself.
  const TRunTimeout share(pass.count() / parts);
  return std::min(std::max(share, std::max(floor, TRunTimeout(1))), shutdown_limits.query);
}

TRunTimeout TTolbrinSvc::PowerBound(std::chrono::steady_clock::time_point deadline,
                                    size_t machines_after, bool retry) const {
  // The list after the command comes out of the machine's own time.
  const auto until_end =
      std::chrono::duration_cast<TRunTimeout>(deadline - std::chrono::steady_clock::now());
  const auto left = until_end - PassQuery();
  // Too late for the list after it: the command still has what is left of the pass.
  if (left.count() <= 0) return retry ? TRunTimeout(0) : std::max(until_end, TRunTimeout(1));
  const long long after = static_cast<long long>(machines_after);
  TRunTimeout bound = left - MachineReserve() * after - final_reserve_;
  if (retry) return std::min(bound, shutdown_limits.power);
  // Behind time: the machines still to save share what is left.
  bound = std::max(bound, TRunTimeout(left.count() / (after + 1)));
  return std::clamp(bound, TRunTimeout(1), shutdown_limits.power);
}

Tvmrun::TCommandOutcome TTolbrinSvc::PowerCommand(const std::string& vmx, bool hard,
                                                  size_t machines_after,
                                                  std::chrono::steady_clock::time_point deadline,
                                                  bool retry) {
  Tvmrun::TRunLimits share;
  share.query = PassQuery();
  share.power = PowerBound(deadline, machines_after, retry);
  if (share.power.count() <= 0) {
    const std::string failure = "not run: no time is left beyond the other machines' reserve";
    Log("VM " + vmx + ": the hard command " + failure + ".");
    return Tvmrun::TCommandOutcome{false, failure};
  }
  share.deadline = deadline;
  Tvmrun::TRunLimitsScope bounds(share);
  Tvmrun::TCommandOutcome outcome;
  if (ShutdownNotSuspend)
    Tvmrun::shutdownVirtualMachine(vmx, false, hard, &outcome);
  else
    Tvmrun::suspendVirtualMachine(vmx, false, hard, &outcome);
  return outcome;
}

bool TTolbrinSvc::SuspendJob(const std::string& vmx, Tvmrun::TRunningState first, bool readable,
                             size_t machines_after,
                             std::chrono::steady_clock::time_point deadline) {
  using State = Tvmrun::TRunningState;
  using Tools = Tvmrun::TToolsState;
  if (std::chrono::steady_clock::now() >= deadline) {
    Log("Error: VM " + vmx + " not saved: the shutdown pass has no time left.");
    return true;
  }
  bool failed = false;
  // A file that can't be read can't be asked about its Tools either.
  const Tools tools = readable ? Tvmrun::ToolsStateOf(vmx, false) : Tools::Unknown;
  if (tools == Tools::Absent) Log("VMware Tools is not running");
  const std::string verb = ShutdownNotSuspend ? "shut-down" : "suspend";
  if (ShutdownNotSuspend) Log("Shutting down vm instead of suspending.");
  Tvmrun::TCommandOutcome outcome =
      PowerCommand(vmx, tools == Tools::Absent, machines_after, deadline);
  // Tools that did not answer may well run: the hard command only after the soft one failed.
  if (tools == Tools::Unknown && !outcome.ok && first != State::NotRunning) {
    Log("VM " + vmx + ": the soft " + verb + " failed (" + outcome.failure +
        "), as the VMware Tools state is unknown the hard one follows.");
    outcome = PowerCommand(vmx, true, machines_after, deadline, /*retry=*/true);
  }
  // A machine known to be off fails its command by design when the running check is off.
  std::string reason;
  if (!outcome.ok && first != State::NotRunning) {
    failed = true;
    reason = "its " + verb + " failed (" + outcome.failure + ")";
  }
  if (first == State::Unknown)
    Log("VM " + vmx + ": the " + verb + " tried while its state was unknown " +
        (outcome.ok ? std::string("ended well.") : "failed (" + outcome.failure + ")."));
  State state;
  const bool running = Tvmrun::CheckVmIsRunning(vmx, false, state);
  if (failed && state == State::NotRunning) {
    // Gone meanwhile (its guest shut down, the launcher suspended it, another job named the
    // same machine): nothing is left running, so nothing was lost here.
    Log("VM " + vmx + " no longer runs: nothing is left to save after its " + verb + ".");
    failed = false;
    reason.clear();
  }
  if (state == State::Unknown) {
    failed = true;
    if (reason.empty()) reason = "the list after its " + verb + " could not be taken";
  }
  if (running) {
    failed = true;
    if (reason.empty()) reason = "it is still running after its " + verb;
    Log("Error: VM " + vmx + " is still running after its " + verb + ".");
  }
  if (!running && Tvmrun::CheckVmHasLockfolder(vmx)) {
    Log("VM has lock folder.");
    if (Tvmrun::RemoveLockFolder(vmx, state) && state == Tvmrun::TRunningState::NotRunning)
      Log("Unable to remove lock folder for " + vmx + ".");
  }
  // The lines above name the machine only in part: one that says what was lost and why.
  if (failed && !readable)
    LogAndReport("Error: VM " + vmx + " (its .vmx can't be seen) may be left running: " + reason +
                 ".");
  return failed;
}

platform::TInstanceLock::Result TTolbrinSvc::OwnLauncherLock(std::string& why) const {
  why.clear();
  const std::string path = InstanceLockPath("TolbrinLauncher");
  platform::TInstanceLock probe;
  const platform::TInstanceLock::Result result = probe.Acquire(path);
  if (result == platform::TInstanceLock::Result::kHeld) why = " (" + path + " is locked)";
  if (result == platform::TInstanceLock::Result::kFailed)
    why = " (" + path + " can't be locked: " + probe.error() + ")";
  // The probe lets go at once: a launcher starting now finds the mark before any start.
  return result;
}

std::string TTolbrinSvc::WaitForOwnLauncher(std::chrono::steady_clock::time_point deadline,
                                            const Tvmrun::TRunningLines& selected) {
  // A launcher's vmrun command ends within the power bound; then it sees the mark and ends.
  const auto left =
      std::chrono::duration_cast<TRunTimeout>(deadline - std::chrono::steady_clock::now()) -
      final_reserve_;
  const TRunTimeout wait = std::clamp(left, TRunTimeout(0), shutdown_limits.power);
  const auto end = std::chrono::steady_clock::now() + wait;
  const long long polls = wait.count() / kLauncherPollMs + 1;
  const std::string launcher_name = "TolbrinLauncher" + std::string(platform::kExeSuffix);
  std::string why;
  bool told = false;
  int start_seen = 0;
  for (long long n = 0;; ++n) {
    const platform::TInstanceLock::Result lock = OwnLauncherLock(why);
    const std::vector<platform::ProcessEntry> all = Processes();
    // A lock that can't be probed tells nothing: the launcher then goes on without it, so its
    // process is looked for.
    bool launcher = lock == platform::TInstanceLock::Result::kHeld;
    if (lock == platform::TInstanceLock::Result::kFailed) {
      if (!told)
        Log("Whether the owner's launcher runs can't be told by its lock" + why +
            ": its process is looked for.");
      told = true;
      if (const int pid = OwnProcess(all, launcher_name)) {
        launcher = true;
        why = " (process " + std::to_string(pid) + ")";
      }
    }
    // A start the launcher left behind when it was killed brings its machine up after the
    // last look; so does one of the window's or a user's.
    const int start = launcher ? 0 : StartOfSelected(all, selected);
    if (start) start_seen = start;
    if (!launcher && !start) {
      if (start_seen)
        Log("The vmrun start of a selected machine (process " + std::to_string(start_seen) +
            ") has ended.");
      Log("The owner's launcher is not running.");
      return {};
    }
    if (n >= polls || std::chrono::steady_clock::now() >= end) {
      const std::string after = " after " + std::to_string(wait.count()) + " ms";
      if (launcher) {
        Log("The owner's launcher still runs" + after + why + ".");
        return "the owner's launcher still runs";
      }
      Log("A vmrun start of a selected machine still runs" + after + " (process " +
          std::to_string(start) + ").");
      return "a vmrun start of a selected machine still runs";
    }
    sleeper_.Sleep(kLauncherPollMs);
  }
}

std::vector<platform::ProcessEntry> TTolbrinSvc::Processes() const {
  return process_snapshot ? process_snapshot() : platform::SnapshotProcesses();
}

int TTolbrinSvc::StartOfSelected(const std::vector<platform::ProcessEntry>& all,
                                 const Tvmrun::TRunningLines& selected) const {
  // vmrun's own name, and the configured one's when it has another.
  std::string vmrun = std::filesystem::path(VmrunPath).filename().string();
  if (vmrun.empty()) vmrun = "vmrun";
  for (const platform::ProcessEntry& p : all) {
    if (!OthersOfOwner(p) || (p.exe_file != "vmrun" && p.exe_file != vmrun)) continue;
    const std::vector<std::string> args =
        process_arguments ? process_arguments(p.pid) : platform::ProcessArguments(p.pid);
    // vmrun [options] start VMX [gui|nogui], after the interpreter's words when vmrun is a
    // script; options before the verb, some with a value; letter case counts in none.
    const auto named = [&](const std::string& a) {
      const std::string name = std::filesystem::path(a).filename().string();
      return name == "vmrun" || name == vmrun;
    };
    size_t verb = 0;
    for (size_t k = 0; k < args.size(); ++k)
      if (named(args[k])) {
        verb = k;
        break;
      }
    ++verb;
    while (verb < args.size() && !args[verb].empty() && args[verb][0] == '-')
      verb += kVmrunValueOptions.count(LowerCase(args[verb])) ? 2 : 1;
    if (verb + 1 >= args.size() || !SameTextAscii(args[verb], "start")) continue;
    std::string vmx = Tvmrun::NormalizedPath(args[verb + 1]);
    if (vmx.empty()) continue;
    // A path from the start's own folder; when that can't be read, it may be a selected one.
    if (vmx[0] != '/') {
      const std::string folder =
          process_folder ? process_folder(p.pid) : platform::ProcessFolder(p.pid);
      if (folder.empty()) return p.pid;
      vmx = (std::filesystem::path(folder) / vmx).lexically_normal().string();
    }
    if (selected.Shows(vmx)) return p.pid;
  }
  return 0;
}

int TTolbrinSvc::OwnProcess(const std::vector<platform::ProcessEntry>& all,
                            const std::string& name) const {
  for (const platform::ProcessEntry& p : all)
    if (OthersOfOwner(p) && SameTextAscii(p.exe_file, name)) return p.pid;
  return 0;
}

bool TTolbrinSvc::OthersOfOwner(const platform::ProcessEntry& p) {
  // The real id: this service's own vmrun runs are its children.
  const int self = static_cast<int>(platform::CurrentProcessId());
  return p.uid == platform::CurrentUserId() && p.pid != self && p.parent_pid != self;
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
