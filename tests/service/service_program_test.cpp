// The built TolbrinService program: a real run in the foreground against the simulator, and
// its install switches. These take real seconds (the pass waits 9 s after each start).
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <thread>

#include "service_fixture.h"

extern char** environ;

namespace tolbrin::test {
namespace {

using ::testing::HasSubstr;
using namespace std::chrono_literals;

const std::string kProgram = std::string(TOLBRIN_BIN_DIR) + "/TolbrinService";

class ServiceProgramTest : public ServiceFixture {
 protected:
  void TearDown() override {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    ServiceFixture::TearDown();
  }
  pid_t Start(std::vector<std::string> args = {}) {
    args.insert(args.begin(), kProgram);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, Path("stdout.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&fa, 2, Path("stderr.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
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
  int WaitForExit(std::chrono::seconds limit) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      int status = 0;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      std::this_thread::sleep_for(20ms);
    }
    return -1;
  }
  pid_t pid_ = -1;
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
  EXPECT_EQ(ReadFile(logs_ + "tolbrinService.pid"), std::to_string(pid_) + "\r\n");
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
// line, and the program ends with an error code instead of reporting success.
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
  EXPECT_EQ(CountLog("Service shutdown, autoSuspend commands completed."), 1);
}

// A pause that comes after a stop, both during the autostart pass, is dropped: the service
// ends after "Service stopped." instead of standing paused for good.
TEST_F(ServiceProgramTest, PauseAfterAStopDuringAPassIsDropped) {
  std::string a = Machine("alpha");
  Install({{a}});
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
