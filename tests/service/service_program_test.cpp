// The built TolbrinService program: a real run in the foreground against the simulator, and
// its install switches. These take real seconds (the pass waits 9 s after each start).
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <thread>

#include "platform/boot_time.h"
#include "service_fixture.h"
#include "support/fake_system_bus.h"

extern char** environ;

namespace tolbrin::test {
namespace {

using ::testing::HasSubstr;
using namespace std::chrono_literals;

const std::string kProgram = std::string(TOLBRIN_BIN_DIR) + "/TolbrinService";

class ServiceProgramTest : public ServiceFixture {
 protected:
  void TearDown() override {
    for (pid_t pid : {pid_, other_}) {
      if (pid <= 0) continue;
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
    bus_.reset();
    ServiceFixture::TearDown();
  }
  // Standard output and error go to "<output>.out" and "<output>.err"; "std" is stdout.txt and
  // stderr.txt.
  pid_t Start(std::vector<std::string> args = {}, const std::string& output = "std") {
    args.insert(args.begin(), kProgram);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    const std::string out = output == "std" ? Path("stdout.txt") : Path(output + ".out");
    const std::string err = output == "std" ? Path("stderr.txt") : Path(output + ".err");
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&fa, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    pid_t pid = -1;
    int rc = posix_spawn(&pid, kProgram.c_str(), &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    EXPECT_EQ(rc, 0);
    return pid;
  }
  // Starts the program after `in_child` has prepared the child; a text it returns is a
  // failure of that preparation, handed back here instead of running the program.
  pid_t StartPrepared(std::function<std::string()> in_child, std::string& failure) {
    int fds[2];
    EXPECT_EQ(pipe2(fds, O_CLOEXEC), 0);
    pid_t pid = fork();
    if (pid == 0) {
      close(fds[0]);
      int out = open(Path("stdout.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      int err = open(Path("stderr.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      dup2(out, 1);
      dup2(err, 2);
      std::string why = in_child();
      if (why.empty()) {
        execl(kProgram.c_str(), kProgram.c_str(), static_cast<char*>(nullptr));
        why = std::string("exec: ") + std::strerror(errno);
      }
      ssize_t w = write(fds[1], why.data(), why.size());
      (void)w;
      _exit(99);
    }
    close(fds[1]);
    // Closed by the exec, or the reason the child gave up.
    char buf[512];
    ssize_t n;
    failure.clear();
    while ((n = read(fds[0], buf, sizeof buf)) > 0) failure.append(buf, static_cast<size_t>(n));
    close(fds[0]);
    if (!failure.empty()) {
      waitpid(pid, nullptr, 0);
      return -1;
    }
    return pid;
  }
  bool WaitFor(const std::function<bool()>& done, std::chrono::seconds limit) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      if (done()) return true;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }
  // Real waits: the program runs on its own clock.
  bool WaitForLog(const std::string& line, std::chrono::seconds limit) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      if (CountLog(line) > 0) return true;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }
  // The exit code of pid_ (or of `pid`, a variable holding another process's id), 128 + signal
  // when killed, -1 when it has not ended in time.
  int WaitForExit(std::chrono::seconds limit, pid_t* pid = nullptr) {
    if (!pid) pid = &pid_;
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      int status = 0;
      if (waitpid(*pid, &status, WNOHANG) == *pid) {
        *pid = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      std::this_thread::sleep_for(20ms);
    }
    return -1;
  }
  // A private system bus with the manager's stand-in answering `state` ("" or why it could
  // not be set up).
  std::string StartBus(const std::string& state) {
    if (!FakeSystemBus::Available()) return "dbus-daemon is not installed";
    bus_ = std::make_unique<FakeSystemBus>(Path("bus"));
    std::string why = bus_->Start();
    return why.empty() ? bus_->StartManager(state) : why;
  }
  pid_t pid_ = -1;
  pid_t other_ = -1;
  std::unique_ptr<FakeSystemBus> bus_;
};

TEST_F(ServiceProgramTest, BootPassThenShutdownSuspendsEverything) {
  std::string a = Machine("alpha");
  std::string b = Machine("Büro VM");
  std::string c = Machine("unselected");
  sim_->SetRunning(c);
  Install({{a}, {b}, {c, false}});
  pid_ = Start();

  ASSERT_TRUE(WaitForLog("Done with AutoStart.", 90s)) << ReadFile(Path("stderr.txt"));
  EXPECT_EQ(sim_->RunMode(a), "nogui");
  EXPECT_EQ(sim_->RunMode(b), "nogui");
  // The id, then what tells this process from others with the same id.
  EXPECT_EQ(ReadFile(logs_ + "tolbrinService.pid"),
            std::to_string(pid_) + "\r\n" + platform::ProcessMark(pid_) + "\r\n");
  EXPECT_FALSE(std::filesystem::exists(logs_ + "tolbrinAutorun.pid"));

  ASSERT_EQ(kill(pid_, SIGPWR), 0);
  EXPECT_EQ(WaitForExit(60s), 0);
  for (const auto& m : {a, b, c}) {
    EXPECT_FALSE(sim_->IsRunning(m)) << m;
    EXPECT_EQ(VmSim::Checkpoint(m), std::filesystem::path(m).stem().string() + ".vmss") << m;
    EXPECT_FALSE(VmSim::HasLockFolder(m)) << m;
  }
  std::string entry = ReadFile(Path("home/.config/autostart/TolbrinLauncher.desktop"));
  EXPECT_THAT(entry, HasSubstr("\nX-RunOnce-Data=\"" + prog_ + "TolbrinLauncher\"\n"));
  EXPECT_EQ(CountLog("Launcher reg key set."), 1);
  EXPECT_EQ(CountLog("Service shutdown, autoSuspend commands completed."), 1);
  EXPECT_FALSE(std::filesystem::exists(logs_ + "tolbrinService.pid"));
}

// Paths are bytes: a folder named with a byte that is no UTF-8 is seen running, two folders that
// differ only in letter case are two machines, and a job whose path holds a NUL reaches no vmrun.
TEST_F(ServiceProgramTest, PathsAreMatchedAsBytesAndNulPathsAreRefused) {
  const std::string latin1 = Machine("caf\xE9");
  const std::string upper = Machine("Case");
  const std::string lower = Machine("case");
  const std::string prefix = Machine("prefix");
  sim_->SetRunning(latin1);
  sim_->SetRunning(lower);
  Install({{latin1}, {upper}, {lower, false}, {prefix + std::string("\0", 1) + ".old"}});
  pid_ = Start();

  ASSERT_TRUE(WaitForLog("Done with AutoStart.", 120s)) << ReadFile(Path("stderr.txt"));
  EXPECT_EQ(sim_->CallTexts("vmrun").size(), 4u) << "three lists and one start";
  EXPECT_THAT(sim_->CallTexts("vmrun"), ::testing::Contains("vmrun -T ws start " + upper + " nogui"));
  EXPECT_EQ(sim_->RunMode(upper), "nogui");
  EXPECT_FALSE(sim_->IsRunning(prefix));
  EXPECT_EQ(CountLog("Job job4 refused: its .vmx path holds a NUL byte."), 1);
  EXPECT_TRUE(VmSim::HasLockFolder(latin1));
  sim_->ClearCalls();

  ASSERT_EQ(kill(pid_, SIGPWR), 0);
  EXPECT_EQ(WaitForExit(60s), 0);
  std::vector<std::string> suspends;
  for (const auto& call : sim_->CallTexts("vmrun"))
    if (call.find(" suspend ") != std::string::npos) suspends.push_back(call);
  EXPECT_THAT(suspends, ::testing::UnorderedElementsAre("vmrun -T ws suspend " + latin1 + " soft",
                                                        "vmrun -T ws suspend " + upper + " soft",
                                                        "vmrun -T ws suspend " + lower + " soft"));
  for (const auto& m : {latin1, upper, lower}) {
    EXPECT_FALSE(sim_->IsRunning(m)) << m;
    EXPECT_EQ(VmSim::Checkpoint(m), std::filesystem::path(m).stem().string() + ".vmss") << m;
  }
  EXPECT_EQ(VmSim::Checkpoint(prefix), "");
}

TEST_F(ServiceProgramTest, TermStopsWithoutSuspending) {
  std::string a = Machine("alpha");
  sim_->SetRunning(a);
  WriteDatabase();
  WriteEnvironment();
  WriteGeneral(true);
  // The manager says the system runs on: a plain stop.
  if (std::string why = StartBus("running"); !why.empty()) GTEST_SKIP() << why;
  pid_ = Start();
  ASSERT_TRUE(WaitForLog("Running service, no need to run autostart (PID " + std::to_string(pid_) + ")", 30s));
  ASSERT_EQ(kill(pid_, SIGTERM), 0);
  EXPECT_EQ(WaitForExit(30s), 0);
  EXPECT_EQ(CountLog("Service stopped."), 1);
  EXPECT_TRUE(sim_->IsRunning(a));
}

// One machine whose .vmx can't be read stops neither pass: the others are started at boot and
// suspended at shutdown, and the program ends well.
TEST_F(ServiceProgramTest, UnreadableVmxStopsNeitherPass) {
  std::string bad = Path("vms/bad/bad.vmx");
  std::filesystem::create_directories(Path("vms/bad"));
  ASSERT_EQ(mkfifo(bad.c_str(), 0600), 0);
  std::string a = Machine("alpha");
  Install({{bad}, {a}});
  pid_ = Start();
  ASSERT_TRUE(WaitForLog("Done with AutoStart.", 90s)) << ReadFile(Path("stderr.txt"));
  EXPECT_EQ(sim_->RunMode(a), "nogui");
  EXPECT_EQ(CountLog("Resuming done"), 1);
  ASSERT_EQ(kill(pid_, SIGPWR), 0);
  // The machine that could not be read is logged, but no whole list shows it running: the
  // pass that saved everything ends well.
  EXPECT_EQ(WaitForExit(60s), 0);
  EXPECT_EQ(VmSim::Checkpoint(a), "alpha.vmss");
  EXPECT_EQ(CountLog("Service shutdown, autoSuspend commands completed."), 1);
  auto log = Log();
  EXPECT_EQ(std::count_if(log.begin(), log.end(),
                          [&](const std::string& l) { return l.find("Error: VM " + bad + " skipped: ") == 0; }),
            2);  // once per pass
  EXPECT_FALSE(std::filesystem::exists(logs_ + "tolbrinService.pid"));
}

// A shutdown pass that could not run (the job list became unreadable) still writes its end
// line, which says the pass failed, and the program ends with an error code instead of
// reporting success.
TEST_F(ServiceProgramTest, FailedShutdownEndsWithAnErrorCode) {
  std::string a = Machine("alpha");
  sim_->SetRunning(a);
  Install({{a}});
  pid_ = Start();
  ASSERT_TRUE(WaitForLog("Done with AutoStart.", 60s)) << ReadFile(Path("stderr.txt"));
  std::filesystem::remove(data_ + "vmautorun.ini");
  std::filesystem::create_symlink("/dev/null", data_ + "vmautorun.ini");  // no file to read
  ASSERT_EQ(kill(pid_, SIGPWR), 0);
  int code = WaitForExit(60s);
  EXPECT_NE(code, 0);
  EXPECT_NE(code, -1);
  EXPECT_THAT(ReadFile(Path("stderr.txt")), HasSubstr("Service failed on shutdown: "));
  EXPECT_EQ(CountLog("Service shutdown, autoSuspend commands completed."), 0);
  EXPECT_EQ(
      CountLog("Service shutdown, autoSuspend commands ended with failures: the pass ended early."),
      1);
  EXPECT_EQ(Log().back(),
            "Service shutdown, autoSuspend commands ended with failures: the pass ended early.");
}

// A pause that comes after a stop, both during the autostart pass, is dropped: the service
// ends after "Service stopped." instead of standing paused for good.
TEST_F(ServiceProgramTest, PauseAfterAStopDuringAPassIsDropped) {
  std::string a = Machine("alpha");
  Install({{a}});
  if (std::string why = StartBus("running"); !why.empty()) GTEST_SKIP() << why;
  pid_ = Start();
  // The pass waits 9 s after the start: both signals arrive during it.
  ASSERT_TRUE(WaitFor([&] { return sim_->IsRunning(a); }, 60s)) << ReadFile(Path("stderr.txt"));
  ASSERT_EQ(kill(pid_, SIGTERM), 0);
  std::this_thread::sleep_for(200ms);  // in this order
  ASSERT_EQ(kill(pid_, SIGUSR1), 0);
  EXPECT_EQ(WaitForExit(40s), 0) << "the service hung after the stop";
  EXPECT_EQ(CountLog("Service stopped."), 1);
  EXPECT_LT(IndexOf("Resuming done"), IndexOf("Service stopped."));
}

// A full log folder at boot, or a file-size limit reached by the log: lines and tags that
// can't be written are dropped or reported on standard error, and both passes still run.
struct FullLogFolder {
  const char* what;
  // Runs in the child before the program; gives why it could not be set up, or "".
  std::function<std::string(const std::string& logs)> prepare;
  const char* reported;  // on standard error; "" when nothing needs reporting
  friend void PrintTo(const FullLogFolder& c, std::ostream* os) { *os << c.what; }
};

std::string WriteWhole(const char* path, const std::string& text) {
  int fd = open(path, O_WRONLY | O_CLOEXEC);
  if (fd < 0) return std::string("open ") + path + ": " + std::strerror(errno);
  bool ok = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  close(fd);
  return ok ? "" : std::string("write ") + path;
}

// A tmpfs of 64 KiB over the log folder, filled up, in a mount namespace of the child's own
// (a user namespace when not root).
std::string MountFullTmpfs(const std::string& logs) {
  uid_t uid = getuid();
  gid_t gid = getgid();
  if (unshare(CLONE_NEWNS) != 0) {
    if (unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0)
      return std::string("no mount namespace: ") + std::strerror(errno);
    std::string why = WriteWhole("/proc/self/setgroups", "deny");
    if (why.empty()) why = WriteWhole("/proc/self/uid_map", std::to_string(uid) + " " + std::to_string(uid) + " 1");
    if (why.empty()) why = WriteWhole("/proc/self/gid_map", std::to_string(gid) + " " + std::to_string(gid) + " 1");
    if (!why.empty()) return why;
  }
  if (mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
    return std::string("private mounts: ") + std::strerror(errno);
  if (mount("tmpfs", logs.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=64k,mode=0777") != 0)
    return std::string("tmpfs: ") + std::strerror(errno);
  int fd = open((logs + "filler").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return std::string("filler: ") + std::strerror(errno);
  char block[4096] = {};
  while (write(fd, block, sizeof block) > 0) {
  }
  close(fd);
  return "";
}

class FullLogFolderTest : public ServiceProgramTest, public ::testing::WithParamInterface<FullLogFolder> {};

TEST_P(FullLogFolderTest, BothPassesStillRun) {
  std::string a = Machine("alpha");
  Install({{a}});
  std::string failure;
  pid_ = StartPrepared([&] { return GetParam().prepare(logs_); }, failure);
  if (pid_ < 0) GTEST_SKIP() << "cannot set up the full log folder here: " << failure;
  ASSERT_TRUE(WaitFor([&] { return sim_->IsRunning(a); }, 60s)) << ReadFile(Path("stderr.txt"));
  EXPECT_EQ(sim_->RunMode(a), "nogui");
  ASSERT_EQ(kill(pid_, SIGPWR), 0);
  EXPECT_EQ(WaitForExit(60s), 0) << ReadFile(Path("stderr.txt"));
  EXPECT_EQ(VmSim::Checkpoint(a), "alpha.vmss");
  EXPECT_THAT(ReadFile(Path("stderr.txt")), HasSubstr(GetParam().reported));
}

const FullLogFolder kFullLogFolders[] = {
    {"file_size_limit",
     [](const std::string& logs) {
       int fd = open((logs + "TolbrinService.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
       std::string big(64 * 1024, 'x');
       bool ok = fd >= 0 && write(fd, big.data(), big.size()) == static_cast<ssize_t>(big.size());
       if (fd >= 0) close(fd);
       rlimit limit{16 * 1024, 16 * 1024};
       if (!ok || setrlimit(RLIMIT_FSIZE, &limit) != 0) return std::string("cannot fill the log");
       return std::string();
     },
     ""},
    {"full_disk", MountFullTmpfs, "tolbrinService.pid: No space left on device"},
};

INSTANTIATE_TEST_SUITE_P(Kinds, FullLogFolderTest, ::testing::ValuesIn(kFullLogFolders),
                         [](const auto& info) { return std::string(info.param.what); });

// What a SIGTERM means when the system bus or the manager behind it is lost: the connection
// is made anew to ask, and a stop that still can't be classified runs the shutdown pass (with
// the reason on standard error) instead of leaving the machines running.
struct BusTrouble {
  const char* what;
  std::function<std::string(FakeSystemBus&)> before_term;  // "" or why it could not be done
  bool shutdown;
  const char* reported;  // on standard error; "" when nothing needs reporting
  friend void PrintTo(const BusTrouble& c, std::ostream* os) { *os << c.what; }
};

class BusTroubleTest : public ServiceProgramTest,
                       public ::testing::WithParamInterface<BusTrouble> {};

TEST_P(BusTroubleTest, SigtermIsAPlainStopOnlyWhenTheManagerSaysSo) {
  std::string a = Machine("alpha");
  sim_->SetRunning(a);
  Install({{a}});
  if (std::string why = StartBus("running"); !why.empty()) GTEST_SKIP() << why;
  pid_ = Start();
  ASSERT_TRUE(WaitForLog("Done with AutoStart.", 60s)) << ReadFile(Path("stderr.txt"));
  ASSERT_EQ(GetParam().before_term(*bus_), "");
  ASSERT_EQ(kill(pid_, SIGTERM), 0);
  EXPECT_EQ(WaitForExit(60s), 0) << ReadFile(Path("stderr.txt"));
  if (GetParam().shutdown) {
    EXPECT_EQ(CountLog("Service shutdown, autoSuspend commands completed."), 1);
    EXPECT_EQ(VmSim::Checkpoint(a), "alpha.vmss");
    EXPECT_THAT(ReadFile(Path("home/.config/autostart/TolbrinLauncher.desktop")),
                HasSubstr("X-RunOnce-Data="));
  } else {
    EXPECT_EQ(CountLog("Service stopped."), 1);
    EXPECT_TRUE(sim_->IsRunning(a));
  }
  EXPECT_THAT(ReadFile(Path("stderr.txt")), HasSubstr(GetParam().reported));
}

std::string Restart(FakeSystemBus& bus, const char* state) {
  bus.Stop();
  std::string why = bus.Start();
  return why.empty() && state ? bus.StartManager(state) : why;
}

const BusTrouble kBusTroubles[] = {
    {"going_down",
     [](FakeSystemBus& bus) {
       bus.SetState("stopping");
       return std::string();
     },
     true, ""},
    {"bus_restarted_going_down", [](FakeSystemBus& bus) { return Restart(bus, "stopping"); }, true,
     ""},
    {"bus_restarted_running_on", [](FakeSystemBus& bus) { return Restart(bus, "running"); }, false,
     ""},
    {"bus_gone",
     [](FakeSystemBus& bus) {
       bus.Stop();
       return std::string();
     },
     true,
     "TolbrinSvc: SIGTERM taken as a shutdown, the service manager can't be asked (no connection "
     "to the system "
     "bus)"},
    {"no_manager_on_the_bus", [](FakeSystemBus& bus) { return Restart(bus, nullptr); }, true,
     "TolbrinSvc: SIGTERM taken as a shutdown, the service manager can't be asked ("},
};

INSTANTIATE_TEST_SUITE_P(Kinds, BusTroubleTest, ::testing::ValuesIn(kBusTroubles),
                         [](const auto& info) { return std::string(info.param.what); });

// A system bus that takes the connection and never answers (or a manager on it that never
// answers) holds nothing: the start is answered (READY) and logged at once, the boot pass runs,
// and a SIGTERM is taken as a shutdown once the bus has had its few seconds.
struct SilentBus {
  const char* what;
  std::function<std::string(FakeSystemBus&)> start;  // "" or why it could not be done
  friend void PrintTo(const SilentBus& c, std::ostream* os) { *os << c.what; }
};

class SilentBusTest : public ServiceProgramTest, public ::testing::WithParamInterface<SilentBus> {
 protected:
  void TearDown() override {
    if (notify_ >= 0) close(notify_);
    unsetenv("NOTIFY_SOCKET");
    ServiceProgramTest::TearDown();
  }
  // A socket that takes what the program tells the service manager; "" or why not.
  std::string ListenForNotify() {
    const std::string path = Path("notify");
    sockaddr_un address{};
    if (path.size() >= sizeof address.sun_path) return "the sandbox's path is too long";
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    notify_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (notify_ < 0 || bind(notify_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
      return std::string("notify socket: ") + std::strerror(errno);
    setenv("NOTIFY_SOCKET", path.c_str(), 1);
    return "";
  }
  // The messages that came within the limit, until one holds `what`.
  std::string NotifiedUntil(const std::string& what, std::chrono::seconds limit) {
    std::string all;
    const auto end = std::chrono::steady_clock::now() + limit;
    while (all.find(what) == std::string::npos) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          end - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      pollfd p{notify_, POLLIN, 0};
      if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char buf[1024];
      ssize_t n = recv(notify_, buf, sizeof buf, 0);
      if (n > 0) all.append(buf, static_cast<size_t>(n)).push_back('\n');
    }
    return all;
  }
  int notify_ = -1;
};

TEST_P(SilentBusTest, TheStartGoesOnAndASigtermIsAShutdown) {
  std::string a = Machine("alpha");
  Install({{a}});
  bus_ = std::make_unique<FakeSystemBus>(Path("bus"));
  if (std::string why = GetParam().start(*bus_); !why.empty()) GTEST_SKIP() << why;
  ASSERT_EQ(ListenForNotify(), "");
  pid_ = Start();
  unsetenv("NOTIFY_SOCKET");
  // Seconds, where the bus's own waits take minutes.
  EXPECT_THAT(NotifiedUntil("READY=1", 20s), HasSubstr("READY=1"));
  EXPECT_TRUE(WaitForLog("Service start.", 20s)) << ReadFile(Path("stderr.txt"));
  ASSERT_TRUE(WaitForLog("Done with AutoStart.", 60s)) << ReadFile(Path("stderr.txt"));
  EXPECT_TRUE(sim_->IsRunning(a));

  ASSERT_EQ(kill(pid_, SIGTERM), 0);
  EXPECT_EQ(WaitForExit(60s), 0) << ReadFile(Path("stderr.txt"));
  EXPECT_EQ(CountLog("Service shutdown, autoSuspend commands completed."), 1);
  EXPECT_EQ(VmSim::Checkpoint(a), "alpha.vmss");
  EXPECT_THAT(ReadFile(Path("stderr.txt")),
              HasSubstr("TolbrinSvc: SIGTERM taken as a shutdown, the service manager can't be "
                        "asked (no answer within 5 s)"));
}

const SilentBus kSilentBuses[] = {
    {"bus_never_answers", [](FakeSystemBus& bus) { return bus.StartMute(); }},
    {"manager_never_answers",
     [](FakeSystemBus& bus) {
       if (!FakeSystemBus::Available()) return std::string("dbus-daemon is not installed");
       std::string why = bus.Start();
       return why.empty() ? bus.StartManager("running", true) : why;
     }},
};

INSTANTIATE_TEST_SUITE_P(Kinds, SilentBusTest, ::testing::ValuesIn(kSilentBuses),
                         [](const auto& info) { return std::string(info.param.what); });

// At a host shutdown the pass ends inside the unit's own stop time-out, as the manager tells
// it: a suspend that hangs is cut in seconds, not after the default bound of minutes, and the
// end line and the exit code say that a machine was not saved.
TEST_F(ServiceProgramTest, TheShutdownPassEndsWithinTheUnitsStopTimeOut) {
  std::string a = Machine("alpha", "vmsim.hang = \"suspend\"\n");
  sim_->SetRunning(a);
  Install({{a}});
  if (std::string why = StartBus("running"); !why.empty()) GTEST_SKIP() << why;
  bus_->SetStopTimeout("8000000");
  pid_ = Start();
  ASSERT_TRUE(WaitForLog("Done with AutoStart.", 60s)) << ReadFile(Path("stderr.txt"));
  bus_->SetState("stopping");
  ASSERT_EQ(kill(pid_, SIGTERM), 0);
  EXPECT_EQ(WaitForExit(40s), 1) << ReadFile(Path("stderr.txt"));
  EXPECT_EQ(CountLog("Service shutdown, ready for autoSuspend."), 1);
  EXPECT_EQ(CountLog("Service shutdown, autoSuspend commands ended with failures at 1 machine."),
            1);
}

// With no stop time-out of its own (infinity), the unit is still ended by the job time-out of
// the shutdown under way: the pass ends inside it, and the log says what set its bound.
TEST_F(ServiceProgramTest, TheShutdownPassEndsWithinTheShutdownTargetsJobTimeOut) {
  std::string a = Machine("alpha", "vmsim.hang = \"suspend\"\n");
  sim_->SetRunning(a);
  Install({{a}});
  if (std::string why = StartBus("running"); !why.empty()) GTEST_SKIP() << why;
  bus_->SetStopTimeout("18446744073709551615");
  bus_->SetTargetJob("poweroff.target", "8000000", "poweroff-force");
  pid_ = Start();
  ASSERT_TRUE(WaitForLog("Done with AutoStart.", 60s)) << ReadFile(Path("stderr.txt"));
  bus_->SetState("stopping");
  ASSERT_EQ(kill(pid_, SIGTERM), 0);
  EXPECT_EQ(WaitForExit(40s), 1) << ReadFile(Path("stderr.txt"));
  EXPECT_EQ(CountLog("Service shutdown, autoSuspend commands ended with failures at 1 machine."),
            1);
  const auto log = Log();
  EXPECT_EQ(std::count_if(log.begin(), log.end(),
                          [](const std::string& l) {
                            return l.starts_with("Shutdown pass bound: ") &&
                                   l.ends_with(
                                       ", set by poweroff.target's job time-out of 8 s, "
                                       "counted from the stop.");
                          }),
            1)
      << ReadFile(logs_ + "TolbrinService.log");
}

// A tag left by another process with the same id (ids repeat: a PID namespace, a container, a
// service killed before it could delete its tag) is not this process's: the boot pass runs.
TEST_F(ServiceProgramTest, ATagOfAnotherProcessWithTheSameIdDoesNotSkipTheBootPass) {
  std::string a = Machine("alpha");
  Install({{a}});
  // Written in the child before the program starts in it, so the id is the service's own.
  const std::string other_mark = platform::ProcessMark();  // this test program's
  for (const std::string& second_line : {std::string(), other_mark + "\r\n"}) {
    SCOPED_TRACE(second_line.empty() ? "id only" : "another process's mark");
    sim_->Run("vmrun", {"-T", "ws", "stop", a, "hard"});
    std::string failure;
    pid_ = StartPrepared(
        [&] {
          std::ofstream(logs_ + "tolbrinService.pid") << getpid() << "\r\n" << second_line;
          return std::string();
        },
        failure);
    ASSERT_GT(pid_, 0) << failure;
    ASSERT_TRUE(WaitFor([&] { return sim_->IsRunning(a); }, 60s)) << ReadFile(Path("stderr.txt"));
    EXPECT_EQ(
        CountLog("Running service, about to run autostart (PID " + std::to_string(pid_) + ")"), 1);
    EXPECT_EQ(sim_->RunMode(a), "nogui");
    kill(pid_, SIGKILL);
    WaitForExit(30s);
  }
}

// A shutdown served while the start-up waits for the database ends the program without a pass
// and without a tag that names it.
TEST_F(ServiceProgramTest, ShutdownDuringTheDatabaseWaitLeavesNoTag) {
  WriteEnvironment();
  WriteGeneral(true);
  WriteJobs({{Machine("alpha")}});
  const pid_t pid = pid_ = Start();
  ASSERT_TRUE(WaitForLog("TolbrinService: 1.0.102 will wait and try again.", 30s))
      << ReadFile(Path("stderr.txt"));
  ASSERT_EQ(kill(pid_, SIGPWR), 0);
  EXPECT_EQ(WaitForExit(30s), 0) << ReadFile(Path("stderr.txt"));
  EXPECT_EQ(CountLog("Service shutdown, autoSuspend commands completed."), 1);
  EXPECT_FALSE(std::filesystem::exists(logs_ + "tolbrinService.pid"));
  EXPECT_EQ(CountLog("Running service, no need to run autostart (PID " + std::to_string(pid) + ")"),
            1);
}

// A second service of the same user, started while the first runs its boot pass, logs that and
// ends with 0 without touching anything; the first runs its pass once and serves the shutdown.
TEST_F(ServiceProgramTest, SecondServiceOfTheSameUserEnds) {
  std::string a = Machine("alpha");
  Install({{a}});
  pid_ = Start();
  // The pass waits 9 s after the start: the second service comes during it.
  ASSERT_TRUE(WaitFor([&] { return sim_->IsRunning(a); }, 60s)) << ReadFile(Path("stderr.txt"));
  const std::string tag = ReadFile(logs_ + "tolbrinService.pid");
  other_ = Start({}, "second");
  EXPECT_EQ(WaitForExit(30s, &other_), 0) << "the second service must end at once";
  const std::string lock = logs_ + "TolbrinService-" + std::to_string(geteuid()) + ".lock";
  EXPECT_EQ(CountLog("Another TolbrinService of this user is running (" + lock +
                     " is locked), this one ends."),
            1);
  EXPECT_THAT(ReadFile(Path("second.err")),
              HasSubstr("Another TolbrinService of this user is running"));
  EXPECT_EQ(ReadFile(logs_ + "tolbrinService.pid"), tag)
      << "the second service touched the first's tag";

  ASSERT_TRUE(WaitForLog("Done with AutoStart.", 60s)) << ReadFile(Path("stderr.txt"));
  ASSERT_EQ(kill(pid_, SIGPWR), 0);
  EXPECT_EQ(WaitForExit(60s), 0);
  EXPECT_EQ(CountLog("Resuming VMs"), 1);
  EXPECT_EQ(CountLog("Continuing autostart."), 0);
  EXPECT_EQ(VmSim::Checkpoint(a), "alpha.vmss");
  const auto calls = sim_->CallTexts("vmrun");
  EXPECT_EQ(
      std::count_if(calls.begin(), calls.end(),
                    [](const std::string& c) { return c.find(" start ") != std::string::npos; }),
      1);
}

// A log the service can't write (left owned by root by a run by hand: for a root test run the
// child loses the right to write others' files) is said on standard error once, with the
// reason, and both passes run.
TEST_F(ServiceProgramTest, UnwritableLogIsReportedOnStandardError) {
  std::string a = Machine("alpha");
  Install({{a}});
  const std::string log = WriteFile("logs/TolbrinService.log", "Creating new log...\r\n");
  chmod(log.c_str(), 0444);
  std::string failure;
  pid_ = StartPrepared(
      [] {
        if (geteuid() != 0) return std::string();
        if (prctl(PR_CAPBSET_DROP, CAP_DAC_OVERRIDE, 0, 0, 0) != 0)
          return std::string("cannot drop the right to write others' files: ") +
                 std::strerror(errno);
        return std::string();
      },
      failure);
  if (pid_ < 0) GTEST_SKIP() << failure;
  ASSERT_TRUE(WaitFor([&] { return sim_->IsRunning(a); }, 60s)) << ReadFile(Path("stderr.txt"));
  ASSERT_EQ(kill(pid_, SIGPWR), 0);
  EXPECT_EQ(WaitForExit(60s), 0) << ReadFile(Path("stderr.txt"));
  EXPECT_EQ(VmSim::Checkpoint(a), "alpha.vmss");
  const std::string err = ReadFile(Path("stderr.txt"));
  const std::string said = "TolbrinService: cannot write the log " + log + ": Permission denied";
  EXPECT_THAT(err, HasSubstr(said));
  EXPECT_EQ(err.find(said), err.rfind(said)) << "said more than once";
  EXPECT_EQ(ReadFile(log), "Creating new log...\r\n");
}

TEST_F(ServiceProgramTest, MissingFolderParametersEndWithAnError) {
  WriteFile("sysroot/etc/tolbrin/tolbrin.conf", "");
  pid_ = Start();
  EXPECT_NE(WaitForExit(30s), 0);
  EXPECT_THAT(ReadFile(Path("stderr.txt")), HasSubstr("SystemAppLogPath"));
}

TEST_F(ServiceProgramTest, InstallSwitchWritesTheUnit) {
  std::string tool = WriteFile("sysroot/usr/bin/systemctl",
                               "#!/bin/sh\necho \"$*\" >> \"" + Path("systemctl.log") + "\"\n");
  chmod(tool.c_str(), 0755);
  unsetenv("PKEXEC_UID");
  if (geteuid() == 0) {
    // Root is never the owner: a root shell must name one.
    unsetenv("SUDO_USER");
    pid_ = Start({"-Install", "/silent"});
    ASSERT_EQ(WaitForExit(30s), 1);
    EXPECT_THAT(ReadFile(Path("stderr.txt")), HasSubstr("Name the user who owns the virtual machines"));
    EXPECT_FALSE(std::filesystem::exists(Path("sysroot/etc/systemd/system/TolbrinSvc.service")));
    setenv("SUDO_USER", "nobody", 1);
  } else {
    unsetenv("SUDO_USER");
  }
  const std::string owner = geteuid() == 0 ? "nobody" : GetLoginName();
  pid_ = Start({"-Install", "/silent"});
  ASSERT_EQ(WaitForExit(30s), 0) << ReadFile(Path("stderr.txt"));
  EXPECT_EQ(ReadFile(Path("stdout.txt")), "");
  std::string unit = ReadFile(Path("sysroot/etc/systemd/system/TolbrinSvc.service"));
  EXPECT_THAT(unit, HasSubstr("\nDescription=Tolbrin Service\nX-Description=The Tolbrin Service Application manages "
                              "the start process for Virtual Machines on bootup.\n"));
  EXPECT_THAT(unit, HasSubstr("\nExecStart=\"" + std::filesystem::canonical(kProgram).string() + "\"\n"));
  EXPECT_THAT(unit, HasSubstr("\nUser=" + owner + "\n"));
  EXPECT_EQ(ReadFile(Path("systemctl.log")), "daemon-reload\nenable TolbrinSvc.service\n");

  pid_ = Start({"--UNINSTALL"});
  ASSERT_EQ(WaitForExit(30s), 0);
  EXPECT_THAT(ReadFile(Path("stdout.txt")), HasSubstr("uninstalled"));
  EXPECT_FALSE(std::filesystem::exists(Path("sysroot/etc/systemd/system/TolbrinSvc.service")));
  unsetenv("SUDO_USER");
}

}  // namespace
}  // namespace tolbrin::test
