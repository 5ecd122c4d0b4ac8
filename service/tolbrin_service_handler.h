// The service module TolbrinSvc: start-up sequence, database wait, the one-second service loop,
// the autostart pass at start and the suspend pass at system shutdown, session-change events.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/jobs_reader.h"
#include "core/shell_commands.h"
#include "core/sleeper.h"
#include "core/startup_checks.h"
#include "core/vmrun.h"
#include "platform/instance_lock.h"
#include "platform/logon_sessions.h"
#include "platform/service_host.h"

namespace tolbrin {

inline constexpr const char* kServiceName = "TolbrinSvc";
inline constexpr const char* kServiceDisplayName = "Tolbrin Service";
inline constexpr const char* kServiceDescription =
    "The Tolbrin Service Application manages the start process for Virtual Machines on bootup.";
inline constexpr const char* kServiceVersion = "1.0.102";
inline constexpr int kRequiredDatabaseVersion = 1;

// One running process.
struct TProcessItem {
  std::uint32_t PID = 0;
  std::uint32_t ParentPID = 0;
  std::uint32_t cntThreads = 0;
  std::string FileName;
  // The user the process runs as; -1 when unknown.
  long long UserId = -1;
};
using TPIDList = std::vector<TProcessItem>;

// Fills the list with the running processes (snapshot: the real one when empty). 0, or the
// error code of a failed snapshot.
std::uint32_t ListProcesses(TPIDList& list, const ProcessSnapshotFn& snapshot = {});

class TTolbrinSvc : public platform::IServiceModule {
 public:
  TTolbrinSvc(platform::TServiceHost& host, ISleeper& sleeper,
              platform::ILogonSessions& sessions = platform::SystemLogonSessions());
  ~TTolbrinSvc() override;

  // Fields.
  std::uint32_t FCurrentPID = 0;
  bool FbIsNewInstall = false;
  bool FbUserLoggedIn = false;
  bool FbSwitchedToGui = false;
  TRODorozaJobList FJobList;

  // Methods.
  void SleepBeforeSQLConnectRetry();
  bool OpenSQLDatabase();
  void InitializeTolbrinServiceHandler();
  void runAutoStartProcess();
  void runAutoSuspendProcess();
  bool UserInLogonSession(const std::string& user_id);
  bool OpenOnInputDesktop();
  bool HasTolbrinLauncherProcess();
  void SessionChanged(std::uint32_t event_type, const std::string& session_id);

  // Handlers.
  void ServiceCreate();
  void ServiceStart(bool& started) override;
  void ServiceExecute() override;
  void ServicePause(bool& paused) override;
  void ServiceContinue(bool& continued) override;
  void ServiceStop(bool& stopped) override;
  void ServiceShutdown() override;
  void ServiceDestroy();
  void ServiceAfterInstall() override;
  platform::TServiceController GetServiceController() override;

  platform::TServiceHost& Host() { return host_; }
  // The WinSta0 flag of the desktop inspection.
  bool WinSta0Found() const { return winsta0_found_; }

  // Seams for tests: the process list and this process's id.
  ProcessSnapshotFn process_snapshot;
  // A process's arguments and working folder: platform::ProcessArguments and
  // platform::ProcessFolder unless a test sets them.
  std::function<std::vector<std::string>(int)> process_arguments;
  std::function<std::string(int)> process_folder;
  std::function<std::uint32_t()> process_id;

  // Bounds of the shutdown pass. The pass ends within `pass`, hung vmrun runs included, so its
  // end line and the launcher entry are always written: at a stop with a known stop time-out
  // of the unit, `pass` becomes ShutdownPassBound of the time left (unless a test fixed it).
  // One list at the start tells which machines need a command; each of those then costs one
  // Tools check, its suspend or stop (a soft one that failed may be followed by a hard one) and
  // one list. A command runs up to `power` and is cut only where the time left would fall
  // below a reserve for each machine still to save after it (MachineReserve), so a slow
  // suspend that succeeds takes what it needs and a hung one still leaves the others their
  // time.
  struct TShutdownLimits {
    TRunTimeout query = std::chrono::seconds(20);  // list, checkToolsState
    TRunTimeout power = std::chrono::minutes(10);  // suspend, stop
    TRunTimeout pass = std::chrono::minutes(25);
    bool pass_follows_stop_timeout = true;
  };
  TShutdownLimits shutdown_limits;
  // Machines at which the last shutdown pass met a failure (a list that did not count, a
  // command that failed, a machine still running afterwards, no time left).
  int ShutdownFailures() const { return shutdown_failures_; }
  // The owner's launcher, or a vmrun start of a selected machine, outlived the last pass's wait.
  bool LauncherStillRuns() const { return !still_at_work_.empty(); }
  // What each machine still to save keeps of the pass's time: its Tools check, its list and a
  // command of at least a query's length (60 s with the bounds above).
  TRunTimeout MachineReserve() const { return 3 * PassQuery(); }
  // The bound of the pass's lists and Tools checks: `query`, but smaller when a short pass (a
  // short stop time-out of the unit) would otherwise spend most of its time on reserves.
  TRunTimeout PassQuery() const {
    return pass_query_.count() > 0 ? pass_query_ : shutdown_limits.query;
  }

 private:
  platform::TServiceHost& host_;
  ISleeper& sleeper_;
  platform::ILogonSessions& sessions_;
  bool winsta0_found_ = false;
  // Held from the start to the end of the process: one service per user at a time.
  std::unique_ptr<platform::TInstanceLock> instance_lock_;
  // Another service of this user runs: this one does nothing and ends.
  bool another_runs_ = false;
  // The environment settings (vmrun, the shutdown switches, Player mode) have been read.
  bool environment_read_ = false;
  int shutdown_failures_ = 0;
  void ReadEnvironment();
  // A stop or shutdown request waits: the autostart pass and its waits end early.
  bool StopPending() const;
  // The start-up sequence, the tag check and the service loop.
  void ExecuteService();
  // One job of each pass; what they throw concerns that machine only.
  void StartJob(const TJobItem& job, bool& launcher_found);
  // Saves one machine that runs or may run (`first`: the state the pass found); `readable`:
  // its .vmx could be read (otherwise it is reached by its path alone). True when it met a
  // failure.
  bool SuspendJob(const std::string& vmx, Tvmrun::TRunningState first, bool readable,
                  size_t machines_after, std::chrono::steady_clock::time_point deadline);
  // One suspend or stop, bounded so that the machines after it keep their reserve. A second
  // try (`retry`) runs only within the time beyond those reserves.
  Tvmrun::TCommandOutcome PowerCommand(const std::string& vmx, bool hard, size_t machines_after,
                                       std::chrono::steady_clock::time_point deadline,
                                       bool retry = false);
  // The bound of a machine's suspend or stop (see TShutdownLimits); with `retry`, zero or less
  // when no time is left beyond the reserves.
  TRunTimeout PowerBound(std::chrono::steady_clock::time_point deadline, size_t machines_after,
                         bool retry = false) const;
  // The owner's launcher holds its lock (kHeld), none runs (kAcquired), or it can't be told.
  platform::TInstanceLock::Result OwnLauncherLock(std::string& why) const;
  // Waits, a bounded time, until the owner's launcher and every vmrun start of a machine that
  // `selected` names have ended; what still runs, in the end line's words, or "".
  std::string WaitForOwnLauncher(std::chrono::steady_clock::time_point deadline,
                                 const Tvmrun::TRunningLines& selected);
  std::vector<platform::ProcessEntry> Processes() const;
  // The id of a vmrun of the owner (not this service's) that starts a machine `selected`
  // names; 0 when none.
  int StartOfSelected(const std::vector<platform::ProcessEntry>& all,
                      const Tvmrun::TRunningLines& selected) const;
  // The id of a process of the owner (not this one nor its child) named `name`; 0 when none.
  int OwnProcess(const std::vector<platform::ProcessEntry>& all, const std::string& name) const;
  // A process of the owner that is neither this service nor one of its children.
  static bool OthersOfOwner(const platform::ProcessEntry& p);
  // What outlived the last pass's wait, in the end line's words; "" when nothing did.
  std::string still_at_work_;
  // Kept for the look at the end of the pass when the owner's launcher ran during it.
  TRunTimeout final_reserve_{0};
  TRunTimeout pass_query_{0};
  // PassQuery for a pass that saves `machines` machines.
  TRunTimeout QueryBoundFor(size_t machines) const;
};

// The shutdown pass's bound when the service manager ends the service `left` from now: `left`
// less a reserve for the pass's end (a tenth, at least 2 s and at most 30 s, never more than
// half of it); `fallback` when that time is unknown.
TRunTimeout ShutdownPassBound(std::optional<TRunTimeout> left, TRunTimeout fallback);
// The log line that says how long the shutdown pass may take and what set it (`known`: the
// service manager gave a deadline; `source`: what it came from).
std::string ShutdownPassBoundLine(TRunTimeout pass, bool known, const std::string& source);

// The one instance that the control handler hands requests to.
extern TTolbrinSvc* TolbrinSvc;

// The service's own control handler: hands every request to the instance's host.
std::uint32_t ServiceControlHandler(std::uint32_t code, std::uint32_t event_type, void* event_data,
                                    void* context);

// "|" + text filled with blanks to 75 characters + "|".
std::string BannerLine(const std::string& text);

}  // namespace tolbrin
