/*
 * Tests how shell commands are built, run and read back, using a helper child program whose
 * arguments script what it prints, how long it sleeps and how it ends. A run goes from
 * BuildCommandLine through one of the TShell runners. The child's bytes pass through
 * DecodeChildOutput and come back as an exit code plus text, a callback stream, or a TRunInfo
 * record when the wait is bounded. Further cases cover the folder and name lookups, line splitting
 * and column splitting of listings such as df, and the filtering of host folders. The fixture's
 * sandbox supplies file paths under root_ and records what the code reports in dialogs_.
 */
#include "core/shell_commands.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "platform/special_folders.h"
#include "support/sandbox.h"

namespace fs = std::filesystem;
using namespace tolbrin;
using namespace std::chrono_literals;

namespace {

const std::string kChild = TOLBRIN_TESTCHILD;

// Sandbox fixture; the tests read messages, confirms and terminate_requests from dialogs_ to see
// what the code reported.
class ShellCommandsTest : public tolbrin::test::Sandbox {};

// The program is always put in double quotes. An argument is quoted only when it holds a space and
// is not already in single or double quotes. A tab alone does not trigger quoting, and an empty
// argument leaves two spaces side by side.
TEST(CommandLine, QuotingTable) {
  struct Case {
    std::string program;
    TScriptArguments args;
    std::string line;
  } cases[] = {
      {"/usr/bin/notepad", {}, "\"/usr/bin/notepad\""},
      {"/opt/VM ware/vmrun", {"-T", "ws", "list"}, "\"/opt/VM ware/vmrun\" -T ws list"},
      {"p", {"a b"}, "\"p\" \"a b\""},
      {"p", {"\"a b\""}, "\"p\" \"a b\""},
      {"p", {"'a b'"}, "\"p\" 'a b'"},
      {"p", {"a\tb"}, "\"p\" a\tb"},
      {"p", {"x", "", "y"}, "\"p\" x  y"},
      {"p", {"tail\\ "}, "\"p\" \"tail\\ \""},
      {"p", {"in\"side x"}, "\"p\" \"in\"side x\""},
  };
  for (const auto& c : cases) EXPECT_EQ(BuildCommandLine(c.program, c.args), c.line);
  // An empty string gets no quotes at all, unlike the program in BuildCommandLine.
  EXPECT_EQ(QuoteIfSpaces(""), "");
}

TEST(Decode, WholeOutputDecodedOnce) {
  // Line ends pass unchanged; only bytes that don't form valid characters are altered.
  EXPECT_EQ(DecodeChildOutput("plain\r\n"), "plain\r\n");
  EXPECT_EQ(DecodeChildOutput("caf\xC3\xA9"), "caf\xC3\xA9");
  // NUL bytes are dropped, so three bytes in give two out.
  EXPECT_EQ(DecodeChildOutput(std::string("a\0b", 3)), "ab");
  // One bad byte becomes one three-byte replacement sequence, and its neighbours are kept.
  EXPECT_EQ(DecodeChildOutput("x\xFFy"), "x\xEF\xBF\xBDy");
  // A sequence cut off at the end becomes a single replacement, not one per byte.
  EXPECT_EQ(DecodeChildOutput("cut\xE2\x82"), "cut\xEF\xBF\xBD");
  // These three bytes are rejected one by one, so three replacements come out.
  EXPECT_EQ(DecodeChildOutput("\xED\xA0\x80"), "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");
  EXPECT_EQ(DecodeChildOutput("\xF0\x9F\x98\x80"), "\xF0\x9F\x98\x80");
}

// RunScript and RunScriptOnDesktop drop carriage returns but RunTask keeps them. Each runner
// overwrites the output string ("stale" is gone) and returns the child's own exit code, 7 here.
TEST_F(ShellCommandsTest, RunScriptRemovesCarriageReturnsRunTaskKeepsThem) {
  std::string out = "stale";
  EXPECT_EQ(TShell::RunScript(kChild, {"lines:2", "exit:7"}, out), 7);
  EXPECT_EQ(out, "line 1\nline 2\n");
  EXPECT_EQ(TShell::RunTask(kChild, "", {"lines:2"}, out), 0);
  EXPECT_EQ(out, "line 1\r\nline 2\r\n");
  EXPECT_EQ(TShell::RunScriptOnDesktop(kChild, {"lines:1"}, out), 0);
  EXPECT_EQ(out, "line 1\n");
}

// Standard error goes into the same output as standard output, in the order written, so out:1,
// err:2, out:3 reads "123". A child ended by a signal gives 128 plus the signal number, so SIGTERM
// gives 143.
TEST_F(ShellCommandsTest, ErrorOutputMergedAndSignalsGiveCodes) {
  std::string out;
  EXPECT_EQ(TShell::RunScript(kChild, {"err:only error\\r\\n"}, out), 0);
  EXPECT_EQ(out, "only error\n");
  EXPECT_EQ(TShell::RunScript(kChild, {"out:1", "err:2", "out:3", "signal:15"}, out),
            128 + SIGTERM);
  EXPECT_EQ(out, "123");
  // RunApp captures nothing and returns only the exit code, 9.
  EXPECT_EQ(TShell::RunApp(kChild, {"out:gone", "exit:9"}), 9);
}

// The child writes the first byte of a two-byte character, sleeps 100 ms and then writes the rest,
// so the two halves arrive in separate reads.
TEST_F(ShellCommandsTest, CharacterSplitBetweenReadsStaysWhole) {
  std::string out;
  TShell::RunScript(kChild, {"out:caf\\xC3", "sleep:100", "out:\\xA9!"}, out);
  EXPECT_EQ(out, "caf\xC3\xA9!");
  std::vector<std::string> pieces;
  TShell::LaunchTask(kChild, "", {"out:caf\\xC3", "sleep:100", "out:\\xA9!"},
                     [&](const std::string& s) { pieces.push_back(s); });
  std::string joined;
  for (const auto& p : pieces) {
    // Each callback piece must decode unchanged, so the runner holds a half character back until
    // the next read completes it.
    EXPECT_EQ(DecodeChildOutput(p), p) << "a piece holds half a character";
    joined += p;
  }
  EXPECT_EQ(joined, "caf\xC3\xA9!");
}

// The path contains a space and names nothing. The runners return 0 and empty the output, and
// LaunchTask never calls its callback. RunScriptOnDesktop instead puts the system's error text in
// the output.
TEST_F(ShellCommandsTest, MissingProgram) {
  const std::string missing = Path("no such/program");
  std::string out = "stale";
  EXPECT_EQ(TShell::RunScript(missing, {"a"}, out), 0);
  EXPECT_EQ(out, "");
  EXPECT_EQ(TShell::RunTask(missing, "", {}, out), 0);
  EXPECT_EQ(out, "");
  EXPECT_EQ(TShell::RunApp(missing, {}), 0);
  EXPECT_EQ(TShell::RunScriptAsync(missing, {}, false), 0);
  int calls = 0;
  EXPECT_EQ(TShell::LaunchTask(missing, "", {}, [&](const std::string&) { ++calls; }), 0);
  EXPECT_EQ(calls, 0);
  EXPECT_EQ(TShell::RunScriptOnDesktop(missing, {}, out), 0);
  EXPECT_EQ(out, "No such file or directory");
  EXPECT_FALSE(TShell::ShellExecuteExOpen(missing, {}));
  EXPECT_FALSE(TShell::ShellExecuteOpen(missing, {"x"}, ""));
  // The two shell-execute calls together leave exactly one message.
  EXPECT_EQ(dialogs_->messages, std::vector<std::string>{"ShellExecute Error: 2"});
}

TEST_F(ShellCommandsTest, AsyncReturnsStillActiveAtOnce) {
  auto start = std::chrono::steady_clock::now();
  // With true, the call returns kStillActive well before the child's 1500 ms sleep ends; the test
  // allows under 1000 ms.
  EXPECT_EQ(TShell::RunScriptAsync(kChild, {"sleep:1500"}, true), kStillActive);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1000ms);
}

TEST_F(ShellCommandsTest, BoundedWaitKillsAndReportsFailure) {
  std::string out;
  TRunInfo info;
  // After 300 ms the child is killed, so the result is 128 + SIGKILL = 137. Output already written
  // ("partial") is discarded, not returned.
  EXPECT_EQ(TShell::RunScript(kChild, {"out:partial", "sleep:30000"}, out, 300ms, &info),
            128 + SIGKILL);
  EXPECT_TRUE(info.started);
  EXPECT_TRUE(info.timedOut);
  EXPECT_EQ(out, "");
  EXPECT_EQ(TShell::RunApp(kChild, {"sleep:30000"}, 300ms, &info), 128 + SIGKILL);
  EXPECT_TRUE(info.timedOut);
}

// A time-out gives the time-out result whatever the child itself ended with. With a pipe the
// whole group goes (it may hold the pipe); without one only the child, as what it started
// (VMware's own processes) may share its group.
TEST_F(ShellCommandsTest, TimedOutRunsGiveTheTimeOutResultAndSpareWhatTheyDoNotHold) {
  struct Case {
    std::string name;
    bool pipe;
    std::vector<std::string> args;
    bool grandchild_lives;
  } cases[] = {
      {"child ended 3, grandchild holds the pipe", true,
       {"survivor:" + Path("g1"), "out:partial", "exit:3"}, false},
      {"child ended 0, grandchild holds the pipe", true, {"survivor:" + Path("g2")}, false},
      {"child hangs, with a pipe", true, {"survivor:" + Path("g3"), "sleep:30000"}, false},
      {"child hangs, no pipe", false, {"survivor:" + Path("g4"), "sleep:30000"}, true},
  };
  for (const auto& c : cases) {
    TRunInfo info;
    std::string out = "stale";
    // Long enough for the child to fork and write its file on a loaded machine.
    int code = c.pipe ? TShell::RunScript(kChild, c.args, out, 1500ms, &info)
                      : TShell::RunApp(kChild, c.args, 1500ms, &info);
    EXPECT_EQ(code, 128 + SIGKILL) << c.name;
    EXPECT_TRUE(info.timedOut) << c.name;
    if (c.pipe) {
      EXPECT_EQ(out, "") << c.name;
    }
    // The grandchild's id file is the text after the first colon of the "survivor:" argument.
    const std::string pidfile = c.args.front().substr(c.args.front().find(':') + 1);
    const int grandchild = std::atoi(ReadFile(pidfile).c_str());
    ASSERT_GT(grandchild, 0) << c.name;
    // A zombie still answers kill 0 until whoever inherits it reaps it.
    auto gone = [&] {
      return ::kill(grandchild, 0) != 0 ||
             ReadFile("/proc/" + std::to_string(grandchild) + "/stat").find(") Z ") !=
                 std::string::npos;
    };
    bool went = gone();
    // When the grandchild should die, the loop polls up to 300 × 10 ms = 3 s. When it should live,
    // 30 × 10 ms = 300 ms is enough to see that it stays.
    for (int i = 0; i < (c.grandchild_lives ? 30 : 300) && !went; ++i) {
      std::this_thread::sleep_for(10ms);
      went = gone();
    }
    EXPECT_EQ(!went, c.grandchild_lives) << c.name;
    ::kill(grandchild, SIGKILL);
  }
}

TEST_F(ShellCommandsTest, TaskRunnersUseTrimmedFolder) {
  std::string out;
  // Spaces and tabs around the folder are trimmed before it becomes the working directory; "cwd"
  // prints that directory followed by "\n".
  EXPECT_EQ(TShell::RunTask(kChild, "  " + root_.string() + " \t", {"cwd", "exit:2"}, out), 2);
  EXPECT_EQ(out, root_.string() + "\n");
  std::string got;
  // LaunchTask streams text to the callback with carriage returns kept, and still returns the exit
  // code, 5.
  EXPECT_EQ(TShell::LaunchTask(kChild, " " + root_.string(), {"cwd", "lines:1", "exit:5"},
                               [&](const std::string& s) { got += s; }),
            5);
  EXPECT_EQ(got, root_.string() + "\nline 1\r\n");
}

TEST_F(ShellCommandsTest, ShellExecuteRunsInFolder) {
  std::string marker = Path("ran");
  // The marker is written after a 50 ms sleep, yet it exists as soon as the call returns, so
  // ShellExecuteExOpen waits for the child to end.
  EXPECT_TRUE(TShell::ShellExecuteExOpen(kChild, {"sleep:50", "pidfile:" + marker}));
  EXPECT_FALSE(ReadFile(marker).empty()) << "ShellExecuteExOpen returns after the child ended";
  fs::create_directories(Path("work dir"));
  // ShellExecuteOpen returns without waiting, and the relative pidfile lands in the given folder;
  // the test polls for it for up to 500 × 10 ms = 5 s.
  EXPECT_TRUE(TShell::ShellExecuteOpen(kChild, {"pidfile:here.pid"}, Path("work dir")));
  for (int i = 0; i < 500 && ReadFile(Path("work dir/here.pid")).empty(); ++i) usleep(10000);
  EXPECT_FALSE(ReadFile(Path("work dir/here.pid")).empty());
  EXPECT_TRUE(dialogs_->messages.empty());
}

TEST_F(ShellCommandsTest, FoldersAndNames) {
  // Folder ids map to sandbox home paths, and each result ends in a slash.
  EXPECT_EQ(TShell::GetShellFolder(platform::kFolderDesktopDirectory), Path("home/Desktop/"));
  EXPECT_EQ(TShell::GetShellFolder(platform::kFolderLocalAppData), Path("home/.local/share/"));
  // An unknown id gives an empty string.
  EXPECT_EQ(TShell::GetShellFolder(-1), "");
  EXPECT_EQ(TShell::GetTempFolder(), Path("tmp/"));
  EXPECT_FALSE(TShell::GetComputerName().empty());
  // The sandbox root gives an empty volume text.
  EXPECT_EQ(TShell::myGetVolumeInformation(root_.string()), "");
}

// Splits on "\n" only, so "\r" stays at each line end. One trailing newline adds no empty last
// entry, so "\n" alone gives one empty line and "" gives none.
TEST(TextHelpers, StringLinesToStringList) {
  using L = std::vector<std::string>;
  struct Case {
    std::string in;
    L out;
  } cases[] = {
      {"", {}},
      {"word", {"word"}},
      {"word\n", {"word"}},
      {"one\n\ntwo", {"one", "", "two"}},
      {"a\r\nb\r\n", {"a\r", "b\r"}},
      {"\n", {""}},
  };
  for (const auto& c : cases) EXPECT_EQ(TShell::StringLinesToStringList(c.in), c.out) << c.in;
}

TEST(TextHelpers, ColumnsOfADiskListing) {
  std::vector<std::string> df = {
      "Filesystem      Size  Used Avail Use% Mounted on",
      "/dev/sda1        20G  7.5G   12G  40% /",
      "tmpfs           3.9G     0  3.9G   0% /dev/shm",
      "/dev/mapper/vg-rootfs 931G 400G 484G 46% /data",
  };
  // Starts are 1-based: "Size" begins at index 16 from zero, so it is 17. The second argument
  // names a title that contains a space, so "Mounted on" counts as one column.
  EXPECT_EQ(TShell::FindColumnStarts(df[0], "Mounted on"), (TColumnStarts{1, 17, 23, 28, 34, 39}));
  TColumns mixed = TShell::StringListToColumns(df, true);
  ASSERT_EQ(mixed.size(), 4u);
  EXPECT_EQ(mixed[0], (std::vector<std::string>{"Filesystem", "Size", "Used", "Avail", "Use%",
                                                "Mounted on"}));
  EXPECT_EQ(mixed[1], (std::vector<std::string>{"/dev/sda1", "20G", "7.5G", "12G", "40%", "/"}));
  EXPECT_EQ(mixed[2], (std::vector<std::string>{"tmpfs", "3.9G", "0", "3.9G", "0%", "/dev/shm"}));
  // Values that reach left of their title move to the blank before them.
  EXPECT_EQ(mixed[3], (std::vector<std::string>{"", "/dev/mapper/vg-rootfs", "931G", "400G", "484G",
                                                "46% /data"}));
  TColumns fixed = TShell::StringListToColumns(df, false);
  EXPECT_EQ(fixed[1], mixed[1]);
  // Fixed mode cuts strictly at the starts and trims each cell: characters 1 to 16 give
  // "/dev/mapper/vg-r", and 17 to 22 give "ootfs".
  EXPECT_EQ(fixed[3], (std::vector<std::string>{"/dev/mapper/vg-r", "ootfs", "931G", "400G 4",
                                                "84G 4", "6% /data"}));
  EXPECT_TRUE(TShell::StringListToColumns({}, true).empty());
  // Positions are 1-based: position 5 in "ab cd" is 'd', and its word begins at 4.
  EXPECT_EQ(TShell::BackToWordStart("ab cd", 5), 4);
  EXPECT_EQ(TShell::BackToWordStart("abcd", 3), 1);
  // A position past the end is returned unchanged.
  EXPECT_EQ(TShell::BackToWordStart("ab", 9), 9);
}

// Only folders are listed, and files are skipped. Folder names ending in .LCK or .lck or
// .Metadata, and the name .DS_Store, are left out. The order is not fixed, so the result is sorted
// before comparing.
TEST_F(ShellCommandsTest, EnumerateHostFolders) {
  for (const char* d : {"Alpha", "beta dir", "m.LCK", "x.lck", "y.Metadata", ".DS_Store", "z.v1"})
    fs::create_directories(Path(std::string("arch/") + d));
  WriteFile("arch/file.txt", "");
  WriteFile("arch/.ds_store", "");
  auto names = TShell::EnumerateHostFolders(Path("arch"));
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"Alpha", "beta dir", "z.v1"}));
  // An empty path and a missing folder both give an empty list.
  EXPECT_TRUE(TShell::EnumerateHostFolders("").empty());
  EXPECT_TRUE(TShell::EnumerateHostFolders(Path("missing")).empty());
}

TEST_F(ShellCommandsTest, PlaceholdersStartNothingAndSaySo) {
  std::string out = "x", err = "y";
  TShell::OpenLinkInDefaultBrowser("https://example.org");
  EXPECT_EQ(TShell::RunCmd(kChild, {"pidfile:" + Path("p")}, out), 0);
  EXPECT_EQ(out, "");
  out = "x";
  TShell::ExecuteAndWait(kChild, {}, "", "in", out, err);
  EXPECT_EQ(out + err, "");
  EXPECT_EQ(dialogs_->confirms,
            (std::vector<std::string>{"ToDo: Cross Platform.\r\nTShell.OpenLinkInDefaultBrowser",
                                      "ToDo: Cross Platform.\r\nTShell.RunCmd",
                                      "ToDo: Cross Platform.\r\nTShell.ExecuteAndWait"}));
  EXPECT_FALSE(fs::exists(Path("p")));
}

}  // namespace
