/*
 * Tests readEnvironmentSettings and StrToBoolean inside a Sandbox whose data folder stands in for
 * the user's settings folder. Each test first puts known or stale values in the startup globals,
 * then writes data/tolbrin.ini or leaves it out, and calls readEnvironmentSettings. It then checks
 * which globals were overwritten, emptied or left alone, and what reached the service log. SetUp
 * must run first: it points UserAppSupportPath at the sandbox and gives AppLibraryPath a value
 * that a missing file keeps but a present file replaces.
 */
#include "core/environment_settings.h"

#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <system_error>

#include "core/startup_globals.h"
#include "support/sandbox.h"

namespace fs = std::filesystem;
using namespace tolbrin;
using tolbrin::test::LogLines;

namespace {

class EnvironmentSettingsTest : public tolbrin::test::Sandbox {
 protected:
  void SetUp() override {
    Sandbox::SetUp();
    // The tests below read what the reader logged from logs/TolbrinService.log after this call; a
    // read that logs nothing leaves that file absent.
    LogAsService();
    UserAppSupportPath = Path("data/");
    AppLibraryPath = "/opt/tolbrin/Library/";  // from the folder parameter
    // The data folder exists so that only the ini file itself is missing, or is written, by each
    // test.
    fs::create_directories(Path("data"));
  }
  // Full path the reader looks for; the missing-file log line ends with exactly this path.
  std::string Settings() const { return Path("data/tolbrin.ini"); }
};

// StrToBoolean trims blanks, tabs and CR, removes an outer pair of single quotes and then an outer
// pair of double quotes, and accepts ON, TRUE or 1 in any case. "'\"True\"'" passes because the
// single pair is removed first, while "\"'true'\"" fails because the double pair is removed and
// the single quotes stay. Blanks inside quotes are not trimmed, and a lone quote is not removed.
TEST(StrToBooleanTest, Table) {
  struct Case {
    const char* text;
    bool expected;
  };
  for (const Case& c : std::vector<Case>{{"ON", true},
                                         {"  true  ", true},
                                         {"TRUE\t\r", true},
                                         {"1", true},
                                         {"'1'", true},
                                         {"\"on\"", true},
                                         {"'\"True\"'", true},
                                         {"\"'true'\"", false},
                                         {"yes", false},
                                         {"'on", false},
                                         {"\" on \"", false},
                                         {"' on'", false},
                                         {"on x", false},
                                         {"off", false},
                                         {"0", false},
                                         {"", false}}) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(StrToBoolean(c.text), c.expected);
  }
}

// Without the file, the reader logs two lines after the log header and resets paths to the
// missing-file defaults. Those defaults differ from the empty-key defaults in the next tests:
// WorkstationPath is "/usr/bin/" here but "" there.
TEST_F(EnvironmentSettingsTest, MissingFileLogsAndFallsBack) {
  // Non-default values are set first so the checks can tell values that were reset from values
  // that were left as they were.
  DisableRunningCheck = true;
  ShutdownNotSuspend = true;
  VmrunPath = "stale";
  HomePath = "stale";
  readEnvironmentSettings();
  EXPECT_EQ(LogLines(Path("logs/TolbrinService.log")),
            (std::vector<std::string>{
                "Creating new log...",
                "TolbrinService: readEnvironmentSettings: no file found " + Settings(),
                "TolbrinService: Falling back to defaults "}));
  EXPECT_EQ(VmrunPath, "");
  EXPECT_EQ(HomePath, "");
  EXPECT_EQ(WorkstationPath, "/usr/bin/");
  EXPECT_EQ(AppLibraryPath, "/opt/tolbrin/Library/") << "keeps the parameter's value";
  EXPECT_TRUE(DisableRunningCheck) << "unchanged";
  EXPECT_TRUE(ShutdownNotSuspend) << "unchanged";
  EXPECT_EQ(EmailLogFileName, "");
  EXPECT_EQ(ZipPath, "/usr/bin/zip");
  EXPECT_EQ(Md5Path, "CertUtil");
  EXPECT_EQ(DfPath, "/bin/df");
  EXPECT_EQ(XattrPath, "/usr/bin/xattr");
}

// Keys match case-insensitively, blanks around "=" and CRLF endings are dropped, and blanks inside
// values are kept. A key counts only in its own section, so the [other] vmrun line does not
// override the [VMware] one.
TEST_F(EnvironmentSettingsTest, EveryKeyInItsSectionMixedCaseAndCrLf) {
  WriteFile("data/tolbrin.ini",
            "[BASE]\r\n"
            "HomePath=/home/u/.local/share/\r\n"
            "tolbrin.mainpath = /opt/My Tolbrin/\r\n"
            "Tolbrin.AppLibraryPath=/opt/My Tolbrin/Library/\r\n"
            "tolbrin.UserAppLogPath=/home/u/.local/share/Tolbrin/Logs/\r\n"
            "tolbrin.EmailLogging=on\r\n"
            "tolbrin.EmailFileName=mail.log\r\n"
            "tolbrin.DisableFileHash='1'\r\n"
            "tolbrin.DisableRunningCheck=TRUE\r\n"
            "TOLBRIN.SHUTDOWNNOTSUSPEND=\"on\"\r\n"
            "[VMware]\r\n"
            "workstation.mainPath=/usr/lib/vmware/bin/\r\n"
            "Workstation.Vmrun=/usr/lib/vmware/bin/vmrun\r\n"
            "workstation.kvm=/usr/lib/vmware/bin/vmware-kvm\r\n"
            "workstation.player=/usr/lib/vmware/bin/vmplayer\r\n"
            "[System]\r\n"
            "windows.rsync=/r\r\n"
            "windows.tar=/t\r\n"
            "windows.zip=/opt/My Tolbrin/7za\r\n"
            "windows.unzip=/opt/My Tolbrin/7za\r\n"
            "windows.md5=/m\r\n"
            "[other]\r\n"
            "workstation.vmrun=/wrong/section\r\n");
  // DfPath has no key in this file, so a stale value shows whether keys that are not present still
  // get reset.
  DfPath = "stale";
  readEnvironmentSettings();
  EXPECT_EQ(HomePath, "/home/u/.local/share/");
  EXPECT_EQ(MainPath, "/opt/My Tolbrin/");
  EXPECT_EQ(AppLibraryPath, "/opt/My Tolbrin/Library/");
  EXPECT_EQ(UserAppLogPath, "/home/u/.local/share/Tolbrin/Logs/");
  EXPECT_TRUE(EmailLogging);
  EXPECT_EQ(EmailLogFileName, "mail.log");
  EXPECT_TRUE(DisableFileHash);
  EXPECT_TRUE(DisableRunningCheck);
  EXPECT_TRUE(ShutdownNotSuspend);
  EXPECT_EQ(WorkstationPath, "/usr/lib/vmware/bin/");
  EXPECT_EQ(VmrunPath, "/usr/lib/vmware/bin/vmrun");
  EXPECT_EQ(KvmPath, "/usr/lib/vmware/bin/vmware-kvm");
  EXPECT_EQ(PlayerPath, "/usr/lib/vmware/bin/vmplayer");
  EXPECT_EQ(RsyncPath, "/r");
  EXPECT_EQ(TarPath, "/t");
  EXPECT_EQ(ZipPath, "/opt/My Tolbrin/7za");
  EXPECT_EQ(UnzipPath, "/opt/My Tolbrin/7za");
  EXPECT_EQ(Md5Path, "/m");
  EXPECT_EQ(DfPath, "") << "tool paths without a key are emptied";
  // A successful read writes nothing, so not even the log file is created.
  EXPECT_FALSE(fs::exists(Path("logs/TolbrinService.log"))) << "nothing logged";
}

// A file that exists but has empty or missing keys gives each key its own fallback: "" for paths
// and tools, false for switches, and "email.log" for the mail file name. Here even ZipPath and
// Md5Path end up empty, unlike with a missing file.
TEST_F(EnvironmentSettingsTest, MissingKeysTakeTheirOwnValues) {
  // As written when VMware's install folder is not found, with the library key emptied.
  WriteFile("data/tolbrin.ini",
            "[base]\nhomePath=/h/\ntolbrin.AppLibraryPath=\n"
            "[vmware]\nworkstation.mainPath=\nworkstation.vmrun=\nworkstation.kvm=\n"
            "workstation.player=\n");
  DisableRunningCheck = ShutdownNotSuspend = EmailLogging = true;
  VmrunPath = RsyncPath = ZipPath = "stale";
  readEnvironmentSettings();
  EXPECT_EQ(HomePath, "/h/");
  EXPECT_EQ(AppLibraryPath, "") << "an empty value replaces the parameter";
  EXPECT_EQ(MainPath, "");
  EXPECT_FALSE(EmailLogging);
  EXPECT_EQ(EmailLogFileName, "email.log");
  EXPECT_FALSE(DisableRunningCheck);
  EXPECT_FALSE(ShutdownNotSuspend);
  EXPECT_EQ(WorkstationPath, "");
  EXPECT_EQ(VmrunPath, "");
  EXPECT_EQ(RsyncPath, "");
  EXPECT_EQ(ZipPath, "");
  EXPECT_EQ(Md5Path, "");
}

TEST_F(EnvironmentSettingsTest, SwitchValuesAsWrittenByHand) {
  struct Case {
    const char* line;
    bool expected;
  };
  for (const Case& c : std::vector<Case>{{"tolbrin.ShutdownNotSuspend=ON", true},
                                         {"tolbrin.ShutdownNotSuspend=  true  ", true},
                                         {"tolbrin.ShutdownNotSuspend='1'", true},
                                         {"tolbrin.ShutdownNotSuspend=\"on\"", true},
                                         {"tolbrin.ShutdownNotSuspend=yes", false},
                                         {"tolbrin.ShutdownNotSuspend='on", false},
                                         {"tolbrin.ShutdownNotSuspend=\" on \"", false},
                                         {"tolbrin.ShutdownNotSuspend=", false},
                                         {"; tolbrin.ShutdownNotSuspend=on", false}}) {
    SCOPED_TRACE(c.line);
    WriteFile("data/tolbrin.ini", std::string("[base]\r\n") + c.line + "\r\n");
    // The opposite value is stored before each read, so a case can only pass if the read itself
    // sets the switch.
    ShutdownNotSuspend = !c.expected;
    readEnvironmentSettings();
    EXPECT_EQ(ShutdownNotSuspend, c.expected);
  }
}

// A folder or a pipe is no file: the missing-file lines and defaults, and a pipe is never
// waited on. Something that is there as a file but can't be read raises.
TEST_F(EnvironmentSettingsTest, FolderOrPipeIsMissingUnreadableFileIsRaised) {
  // The make step creates, at the settings path, something that is not a regular file.
  struct Case {
    const char* what;
    std::function<void()> make;
  };
  for (const Case& c : std::vector<Case>{
           {"folder", [&] { fs::create_directories(Settings()); }},
           {"pipe", [&] { ASSERT_EQ(::mkfifo(Settings().c_str(), 0600), 0); }},
       }) {
    SCOPED_TRACE(c.what);
    // Clearing the logs lets each case expect its own three lines, starting with "Creating new
    // log...".
    fs::remove_all(Path("logs"));
    // This removes the previous case's folder or pipe before the next one is made.
    fs::remove(Settings());
    c.make();
    VmrunPath = "stale";
    EXPECT_NO_THROW(readEnvironmentSettings());
    EXPECT_EQ(LogLines(Path("logs/TolbrinService.log")),
              (std::vector<std::string>{
                  "Creating new log...",
                  "TolbrinService: readEnvironmentSettings: no file found " + Settings(),
                  "TolbrinService: Falling back to defaults "}));
    EXPECT_EQ(VmrunPath, "");
    EXPECT_EQ(WorkstationPath, "/usr/bin/");
  }

  fs::remove(Settings());
  // Opening a self-referencing symlink fails (ELOOP). The error comes out as std::system_error
  // instead of the missing-file fallback.
  fs::create_symlink("tolbrin.ini", Settings());  // a link to itself can't be opened
  EXPECT_THROW(readEnvironmentSettings(), std::system_error);
}

}  // namespace
