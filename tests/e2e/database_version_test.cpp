// The real TolbrinService and TolbrinLauncher against a database whose "DatabaseVersion" is
// not exactly the integer 1: each must refuse it and wait, never report it opened.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <signal.h>
#include <spawn.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <thread>

#include "support/sandbox.h"

extern char** environ;

namespace fs = std::filesystem;
using ::testing::Contains;
using ::testing::Not;
using tolbrin::test::LogLines;

namespace {

class DatabaseVersionRun : public tolbrin::test::Sandbox {
 protected:
  void SetUp() override {
    Sandbox::SetUp();
    bin_ = std::string(TOLBRIN_BIN_DIR) + "/";
    data_ = Path("data/");
    logs_ = Path("logs/");
    fs::create_directories(data_);
    fs::create_directories(logs_);
    WriteFile("sysroot/etc/tolbrin/tolbrin.conf",
              "UserAppSupportPath=" + data_ + "\nSystemAppPath=" + bin_ +
                  "\nSystemAppLogPath=" + logs_ + "\nAppLibraryPath=" + bin_ + "Library/\n");
    WriteFile("data/generalSettings.ini",
              "[General]\nconfig.version=1.0\nautostart.Enabled=true\n");
    WriteFile("data/vmautorun.ini", "[jobs]\n");
  }
  void TearDown() override {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    Sandbox::TearDown();
  }

  void WriteDatabase(const std::string& version_literal) {
    fs::copy_file(bin_ + "Library/tolbrin.db", data_ + "tolbrin.db",
                  fs::copy_options::overwrite_existing);
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open((data_ + "tolbrin.db").c_str(), &db), SQLITE_OK);
    std::string sql = "UPDATE \"System\" SET \"DatabaseVersion\" = " + version_literal;
    EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(db);
  }

  // The program with this test's environment, minus anything tying it to a service manager.
  void Start(const std::string& program) {
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
      std::string v = *e;
      if (v.rfind("NOTIFY_SOCKET=", 0) == 0 || v.rfind("LISTEN_", 0) == 0) continue;
      env.push_back(v);
    }
    std::vector<char*> envp;
    for (auto& v : env) envp.push_back(v.data());
    envp.push_back(nullptr);
    std::string path = bin_ + program;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, Path("output").c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0644);
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    char* argv[] = {path.data(), nullptr};
    ASSERT_EQ(posix_spawn(&pid_, path.c_str(), &fa, nullptr, argv, envp.data()), 0) << path;
    posix_spawn_file_actions_destroy(&fa);
  }

  // Real waits: the program runs on its own clock. The log once it holds one of the lines.
  std::vector<std::string> WaitForOneOf(const std::string& log,
                                        const std::vector<std::string>& lines) {
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    std::vector<std::string> seen;
    while (std::chrono::steady_clock::now() < end) {
      seen = LogLines(log);
      for (const auto& l : lines)
        if (std::find(seen.begin(), seen.end(), l) != seen.end()) return seen;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ADD_FAILURE() << "none of the lines came; output: " << ReadFile(Path("output"));
    return seen;
  }

  std::string bin_, data_, logs_;
  pid_t pid_ = -1;
};

TEST_F(DatabaseVersionRun, OnlyTheIntegerOneOpens) {
  const struct {
    const char* program;
    const char* mismatch;
  } programs[] = {
      {"TolbrinService", "Error: Database version mismatch, stopping tolbrin Service."},
      {"TolbrinLauncher", "Error: Database version mismatch, stopping tolbrinLauncher."},
  };
  // Each of these read as 1 through a plain integer conversion.
  const struct {
    const char* literal;
    const char* stored;
  } versions[] = {{"4294967297", "4294967297"}, {"'1abc'", "1abc"}, {"1.9", "1.9"}};
  for (const auto& p : programs) {
    for (const auto& v : versions) {
      SCOPED_TRACE(std::string(p.program) + " with " + v.literal);
      const std::string log = logs_ + p.program + ".log";
      fs::remove(log);
      WriteDatabase(v.literal);
      Start(p.program);
      auto lines = WaitForOneOf(log, {"Database opened OK.", p.mismatch});
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
      pid_ = -1;
      EXPECT_THAT(lines, Not(Contains("Database opened OK.")));
      EXPECT_THAT(lines, Contains(p.mismatch));
      EXPECT_THAT(lines, Contains(std::string("Database version '") + v.stored +
                                  "' is not a version number, read as 0."));
      EXPECT_THAT(lines, Contains("Required Worker database version 1 is not equal to actual "
                                  "database version 0"));
    }
  }
}

}  // namespace
