/*
 * Runs a private dbus-daemon on the socket named by DBUS_SYSTEM_BUS_ADDRESS, plus a helper manager
 * program, both as children whose standard error is appended to folder/errors. Start writes a bus
 * configuration and waits for the socket file to appear; StartManager writes the state file and
 * waits for state.ready, which the helper makes once it holds its name on the bus. SetState,
 * SetStopTimeout and SetTargetJob only rewrite files under the folder, so the helper's answers
 * change without a restart. StartMute puts a listening socket that never accepts in the daemon's
 * place, and Stop and the destructor kill and reap whatever is still running.
 */
#include "support/fake_system_bus.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include "support/sandbox.h"

// Passed to posix_spawn so each child inherits the test's environment, DBUS_SYSTEM_BUS_ADDRESS
// included.
extern char** environ;

namespace fs = std::filesystem;

namespace tolbrin::test {

namespace {

const char* const kDaemon = "/usr/bin/dbus-daemon";

// Standard error goes to `errors` (dbus-daemon's complaints about limits it may not raise).
pid_t Spawn(std::vector<std::string> args, const std::string& errors) {
  // argv points into the strings of `args`, which is why `args` is taken by value and outlives the
  // posix_spawn call.
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // Standard input and output go to /dev/null; standard error is appended, so the daemon and the
  // manager can share one errors file without truncating each other's lines.
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, errors.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  pid_t pid = -1;
  // posix_spawn takes argv[0] as a path and does no PATH search, so callers pass full paths; any
  // nonzero result becomes -1.
  int rc = posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  return rc == 0 ? pid : -1;
}

// Takes the pid by reference and sets it to -1, so a second End (from Stop and then the
// destructor) does nothing.
void End(pid_t& pid) {
  if (pid <= 0) return;
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
  pid = -1;
}

// Waits for a file that a started program makes when it is ready; false when it ended first or
// did not get there within the limit.
bool WaitForFile(const std::string& path, pid_t pid) {
  // A 20-second limit polled every 10 ms, so at most about 2000 checks.
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < end) {
    if (fs::exists(path)) return true;
    // A child that exits before making the file is noticed here, and the wait fails at once
    // instead of running out the limit.
    if (waitpid(pid, nullptr, WNOHANG) == pid) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

std::string SystemBusSocket() {
  const char* address = getenv("DBUS_SYSTEM_BUS_ADDRESS");
  const std::string prefix = "unix:path=";
  std::string a = address ? address : "";
  // Only "unix:path=" addresses count: "unix:path=/r/system_bus" gives "/r/system_bus", while any
  // other form or an unset variable gives "", which Start and StartMute report as an error.
  return a.rfind(prefix, 0) == 0 ? a.substr(prefix.size()) : "";
}

}  // namespace

FakeSystemBus::FakeSystemBus(std::string folder) : folder_(std::move(folder)) {
  fs::create_directories(folder_);
}

FakeSystemBus::~FakeSystemBus() {
  if (mute_ >= 0) close(mute_);
  End(manager_);
  End(daemon_);
}

bool FakeSystemBus::Available() {
  return access(kDaemon, X_OK) == 0;
}

std::string FakeSystemBus::Start() {
  const std::string socket = SystemBusSocket();
  if (socket.empty()) return "DBUS_SYSTEM_BUS_ADDRESS names no socket of the sandbox";
  std::error_code ec;
  // A leftover socket file would satisfy WaitForFile at once and block the daemon's bind, so it is
  // removed first.
  fs::remove(socket, ec);
  const std::string config = folder_ + "/bus.conf";
  // The policy lets any user connect, own any name and send to or receive from anyone, so the
  // manager helper can claim its name without the host's bus rules.
  std::ofstream(config)
      << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
         " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
         "<busconfig>\n  <type>system</type>\n  <listen>unix:path="
      << socket
      << "</listen>\n  <auth>EXTERNAL</auth>\n"
         "  <policy context=\"default\">\n    <allow user=\"*\"/>\n    <allow own=\"*\"/>\n"
         "    <allow send_destination=\"*\"/>\n    <allow receive_sender=\"*\"/>\n"
         "  </policy>\n</busconfig>\n";
  // --nofork keeps the daemon in the spawned process itself, so End kills the bus and not just a
  // launcher.
  daemon_ =
      Spawn({kDaemon, "--nofork", "--nopidfile", "--config-file=" + config}, folder_ + "/errors");
  if (daemon_ < 0) return "cannot start dbus-daemon";
  if (!WaitForFile(socket, daemon_)) {
    End(daemon_);
    return "dbus-daemon did not listen on " + socket;
  }
  return "";
}

std::string FakeSystemBus::StartManager(const std::string& state, bool silent) {
  SetState(state);
  const std::string state_file = folder_ + "/state";
  // Removing the old ready marker first means only the newly started process can satisfy the wait.
  fs::remove(state_file + ".ready");
  // SetState has already written the state file, so the helper has an answer from its first call.
  std::vector<std::string> args{TOLBRIN_FAKE_MANAGER, state_file};
  if (silent) args.push_back("--silent");
  manager_ = Spawn(args, folder_ + "/errors");
  if (manager_ < 0) return "cannot start the manager stand-in";
  if (!WaitForFile(state_file + ".ready", manager_)) {
    End(manager_);
    return "the manager stand-in did not get its name on the bus";
  }
  return "";
}

void FakeSystemBus::SetState(const std::string& state) {
  std::ofstream(folder_ + "/state") << state << "\n";
}

void FakeSystemBus::SetStopTimeout(const std::string& usec) {
  const std::string path = folder_ + "/state.stop";
  std::error_code ec;
  // Empty removes the file; an error such as a file already missing is swallowed by ec.
  if (usec.empty())
    fs::remove(path, ec);
  else
    std::ofstream(path) << usec << "\n";
}

void FakeSystemBus::SetTargetJob(const std::string& target, const std::string& usec,
                                 const std::string& action) {
  std::error_code ec;
  if (usec.empty()) {
    fs::remove(folder_ + "/state.jobs", ec);
    fs::remove(folder_ + "/state." + target, ec);
    return;
  }
  // state.jobs names the target, and state.<target> holds the microseconds on its first line and
  // the action on its second.
  std::ofstream(folder_ + "/state.jobs") << target << "\n";
  std::ofstream(folder_ + "/state." + target) << usec << "\n" << action << "\n";
}

std::string FakeSystemBus::StartMute() {
  const std::string socket = SystemBusSocket();
  if (socket.empty()) return "DBUS_SYSTEM_BUS_ADDRESS names no socket of the sandbox";
  sockaddr_un address{};
  // sun_path must hold the path plus its terminating NUL, hence the >= test.
  if (socket.size() >= sizeof address.sun_path) return "the socket's path is too long";
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, socket.c_str(), socket.size() + 1);
  std::error_code ec;
  fs::remove(socket, ec);
  // SOCK_CLOEXEC keeps this socket out of any program the test spawns afterwards.
  mute_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (mute_ < 0) return std::string("socket: ") + std::strerror(errno);
  // Connections wait in the backlog, taken by the kernel, and nobody ever reads them.
  if (bind(mute_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      listen(mute_, 64) != 0) {
    // The message is built before close, which could change errno.
    const std::string why = std::string("bind: ") + std::strerror(errno);
    close(mute_);
    mute_ = -1;
    return why;
  }
  return "";
}

// Removing the socket file leaves programs with no bus at all, and leaves the path free for the
// next Start or StartMute.
void FakeSystemBus::Stop() {
  if (mute_ >= 0) close(mute_);
  mute_ = -1;
  End(daemon_);
  End(manager_);
  std::error_code ec;
  fs::remove(SystemBusSocket(), ec);
}

}  // namespace tolbrin::test
