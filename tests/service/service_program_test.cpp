// The built TolbrinService program: a real run in the foreground against the simulator, and
// its install switches. These take real seconds (the pass waits 9 s after each start).
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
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
