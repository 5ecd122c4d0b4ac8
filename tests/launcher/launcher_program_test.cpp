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

TEST_F(LauncherProgramTest, EndsWithAnErrorWithoutItsFolders) {
  VmSim sim(root_);
  EXPECT_NE(RunProgram(std::string(TOLBRIN_BIN_DIR) + "/TolbrinLauncher", Path("output")), 0);
  EXPECT_THAT(ReadFile(Path("output")), ::testing::HasSubstr("SystemAppLogPath"));
  EXPECT_THAT(sim.Calls(), ::testing::IsEmpty());
}

}  // namespace
}  // namespace tolbrin
