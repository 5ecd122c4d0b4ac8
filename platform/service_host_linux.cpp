#include "platform/service_host.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <malloc.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <systemd/sd-bus.h>
#include <systemd/sd-daemon.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <iostream>
#include <optional>
#include <thread>

#include "platform/files.h"
#include "platform/process_runner.h"
#include "platform/sysroot.h"
#include "platform/user_identity.h"


namespace tolbrin::platform {

// ---------------------------------------------------------------------------------------------
// Request queue and the service thread's life.

TServiceHost::TServiceHost(std::string name) : name_(std::move(name)) {}

std::uint32_t TServiceHost::Controller(std::uint32_t code, std::uint32_t event_type, const void* event_data) {
  switch (code) {
    case kControlStop:
    case kControlPause:
    case kControlContinue:
    case kControlInterrogate:
    case kControlShutdown:
    case kControlSessionChange:
      break;
    default:
      return kErrorCallNotImplemented;
  }
  Request r{code, event_type, {}};
  if (code == kControlSessionChange && event_data)
    r.session_id = static_cast<const SessionNotification*>(event_data)->session_id;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    queue_.push_back(std::move(r));
  }
  if (code == kControlStop || code == kControlShutdown) stop_requested_.Raise();
  // Also wakes a paused service thread: any request ends the pause.
  cv_.notify_all();
  return kNoError;
}

void TServiceHost::ClearStopUnlessQueued() {
  for (const Request& q : queue_)
    if (q.code == kControlStop || q.code == kControlShutdown) return;
  stop_requested_.Clear();
}

bool TServiceHost::Terminated() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return terminated_;
}

ServiceStatus TServiceHost::Status() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return status_;
}

void TServiceHost::SetStopDeadline(std::optional<std::chrono::steady_clock::time_point> deadline,
                                   std::string source) {
  std::lock_guard<std::mutex> lock(mutex_);
  stop_deadline_ = deadline;
  stop_deadline_source_ = deadline ? std::move(source) : std::string();
}

std::string TServiceHost::StopDeadlineSource() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return stop_deadline_source_;
}

std::optional<std::chrono::steady_clock::time_point> TServiceHost::StopDeadline() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return stop_deadline_;
}

void TServiceHost::SetSessionChangeHandler(SessionChangeHandler handler) { session_handler_ = std::move(handler); }
void TServiceHost::SetStatusListener(StatusListener listener) { status_listener_ = std::move(listener); }
void TServiceHost::SetEventLog(std::function<void(const std::string&)> sink) { event_log_ = std::move(sink); }

void TServiceHost::SetStatus(ServiceStatus s) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    status_ = s;
  }
  if (status_listener_) status_listener_(s);
}

void TServiceHost::ReportFailure(const char* action, const char* what) {
  std::string a(action);
  if (a == "start" || a == "execute" || a == "stop" || a == "shutdown") handler_failed_ = true;
  std::string line = std::string("Service failed on ") + action + ": " + what;
  if (event_log_)
    event_log_(line);
  else
    std::cerr << name_ << ": " << line << std::endl;
}

bool TServiceHost::PopRequest(bool wait, Request& out) {
  std::unique_lock<std::mutex> lock(mutex_);
  if (wait) cv_.wait(lock, [&] { return !queue_.empty() || terminated_; });
  if (queue_.empty()) return false;
  out = std::move(queue_.front());
  queue_.pop_front();
  return true;
}

void TServiceHost::ProcessRequests(bool wait_for_one) {
  for (;;) {
    if (wait_for_one && Terminated()) break;
    Request r;
    if (!PopRequest(wait_for_one, r)) break;
    // The service manager sends nothing to a service that is stopping; requests that came in
    // meanwhile are dropped. A shutdown after a stop still runs its pass.
    if (Terminated() && !(r.code == kControlShutdown && !shutdown_served_)) continue;
    Serve(r);
  }
}

void TServiceHost::Serve(const Request& r) {
  ServiceStatus old = Status();
  const char* action = "stop";
  try {
    switch (r.code) {
      case kControlStop: {
        SetStatus(ServiceStatus::StopPending);
        bool stopped = true;
        module_->ServiceStop(stopped);
        if (stopped) {
          std::lock_guard<std::mutex> lock(mutex_);
          terminated_ = true;
        } else {
          SetStatus(old);
          // Refused: the work goes on, unless a stop or shutdown still waits in the queue.
          std::lock_guard<std::mutex> lock(mutex_);
          ClearStopUnlessQueued();
        }
        break;
      }
      case kControlPause: {
        action = "pause";
        SetStatus(ServiceStatus::PausePending);
        bool paused = true;
        module_->ServicePause(paused);
        if (!paused) {
          SetStatus(old);
          break;
        }
        SetStatus(ServiceStatus::Paused);
        // The service thread stands still until the next request arrives.
        std::unique_lock<std::mutex> lock(mutex_);
        cv_.wait(lock, [&] { return !queue_.empty(); });
        break;
      }
      case kControlContinue: {
        action = "continue";
        SetStatus(ServiceStatus::ContinuePending);
        bool continued = true;
        module_->ServiceContinue(continued);
        SetStatus(continued ? ServiceStatus::Running : old);
        break;
      }
      case kControlShutdown: {
        action = "shutdown";
        SetStatus(ServiceStatus::StopPending);
        shutdown_served_ = true;
        try {
          module_->ServiceShutdown();
        } catch (...) {
          std::lock_guard<std::mutex> lock(mutex_);
          terminated_ = true;
          throw;
        }
        std::lock_guard<std::mutex> lock(mutex_);
        terminated_ = true;
        break;
      }
      case kControlSessionChange:
        action = "session change";
        if (session_handler_) session_handler_(r.event_type, r.session_id);
        break;
      default:  // interrogate: the status is reported as it is
        break;
    }
  } catch (const std::exception& e) {
    ReportFailure(action, e.what());
  } catch (...) {
    ReportFailure(action, "unknown error");
  }
}

bool TServiceHost::RunServiceThread(IServiceModule& module) {
  module_ = &module;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    terminated_ = false;
  }
  handler_failed_ = false;
  shutdown_served_ = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    ClearStopUnlessQueued();
  }
  SetStatus(ServiceStatus::StartPending);
  bool started = true;
  try {
    module.ServiceStart(started);
  } catch (const std::exception& e) {
    ReportFailure("start", e.what());
    started = false;
  }
  if (!started) {
    SetStatus(ServiceStatus::Stopped);
    module_ = nullptr;
    return false;
  }
  SetStatus(ServiceStatus::Running);
  execute_failed_ = false;
  try {
    module.ServiceExecute();
    ProcessRequests(false);
  } catch (const std::exception& e) {
    execute_failed_ = true;
    ReportFailure("execute", e.what());
  } catch (...) {
    execute_failed_ = true;
    ReportFailure("execute", "unknown error");
  }
  SetStatus(ServiceStatus::Stopped);
  module_ = nullptr;
  return true;
}

std::uint32_t CurrentProcessId() { return static_cast<std::uint32_t>(getpid()); }

std::string SystemErrorMessage(std::uint32_t code) { return std::strerror(static_cast<int>(code)); }

void ReleaseIdleMemory() { malloc_trim(0); }

// ---------------------------------------------------------------------------------------------
// Install switches: the unit file and systemctl.

namespace {

constexpr const char* kVmwareUnits =
    "vmware.service vmware-USBArbitrator.service vmware-workstation-server.service";

bool EqualsNoCase(const std::string& a, const char* b) {
  if (a.size() != std::strlen(b)) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char c = a[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    char d = b[i];
    if (d >= 'A' && d <= 'Z') d = static_cast<char>(d - 'A' + 'a');
    if (c != d) return false;
  }
  return true;
}

std::string OwnProgramPath() {
  std::string buf(4096, '\0');
  ssize_t n = readlink("/proc/self/exe", buf.data(), buf.size() - 1);
  if (n <= 0) return {};
  buf.resize(static_cast<size_t>(n));
  return buf;
}

bool UserExists(const std::string& name) {
  struct passwd pw {};
  struct passwd* found = nullptr;
  std::vector<char> buf(16384);
  return getpwnam_r(name.c_str(), &pw, buf.data(), buf.size(), &found) == 0 && found != nullptr;
}

// -1 when there is no such account.
long long UserIdOf(const std::string& name) {
  struct passwd pw {};
  struct passwd* found = nullptr;
  std::vector<char> buf(16384);
  if (getpwnam_r(name.c_str(), &pw, buf.data(), buf.size(), &found) != 0 || !found) return -1;
  return static_cast<long long>(found->pw_uid);
}

// The account that asked for the install: the one behind sudo or pkexec, else our own.
std::string InstallingUser() {
  if (const char* s = getenv("SUDO_USER"); s && *s) return s;
  if (const char* p = getenv("PKEXEC_UID"); p && *p) {
    char* end = nullptr;
    unsigned long uid = std::strtoul(p, &end, 10);
    if (end && *end == '\0') {
      std::string name = UserName(static_cast<uid_t>(uid));
      if (!name.empty()) return name;
    }
  }
  return UserName(getuid());
}

// A value that goes into a unit line must stay on that line and carry no specifier.
bool PlainUnitValue(const std::string& v) {
  for (unsigned char c : v)
    if (c < 32 || c == 127) return false;
  return true;
}

// ExecStart= program path: quoted, backslash and quote escaped, % doubled.
bool QuoteExecPath(const std::string& path, std::string& out, std::string& error) {
  if (path.empty() || path[0] != '/') {
    error = "the program path is not absolute: " + path;
    return false;
  }
  // systemd would unquote or expand these; a path that holds them is refused, not mangled.
  if (!PlainUnitValue(path) || path.find_first_of("$\"'\\") != std::string::npos) {
    error = "the program path holds characters a unit file cannot carry: " + path;
    return false;
  }
  out = "\"";
  for (char c : path) {
    if (c == '%') out += '%';
    out += c;
  }
  out += '"';
  return true;
}

}  // namespace

std::string ServiceUnitPath(const std::string& name) { return SysPath(std::string(kUnitFolder) + name + ".service"); }

bool WriteServiceUnit(const ServiceRegistration& reg, std::string& error) {
  std::string program = reg.program_path.empty() ? OwnProgramPath() : reg.program_path;
  std::string exec;
  if (!QuoteExecPath(program, exec, error)) return false;
  std::string user = reg.user.empty() ? InstallingUser() : reg.user;
  if (user.empty() || !PlainUnitValue(user) || user.find_first_of(" %$\"'\\") != std::string::npos ||
      !UserExists(user)) {
    error = "no such account to run the service: " + user;
    return false;
  }
  // The service runs as the machines' owner; root owns no user's machines (a root shell
  // without sudo or pkexec would otherwise install it as root without a word).
  if (UserIdOf(user) == 0) {
    error = "the service would run as root. Name the user who owns the virtual machines: "
            "tolbrin-setup --owner USER, or SUDO_USER=USER TolbrinService /INSTALL";
    return false;
  }
  if (!PlainUnitValue(reg.display_name) || reg.display_name.find('%') != std::string::npos) {
    error = "the display name cannot stand in a unit file";
    return false;
  }
  std::string unit;
  unit += "[Unit]\n";
  unit += "Description=" + reg.display_name + "\n";
  // Start after VMware's units, so that at shutdown this service stops before them.
  unit += std::string("After=") + kVmwareUnits + "\n";
  unit += std::string("Wants=") + kVmwareUnits + "\n";
  // The bus must outlive this service: at shutdown it tells a SIGTERM for the system going
  // down apart from a plain stop.
  unit += "After=dbus.service\n";
  // Machines may live on network shares: the boot pass runs once they are mounted, and at
  // shutdown the pass ends before they are unmounted and the network goes.
  unit += "After=remote-fs.target network-online.target\n";
  unit += "Wants=network-online.target\n";
  unit += "\n[Service]\n";
  unit += "Type=notify\n";
  unit += "NotifyAccess=main\n";
  unit += "User=" + user + "\n";
  unit += "ExecStart=" + exec + "\n";
  // Machines started through vmrun must outlive a stop of the service.
  unit += "KillMode=process\n";
  // The shutdown pass suspends every running machine one after the other.
  unit += "TimeoutStopSec=30min\n";
  unit += "\n[Install]\n";
  unit += "WantedBy=multi-user.target\n";

  std::string path = ServiceUnitPath(reg.name);
  std::string folder = path.substr(0, path.rfind('/'));
  std::error_code ec;
  if (!IsSymlink(folder)) std::filesystem::create_directories(folder, ec);
  if (!WriteFileAtomic(path, unit, 0644)) {
    error = "cannot write " + path + ": " + std::strerror(errno);
    return false;
  }
  return true;
}

bool SetServiceDescription(const std::string& name, const std::string& description) {
  std::string path = ServiceUnitPath(name);
  auto text = ReadFileNoFollow(path);
  if (!text) return false;
  if (!PlainUnitValue(description) || description.find('%') != std::string::npos) return false;
  std::string line = "X-Description=" + description + "\n";
  std::string out;
  bool placed = false;
  size_t pos = 0;
  while (pos < text->size()) {
    size_t nl = text->find('\n', pos);
    size_t end = nl == std::string::npos ? text->size() : nl + 1;
    std::string cur = text->substr(pos, end - pos);
    if (cur.rfind("X-Description=", 0) == 0) {
      if (!placed) out += line;
      placed = true;
    } else {
      out += cur;
      if (nl == std::string::npos) out += '\n';
      // The description belongs to [Unit], right after Description=.
      if (!placed && cur.rfind("Description=", 0) == 0) {
        out += line;
        placed = true;
      }
    }
    pos = end;
  }
  if (!placed) out += line;
  return WriteFileAtomic(path, out, 0644);
}

int RunSystemctl(const std::vector<std::string>& args) {
  // The common runner: only 0-2 reach the child, stdin is /dev/null, signals are unblocked.
  RunOptions options;
  RunResult r = RunAndWait(SysPath(kSystemctlPath), args, options);
  if (!r.started) return -1;
  // What systemctl says stays visible to whoever ran the install switch.
  if (!r.output.empty()) std::fwrite(r.output.data(), 1, r.output.size(), stderr);
  return r.exit_code;
}

ServiceSwitches ParseServiceSwitches(int argc, char** argv) {
  ServiceSwitches s;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i] ? argv[i] : "";
    if (a.rfind("--", 0) == 0)
      a.erase(0, 2);
    else if (!a.empty() && (a[0] == '-' || a[0] == '/'))
      a.erase(0, 1);
    else
      continue;
    if (EqualsNoCase(a, "install")) s.install = true;
    if (EqualsNoCase(a, "uninstall")) s.uninstall = true;
    if (EqualsNoCase(a, "silent")) s.silent = true;
  }
  return s;
}

namespace {

int InstallService(const ServiceRegistration& reg, IServiceModule& module, bool silent) {
  std::string error;
  if (!WriteServiceUnit(reg, error)) {
    std::cerr << "Service " << reg.name << " could not be installed: " << error << std::endl;
    return 1;
  }
  try {
    module.ServiceAfterInstall();
  } catch (const std::exception& e) {
    std::cerr << reg.name << ": Service failed on after install: " << e.what() << std::endl;
  }
  int rc = RunSystemctl({"daemon-reload"});
  if (rc == 0) rc = RunSystemctl({"enable", reg.name + ".service"});
  if (rc != 0) {
    std::cerr << "Service " << reg.name << " was written to " << ServiceUnitPath(reg.name)
              << " but systemctl could not enable it (code " << rc << ")" << std::endl;
    return 1;
  }
  if (!silent) std::cout << "Service " << reg.name << " installed successfully" << std::endl;
  return 0;
}

int UninstallService(const ServiceRegistration& reg, bool silent) {
  std::string path = ServiceUnitPath(reg.name);
  if (!ReadFileNoFollow(path)) {
    std::cerr << "Service " << reg.name << " is not installed (" << path << " not found)" << std::endl;
    return 1;
  }
  int rc = RunSystemctl({"disable", reg.name + ".service"});
  if (!RemoveNoFollow(path)) {
    std::cerr << "Service " << reg.name << " could not be removed: " << path << std::endl;
    return 1;
  }
  int reload = RunSystemctl({"daemon-reload"});
  if (rc != 0 || reload != 0) {
    std::cerr << "Service " << reg.name << " was removed but systemctl failed (code " << (rc ? rc : reload) << ")"
              << std::endl;
    return 1;
  }
  if (!silent) std::cout << "Service " << reg.name << " uninstalled successfully" << std::endl;
  return 0;
}

}  // namespace

int RunServiceApplication(int argc, char** argv, const ServiceRegistration& reg, TServiceHost& host,
                          IServiceModule& module) {
  ServiceSwitches sw = ParseServiceSwitches(argc, argv);
  if (sw.install) return InstallService(reg, module, sw.silent);
  if (sw.uninstall) return UninstallService(reg, sw.silent);
  return RunServiceProcess(host, module);
}

// ---------------------------------------------------------------------------------------------
// The stop's bound.

namespace {

// No time-out (0, or systemd's infinity, the largest number) ends nothing. A century stands for
// anything longer the clock can't add.
std::optional<std::chrono::microseconds> TimeOut(std::optional<std::uint64_t> usec) {
  constexpr std::uint64_t kCenturyUsec = std::uint64_t{100} * 365 * 24 * 3600 * 1000000;
  if (!usec || *usec == 0 || *usec >= kCenturyUsec) return std::nullopt;
  return std::chrono::microseconds(*usec);
}

std::string SecondsText(std::chrono::steady_clock::duration d) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  if (ms % 1000 == 0) return std::to_string(ms / 1000) + " s";
  return std::to_string(ms) + " ms";
}

}  // namespace

TStopBound StopBoundOf(const TStopLimits& limits) {
  TStopBound bound;
  const auto consider = [&](std::chrono::steady_clock::time_point ends, std::string source) {
    if (bound.ends && *bound.ends <= ends) return;
    bound.ends = ends;
    bound.source = std::move(source);
  };
  if (const auto stop = TimeOut(limits.stop_usec))
    consider(limits.stop_began + *stop, "the unit's stop time-out of " + SecondsText(*stop));
  for (const TStopLimits::TTargetJob& job : limits.jobs) {
    const auto timeout = TimeOut(job.timeout_usec);
    if (!timeout || job.action == "none") continue;
    // A job older than its time-out would have ended the service already: such an
    // announcement was of another shutdown.
    const bool announced = limits.announced && *limits.announced <= limits.stop_began &&
                           limits.stop_began - *limits.announced < *timeout;
    const auto began = announced ? *limits.announced : limits.stop_began;
    consider(began + *timeout,
             job.target + "'s job time-out of " + SecondsText(*timeout) +
                 (announced ? ", counted from the shutdown's announcement " +
                                  SecondsText(limits.stop_began - began) + " before the stop"
                            : ", counted from the stop"));
  }
  return bound;
}

// ---------------------------------------------------------------------------------------------
// The real control side: signals and logind on the calling thread.

namespace {

// What the manager answered at a SIGTERM.
struct ManagerAnswers {
  bool state_done = false;
  std::string state;
  std::string why;  // why the state is missing
  bool stop_done = false;
  std::optional<std::uint64_t> stop_usec;  // the unit's TimeoutStopUSec
  bool jobs_done = false;
  // The shutdown targets with a start job, and their unit's object path.
  std::vector<std::pair<std::string, std::string>> targets;
  bool timed_out = false;

  static int OnState(sd_bus_message* m, void* userdata, sd_bus_error*) {
    auto* a = static_cast<ManagerAnswers*>(userdata);
    a->state_done = true;
    if (const sd_bus_error* e = sd_bus_message_get_error(m)) {
      a->why = e->message ? e->message : e->name ? e->name : "an error";
      return 0;
    }
    const char* text = nullptr;
    if (sd_bus_message_read(m, "v", "s", &text) >= 0 && text)
      a->state = text;
    else
      a->why = "the answer holds no state";
    return 0;
  }
  static int OnStopTimeout(sd_bus_message* m, void* userdata, sd_bus_error*) {
    auto* a = static_cast<ManagerAnswers*>(userdata);
    a->stop_done = true;
    std::uint64_t usec = 0;
    if (!sd_bus_message_is_method_error(m, nullptr) && sd_bus_message_read(m, "v", "t", &usec) >= 0)
      a->stop_usec = usec;
    return 0;
  }
  static int OnJobs(sd_bus_message* m, void* userdata, sd_bus_error*) {
    auto* a = static_cast<ManagerAnswers*>(userdata);
    a->jobs_done = true;
    if (sd_bus_message_is_method_error(m, nullptr) ||
        sd_bus_message_enter_container(m, 'a', "(usssoo)") < 0)
      return 0;
    std::uint32_t id = 0;
    const char *unit = nullptr, *type = nullptr, *state = nullptr, *job = nullptr,
               *unit_path = nullptr;
    while (sd_bus_message_read(m, "(usssoo)", &id, &unit, &type, &state, &job, &unit_path) > 0) {
      if (!unit || !type || !unit_path || std::strcmp(type, "start") != 0) continue;
      for (const char* target : kShutdownTargets)
        if (std::strcmp(unit, target) == 0) a->targets.emplace_back(unit, unit_path);
    }
    return 0;
  }
};

// One shutdown target's job time-out and its action, as the manager answers them.
struct TargetAnswers {
  TStopLimits::TTargetJob job;
  bool timeout_done = false;
  bool action_done = false;

  static int OnTimeout(sd_bus_message* m, void* userdata, sd_bus_error*) {
    auto* t = static_cast<TargetAnswers*>(userdata);
    t->timeout_done = true;
    std::uint64_t usec = 0;
    if (!sd_bus_message_is_method_error(m, nullptr) && sd_bus_message_read(m, "v", "t", &usec) >= 0)
      t->job.timeout_usec = usec;
    return 0;
  }
  static int OnAction(sd_bus_message* m, void* userdata, sd_bus_error*) {
    auto* t = static_cast<TargetAnswers*>(userdata);
    t->action_done = true;
    const char* text = nullptr;
    if (!sd_bus_message_is_method_error(m, nullptr) &&
        sd_bus_message_read(m, "v", "s", &text) >= 0 && text)
      t->job.action = text;
    return 0;
  }
};

struct ControlSide {
  std::string name;
  IServiceModule* module = nullptr;
  TServiceHost* host = nullptr;
  sd_bus* bus = nullptr;
  bool going_down = false;  // logind announced PrepareForShutdown(true)
  std::optional<std::chrono::steady_clock::time_point> announced;  // and when
  bool broken = false;      // logind's signals could not be asked for on this connection

  void Post(std::uint32_t code, std::uint32_t event_type = 0, void* data = nullptr) {
    TServiceController c = module->GetServiceController();
    if (c) c(code, event_type, data, nullptr);
  }

  // Serves the bus until done() or the deadline. False with the reason when the deadline
  // passed or the connection broke.
  template <typename Done>
  bool Drive(std::chrono::steady_clock::time_point deadline, Done done, std::string& why,
             bool& timed_out) {
    while (!done()) {
      const auto now = std::chrono::steady_clock::now();
      if (now >= deadline) {
        why = "no answer within " + std::to_string(kBusCallLimit.count()) + " s";
        timed_out = true;
        return false;
      }
      int r = sd_bus_process(bus, nullptr);
      if (r < 0) {
        why = std::strerror(-r);
        return false;
      }
      if (r > 0) continue;
      const auto left =
          std::chrono::duration_cast<std::chrono::microseconds>(deadline - now).count();
      r = sd_bus_wait(bus, static_cast<std::uint64_t>(left > 0 ? left : 1));
      if (r < 0 && r != -EINTR) {
        why = std::strerror(-r);
        return false;
      }
    }
    return true;
  }

  // Asks the manager for the system's state and this unit's stop time-out at once, both
  // within the deadline. False when the state could not be had.
  bool AskManager(ManagerAnswers& a, std::chrono::steady_clock::time_point deadline) {
    sd_bus_slot* state_slot = nullptr;
    sd_bus_slot* stop_slot = nullptr;
    const char* manager = "org.freedesktop.systemd1";
    const char* properties = "org.freedesktop.DBus.Properties";
    int r = sd_bus_call_method_async(bus, &state_slot, manager, "/org/freedesktop/systemd1",
                                     properties, "Get", ManagerAnswers::OnState, &a, "ss",
                                     "org.freedesktop.systemd1.Manager", "SystemState");
    if (r < 0) {
      a.why = std::strerror(-r);
      return false;
    }
    char* unit_path = nullptr;
    const bool stop_asked =
        sd_bus_path_encode("/org/freedesktop/systemd1/unit", (name + ".service").c_str(),
                           &unit_path) >= 0 &&
        sd_bus_call_method_async(bus, &stop_slot, manager, unit_path, properties, "Get",
                                 ManagerAnswers::OnStopTimeout, &a, "ss",
                                 "org.freedesktop.systemd1.Service", "TimeoutStopUSec") >= 0;
    if (!stop_asked) a.stop_done = true;
    free(unit_path);
    sd_bus_slot* jobs_slot = nullptr;
    if (sd_bus_call_method_async(bus, &jobs_slot, manager, "/org/freedesktop/systemd1",
                                 "org.freedesktop.systemd1.Manager", "ListJobs",
                                 ManagerAnswers::OnJobs, &a, "") < 0)
      a.jobs_done = true;
    std::string why;
    bool served = Drive(
        deadline, [&] { return a.state_done && a.stop_done && a.jobs_done; }, why, a.timed_out);
    // Dropping the slots forgets the calls still unanswered: their answers, if any come, are
    // never handed to `a`.
    sd_bus_slot_unref(state_slot);
    sd_bus_slot_unref(stop_slot);
    sd_bus_slot_unref(jobs_slot);
    if (!a.state_done && a.why.empty()) a.why = served ? "no answer" : why;
    return a.state_done && !a.state.empty();
  }

  // The job time-out and its action of each shutdown target with a job, in what is left of
  // the deadline; a target whose answers don't come counts without a time-out.
  std::vector<TStopLimits::TTargetJob> AskTargets(
      const std::vector<std::pair<std::string, std::string>>& targets,
      std::chrono::steady_clock::time_point deadline) {
    std::vector<TargetAnswers> answers(targets.size());
    std::vector<sd_bus_slot*> slots;
    const char* properties = "org.freedesktop.DBus.Properties";
    for (size_t i = 0; i < targets.size(); ++i) {
      TargetAnswers& t = answers[i];
      t.job.target = targets[i].first;
      const char* path = targets[i].second.c_str();
      sd_bus_slot* slot = nullptr;
      if (!bus || sd_bus_call_method_async(bus, &slot, "org.freedesktop.systemd1", path, properties,
                                           "Get", TargetAnswers::OnTimeout, &t, "ss",
                                           "org.freedesktop.systemd1.Unit", "JobTimeoutUSec") < 0)
        t.timeout_done = true;
      slots.push_back(slot);
      slot = nullptr;
      if (!bus || sd_bus_call_method_async(bus, &slot, "org.freedesktop.systemd1", path, properties,
                                           "Get", TargetAnswers::OnAction, &t, "ss",
                                           "org.freedesktop.systemd1.Unit", "JobTimeoutAction") < 0)
        t.action_done = true;
      slots.push_back(slot);
    }
    std::string why;
    bool timed_out = false;
    if (bus)
      Drive(
          deadline,
          [&] {
            return std::all_of(answers.begin(), answers.end(), [](const TargetAnswers& t) {
              return t.timeout_done && t.action_done;
            });
          },
          why, timed_out);
    for (sd_bus_slot* slot : slots) sd_bus_slot_unref(slot);
    std::vector<TStopLimits::TTargetJob> jobs;
    for (TargetAnswers& t : answers) jobs.push_back(std::move(t.job));
    return jobs;
  }

  // At a SIGTERM: whether the system goes down. When the manager can't be asked it is taken
  // as a shutdown, and why goes to the journal: saving the machines is safe, losing their state
  // is not. The unit's stop time-out, asked at the same time, tells the host when the manager
  // ends the service. Both together take at most kBusCallLimit.
  bool SystemStopping() {
    const auto received = std::chrono::steady_clock::now();
    const auto deadline = received + kBusCallLimit;
    ManagerAnswers a;
    // The bus daemon may have restarted since the connection dropped: connect anew.
    if (!bus || broken) {
      CloseBus();
      OpenBus();
    }
    bool asked = bus && AskManager(a, deadline);
    if (!asked && bus && !a.timed_out && std::chrono::steady_clock::now() < deadline) {
      // A connection that broke without a word yet: once more on a new one, in what is left.
      CloseBus();
      OpenBus();
      a = ManagerAnswers{};
      asked = bus && AskManager(a, deadline);
    }
    // Whatever ends the service first bounds the pass: its own stop time-out, or the job
    // time-out of the shutdown under way, which counts from before the stop began. Without
    // either, the pass keeps its own bound.
    TStopLimits limits;
    limits.stop_began = received;
    limits.stop_usec = a.stop_usec;
    limits.announced = going_down ? announced : std::nullopt;
    if (!a.targets.empty()) limits.jobs = AskTargets(a.targets, deadline);
    TStopBound bound = StopBoundOf(limits);
    host->SetStopDeadline(bound.ends, std::move(bound.source));
    if (going_down) return true;
    if (!asked) {
      if (!bus) a.why = "no connection to the system bus";
      // One write: the service thread may be writing standard error too.
      const std::string line =
          name + ": SIGTERM taken as a shutdown, the service manager can't be asked (" + a.why +
          ")\n";
      std::fwrite(line.data(), 1, line.size(), stderr);
      std::fflush(stderr);
      return true;
    }
    return a.state == "stopping";
  }

  static int OnPrepareForShutdown(sd_bus_message* m, void* userdata, sd_bus_error*) {
    int start = 0;
    if (sd_bus_message_read(m, "b", &start) < 0) return 0;
    auto* side = static_cast<ControlSide*>(userdata);
    side->going_down = start != 0;
    // The first announcement is when the shutdown's job began.
    if (!side->going_down)
      side->announced.reset();
    else if (!side->announced)
      side->announced = std::chrono::steady_clock::now();
    return 0;
  }
  static void PostSession(void* userdata, std::uint32_t type, const char* id) {
    SessionNotification n{id ? id : ""};
    static_cast<ControlSide*>(userdata)->Post(kControlSessionChange, type, &n);
  }
  static int OnSessionNew(sd_bus_message* m, void* userdata, sd_bus_error*) {
    const char* id = nullptr;
    const char* path = nullptr;
    if (sd_bus_message_read(m, "so", &id, &path) >= 0) PostSession(userdata, kSessionLogon, id);
    return 0;
  }
  static int OnSessionRemoved(sd_bus_message* m, void* userdata, sd_bus_error*) {
    const char* id = nullptr;
    const char* path = nullptr;
    if (sd_bus_message_read(m, "so", &id, &path) >= 0) PostSession(userdata, kSessionLogoff, id);
    return 0;
  }
  static void PostLock(sd_bus_message* m, void* userdata, std::uint32_t type) {
    char* id = nullptr;
    const char* path = sd_bus_message_get_path(m);
    if (path) sd_bus_path_decode(path, "/org/freedesktop/login1/session", &id);
    PostSession(userdata, type, id);
    free(id);
  }
  static int OnLock(sd_bus_message* m, void* userdata, sd_bus_error*) {
    PostLock(m, userdata, kSessionLock);
    return 0;
  }
  static int OnUnlock(sd_bus_message* m, void* userdata, sd_bus_error*) {
    PostLock(m, userdata, kSessionUnlock);
    return 0;
  }
  static int OnMatchAdded(sd_bus_message* m, void* userdata, sd_bus_error*) {
    if (sd_bus_message_is_method_error(m, nullptr))
      static_cast<ControlSide*>(userdata)->broken = true;
    return 0;
  }

  // Without a reachable system bus (tests, containers) no event comes from logind. Nothing
  // here waits for the bus: the connection, its greeting and the matches go on while the
  // service starts, so a bus that takes the connection and never answers holds nothing.
  void OpenBus() {
    broken = false;
    sd_bus* b = nullptr;
    if (sd_bus_new(&b) < 0) return;
    const char* address = secure_getenv("DBUS_SYSTEM_BUS_ADDRESS");
    int r = sd_bus_set_address(b, address && *address ? address : kSystemBusAddress);
    if (r >= 0) r = sd_bus_set_bus_client(b, 1);
    // Before the start, so the greeting is bounded too (sd-bus waits 25 s by default).
    if (r >= 0)
      r = sd_bus_set_method_call_timeout(
          b, static_cast<std::uint64_t>(
                 std::chrono::duration_cast<std::chrono::microseconds>(kBusCallLimit).count()));
    if (r >= 0) r = sd_bus_start(b);
    if (r < 0) {
      sd_bus_close_unref(b);
      return;
    }
    bus = b;
    const char* login = "org.freedesktop.login1";
    const char* mgr_path = "/org/freedesktop/login1";
    const char* mgr = "org.freedesktop.login1.Manager";
    const char* ses = "org.freedesktop.login1.Session";
    auto match = [&](const char* path, const char* interface, const char* member,
                     sd_bus_message_handler_t handler) {
      return sd_bus_match_signal_async(bus, nullptr, login, path, interface, member, handler,
                                       OnMatchAdded, this) >= 0;
    };
    bool ok = match(mgr_path, mgr, "PrepareForShutdown", OnPrepareForShutdown);
    ok = ok && match(mgr_path, mgr, "SessionNew", OnSessionNew);
    ok = ok && match(mgr_path, mgr, "SessionRemoved", OnSessionRemoved);
    ok = ok && match(nullptr, ses, "Lock", OnLock);
    ok = ok && match(nullptr, ses, "Unlock", OnUnlock);
    if (!ok) CloseBus();
  }
  void CloseBus() {
    // Nothing is flushed: a bus that doesn't read would hold the close.
    if (bus) sd_bus_close_unref(bus);
    bus = nullptr;
    broken = false;
  }
};

}  // namespace

std::uint32_t ControlForSignal(int signal_number, bool system_going_down) {
  switch (signal_number) {
    case SIGTERM: return system_going_down ? kControlShutdown : kControlStop;
    case SIGPWR: return kControlShutdown;
    case SIGUSR1: return kControlPause;
    case SIGUSR2: return kControlContinue;
    default: return 0;
  }
}

int RunServiceProcess(TServiceHost& host, IServiceModule& module) {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGPWR);
  sigaddset(&set, SIGUSR1);
  sigaddset(&set, SIGUSR2);
  // Blocked before the service thread exists, so only this thread takes them.
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  int sfd = signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK);
  int efd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (sfd < 0 || efd < 0) {
    std::cerr << host.Name() << ": cannot set up the control signals: " << std::strerror(errno) << std::endl;
    if (sfd >= 0) close(sfd);
    if (efd >= 0) close(efd);
    return 1;
  }

  ControlSide side;
  side.name = host.Name();
  side.module = &module;
  side.host = &host;
  side.OpenBus();

  host.SetStatusListener([](ServiceStatus s) {
    switch (s) {
      case ServiceStatus::Running: sd_notify(0, "READY=1\nSTATUS=Running"); break;
      case ServiceStatus::Paused: sd_notify(0, "STATUS=Paused"); break;
      case ServiceStatus::StopPending: sd_notify(0, "STOPPING=1"); break;
      default: break;
    }
  });

  std::atomic<bool> started{true};
  std::thread service([&] {
    started = host.RunServiceThread(module);
    std::uint64_t one = 1;
    ssize_t w = write(efd, &one, sizeof one);
    (void)w;
  });

  bool done = false;
  while (!done) {
    pollfd fds[3] = {{sfd, POLLIN, 0}, {efd, POLLIN, 0}, {-1, 0, 0}};
    int timeout = -1;
    if (side.bus) {
      fds[2].fd = sd_bus_get_fd(side.bus);
      fds[2].events = static_cast<short>(sd_bus_get_events(side.bus));
      std::uint64_t usec = 0;
      if (sd_bus_get_timeout(side.bus, &usec) >= 0 && usec != UINT64_MAX) timeout = 1000;
    }
    int n = poll(fds, side.bus ? 3 : 2, timeout);
    if (n < 0 && errno != EINTR) break;
    if (fds[1].revents & POLLIN) done = true;
    // The bus first: a PrepareForShutdown that came with the SIGTERM must decide what it means.
    if (side.bus) {
      int r;
      do {
        r = sd_bus_process(side.bus, nullptr);
      } while (r > 0);
      if (r < 0 || side.broken) side.CloseBus();
    }
    if (fds[0].revents & POLLIN) {
      signalfd_siginfo si{};
      while (read(sfd, &si, sizeof si) == static_cast<ssize_t>(sizeof si)) {
        int signo = static_cast<int>(si.ssi_signo);
        std::uint32_t code = ControlForSignal(signo, signo == SIGTERM && side.SystemStopping());
        if (code) side.Post(code);
      }
    }
  }
  service.join();
  side.CloseBus();
  close(sfd);
  close(efd);
  // A start that was refused or work that failed ends with a code systemd shows as failed.
  return started && !host.HandlerFailed() ? 0 : 1;
}

}  // namespace tolbrin::platform
