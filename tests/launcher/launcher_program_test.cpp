// One real run of the built TolbrinLauncher against the simulator, with real waits.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>

#include "support/sandbox.h"
#include "support/vmsim_fixture.h"

namespace fs = std::filesystem;

namespace tolbrin {
namespace {

using test::VmSim;
using ::testing::Contains;
using ::testing::ElementsAre;

class LauncherProgramTest : public test::Sandbox {};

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
  WriteFile("sysroot/etc/tolbrin/tolbrin.conf",
            "UserAppSupportPath=" + Path("data") + "\nSystemAppPath=" + TOLBRIN_BIN_DIR +
                "\nSystemAppLogPath=" + Path("logs") + "\nAppLibraryPath=" + TOLBRIN_BIN_DIR +
                "/Library\n");
  WriteFile("data/tolbrin.ini", "[vmware]\nworkstation.vmrun=" + sim.VmrunPath() + "\n");
  WriteFile("data/generalSettings.ini", "[General]\nconfig.version=1.0\nautostart.Enabled=true\n");
  WriteFile("data/vmautorun.ini", "[jobs]\njob1=" + running + "\njob2=" + off +
                                      "\njob3=" + background +
                                      "\n[job1]\nIsSelected=true\nRunForeground=true\n"
                                      "[job2]\nIsSelected=true\nRunForeground=true\n"
                                      "[job3]\nIsSelected=true\nRunForeground=false\n");
  fs::copy_file(TOLBRIN_TEMPLATE_DB, Path("data/tolbrin.db"));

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
  WriteFile("sysroot/etc/tolbrin/tolbrin.conf",
            "UserAppSupportPath=" + Path("data") + "\nSystemAppPath=" + TOLBRIN_BIN_DIR +
                "\nSystemAppLogPath=" + Path("logs") + "\nAppLibraryPath=" + TOLBRIN_BIN_DIR +
                "/Library\n");
  WriteFile("data/tolbrin.ini", "[vmware]\nworkstation.vmrun=" + sim.VmrunPath() + "\n");
  WriteFile("data/generalSettings.ini", "[General]\nconfig.version=1.0\nautostart.Enabled=true\n");
  WriteFile("data/vmautorun.ini", "[jobs]\njob1=" + latin1 + "\njob2=" + upper + "\njob3=" + lower +
                                      "\n[job1]\nIsSelected=true\nRunForeground=true\n"
                                      "[job2]\nIsSelected=true\nRunForeground=true\n"
                                      "[job3]\nIsSelected=true\nRunForeground=false\n");
  fs::copy_file(TOLBRIN_TEMPLATE_DB, Path("data/tolbrin.db"));

  EXPECT_EQ(RunProgram(std::string(TOLBRIN_BIN_DIR) + "/TolbrinLauncher", Path("output")), 0);

  std::vector<std::string> power;
  for (const auto& call : sim.CallTexts("vmrun"))
    if (call.find(" list") == std::string::npos && call.find("checkToolsState") == std::string::npos)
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

}  // namespace
}  // namespace tolbrin
