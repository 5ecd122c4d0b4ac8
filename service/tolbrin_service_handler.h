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
  // A list or Tools check runs up to `query` (less in a short pass), a suspend or stop up to
  // `power`, cut only where the machines still to save need their reserve (TPassClock); the
  // waits for starts under way take at most `power` together.
  struct TShutdownLimits {
    TRunTimeout query = std::chrono::seconds(20);  // list, checkToolsState
    TRunTimeout power = std::chrono::minutes(10);  // suspend, stop
    TRunTimeout pass = std::chrono::minutes(25);
    bool pass_follows_stop_timeout = true;
  };
  // The shutdown pass's clock: steady_clock's unless a test sets it.
  std::function<std::chrono::steady_clock::time_point()> pass_now;
  TShutdownLimits shutdown_limits;
  // Machines the last shutdown pass may have left unsaved: running after their command, or
  // never shown off by a whole list after it, or not reached in time.
  int ShutdownFailures() const { return shutdown_failures_; }
  // Something that may start a machine of the job list (the owner's launcher, a vmrun start, a
  // start the service stopped) outlived the last pass's wait.
  bool LauncherStillRuns() const { return !still_at_work_.empty(); }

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
  // What outlived the last pass's wait, in the end line's words; "" when nothing did.
  std::string still_at_work_;
  // Starts of the autostart pass that a stop or shutdown cut short, and when.
  std::vector<std::pair<std::string, std::chrono::steady_clock::time_point>> stopped_starts_;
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
