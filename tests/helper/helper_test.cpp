/*
 * Tests for the helper that restarts the Tolbrin service by running systemctl stop and then
 * systemctl start. Each test runs inside a sandbox whose configuration file points every folder
 * into the sandbox. A shell script stands in for systemctl, and the tests check three things: the
 * helper's exit code, the arguments each systemctl run received, and the lines the helper writes
 * to its log or, without a log folder, to standard error.
 */
#include "helper/helper.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/sandbox.h"

namespace tolbrin {
namespace {

using test::LogLines;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;

// Lines the helper writes right after "Creating new log..." when it starts a fresh log file.
const std::vector<std::string> kBanner = {
    "|                                                                           |",
    "|---------------------------------------------------------------------------|",
    "| Started Tolbrin Helper                                                    |",
    "|---------------------------------------------------------------------------|",
    "|                                                                           |",
};

class HelperTest : public test::Sandbox {
 protected:
  // Runs before every test: the log folder exists and tolbrin.conf names the data, program, log
  // and library folders, all inside the sandbox, so no test touches the real system.
  void SetUp() override {
    Sandbox::SetUp();
    std::filesystem::create_directories(Path("logs"));
    WriteFile("sysroot/etc/tolbrin/tolbrin.conf",
              "UserAppSupportPath=" + Path("data") + "\nSystemAppPath=" + Path("prog") +
                  "\nSystemAppLogPath=" + Path("logs") +
                  "\nAppLibraryPath=" + Path("prog/Library") + "\n");
  }

  // A fake systemctl: records each run's arguments one per line, then behaves by its verb.
  void FakeSystemctl(const std::string& on_stop, const std::string& on_start) {
    // Each run appends its argument count and arguments, each followed by "|", then a line feed;
    // "stop TolbrinSvc" records as "2|stop|TolbrinSvc|". The stop and start behaviour is spliced
    // in as raw shell text.
    std::string path = WriteFile("sysroot/usr/bin/systemctl",
                                 "#!/bin/sh\n"
                                 "printf '%s|' \"$#\" \"$@\" >> \"" +
                                     Path("calls") +
                                     "\"\n"
                                     "echo >> \"" +
                                     Path("calls") +
                                     "\"\n"
                                     "case \"$1\" in\n"
                                     "  stop) " +
                                     on_stop +
                                     " ;;\n"
                                     "  start) " +
                                     on_start +
                                     " ;;\n"
                                     "esac\n");
    // Without the execute bit the helper could not run the script and would report the case that
    // ToolThatCannotRunSaysWhy checks instead.
    chmod(path.c_str(), 0755);
  }

  std::vector<std::string> Log() const { return LogLines(Path("logs/TolbrinHelper.log")); }
};

TEST_F(HelperTest, FailedStopIsLoggedAndTheStartStillRuns) {
  FakeSystemctl(
      "echo 'Failed to stop TolbrinSvc.service: Unit TolbrinSvc.service not loaded.'; exit 5",
      "exit 0");

  // The true argument runs the helper as root; RefusesToRunWithoutRoot passes false.
  EXPECT_EQ(RunHelper(true), kHelperExitOk);

  // Each verb and the service name arrive as two separate arguments.
  EXPECT_EQ(test::Sandbox::ReadFile(Path("calls")), "2|stop|TolbrinSvc|\n2|start|TolbrinSvc|\n");
  std::vector<std::string> expected = {"Creating new log..."};
  expected.insert(expected.end(), kBanner.begin(), kBanner.end());
  // The environment settings are not read, so their reader's lines never appear.
  expected.push_back("Stopping tolbrinService...");
  // The stop's exit status of 5 is logged, yet the helper still goes on to start the service and
  // exits with success.
  expected.push_back("Error 5");
  expected.push_back("Failed to stop TolbrinSvc.service: Unit TolbrinSvc.service not loaded.");
  expected.push_back("");  // the output's own line feed
  expected.push_back("Starting tolbrinService...");
  expected.push_back("");  // empty output is still one entry
  EXPECT_THAT(Log(), ElementsAreArray(expected));
}

TEST_F(HelperTest, FailedStartGivesANonZeroExitCode) {
  FakeSystemctl("exit 0", "echo 'Job for TolbrinSvc.service failed.'; exit 1");

  EXPECT_EQ(RunHelper(true), kHelperExitStartFailed);
  auto log = Log();
  // Only the last five lines are compared; they are the start step and its output, with exit
  // status 1 turned into kHelperExitStartFailed.
  EXPECT_THAT(std::vector<std::string>(log.end() - 5, log.end()),
              ElementsAre("", "Starting tolbrinService...", "Error 1",
                          "Job for TolbrinSvc.service failed.", ""));
}

TEST_F(HelperTest, MissingToolLogsBothStepsAndFails) {
  // No systemctl script is written here, so the tool is absent under the sysroot and both steps
  // log its full path.
  EXPECT_EQ(RunHelper(true), kHelperExitStartFailed);
  const std::string tool = Path("sysroot") + "/usr/bin/systemctl";
  auto log = Log();
  EXPECT_THAT(
      std::vector<std::string>(log.end() - 2, log.end()),
      ElementsAre("File " + tool + " does not exist. Unable to stop the Tolbrin service.",
                  "File " + tool + " does not exist. Unable to start the Tolbrin service."));
}

// A systemctl that can't be run restarts nothing: each step logs why it could not run it, and
// the exit code must not report success.
TEST_F(HelperTest, ToolThatCannotRunSaysWhy) {
  const std::string tool = Path("sysroot") + "/usr/bin/systemctl";
  // Each case is a systemctl that exists but fails to execute, paired with the system error text
  // the helper must quote after the tool's path.
  const struct {
    const char* name;
    const char* contents;
    unsigned mode;
    const char* reason;
  } cases[] = {
      // No execute bit: refused even to root.
      {"not executable", "#!/bin/sh\nexit 0\n", 0644, "Permission denied"},
      {"interpreter missing", "#!/nonexistent/sh\nexit 0\n", 0755, "No such file or directory"},
      {"no program at all", "not a program\n", 0755, "Exec format error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from a fresh log, so earlier cases leave no lines behind.
    std::filesystem::remove(Path("logs/TolbrinHelper.log"));
    WriteFile("sysroot/usr/bin/systemctl", c.contents);
    chmod(tool.c_str(), c.mode);

    EXPECT_EQ(RunHelper(true), kHelperExitStartFailed);
    auto log = Log();
    const std::string why = "Unable to run " + tool + ": " + c.reason;
    // The reason appears twice, once after each step, because a failed stop does not stop the
    // start from being tried.
    EXPECT_THAT(std::vector<std::string>(log.end() - 4, log.end()),
                ElementsAre("Stopping tolbrinService...", why, "Starting tolbrinService...", why));
  }
}

// Without its log folder the helper makes none (it runs as root in a folder tree that the
// service's user owns): its lines go to standard error, and the restart still runs.
TEST_F(HelperTest, MissingLogFolderIsNeverCreated) {
  FakeSystemctl("exit 0", "echo started; exit 0");
  std::filesystem::remove_all(Path("logs"));
  testing::internal::CaptureStderr();
  EXPECT_EQ(RunHelper(true), kHelperExitOk);
  const std::string err = testing::internal::GetCapturedStderr();
  // The helper must not create the folder, since it would then belong to root.
  EXPECT_FALSE(std::filesystem::exists(Path("logs")));
  EXPECT_THAT(err, HasSubstr("TolbrinHelper: the log folder " + Path("logs") +
                             "/ does not exist; the log goes to standard error.\n"));
  EXPECT_THAT(err, HasSubstr(" Stopping tolbrinService...\n"));
  EXPECT_THAT(err, HasSubstr(" Starting tolbrinService...\n"));
  EXPECT_THAT(err, HasSubstr(" started\n"));
  // Both systemctl runs still happen when logging falls back to standard error.
  EXPECT_EQ(test::Sandbox::ReadFile(Path("calls")), "2|stop|TolbrinSvc|\n2|start|TolbrinSvc|\n");
}

TEST_F(HelperTest, RefusesToRunWithoutRoot) {
  FakeSystemctl("exit 0", "exit 0");
  testing::internal::CaptureStderr();
  EXPECT_EQ(RunHelper(false), kHelperExitNotRoot);
  EXPECT_THAT(testing::internal::GetCapturedStderr(), HasSubstr("must run as root"));
  // A refused run calls systemctl neither for stop nor for start.
  EXPECT_FALSE(std::filesystem::exists(Path("calls")));
  EXPECT_TRUE(std::filesystem::is_empty(Path("logs"))) << "not even a log line";
}

TEST_F(HelperTest, MissingFolderParametersWriteNothing) {
  // Without the configuration file no log folder is known, so the helper must stop before any
  // systemctl run.
  std::filesystem::remove(Path("sysroot/etc/tolbrin/tolbrin.conf"));
  FakeSystemctl("exit 0", "exit 0");
  testing::internal::CaptureStderr();
  EXPECT_NE(RunHelper(true), kHelperExitOk);
  EXPECT_THAT(testing::internal::GetCapturedStderr(), HasSubstr("SystemAppLogPath"));
  EXPECT_FALSE(std::filesystem::exists(Path("calls")));
  // Checks that no log file was written at the file-system root.
  EXPECT_FALSE(std::filesystem::exists("/TolbrinHelper.log"));
}

}  // namespace
}  // namespace tolbrin
