// The service host: what the service control manager and the service framework do for a
// service module. Control requests are received on one thread and queued; the module's handlers
// run on the service thread and a queued request is carried out only where the module serves
// the queue (ProcessRequests), so nothing is served while the module is busy with a long task.
//
// The real program: SIGTERM is stop (shutdown while the system goes down), SIGPWR shutdown,
// SIGUSR1 / SIGUSR2 pause / continue, logind's lock, unlock, new and removed sessions are
// session-change events. Readiness goes to systemd (Type=notify) once the start is answered.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/interrupt.h"

namespace tolbrin::platform {

// Control codes and answers with the numbers the Windows service control manager uses.
inline constexpr std::uint32_t kControlStop = 1;
inline constexpr std::uint32_t kControlPause = 2;
inline constexpr std::uint32_t kControlContinue = 3;
inline constexpr std::uint32_t kControlInterrogate = 4;
inline constexpr std::uint32_t kControlShutdown = 5;
inline constexpr std::uint32_t kControlSessionChange = 14;
inline constexpr std::uint32_t kNoError = 0;
inline constexpr std::uint32_t kErrorCallNotImplemented = 120;

// Session-change event types.
inline constexpr std::uint32_t kSessionLogon = 5;
inline constexpr std::uint32_t kSessionLogoff = 6;
inline constexpr std::uint32_t kSessionLock = 7;
inline constexpr std::uint32_t kSessionUnlock = 8;

enum class ServiceStatus { Stopped, StartPending, StopPending, Running, ContinuePending, PausePending, Paused };

// Event data of a session change: the logind session id.
struct SessionNotification {
  std::string session_id;
};

// The control handler a module hands out: code, event type, event data, context; the answer.
using TServiceController = std::uint32_t (*)(std::uint32_t code, std::uint32_t event_type, void* event_data,
                                             void* context);

// The handlers of a service module. All but GetServiceController and ServiceAfterInstall run
// on the service thread.
class IServiceModule {
 public:
  virtual ~IServiceModule() = default;
  virtual void ServiceStart(bool& started) = 0;
  virtual void ServiceExecute() = 0;
  virtual void ServicePause(bool& paused) = 0;
  virtual void ServiceContinue(bool& continued) = 0;
  virtual void ServiceStop(bool& stopped) = 0;
  virtual void ServiceShutdown() = 0;
  virtual void ServiceAfterInstall() = 0;
  virtual TServiceController GetServiceController() = 0;
};

class TServiceHost {
 public:
  using SessionChangeHandler = std::function<void(std::uint32_t event_type, const std::string& session_id)>;
  using StatusListener = std::function<void(ServiceStatus)>;

  explicit TServiceHost(std::string name);
  TServiceHost(const TServiceHost&) = delete;
  TServiceHost& operator=(const TServiceHost&) = delete;

  const std::string& Name() const { return name_; }

  // Control side, any thread: queue a request. kNoError for the codes the service accepts,
  // kErrorCallNotImplemented for any other.
  std::uint32_t Controller(std::uint32_t code, std::uint32_t event_type = 0, const void* event_data = nullptr);

  // Service thread: serve the queued requests; with wait_for_one, block for the next one
  // (until the service is terminated). Once a stop or shutdown has been carried out, what is
  // left in the queue is dropped (a pause would hold a stopped service for good); only a
  // shutdown still runs after a stop, so its machines are suspended.
  void ProcessRequests(bool wait_for_one);
  // The service has been told to stop (a stop answered as stopped, or a shutdown).
  bool Terminated() const;
  // Raised from the moment a stop or shutdown request is queued: long work on the service
  // thread (a pass, its vmrun runs and waits) looks at it and ends early, so the request is
  // served within seconds.
  const TInterrupt& StopRequested() const { return stop_requested_; }
  ServiceStatus Status() const;

  // When the service manager ends the service that has not stopped by then (its stop time-out
  // counted from the stop request); nullopt when unknown or never. Set by the control side
  // before it queues a stop or shutdown.
  void SetStopDeadline(std::optional<std::chrono::steady_clock::time_point> deadline,
                       std::string source = "");
  std::optional<std::chrono::steady_clock::time_point> StopDeadline() const;
  // What set the stop deadline, for the log ("" when none or unknown).
  std::string StopDeadlineSource() const;

  // The module assigns it in its start handler; events before that are dropped.
  void SetSessionChangeHandler(SessionChangeHandler handler);
  // Told of every status change (the real program reports to systemd). Set before running.
  void SetStatusListener(StatusListener listener);
  // Lines the framework writes for failed handlers ("Service failed on ..."): standard error
  // unless a test catches them.
  void SetEventLog(std::function<void(const std::string&)> sink);

  // The service thread's life on the calling thread: start, execute, serve what is left.
  // Returns false when the module did not answer that it started.
  bool RunServiceThread(IServiceModule& module);
  // The last run's execute handler ended with an error.
  bool ExecuteFailed() const { return execute_failed_; }
  // A start, execute, stop or shutdown handler of the last run ended with an error: the
  // program then ends with a code that says so.
  bool HandlerFailed() const { return handler_failed_; }

 private:
  struct Request {
    std::uint32_t code;
    std::uint32_t event_type;
    std::string session_id;
  };
  void Serve(const Request& r);
  void SetStatus(ServiceStatus s);
  void ReportFailure(const char* action, const char* what);
  bool PopRequest(bool wait, Request& out);
  // With mutex_ held: the raised stop flag is cleared unless a stop or shutdown still waits.
  void ClearStopUnlessQueued();

  std::string name_;
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<Request> queue_;
  bool terminated_ = false;
  bool execute_failed_ = false;
  bool handler_failed_ = false;
  bool shutdown_served_ = false;
  ServiceStatus status_ = ServiceStatus::Stopped;
  TInterrupt stop_requested_;
  std::optional<std::chrono::steady_clock::time_point> stop_deadline_;
  std::string stop_deadline_source_;
  IServiceModule* module_ = nullptr;
  SessionChangeHandler session_handler_;
  StatusListener status_listener_;
  std::function<void(const std::string&)> event_log_;
};

// Registration that the install switch writes as a systemd unit.
struct ServiceRegistration {
  std::string name;          // "TolbrinSvc": the unit is name + ".service"
  std::string display_name;  // Description=
  std::string program_path;  // ExecStart=; empty: this program's own path
  std::string user;          // User=; empty: the account that asked for the install
};

// Every call on the system bus waits at most this long: a bus that takes the connection and
// never answers holds neither the start nor the reading of a SIGTERM.
inline constexpr std::chrono::seconds kBusCallLimit{5};
// The system bus, unless DBUS_SYSTEM_BUS_ADDRESS names another.
inline constexpr const char* kSystemBusAddress = "unix:path=/run/dbus/system_bus_socket";

// systemd's tool, under TOLBRIN_SYSROOT when set, so tests can point it at a fake.
inline constexpr const char* kSystemctlPath = "/usr/bin/systemctl";
inline constexpr const char* kUnitFolder = "/etc/systemd/system/";

// Path of the unit file of a service name.
std::string ServiceUnitPath(const std::string& name);
// Writes the unit file. False with a reason when it can't.
bool WriteServiceUnit(const ServiceRegistration& reg, std::string& error);
// Adds or replaces the unit's X-Description= line, only when the unit file exists.
bool SetServiceDescription(const std::string& name, const std::string& description);
// Runs systemctl with the arguments (no shell). Its exit code, or -1 when it could not run.
int RunSystemctl(const std::vector<std::string>& args);

// The program's start: with "/INSTALL" or "/UNINSTALL" (also "-" or "--", any case; "/SILENT"
// beside either keeps quiet on success) it registers or removes the service; without a switch
// it runs the service in the foreground with the real signal and logind sources.
// Returns the process's exit code.
int RunServiceApplication(int argc, char** argv, const ServiceRegistration& reg, TServiceHost& host,
                          IServiceModule& module);

// Which install switches stand on a command line.
struct ServiceSwitches {
  bool install = false;
  bool uninstall = false;
  bool silent = false;
};
ServiceSwitches ParseServiceSwitches(int argc, char** argv);

// What the service manager told at a SIGTERM: what ends the service if it has not stopped.
struct TStopLimits {
  std::chrono::steady_clock::time_point stop_began;  // the SIGTERM came
  std::optional<std::uint64_t> stop_usec;            // the unit's TimeoutStopUSec
  // A shutdown target (poweroff, reboot, halt, kexec) whose start job is queued or running.
  struct TTargetJob {
    std::string target;
    std::optional<std::uint64_t> timeout_usec;  // its JobTimeoutUSec
    std::string action;                         // its JobTimeoutAction; "" when unknown
  };
  std::vector<TTargetJob> jobs;
  // When logind announced the shutdown (PrepareForShutdown), if it did.
  std::optional<std::chrono::steady_clock::time_point> announced;
};
struct TStopBound {
  std::optional<std::chrono::steady_clock::time_point> ends;  // none: nothing known ends it
  std::string source;                                         // what set it, for the log
};
// The tightest of what ends the service: its stop time-out from the SIGTERM, and each shutdown
// target's job time-out (one whose action is "none" ends only the job) from when its job began:
// logind's announcement, else the SIGTERM, which comes later. Zero and systemd's infinity are no
// time-out.
TStopBound StopBoundOf(const TStopLimits& limits);
// The shutdown targets whose start job ends the service when it times out.
inline constexpr const char* kShutdownTargets[] = {"poweroff.target", "reboot.target",
                                                   "halt.target", "kexec.target"};

// This process's id.
std::uint32_t CurrentProcessId();
// The system's message text for an error code.
std::string SystemErrorMessage(std::uint32_t code);

// Gives back what an idle service no longer needs: the free pages of the heap.
void ReleaseIdleMemory();

// The control code a received signal stands for (0: none). SIGTERM is a stop, or a shutdown
// while the system goes down.
std::uint32_t ControlForSignal(int signal_number, bool system_going_down);

// Runs the service in this process: blocks the control signals, serves them (and logind's
// events) on the calling thread, runs the module on a service thread until it ends.
int RunServiceProcess(TServiceHost& host, IServiceModule& module);

}  // namespace tolbrin::platform
