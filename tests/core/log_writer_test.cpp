#include "core/log_writer.h"

#include <gmock/gmock.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <algorithm>
#include <atomic>
#include <functional>
#include <sstream>
#include <thread>
#include <vector>

#include "core/startup_globals.h"
#include "support/sandbox.h"

namespace fs = std::filesystem;
using namespace tolbrin;
using tolbrin::test::LogLines;

namespace {

class LogWriterTest : public tolbrin::test::Sandbox {
 protected:
  void SetUp() override {
    Sandbox::SetUp();
    DaemonName = "TolbrinService";
    DaemonLogPath = Path("logs/deep/") ;
    DaemonLogFileName = "TolbrinService.log";
    UserAppLogPath = Path("applogs/");
    LogFileName = "TolbrinGUI.log";
  }
  std::string LogPath() const { return DaemonLogPath + DaemonLogFileName; }
  void FillTo(const std::string& path, std::uintmax_t size) {
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path, std::ios::binary) << std::string(size, 'x');
  }
};

TEST_F(LogWriterTest, LineFormatAndFirstLine) {
  // 3 June 2026 16:42:00.125 local time.
  std::tm tm{};
  tm.tm_year = 126; tm.tm_mon = 5; tm.tm_mday = 3; tm.tm_hour = 16; tm.tm_min = 42; tm.tm_isdst = -1;
  auto tp = std::chrono::system_clock::from_time_t(std::mktime(&tm)) + std::chrono::milliseconds(125);
  SetLogClock([tp] { return tp; });
  LogMessage("Service start.");
  LogMessage("");
  LogMessage("two\nlines");
  EXPECT_EQ(ReadFile(LogPath()),
            "Creating new log...\r\n"
            " 2026-06-03 16:42:00.125 Service start.\r\n"
            " 2026-06-03 16:42:00.125 \r\n"
            " 2026-06-03 16:42:00.125 two\nlines\r\n");
  EXPECT_FALSE(fs::exists(UserAppLogPath)) << "a background program never writes the app log";
}

TEST_F(LogWriterTest, TargetFollowsGlobals) {
  DebugLogging = true;
  LogMessage("debug");
  EXPECT_EQ(LogLines(UserAppLogPath + "Debugging.log").back(), "debug");
  EXPECT_FALSE(fs::exists(LogPath()));
  DaemonName.clear();
  LogMessage("app");
  EXPECT_EQ(LogLines(UserAppLogPath + "TolbrinGUI.log"),
            (std::vector<std::string>{"Creating new log...", "app"}));
}

TEST_F(LogWriterTest, RolloverBoundary) {
  FillTo(LogPath(), kLogRolloverSize);
  LogMessage("at the bound");
  EXPECT_FALSE(fs::exists(LogPath() + ".1"));

  FillTo(LogPath(), kLogRolloverSize + 1);
  LogMessage("past the bound");
  EXPECT_EQ(fs::file_size(LogPath() + ".1"), kLogRolloverSize + 1);
  EXPECT_EQ(LogLines(LogPath()), (std::vector<std::string>{"Rollover new log...", "past the bound"}));
}

// Threads that log at once: every rollover moves a full log aside (never one that another
// thread has just begun), and every line is written whole.
TEST_F(LogWriterTest, LinesFromSeveralThreadsRollOverWhole) {
  constexpr int kThreads = 8, kLines = 30;
  const std::string payload(100 * 1024, 'p');  // about ten lines fill a log
  std::atomic<int> ready{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&] {
      ++ready;
      while (ready < kThreads) std::this_thread::yield();
      for (int i = 0; i < kLines; ++i) LogMessage(payload);
    });
  for (std::thread& t : threads) t.join();
  for (int n = 1; n <= 9; ++n)
    EXPECT_GT(fs::file_size(LogPath() + "." + std::to_string(n)), std::uintmax_t(kLogRolloverSize))
        << n;
  const std::vector<std::string> lines = LogLines(LogPath());
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.front(), "Rollover new log...");
  for (size_t i = 1; i < lines.size(); ++i) EXPECT_EQ(lines[i], payload) << i;
}

TEST_F(LogWriterTest, GenerationsShiftAndNeverExceedNine) {
  FillTo(LogPath(), kLogRolloverSize + 1);
  for (int n = 1; n <= 9; ++n) std::ofstream(LogPath() + "." + std::to_string(n)) << "gen" << n;
  LogMessage("x");
  EXPECT_EQ(ReadFile(LogPath() + ".9"), "gen8");
  EXPECT_EQ(ReadFile(LogPath() + ".2"), "gen1");
  EXPECT_EQ(fs::file_size(LogPath() + ".1"), kLogRolloverSize + 1);
  EXPECT_FALSE(fs::exists(LogPath() + ".10"));
}

TEST_F(LogWriterTest, GapsInGenerationsMoveIndependently) {
  FillTo(LogPath(), kLogRolloverSize + 1);
  for (int n : {1, 2, 4}) std::ofstream(LogPath() + "." + std::to_string(n)) << "gen" << n;
  LogMessage("x");
  EXPECT_EQ(ReadFile(LogPath() + ".2"), "gen1");
  EXPECT_EQ(ReadFile(LogPath() + ".3"), "gen2");
  EXPECT_EQ(ReadFile(LogPath() + ".5"), "gen4");
  EXPECT_FALSE(fs::exists(LogPath() + ".4"));
}

TEST_F(LogWriterTest, FailedRenameKeepsTheLog) {
  FillTo(LogPath(), kLogRolloverSize + 1);
  // Every generation is a folder that can be neither deleted nor replaced, so the current
  // file can't become ".1".
  for (int n = 1; n <= 9; ++n) fs::create_directories(LogPath() + "." + std::to_string(n) + "/keep");
  LogMessage("kept");
  EXPECT_EQ(fs::file_size(LogPath()), kLogRolloverSize + 1 + std::string(" 2026-01-01 00:00:00.000 kept\r\n").size());
}

TEST_F(LogWriterTest, FolderThatCantBeCreatedDropsLine) {
  // A regular file where a parent folder should be: the folder can't be created.
  DaemonLogPath = WriteFile("blocker", "x") + "/sub/";
  EXPECT_NO_THROW(LogMessage("dropped"));
  EXPECT_FALSE(fs::exists(LogPath()));
}

TEST_F(LogWriterTest, LinkedLogIsNotFollowed) {
  std::string target = WriteFile("elsewhere.txt", "precious");
  fs::create_directories(DaemonLogPath);
  fs::create_symlink(target, LogPath());
  LogMessage("must not land in the target");
  EXPECT_EQ(ReadFile(target), "precious");
}

// A log that can't be written is not silent: the first line of each kind of failure goes to
// standard error with the reason, later ones of the same kind are dropped, and nothing throws.
TEST_F(LogWriterTest, UnwritableLogIsReportedOncePerKind) {
  const struct {
    const char* name;
    std::function<void()> make;
    const char* reason;
  } cases[] = {
      {"folder below a file", [this] { DaemonLogPath = WriteFile("blocker", "x") + "/sub/"; },
       "Not a directory"},
      {"log is a folder", [this] { fs::create_directories(LogPath()); },
       "it is not a regular file"},
      {"log is a link",
       [this] {
         fs::create_directories(DaemonLogPath);
         fs::create_symlink(WriteFile("target", ""), LogPath());
       },
       "it is not a regular file"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DaemonLogPath = Path("logs" + std::to_string(n++) + "/");
    c.make();
    testing::internal::CaptureStderr();
    EXPECT_NO_THROW(LogMessage("first line"));
    EXPECT_NO_THROW(LogMessage("second line"));
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err.find("TolbrinService: cannot write the log " + LogPath() + ": " + c.reason), 0u)
        << err;
    EXPECT_THAT(err, testing::HasSubstr(" first line\n"));
    EXPECT_THAT(err, testing::Not(testing::HasSubstr("second line")));
    EXPECT_EQ(ReadFile(Path("target")), "");
  }
  // Once the log can be written again its lines go there, and nothing more is said.
  DaemonLogPath = Path("logs1/");
  fs::remove(LogPath());
  testing::internal::CaptureStderr();
  LogMessage("written");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(LogLines(LogPath()).back(), "written");
}

// A line that tells a failure of the job reaches standard error, with the program's name,
// whenever the log can't take it, not only as the first line of its kind; other lines are not
// repeated there, a caller that says its line there itself gets it there once, and while the
// log works nothing more is said.
TEST_F(LogWriterTest, FailureLinesTheLogCantTakeGoToStandardError) {
  auto lines_of = [](const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  };
  // The program's name, the timestamp, the text.
  auto said = [](const std::vector<std::string>& lines, const std::string& text) {
    return std::count_if(lines.begin(), lines.end(), [&](const std::string& l) {
      return l.rfind("TolbrinService: ", 0) == 0 && l.size() > text.size() &&
             l.compare(l.size() - text.size() - 1, std::string::npos, " " + text) == 0;
    });
  };
  fs::create_directories(LogPath());  // a folder where the log belongs
  testing::internal::CaptureStderr();
  LogMessage("first line");
  LogMessage("plain line");
  LogMessage("Unable to set Launcher registry key.");
  LogMessage("Error: VM /vms/Büro \"x\"/a.vmx not saved: the shutdown pass has no time left.");
  LogMessage("VM /vms/b.vmx did not start, as the .vmx file is not found.");
  LogAndReport("Error: said by the caller");
  auto err = lines_of(testing::internal::GetCapturedStderr());
  EXPECT_EQ(said(err, "first line"), 1);
  EXPECT_EQ(said(err, "plain line"), 0);
  EXPECT_EQ(said(err, "Unable to set Launcher registry key."), 1);
  EXPECT_EQ(
      said(err, "Error: VM /vms/Büro \"x\"/a.vmx not saved: the shutdown pass has no time left."),
      1);
  EXPECT_EQ(said(err, "VM /vms/b.vmx did not start, as the .vmx file is not found."), 0);
  EXPECT_EQ(std::count(err.begin(), err.end(), "TolbrinService: Error: said by the caller"), 1);
  EXPECT_EQ(err.size(), 5u) << testing::PrintToString(err);

  DaemonLogPath = Path("working/");
  testing::internal::CaptureStderr();
  LogMessage("Unable to set Launcher registry key.");
  LogAndReport("Error: said by the caller");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "TolbrinService: Error: said by the caller\n");
  EXPECT_EQ(LogLines(LogPath()),
            (std::vector<std::string>{"Creating new log...", "Unable to set Launcher registry key.",
                                      "Error: said by the caller"}));
}

}  // namespace
