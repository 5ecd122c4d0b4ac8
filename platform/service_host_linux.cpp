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

#include <atomic>
#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <iostream>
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
// The real control side: signals and logind on the calling thread.

namespace {

struct ControlSide {
  std::string name;
  IServiceModule* module = nullptr;
  sd_bus* bus = nullptr;
  bool going_down = false;  // logind announced PrepareForShutdown(true)

  void Post(std::uint32_t code, std::uint32_t event_type = 0, void* data = nullptr) {
    TServiceController c = module->GetServiceController();
    if (c) c(code, event_type, data, nullptr);
  }

  // The manager's "SystemState"; false with the reason when it can't be asked.
  bool AskSystemState(std::string& state, std::string& why) {
    sd_bus_error err = SD_BUS_ERROR_NULL;
    char* text = nullptr;
    int r =
        sd_bus_get_property_string(bus, "org.freedesktop.systemd1", "/org/freedesktop/systemd1",
                                   "org.freedesktop.systemd1.Manager", "SystemState", &err, &text);
    if (r >= 0 && text)
      state = text;
    else
      why =
          sd_bus_error_is_set(&err) && err.message ? err.message : std::strerror(r < 0 ? -r : EIO);
    sd_bus_error_free(&err);
    free(text);
    return r >= 0 && !state.empty();
  }

  // Whether a SIGTERM means the system goes down. When the manager can't be asked it is taken
  // as a shutdown, and why goes to the journal: saving the machines is safe, losing their state
  // is not.
  bool SystemStopping() {
    if (going_down) return true;
    std::string state, why;
    // The bus daemon may have restarted since the connection dropped: connect anew.
    if (!bus) OpenBus();
    bool asked = bus && AskSystemState(state, why);
    if (!asked && bus) {
      // A connection that broke without a word yet: once more on a new one.
      CloseBus();
      OpenBus();
      why.clear();
      asked = bus && AskSystemState(state, why);
    }
    if (!asked) {
      if (!bus) why = "no connection to the system bus";
      // One write: the service thread may be writing standard error too.
      const std::string line =
          name + ": SIGTERM taken as a shutdown, the service manager can't be asked (" + why +
          ")\n";
      std::fwrite(line.data(), 1, line.size(), stderr);
      std::fflush(stderr);
      return true;
    }
    return state == "stopping";
  }

  static int OnPrepareForShutdown(sd_bus_message* m, void* userdata, sd_bus_error*) {
    int start = 0;
    if (sd_bus_message_read(m, "b", &start) >= 0) static_cast<ControlSide*>(userdata)->going_down = start != 0;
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

  // Without a reachable system bus (tests, containers) no event comes from logind.
  void OpenBus() {
    if (sd_bus_open_system(&bus) < 0) {
      bus = nullptr;
      return;
    }
    sd_bus_set_method_call_timeout(bus, 5 * 1000 * 1000);
    const char* login = "org.freedesktop.login1";
    const char* mgr_path = "/org/freedesktop/login1";
    const char* mgr = "org.freedesktop.login1.Manager";
    const char* ses = "org.freedesktop.login1.Session";
    bool ok = sd_bus_match_signal(bus, nullptr, login, mgr_path, mgr, "PrepareForShutdown", OnPrepareForShutdown,
                                  this) >= 0;
    ok = ok && sd_bus_match_signal(bus, nullptr, login, mgr_path, mgr, "SessionNew", OnSessionNew, this) >= 0;
    ok = ok && sd_bus_match_signal(bus, nullptr, login, mgr_path, mgr, "SessionRemoved", OnSessionRemoved, this) >= 0;
    ok = ok && sd_bus_match_signal(bus, nullptr, login, nullptr, ses, "Lock", OnLock, this) >= 0;
    ok = ok && sd_bus_match_signal(bus, nullptr, login, nullptr, ses, "Unlock", OnUnlock, this) >= 0;
    if (!ok) CloseBus();
  }
  void CloseBus() {
    if (bus) sd_bus_flush_close_unref(bus);
    bus = nullptr;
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
      if (r < 0) side.CloseBus();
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
