/*
 * Tests the service tag, the autorun tag, the parameter file and the run-once autostart entry, all
 * inside a sandbox whose paths come from Path(). Before each test the fixture points
 * SystemAppLogPath at the sandbox's logs folder, so both tags land there, and tests rewrite the
 * parameter file through SetParams. A service tag holds the process id and then a mark built from
 * the boot and the process start time. serviceAlreadyRunning answers true only when id and mark
 * both match a tag written in this boot; otherwise it claims the tag anew. Several tests plant
 * links, folders and pipes where files belong, to show that none is followed, blocked on or
 * overwritten.
 */
#include "core/qst_app.h"

#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <future>
#include <sstream>
#include <system_error>
#include <thread>

#include "platform/boot_time.h"
#include "platform/run_once.h"
#include "support/sandbox.h"

namespace fs = std::filesystem;
using namespace tolbrin;

namespace {

// Each test starts with an existing logs folder and a parameter file that names it, so tag paths
// resolve without further setup.
class QstAppTest : public tolbrin::test::Sandbox {
 protected:
  void SetUp() override {
    Sandbox::SetUp();
    fs::create_directories(Path("logs"));
    // The tag path is built from this parameter, so a test that calls SetParams again moves both
    // tags.
    SetParams("SystemAppLogPath=" + Path("logs") + "\n");
  }
  // The file sits under the sandbox's sysroot, which is where readProgramParam and
  // CheckFolderParams look for it.
  void SetParams(const std::string& text) { WriteFile("sysroot/etc/tolbrin/tolbrin.conf", text); }
  std::string Tag() const { return Path("logs/tolbrinService.pid"); }
  std::string AutorunTag() const { return Path("logs/tolbrinAutorun.pid"); }
  // Makes a tag look like it survived a reboot by setting its modification time one hour (3600 s)
  // before the boot time, converted through the system clock into the filesystem clock.
  void MakeOlderThanBoot(const std::string& path) {
    auto boot = platform::BootTime();
    // ASSERT in a void helper only leaves the helper, but the caller's own BootTime check keeps
    // that case from arising silently.
    ASSERT_TRUE(boot.has_value());
    auto when = std::chrono::system_clock::from_time_t(static_cast<std::time_t>(*boot - 3600));
    fs::last_write_time(path, fs::file_time_type::clock::from_sys(when));
  }
};

// The first call with no tag claims it and returns false; repeats with the same id return true and
// leave the file as it is; a new id rewrites the tag.
TEST_F(QstAppTest, ServiceAlreadyRunningOverASequence) {
  const std::string mark = platform::ProcessMark();
  ASSERT_FALSE(mark.empty());
  EXPECT_FALSE(TQstApp::serviceAlreadyRunning(1234)) << "no tag yet";
  // The tag is the id and then this process's mark, each ended by CR LF.
  EXPECT_EQ(ReadFile(Tag()), "1234\r\n" + mark + "\r\n");
  EXPECT_TRUE(TQstApp::serviceAlreadyRunning(1234)) << "same id: already ran";
  EXPECT_TRUE(TQstApp::serviceAlreadyRunning(1234));
  EXPECT_EQ(ReadFile(Tag()), "1234\r\n" + mark + "\r\n");
  EXPECT_FALSE(TQstApp::serviceAlreadyRunning(77)) << "another id";
  EXPECT_EQ(ReadFile(Tag()), "77\r\n" + mark + "\r\n");
  EXPECT_TRUE(TQstApp::serviceAlreadyRunning(77));
  EXPECT_TRUE(TQstApp::DeleteServiceRunningTag());
  // After a delete, the next call behaves like the very first one.
  EXPECT_FALSE(TQstApp::serviceAlreadyRunning(77)) << "a deleted tag starts over";
}

// Only a tag whose first line parses as this id and whose second line is this mark counts as this
// process's; any other content is replaced by a fresh claim.
TEST_F(QstAppTest, TagContentsThatAreNotThisProcesssId) {
  const std::string mark = platform::ProcessMark();
  ASSERT_FALSE(mark.empty());
  struct Case {
    std::string content;
    bool same_process;
  };
  // Accepted: a bare LF, no final line end, and blanks around each line with extra lines after the
  // mark. Rejected: empty, non-digits, trailing letters, a sign, hex, a number too large for an
  // id, a leading blank line and a blank line between id and mark.
  for (const Case& c : std::vector<Case>{{"4242\r\n" + mark + "\r\n", true},
                                         {"4242\n" + mark, true},
                                         {" 4242 \r\n " + mark + " \r\nrubbish", true},
                                         {"", false},
                                         {"\r\n", false},
                                         {"abc\r\n" + mark + "\r\n", false},
                                         {"4242x\r\n" + mark + "\r\n", false},
                                         {"-4242\r\n" + mark + "\r\n", false},
                                         {"0x1092\r\n" + mark + "\r\n", false},
                                         {"99999999999\r\n" + mark + "\r\n", false},
                                         {"\r\n4242\r\n" + mark + "\r\n", false},
                                         {"4242\r\n\r\n" + mark + "\r\n", false}}) {
    SCOPED_TRACE(testing::PrintToString(c.content));
    WriteFile("logs/tolbrinService.pid", c.content);
    EXPECT_EQ(TQstApp::serviceAlreadyRunning(4242), c.same_process);
    // A matching tag is left byte for byte; a rejected one is overwritten with the canonical
    // claim.
    EXPECT_EQ(ReadFile(Tag()), c.same_process ? c.content : "4242\r\n" + mark + "\r\n");
  }
}

// Ids repeat within a boot too (PID namespaces, containers): a tag with this process's id but
// another process's mark, or with none (an earlier version wrote only the id), is not this
// process's; the tag is claimed anew.
TEST_F(QstAppTest, ATagOfAnotherProcessWithTheSameIdIsNotThisOnes) {
  const std::string mark = platform::ProcessMark();
  ASSERT_FALSE(mark.empty());
  // The mark is "<boot> <start>", split at its first space, so each half can be varied on its own
  // below.
  const std::string boot = mark.substr(0, mark.find(' '));
  const std::string start = mark.substr(mark.find(' ') + 1);
  // Process 1 always exists, so its mark stands for another process of the same boot.
  ASSERT_NE(platform::ProcessMark(1), "");
  // In order: no mark line, another process's mark, the same boot with a different start, another
  // boot id with this start, and the boot alone without a start.
  for (const std::string& other :
       {std::string(), platform::ProcessMark(1), boot + " " + start + "0",
        "00000000-0000-0000-0000-000000000000 " + start, boot}) {
    SCOPED_TRACE(other);
    WriteFile("logs/tolbrinService.pid", "4242\r\n" + (other.empty() ? "" : other + "\r\n"));
    EXPECT_FALSE(TQstApp::serviceAlreadyRunning(4242));
    EXPECT_EQ(ReadFile(Tag()), "4242\r\n" + mark + "\r\n");
    // Once rewritten, the tag matches on the next call.
    EXPECT_TRUE(TQstApp::serviceAlreadyRunning(4242));
  }
}

// The id and the mark both match, and only the file's age marks the tag as another process's.
TEST_F(QstAppTest, ATagFromBeforeThisBootBelongsToAnotherProcess) {
  ASSERT_TRUE(platform::BootTime().has_value());
  WriteFile("logs/tolbrinService.pid", "1234\r\n" + platform::ProcessMark() + "\r\n");
  EXPECT_FALSE(platform::IsOlderThanBoot(Tag()));
  MakeOlderThanBoot(Tag());
  EXPECT_TRUE(platform::IsOlderThanBoot(Tag()));
  EXPECT_FALSE(TQstApp::serviceAlreadyRunning(1234)) << "same id, but an earlier boot";
  EXPECT_FALSE(platform::IsOlderThanBoot(Tag())) << "rewritten in this boot";
  EXPECT_TRUE(TQstApp::serviceAlreadyRunning(1234));
  // A missing file is not older than the boot.
  EXPECT_FALSE(platform::IsOlderThanBoot(Path("logs/none")));
}

// Where /proc shows only processes (mounted subset=pid) the boot's id can't be read; the mark
// then tells the boot by the clocks. A mark that can't be made at all never matches a tag,
// not even one whose mark is empty too: the comparison can't be made.
TEST_F(QstAppTest, AMarkThatCantBeMadeNeverMatches) {
  // Resets the mark sources when the test ends, even after a failed assertion, so later tests see
  // the system's own sources again.
  struct Restore {
    ~Restore() { platform::SetProcessMarkSources({}); }
  } restore;
  // The command name holds its own parentheses, yet the expected start is 987654, the start-time
  // field of /proc/<pid>/stat, so fields must be counted after the name's last closing
  // parenthesis.
  const std::string stat =
      "4242 (Tolbrin (x) Service) S 1 4242 4242 0 -1 4194560 1 0 0 0 0 0 0 0 20 0 1 0 987654 0 0";
  auto readable = [&](int) { return std::optional<std::string>(stat); };
  auto unreadable = [](int) { return std::optional<std::string>(); };
  auto no_id = [] { return std::optional<std::string>(); };
  auto id = [] { return std::optional<std::string>("6f1d0c1e-0000-4000-8000-000000000001"); };
  auto no_clock = [] { return std::optional<std::int64_t>(); };
  auto clock_at = [](std::int64_t s) { return [s] { return std::optional<std::int64_t>(s); }; };
  const struct {
    const char* name;
    platform::ProcessMarkSources sources;
    std::string mark;  // "" when none can be made
  } cases[] = {
      {"boot id", {id, no_clock, readable}, "6f1d0c1e-0000-4000-8000-000000000001 987654"},
      {"proc subset=pid", {no_id, clock_at(1765990000), readable}, "boot@1765990000 987654"},
      {"nothing tells the boot", {no_id, no_clock, readable}, ""},
      {"own stat unreadable", {id, clock_at(1765990000), unreadable}, ""},
      {"stat garbled",
       {id, clock_at(1765990000), [](int) { return std::optional<std::string>("4242 (x) S 1 2"); }},
       ""},
  };
  // Each case checks the mark on its own, then installs those sources and runs the claim and match
  // cycle with them.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(platform::ProcessMark(0, c.sources), c.mark);
    platform::SetProcessMarkSources(c.sources);
    fs::remove(Tag());
    EXPECT_FALSE(TQstApp::serviceAlreadyRunning(4242));
    // Without a mark the tag holds only the id line.
    EXPECT_EQ(ReadFile(Tag()), "4242\r\n" + (c.mark.empty() ? "" : c.mark + "\r\n"));
    // The same process asks again: only a mark that could be made tells it is this one.
    EXPECT_EQ(TQstApp::serviceAlreadyRunning(4242), !c.mark.empty());
    // Even a tag with an empty mark line does not match an empty mark.
    WriteFile("logs/tolbrinService.pid", "4242\r\n" + c.mark + "\r\n");
    EXPECT_EQ(TQstApp::serviceAlreadyRunning(4242), !c.mark.empty());
  }
  // Another boot, told by the clocks: the same id and start time are another process's.
  platform::SetProcessMarkSources({no_id, clock_at(1765990000), readable});
  fs::remove(Tag());
  EXPECT_FALSE(TQstApp::serviceAlreadyRunning(4242));
  // Moving the boot clock gives a new mark, so the tag written under the old clock no longer
  // matches and is claimed again.
  platform::SetProcessMarkSources({no_id, clock_at(1766000000), readable});
  EXPECT_FALSE(TQstApp::serviceAlreadyRunning(4242));
  // The new claim matches on the very next call.
  EXPECT_TRUE(TQstApp::serviceAlreadyRunning(4242));
}

// The boot told by the clocks is this boot's second, and stays the same for the process.
TEST(ProcessMarkTest, TheClocksTellTheBoot) {
  // Uses the real sources, so the test depends on the host's /proc and clocks.
  const platform::ProcessMarkSources real = platform::SystemProcessMarkSources();
  const auto first = real.boot_clock();
  ASSERT_TRUE(first.has_value());
  // Two reads agree, so the mark stays stable while the process runs.
  EXPECT_EQ(real.boot_clock(), first);
  const auto btime = platform::BootTime();
  if (!btime) GTEST_SKIP() << "/proc/stat has no boot time here";
  // The boot second from the clocks may differ from /proc/stat's boot time by at most 2 s.
  EXPECT_LE(std::abs(*first - *btime), 2) << *first << " against " << *btime;
  platform::ProcessMarkSources hidden = real;
  hidden.boot_id = [] { return std::optional<std::string>(); };
  // With the boot id hidden, the mark falls back to the clock form "boot@<second> <start>".
  const std::string mark = platform::ProcessMark(0, hidden);
  EXPECT_EQ(mark.rfind("boot@" + std::to_string(*first) + " ", 0), 0u) << mark;
}

// An autorun tag holds only the id and CR LF; the full unsigned 32-bit range, up to 4294967295, is
// written in decimal.
TEST_F(QstAppTest, TagBytesAndDeletes) {
  TQstApp::WriteAutorunTag(1234);
  EXPECT_EQ(ReadFile(AutorunTag()), "1234\r\n");
  EXPECT_TRUE(TQstApp::AutorunInProgress());
  TQstApp::WriteAutorunTag(4294967295u);
  EXPECT_EQ(ReadFile(AutorunTag()), "4294967295\r\n") << "a writer replaces the file";
  TQstApp::WriteServiceRunningTag(1);
  EXPECT_EQ(ReadFile(Tag()), "1\r\n" + platform::ProcessMark() + "\r\n");

  EXPECT_TRUE(TQstApp::DeleteAutorunTag());
  EXPECT_FALSE(TQstApp::AutorunInProgress());
  // Deleting a missing tag counts as success.
  EXPECT_TRUE(TQstApp::DeleteAutorunTag()) << "nothing there is nothing left";
  EXPECT_TRUE(TQstApp::DeleteServiceRunningTag());
  EXPECT_TRUE(TQstApp::DeleteServiceRunningTag());
  EXPECT_FALSE(fs::exists(Tag()));

  // Something that can't be deleted stays and is reported; a folder is no tag all the same.
  fs::create_directories(Path("logs/tolbrinAutorun.pid/inner"));
  // A folder with content can't be removed, so delete reports false, the folder doesn't count as a
  // tag, and writing over it throws.
  EXPECT_FALSE(TQstApp::DeleteAutorunTag());
  EXPECT_FALSE(TQstApp::AutorunInProgress());
  EXPECT_THROW(TQstApp::WriteAutorunTag(5), std::system_error);
}

// The autorun tag is the regular file the service writes; nothing else of that name counts.
TEST_F(QstAppTest, OnlyARegularFileIsTheAutorunTag) {
  // Only a regular file, even an empty one, means an autorun is in progress; folders, links of any
  // kind and pipes don't.
  const struct {
    const char* name;
    std::function<void(const std::string&)> make;
    bool in_progress;
  } cases[] = {
      {"regular file",
       [this](const std::string&) { WriteFile("logs/tolbrinAutorun.pid", "7\r\n"); }, true},
      {"empty file", [this](const std::string&) { WriteFile("logs/tolbrinAutorun.pid", ""); },
       true},
      {"folder", [](const std::string& p) { fs::create_directory(p); }, false},
      {"dangling link", [](const std::string& p) { fs::create_symlink(p + ".none", p); }, false},
      {"link to a file",
       [this](const std::string& p) { fs::create_symlink(WriteFile("target", "7\r\n"), p); },
       false},
      {"link to a folder",
       [this](const std::string& p) { fs::create_directory_symlink(Path("logs"), p); }, false},
      {"pipe", [](const std::string& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.make(AutorunTag());
    EXPECT_EQ(TQstApp::AutorunInProgress(), c.in_progress);
    // fs::remove removes a link itself, not its target, and an empty folder or pipe too, so each
    // case starts clean.
    fs::remove(AutorunTag());
  }
}

// Writing and checking tags treat a link as foreign: a write replaces the link with a regular file
// and leaves the target alone.
TEST_F(QstAppTest, TagsNeverFollowLinks) {
  std::string victim = WriteFile("victim", "precious\n");
  fs::create_symlink(victim, Tag());
  fs::create_symlink(victim, AutorunTag());
  EXPECT_FALSE(TQstApp::AutorunInProgress()) << "a link is no tag of ours";
  TQstApp::WriteAutorunTag(9);
  EXPECT_FALSE(fs::is_symlink(AutorunTag()));
  EXPECT_EQ(ReadFile(AutorunTag()), "9\r\n");
  EXPECT_TRUE(TQstApp::DeleteAutorunTag());

  // A link to a file holding our id is no tag of ours; it is replaced, its target untouched.
  const std::string ours = "3\r\n" + platform::ProcessMark() + "\r\n";
  WriteFile("victim", ours);
  // The target holds exactly this process's tag, but reached through a link it doesn't count, so
  // the call claims the path anew.
  EXPECT_FALSE(TQstApp::serviceAlreadyRunning(3));
  EXPECT_FALSE(fs::is_symlink(Tag()));
  EXPECT_EQ(ReadFile(victim), ours);

  fs::remove(Tag());
  fs::create_symlink(victim, Tag());
  EXPECT_TRUE(TQstApp::DeleteServiceRunningTag());
  // symlink_status is needed because exists would follow the link and find the target, which
  // stays.
  EXPECT_FALSE(fs::exists(fs::symlink_status(Tag())));
  EXPECT_EQ(ReadFile(victim), ours);
}

// A pipe where a tag or the run-once entry should be is no file of ours: reading it must not
// wait for a writer that never comes.
TEST_F(QstAppTest, APipeAtATagOrEntryPathDoesNotBlock) {
  // Runs the call on its own thread and waits at most 10 seconds; if it is stuck reading the pipe,
  // opening and closing the write end gives the reader end of file, so get() returns instead of
  // hanging the test.
  auto within_time = [](const std::string& pipe, auto call) {
    auto answer = std::async(std::launch::async, call);
    if (answer.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
      ADD_FAILURE() << "blocked on the pipe " << pipe;
      ::close(::open(pipe.c_str(), O_WRONLY | O_NONBLOCK));  // let the reader go
    }
    return answer.get();
  };
  ASSERT_EQ(::mkfifo(Tag().c_str(), 0600), 0);
  // The pipe is no tag of this process's, so it is replaced by a regular file holding the claim.
  EXPECT_FALSE(within_time(Tag(), [] { return TQstApp::serviceAlreadyRunning(4242); }));
  EXPECT_EQ(ReadFile(Tag()), "4242\r\n" + platform::ProcessMark() + "\r\n");

  const std::string entry = Path("home/.config/autostart/TolbrinLauncher.desktop");
  fs::create_directories(Path("home/.config/autostart"));
  ASSERT_EQ(::mkfifo(entry.c_str(), 0600), 0);
  // A pipe in place of the autostart entry reads as no value.
  EXPECT_EQ(within_time(entry, [] { return TQstApp::readRunOnce("TolbrinLauncher"); }), "");
}

// The tag path is read from the parameter file at every call, and a trailing slash is added when
// the value lacks one.
TEST_F(QstAppTest, TagPathFollowsTheParameterAtEachCall) {
  SetParams("SystemAppLogPath=" + Path("logs2/") + "\n");
  EXPECT_EQ(TQstApp::ServiceRunningTagPath(), Path("logs2/tolbrinService.pid"));
  SetParams("SystemAppLogPath=" + Path("logs") + "\n");
  EXPECT_EQ(TQstApp::ServiceRunningTagPath(), Tag()) << "a delimiter is added";

  // Without a usable log folder nothing is written, least of all into the root folder.
  for (const char* params : {"", "SystemAppLogPath=\n", "SystemAppLogPath=relative/logs\n"}) {
    SCOPED_TRACE(params);
    SetParams(params);
    EXPECT_EQ(TQstApp::AutorunTagPath(), "");
    EXPECT_THROW(TQstApp::WriteAutorunTag(1), std::system_error);
    EXPECT_THROW(TQstApp::serviceAlreadyRunning(1), std::system_error);
    EXPECT_TRUE(TQstApp::DeleteServiceRunningTag());
    EXPECT_FALSE(TQstApp::AutorunInProgress());
  }
  // Neither the sysroot nor the real root gains a tag.
  EXPECT_FALSE(fs::exists(Path("sysroot/tolbrinAutorun.pid")));
  EXPECT_FALSE(fs::exists("/tolbrinAutorun.pid"));
}

TEST_F(QstAppTest, ProgramParams) {
  // The file starts with a UTF-8 byte order mark and uses CR LF endings; names match without
  // regard to case, blanks around name and value are trimmed, the first of two equal names wins,
  // and lines without '=' are skipped.
  SetParams(
      "\xEF\xBB\xBF# written by the installer\r\n"
      "userappsupportpath = /var/lib/tolbrin/ \r\n"
      "SystemAppPath=/opt/My Tolbrin/\r\n"
      "SystemAppPath=/second/\r\n"
      "AppLibraryPath=\r\n"
      "no equal sign\r\n");
  EXPECT_EQ(TQstApp::readProgramParam("UserAppSupportPath"), "/var/lib/tolbrin/");
  EXPECT_EQ(TQstApp::readProgramParam("SystemAppPath"), "/opt/My Tolbrin/");
  EXPECT_EQ(TQstApp::readProgramParam("AppLibraryPath"), "");
  EXPECT_EQ(TQstApp::readProgramParam("SystemAppLogPath"), "");
  EXPECT_EQ(TQstApp::readProgramParam("# written by the installer"), "");

  // A write replaces the first matching line's value but keeps that line's spelling of the name,
  // drops the byte order mark and CRs, appends names not yet there, and refuses a value holding a
  // line break.
  TQstApp::writeProgramParam("SYSTEMAPPPATH", "/opt/new/");
  TQstApp::writeProgramParam("SystemAppLogPath", "/var/log/tolbrin/");
  TQstApp::writeProgramParam("AppLibraryPath", "two\nlines");
  EXPECT_EQ(ReadFile(Path("sysroot/etc/tolbrin/tolbrin.conf")),
            "# written by the installer\n"
            "userappsupportpath = /var/lib/tolbrin/ \n"
            "SystemAppPath=/opt/new/\n"
            "SystemAppPath=/second/\n"
            "AppLibraryPath=\n"
            "no equal sign\n"
            "SystemAppLogPath=/var/log/tolbrin/\n");

  fs::remove_all(Path("sysroot/etc"));
  EXPECT_EQ(TQstApp::readProgramParam("SystemAppPath"), "") << "missing file";
  // As the first line of a new file, such a name would read as the file's mark and a name.
  TQstApp::writeProgramParam("\xEF\xBB\xBFSystemAppPath", "/opt/marked/");
  EXPECT_FALSE(fs::exists(Path("sysroot/etc/tolbrin/tolbrin.conf")));
  // A write to a missing file creates the folder and the file.
  TQstApp::writeProgramParam("SystemAppPath", "/opt/tolbrin/");
  EXPECT_EQ(TQstApp::readProgramParam("SystemAppPath"), "/opt/tolbrin/")
      << "file and folder created";
}

// The four folder parameters are checked in a fixed order: UserAppSupportPath, SystemAppPath,
// SystemAppLogPath, AppLibraryPath. A relative value counts as not absolute, an empty one as
// missing, and each failing one gives a line.
TEST_F(QstAppTest, MissingFolderParamsAreReported) {
  std::ostringstream err;
  SetParams("UserAppSupportPath=/data\nSystemAppPath=opt/tolbrin/\nSystemAppLogPath=\n");
  EXPECT_FALSE(CheckFolderParams("TolbrinService", err));
  std::string conf = Path("sysroot/etc/tolbrin/tolbrin.conf");
  EXPECT_EQ(err.str(),
            "TolbrinService: the folder parameter SystemAppPath is not an absolute path in " +
                conf +
                "\n"
                "TolbrinService: the folder parameter SystemAppLogPath is missing in " +
                conf +
                "\n"
                "TolbrinService: the folder parameter AppLibraryPath is missing in " +
                conf + "\n");
  // ReadFolderParam adds the trailing slash to an absolute value that lacks one.
  EXPECT_EQ(ReadFolderParam("UserAppSupportPath"), "/data/");

  SetParams(
      "\xEF\xBB\xBFUserAppSupportPath=/a/\nSystemAppPath=/b/\nSystemAppLogPath=/c\nAppLibraryPath=/"
      "d/\n");
  std::ostringstream none;
  EXPECT_TRUE(CheckFolderParams("TolbrinHelper", none));
  EXPECT_EQ(none.str(), "");
  EXPECT_TRUE(MissingFolderParams().empty());
}

// A parameter file that is there but can't be read is said once, with the reason, not as
// each key missing. Root reads a file of any mode: the permission case runs as another user.
TEST_F(QstAppTest, AnUnreadableParameterFileIsSaidOnce) {
  // A file that can't be read yields a single line with the reason, never a line per missing key.
  const std::string conf = Path("sysroot/etc/tolbrin/tolbrin.conf");
  const std::string full =
      "UserAppSupportPath=/a/\nSystemAppPath=/b/\nSystemAppLogPath=/c/\nAppLibraryPath=/d/\n";
  auto check = [&] {
    std::ostringstream err;
    const bool ok = CheckFolderParams("TolbrinService", err);
    return std::string(ok ? "ok" : "failed") + "|" + err.str();
  };
  const struct {
    const char* name;
    std::function<void()> make;
    std::string reason;
  } cases[] = {
      {"a pipe",
       [&] {
         fs::remove(conf);
         ASSERT_EQ(::mkfifo(conf.c_str(), 0644), 0);
       },
       "it is not a regular file"},
      {"too large",
       [&] {
         fs::remove(conf);
         // 2 << 20 is 2097152 bytes, past the 1048576-byte limit named in the reason.
         SetParams(full + std::string(2 << 20, '#'));
       },
       "it is larger than 1048576 bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.make();
    EXPECT_EQ(check(), "failed|TolbrinService: the parameter file " + conf +
                           " can't be read: " + c.reason + "\n");
  }

  // Mode 0600 and the program runs as another user.
  SetParams(full);
  ASSERT_EQ(::chmod(conf.c_str(), 0600), 0);
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  // The check runs in a forked child, so dropping privileges doesn't touch the test process; the
  // child sends its result back through the pipe because its own expectations would never reach
  // the parent.
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(fds[0]);
    // A non-root child removes its own read permission instead; exit codes 3, 4 and 5 tell which
    // setup step failed.
    if (::geteuid() != 0 && ::chmod(conf.c_str(), 0) != 0) ::_exit(4);
    // Groups are dropped before the group id, and the group id before the user id, since after the
    // user switch the child could no longer change them.
    if (::geteuid() == 0 &&
        (::setgroups(0, nullptr) != 0 || ::setresgid(65534, 65534, 65534) != 0 ||
         ::setresuid(65534, 65534, 65534) != 0))
      ::_exit(3);
    const std::string said = check();
    const bool written =
        ::write(fds[1], said.data(), said.size()) == static_cast<ssize_t>(said.size());
    ::_exit(written ? 0 : 5);
  }
  ::close(fds[1]);
  // The parent closed its write end, so read returns 0 once the child exits and the loop ends.
  std::string said;
  char buf[1024];
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;)
    said.append(buf, static_cast<size_t>(n));
  ::close(fds[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // Any other status means the child's setup failed, so the text read back can't be trusted.
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_EQ(said, "failed|TolbrinService: the parameter file " + conf +
                      " can't be read: Permission denied\n");

  // A missing file and missing keys keep their lines.
  ASSERT_EQ(::chmod(conf.c_str(), 0644), 0);
  SetParams("UserAppSupportPath=/a/\nSystemAppPath=/b/\nSystemAppLogPath=/c/\n");
  EXPECT_EQ(check(), "failed|TolbrinService: the folder parameter AppLibraryPath is missing in " +
                         conf + "\n");
  fs::remove(conf);
  // With the file gone, each key is reported missing, UserAppSupportPath first.
  EXPECT_EQ(check().rfind("failed|TolbrinService: the folder parameter UserAppSupportPath is "
                          "missing in " +
                              conf + "\n",
                          0),
            0u);
}

// The value is kept in X-RunOnce-Data and read back byte for byte, including quotes, $, backticks,
// %, backslashes, outer blanks, tabs and non-ASCII letters.
TEST_F(QstAppTest, RunOnceValueReadsBackExactly) {
  const std::string entry = Path("home/.config/autostart/TolbrinLauncher.desktop");
  EXPECT_EQ(TQstApp::readRunOnce("TolbrinLauncher"), "") << "no entry yet";
  for (const std::string& data :
       {std::string("\"/opt/tolbrin/TolbrinLauncher\""),
        std::string("\"/opt/My Tolbrin/it's \"quoted\" $HOME `x` 100% \\back\\/TolbrinLauncher\""),
        std::string(" /opt/tolbrin/TolbrinLauncher "), std::string("/opt/Tölbrin\t/Launcher")}) {
    SCOPED_TRACE(data);
    TQstApp::writeRunOnce("TolbrinLauncher", data);
    EXPECT_EQ(TQstApp::readRunOnce("TolbrinLauncher"), data);
  }
  // An entry exists only for its own name, so another name reads as nothing.
  EXPECT_EQ(TQstApp::readRunOnce("OtherValue"), "");

  TQstApp::writeRunOnce("TolbrinLauncher", "\"/opt/tolbrin/TolbrinLauncher\"");
  // The Exec line runs /bin/sh -c with the entry's path as $0 and the program as the remaining
  // arguments: the script removes $0 and then execs "$@", so the entry is gone before the program
  // starts.
  EXPECT_EQ(
      ReadFile(entry),
      "[Desktop Entry]\n"
      "Type=Application\n"
      "Name=TolbrinLauncher\n"
      "Exec=\"/bin/sh\" \"-c\" \"rm -f -- \\\\\"\\\\$0\\\\\" && exec \\\\\"\\\\$@\\\\\"\" \"" +
          entry +
          "\" \"/opt/tolbrin/TolbrinLauncher\"\n"
          "NoDisplay=true\n"
          "Terminal=false\n"
          "X-RunOnce-Data=\"/opt/tolbrin/TolbrinLauncher\"\n");

  // What can't be stored is not written; the read-back then tells the caller.
  for (const std::string& bad :
       {std::string("/opt/two\nlines"), std::string("\"\""), std::string()}) {
    // A line break, an empty quoted value and an empty value are refused, so the previous entry
    // stays.
    TQstApp::writeRunOnce("TolbrinLauncher", bad);
    EXPECT_EQ(TQstApp::readRunOnce("TolbrinLauncher"), "\"/opt/tolbrin/TolbrinLauncher\"");
  }
  // Names that are empty or hold a path separator are refused for writing and read as nothing.
  TQstApp::writeRunOnce("../escape", "/opt/x");
  TQstApp::writeRunOnce("", "/opt/x");
  EXPECT_FALSE(fs::exists(Path("home/.config/escape.desktop")));
  EXPECT_EQ(TQstApp::readRunOnce("../autostart/TolbrinLauncher"), "");
}

// The entry, launched as a desktop session does, removes itself and then runs the program
// with its path intact.
TEST_F(QstAppTest, RunOnceEntryRemovesItselfThenRunsTheProgram) {
  // Skipped where gio is missing, since the test needs a launcher that honours the entry's Exec
  // line.
  if (!fs::exists("/usr/bin/gio")) GTEST_SKIP() << "no desktop-entry launcher here";
  const std::string entry = Path("home/.config/autostart/TolbrinLauncher.desktop");
  // The folder name holds $, quotes and %, so any quoting fault in the Exec line shows up as a
  // wrong $0.
  std::string program =
      WriteFile("opt/My $Tolbrin's \"dir\" 100%/TolbrinLauncher",
                "#!/bin/sh\n"
                "if [ -e \"$ENTRY\" ]; then echo still-there; else echo gone; fi > \"$OUT.tmp\"\n"
                "printf '%s|%s\\n' \"$0\" \"$#\" >> \"$OUT.tmp\"\n"
                "mv \"$OUT.tmp\" \"$OUT\"\n");
  // The script must be executable for exec to run it.
  fs::permissions(program, fs::perms::owner_all);
  std::string out = Path("ran.txt");
  setenv("ENTRY", entry.c_str(), 1);
  setenv("OUT", out.c_str(), 1);
  // The script writes to a temporary name and renames it, so out appears only once its text is
  // complete.
  TQstApp::writeRunOnce("TolbrinLauncher", "\"" + program + "\"");
  ASSERT_TRUE(fs::exists(entry));
  std::string cmd = "/usr/bin/gio launch '" + entry + "' >/dev/null 2>&1";
  EXPECT_EQ(std::system(cmd.c_str()), 0);
  // The launched child runs on its own; give it a bounded time to report.
  for (int i = 0; i < 500 && !fs::exists(out); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  unsetenv("ENTRY");
  unsetenv("OUT");
  // "gone" shows the entry was removed before the program ran; "|0" shows the program got its own
  // path as $0 and no extra arguments.
  EXPECT_EQ(ReadFile(out), "gone\n" + program + "|0\n");
  EXPECT_FALSE(fs::exists(entry));
}

}  // namespace
