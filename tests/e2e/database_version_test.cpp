// The real TolbrinService and TolbrinLauncher against a database whose "DatabaseVersion" is
// not exactly the integer 1: each must refuse it and wait, never report it opened.
#include <gmock/gmock.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <thread>

#include "support/sandbox.h"
#include "support/spawn_program.h"
#include "support/time_scale.h"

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

  // Recopies the built database over the previous run's copy, then splices `version_literal`
  // unquoted into the UPDATE, so a text value must bring its own SQL quotes, as "'1abc'" does. An
  // ASSERT failure here returns only from this helper.
  void WriteDatabase(const std::string& version_literal) {
    fs::copy_file(bin_ + "Library/tolbrin.db", data_ + "tolbrin.db",
                  fs::copy_options::overwrite_existing);
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open((data_ + "tolbrin.db").c_str(), &db), SQLITE_OK);
    std::string sql = "UPDATE \"System\" SET \"DatabaseVersion\" = " + version_literal;
    EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(db);
  }

  void Start(const std::string& program) {
    const std::string path = bin_ + program;
    pid_ = tolbrin::test::SpawnProgram(path, Path("output"), false);
    ASSERT_NE(pid_, -1) << path;
  }

  // Real waits: the program runs on its own clock. The log once it holds one of the lines.
  std::vector<std::string> WaitForOneOf(const std::string& log,
                                        const std::vector<std::string>& lines) {
    // The bound grows with the build's time scale.
    auto end = std::chrono::steady_clock::now() + tolbrin::test::ScaledSeconds(30);
    std::vector<std::string> seen;
    while (std::chrono::steady_clock::now() < end) {
      // Rereads the whole log every 50 ms and returns once any wanted line appears as a whole
      // line. On time-out it still returns the last lines read, so the caller's checks report
      // against them.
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

// Two programs times three versions gives six runs, each with a fresh log, database and child.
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
      // Removes the last run's log, so none of its lines can end this run's wait.
      fs::remove(log);
      WriteDatabase(v.literal);
      Start(p.program);
      // The last line of a refusal: a kill at an earlier one would cut it off.
      const std::string required =
          "Required Worker database version 1 is not equal to actual database version 0";
      // Waiting on "Database opened OK." as well lets a wrong acceptance end the wait at once,
      // instead of after the whole bound.
      auto lines = WaitForOneOf(log, {"Database opened OK.", required});
      // The program is expected to wait rather than exit, so it is killed here. Resetting pid_
      // keeps TearDown from killing and reaping it a second time.
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
      pid_ = -1;
      EXPECT_THAT(lines, Not(Contains("Database opened OK.")));
      EXPECT_THAT(lines, Contains(p.mismatch));
      // A refusal must name the stored text and the 0 it was read as, not the 1 a plain conversion
      // would give.
      EXPECT_THAT(lines, Contains(std::string("Database version '") + v.stored +
                                  "' is not a version number, read as 0."));
      EXPECT_THAT(lines, Contains(required));
    }
  }
}

}  // namespace
