// One real run of the built TolbrinLauncher against the simulator, with real waits.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>

#include "support/sandbox.h"
#include "support/vmsim_fixture.h"

namespace fs = std::filesystem;

namespace tolbrin {
namespace {

using test::VmSim;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using namespace std::chrono_literals;

const std::string kLauncher = std::string(TOLBRIN_BIN_DIR) + "/TolbrinLauncher";

class LauncherProgramTest : public test::Sandbox {
 protected:
  void TearDown() override {
    for (pid_t pid : started_) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
    test::Sandbox::TearDown();
  }
  // Everything a launcher run needs; `jobs` holds the foreground machines, then `background`
  // the selected machines that run without a window.
  void Install(const VmSim& sim, const std::vector<std::string>& jobs,
               const std::vector<std::string>& background = {}) {
    WriteFile("sysroot/etc/tolbrin/tolbrin.conf",
              "UserAppSupportPath=" + Path("data") + "\nSystemAppPath=" + TOLBRIN_BIN_DIR +
                  "\nSystemAppLogPath=" + Path("logs") + "\nAppLibraryPath=" + TOLBRIN_BIN_DIR +
                  "/Library\n");
    WriteFile("data/tolbrin.ini", "[vmware]\nworkstation.vmrun=" + sim.VmrunPath() + "\n");
    WriteFile("data/generalSettings.ini",
              "[General]\nconfig.version=1.0\nautostart.Enabled=true\n");
    std::string list = "[jobs]\n", sections;
    for (size_t i = 0; i < jobs.size() + background.size(); ++i) {
      const bool foreground = i < jobs.size();
      std::string n = std::to_string(i + 1);
      list += "job" + n + "=" + (foreground ? jobs[i] : background[i - jobs.size()]) + "\n";
      sections += "[job" + n +
                  "]\nIsSelected=true\nRunForeground=" + (foreground ? "true" : "false") + "\n";
    }
    WriteFile("data/vmautorun.ini", list + sections);
    fs::copy_file(TOLBRIN_TEMPLATE_DB, Path("data/tolbrin.db"));
    fs::create_directories(Path("logs"));
  }
  // Starts the launcher; `in_child` runs in the child before the program.
  pid_t Start(const std::string& output_file, std::function<void()> in_child = {}) {
    pid_t pid = fork();
    if (pid == 0) {
      FILE* out = freopen(output_file.c_str(), "w", stdout);
      if (out) dup2(fileno(stdout), STDERR_FILENO);
      if (in_child) in_child();
      execl(kLauncher.c_str(), kLauncher.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    started_.push_back(pid);
    return pid;
  }
  // The exit code (128 + signal when killed), or -1 when it has not ended in time.
  int Wait(pid_t pid, std::chrono::seconds limit) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      int status = 0;
      if (waitpid(pid, &status, WNOHANG) == pid) {
        std::erase(started_, pid);
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      std::this_thread::sleep_for(20ms);
    }
    return -1;
  }
  std::vector<std::string> Log() const { return test::LogLines(Path("logs/TolbrinLauncher.log")); }
  bool WaitForLog(const std::string& line, std::chrono::seconds limit) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      auto log = Log();
      if (std::find(log.begin(), log.end(), line) != log.end()) return true;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }
  std::vector<pid_t> started_;
};

// Runs the program with the sandbox's environment; standard output and error go to a file.
int RunProgram(const std::string& program, const std::string& output_file) {
  pid_t pid = fork();
  if (pid == 0) {
    FILE* out = freopen(output_file.c_str(), "w", stdout);
    if (out) dup2(fileno(stdout), STDERR_FILENO);
    execl(program.c_str(), program.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

TEST_F(LauncherProgramTest, BringsTheForegroundMachinesIntoAWindow) {
  VmSim sim(root_);
  std::string running = sim.AddMachine("Running VM");
  std::string off = sim.AddMachine("Off VM");
  std::string background = sim.AddMachine("Background VM");
  sim.SetRunning(running);
  sim.SetRunning(background);
  Install(sim, {running, off}, {background});

  EXPECT_EQ(RunProgram(std::string(TOLBRIN_BIN_DIR) + "/TolbrinLauncher", Path("output")), 0);

  EXPECT_EQ(ReadFile(Path("output")), "");
  EXPECT_EQ(sim.RunMode(running), "gui");
  EXPECT_EQ(sim.RunMode(off), "gui");
  EXPECT_EQ(sim.RunMode(background), "nogui");
  auto log = test::LogLines(Path("logs/TolbrinLauncher.log"));
  EXPECT_THAT(
      log,
      Contains("| Started Tolbrin Launcher                                                  |"));
  EXPECT_THAT(log, Contains("TolbrinLauncher 1.0.102"));
  EXPECT_THAT(log, Contains("suspended VM successfully."));
  EXPECT_EQ(std::count(log.begin(), log.end(), "VM restarted with GUI OK."), 2);
}

// Paths are bytes: a machine in a folder named with a byte that is no UTF-8 is seen running (so
// it is suspended before its window opens and its lock folder is never taken while it runs), and
// a folder that differs only in letter case is another machine.
TEST_F(LauncherProgramTest, PathsAreMatchedAsBytes) {
  VmSim sim(root_);
  const std::string latin1 = sim.AddMachine("caf\xE9");
  const std::string upper = sim.AddMachine("Case");
  const std::string lower = sim.AddMachine("case");
  sim.SetRunning(latin1);
  sim.SetRunning(lower);
  Install(sim, {latin1, upper}, {lower});

  EXPECT_EQ(RunProgram(std::string(TOLBRIN_BIN_DIR) + "/TolbrinLauncher", Path("output")), 0);

  std::vector<std::string> power;
  for (const auto& call : sim.CallTexts("vmrun"))
    if (call.find(" list") == std::string::npos &&
        call.find("checkToolsState") == std::string::npos)
      power.push_back(call);
  EXPECT_THAT(power, ElementsAre("vmrun -T ws suspend " + latin1 + " soft",
                                 "vmrun -T ws start " + latin1 + " gui",
                                 "vmrun -T ws start " + upper + " gui"));
  EXPECT_EQ(sim.RunMode(latin1), "gui");
  EXPECT_EQ(sim.RunMode(upper), "gui");
  EXPECT_EQ(sim.RunMode(lower), "nogui");
  auto log = test::LogLines(Path("logs/TolbrinLauncher.log"));
  EXPECT_EQ(std::count(log.begin(), log.end(), "VM restarted with GUI OK."), 2);
}

TEST_F(LauncherProgramTest, EndsWithAnErrorWithoutItsFolders) {
  VmSim sim(root_);
  EXPECT_NE(RunProgram(std::string(TOLBRIN_BIN_DIR) + "/TolbrinLauncher", Path("output")), 0);
  EXPECT_THAT(ReadFile(Path("output")), ::testing::HasSubstr("SystemAppLogPath"));
  EXPECT_THAT(sim.Calls(), ::testing::IsEmpty());
}

// A second launcher of the same user, started while the first waits for the autostart pass,
// logs that and ends without touching a machine; the first does the work alone. The lock is
// one file per user in the log folder, whether either launcher has a runtime folder or not
// (a session's launcher and one started with sudo -u).
TEST_F(LauncherProgramTest, SecondLauncherAtOnceEnds) {
  struct Case {
    bool first_has_runtime_folder;
    bool second_has_runtime_folder;
  };
  const std::string lock_file = "logs/TolbrinLauncher-" + std::to_string(geteuid()) + ".lock";
  for (const Case& c : std::vector<Case>{{true, false}, {false, true}, {false, false}}) {
    SCOPED_TRACE(std::string("runtime folder: first ") +
                 (c.first_has_runtime_folder ? "yes" : "no") + ", second " +
                 (c.second_has_runtime_folder ? "yes" : "no"));
    fs::remove_all(Path("logs"));
    fs::remove_all(Path("data"));
    fs::remove_all(Path("vms"));
    fs::create_directories(Path("run"));
    auto runtime_folder = [this](bool set) {
      return [this, set] {
        if (set)
          setenv("XDG_RUNTIME_DIR", Path("run").c_str(), 1);
        else
          unsetenv("XDG_RUNTIME_DIR");
      };
    };
    VmSim sim(root_);
    std::string one = sim.AddMachine("one"), two = sim.AddMachine("two");
    sim.SetRunning(one);
    sim.SetRunning(two);
    sim.ClearCalls();
    Install(sim, {one, two});
    WriteFile("logs/tolbrinAutorun.pid", "1\r\n");

    pid_t first = Start(Path("first.out"), runtime_folder(c.first_has_runtime_folder));
    ASSERT_TRUE(WaitForLog("Autorun is still in progress, waiting...", 30s));
    EXPECT_TRUE(fs::exists(Path(lock_file)));
    pid_t second = Start(Path("second.out"), runtime_folder(c.second_has_runtime_folder));
    EXPECT_EQ(Wait(second, 30s), 0) << "the second launcher must not wait beside the first";
    auto log = Log();
    EXPECT_EQ(std::count(log.begin(), log.end(),
                         "Another TolbrinLauncher of this user is running (" + Path(lock_file) +
                             " is locked), this one ends."),
              1);
    EXPECT_THAT(sim.Calls(), ::testing::IsEmpty());

    fs::remove(Path("logs/tolbrinAutorun.pid"));
    EXPECT_EQ(Wait(first, 60s), 0);
    EXPECT_EQ(sim.RunMode(one), "gui");
    EXPECT_EQ(sim.RunMode(two), "gui");
    EXPECT_TRUE(VmSim::HasLockFolder(one));
    EXPECT_TRUE(VmSim::HasLockFolder(two));
    log = Log();
    EXPECT_EQ(std::count(log.begin(), log.end(), "VM restarted with GUI OK."), 2);
    EXPECT_FALSE(fs::exists(Path("run/TolbrinLauncher.lock")));
  }
}

// A file-size limit reached by the log: the lines are dropped and the launcher does its work,
// it is not killed by the limit's signal.
TEST_F(LauncherProgramTest, FileSizeLimitReachedByTheLogKillsNothing) {
  VmSim sim(root_);
  std::string one = sim.AddMachine("one");
  Install(sim, {one});
  WriteFile("logs/TolbrinLauncher.log", std::string(64 * 1024, 'x'));
  pid_t pid = Start(Path("output"), [] {
    rlimit limit{16 * 1024, 16 * 1024};
    setrlimit(RLIMIT_FSIZE, &limit);
  });
  EXPECT_EQ(Wait(pid, 60s), 0) << ReadFile(Path("output"));
  EXPECT_EQ(sim.RunMode(one), "gui");
  EXPECT_EQ(fs::file_size(Path("logs/TolbrinLauncher.log")), 64u * 1024);
}

}  // namespace
}  // namespace tolbrin
