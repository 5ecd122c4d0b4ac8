// The built TolbrinHelper in hostile surroundings: started set-user-id, unused settings files
// that are pipes or worse, a missing log folder below a folder that another user controls.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>

#include "support/sandbox.h"

namespace fs = std::filesystem;

namespace tolbrin {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

const std::string kProgram = std::string(TOLBRIN_BIN_DIR) + "/TolbrinHelper";
constexpr uid_t kOtherUser = 65534;  // any id but root serves; no account is needed

class HelperProgramTest : public test::Sandbox {
 protected:
  void SetUp() override {
    Sandbox::SetUp();
    if (geteuid() != 0) GTEST_SKIP() << "the helper runs only as root";
    fs::create_directories(Path("data"));
    fs::create_directories(Path("logs"));
    WriteFile("sysroot/etc/tolbrin/tolbrin.conf",
              "UserAppSupportPath=" + Path("data") + "\nSystemAppPath=" + Path("prog") +
                  "\nSystemAppLogPath=" + Path("logs") +
                  "\nAppLibraryPath=" + Path("prog/Library") + "\n");
    // A systemctl that notes each run.
    std::string tool = WriteFile("sysroot/usr/bin/systemctl",
                                 "#!/bin/sh\necho \"$1\" >> '" + Path("calls") + "'\nexit 0\n");
    chmod(tool.c_str(), 0755);
  }

  // Runs the program under the given real and effective user (root: 0, 0), its standard output
  // and error into "output"; the exit code, or -1 after killing a run that did not end in time.
  int Run(uid_t real = 0, uid_t effective = 0) {
    pid_t pid = fork();
    if (pid == 0) {
      int fd = open(Path("output").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      dup2(fd, 1);
      dup2(fd, 2);
      if ((real != 0 || effective != 0) && setresuid(real, effective, effective) != 0) _exit(126);
      execl(program_.c_str(), program_.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    int status = 0;
    while (std::chrono::steady_clock::now() < end) {
      if (waitpid(pid, &status, WNOHANG) == pid)
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
    ADD_FAILURE() << "the helper did not end in time";
    return -1;
  }
  std::string Output() const { return ReadFile(Path("output")); }
  std::string Calls() const { return ReadFile(Path("calls")); }

  std::string program_ = kProgram;
};

// Real root runs the restart; a set-user-id start either way is refused before anything runs,
// so a caller's TOLBRIN_SYSROOT never makes root run the caller's "systemctl".
TEST_F(HelperProgramTest, RunsOnlyAsRealAndEffectiveRoot) {
  // Another user must reach the program, which a checkout under /root keeps from them: a copy
  // in the sandbox, whose folders that user may pass.
  fs::create_directories(Path("bin"));
  program_ = Path("bin/TolbrinHelper");
  fs::copy_file(kProgram, program_);
  for (const std::string& folder : {root_.string(), Path("bin")}) chmod(folder.c_str(), 0755);
  const struct {
    const char* name;
    uid_t real, effective;
    int code;
  } cases[] = {
      {"root", 0, 0, 0},
      {"a root program started by another user", kOtherUser, 0, 77},
      {"another user's program started by root", 0, kOtherUser, 77},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(Path("calls"));
    fs::remove(Path("logs/TolbrinHelper.log"));
    const int code = Run(c.real, c.effective);
#if defined(__SANITIZE_ADDRESS__)
    // The leak checker can't inspect a process whose real and effective users differ and ends
    // it with its own code; the refusal itself is checked below.
    if (c.code != 0)
      EXPECT_NE(code, 0) << Output();
    else
#endif
      EXPECT_EQ(code, c.code) << Output();
    if (c.code == 0) {
      EXPECT_EQ(Calls(), "stop\nstart\n");
      continue;
    }
    EXPECT_THAT(Output(), HasSubstr("must run as root"));
    EXPECT_EQ(Calls(), "") << "the caller's systemctl never ran";
    EXPECT_FALSE(fs::exists(Path("logs/TolbrinHelper.log")));
  }
}

// The helper uses none of the data folder's files: whatever stands there, the restart runs.
TEST_F(HelperProgramTest, SettingsFilesItDoesNotUseAreNotRead) {
  auto pipe_at = [this](const char* name) {
    return [this, name] { ASSERT_EQ(mkfifo(Path(name).c_str(), 0600), 0); };
  };
  const struct {
    const char* name;
    std::function<void()> make;
  } cases[] = {
      {"pipe at the environment settings", pipe_at("data/tolbrin.ini")},
      {"pipe at the general settings", pipe_at("data/generalSettings.ini")},
      {"pipe at the job list", pipe_at("data/vmautorun.ini")},
      {"pipe at the database", pipe_at("data/tolbrin.db")},
      {"folder at the environment settings",
       [this] { fs::create_directory(Path("data/tolbrin.ini")); }},
      {"link loop at the environment settings",
       [this] { fs::create_symlink(Path("data/tolbrin.ini"), Path("data/tolbrin.ini")); }},
      {"unreadable environment settings",
       [this] {
         std::string f = WriteFile("data/tolbrin.ini", "[vmware]\nworkstation.vmrun=/x\n");
         chmod(f.c_str(), 0);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(Path("data"));
    fs::create_directories(Path("data"));
    fs::remove(Path("calls"));
    fs::remove(Path("logs/TolbrinHelper.log"));
    c.make();

    EXPECT_EQ(Run(), 0) << Output();
    EXPECT_EQ(Calls(), "stop\nstart\n");
    const std::string log = ReadFile(Path("logs/TolbrinHelper.log"));
    EXPECT_THAT(log, HasSubstr("Starting tolbrinService..."));
    EXPECT_THAT(log, Not(HasSubstr("readEnvironmentSettings")));
    EXPECT_THAT(log, Not(HasSubstr("Error")));
  }
}

// A missing log folder is never made, also not where a folder above it is a link that another
// user set (root would create the folder wherever the link points, and a folder made by root
// would lock the service's user out of its own tag folder). The log goes to standard error.
TEST_F(HelperProgramTest, MissingLogFolderIsNeverCreated) {
  const struct {
    const char* name;
    std::function<void()> make;
    std::string log_folder;
  } cases[] = {
      {"missing folder", [] {}, Path("logs/missing")},
      {"missing folder below a link",
       [this] {
         fs::create_directories(Path("elsewhere"));
         fs::create_directory_symlink(Path("elsewhere"), Path("owned"));
       },
       Path("owned/logs")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(Path("calls"));
    c.make();
    WriteFile("sysroot/etc/tolbrin/tolbrin.conf",
              "UserAppSupportPath=" + Path("data") + "\nSystemAppPath=" + Path("prog") +
                  "\nSystemAppLogPath=" + c.log_folder +
                  "\nAppLibraryPath=" + Path("prog/Library") + "\n");

    EXPECT_EQ(Run(), 0) << Output();
    EXPECT_EQ(Calls(), "stop\nstart\n");
    EXPECT_FALSE(fs::exists(c.log_folder));
    EXPECT_FALSE(fs::exists(Path("elsewhere/logs")));
    EXPECT_THAT(Output(), HasSubstr("TolbrinHelper: the log folder " + c.log_folder +
                                    "/ does not exist; the log goes to standard error."));
    EXPECT_THAT(Output(), HasSubstr(" Starting tolbrinService...\n"));
  }
}

// The owner of the log folder swaps the helper's log with a pipe, again and again, while the
// helper runs: the helper never waits on the pipe, goes on without its log where it has to, and
// both service steps run, so the service is never left stopped.
TEST_F(HelperProgramTest, ALogSwappedWithAPipeNeverHoldsTheRestart) {
  const std::string log = WriteFile("logs/TolbrinHelper.log", "Creating new log...\r\n");
  const std::string pipe = Path("logs/pipe");
  ASSERT_EQ(mkfifo(pipe.c_str(), 0600), 0);
  std::atomic<bool> done{false};
  std::thread swapper([&] {
    while (!done) renameat2(AT_FDCWD, log.c_str(), AT_FDCWD, pipe.c_str(), RENAME_EXCHANGE);
  });
  for (int run = 0; run < 5 && !HasFailure(); ++run) {
    SCOPED_TRACE(run);
    fs::remove(Path("calls"));
    EXPECT_EQ(Run(), 0) << Output();
    EXPECT_EQ(Calls(), "stop\nstart\n");
  }
  done = true;
  swapper.join();
}

}  // namespace
}  // namespace tolbrin
