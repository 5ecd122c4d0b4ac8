/*
 * Tests TZelkSettings against data/generalSettings.ini. Read fills a TZelkSettingsData with
 * FileExists, the file path in Config and the Main fields. CreateDefaults writes the two default
 * keys only when no file is there, and writes them all at once or not at all. changeAutoStartState
 * rewrites just the autostart value when the file says version "1.0". Otherwise it deletes the
 * file and shows kRefusal through dialogs_, or, when DaemonName is set, only logs and leaves the
 * file alone.
 */
#include "core/general_settings.h"

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <system_error>

#include "core/startup_globals.h"
#include "support/sandbox.h"

namespace fs = std::filesystem;
using namespace tolbrin;
using tolbrin::test::LogLines;

namespace {

// Text of the confirmation dialog shown when a change is refused; the tests compare it byte for
// byte.
const char kRefusal[] =
    "Error: There was a problem reading the general settings file while trying to make a "
    "change.\r\nYour last change in settings is most likely ignored.\r\n"
    "Please restart the application and try again.";

class GeneralSettingsTest : public tolbrin::test::Sandbox {
 protected:
  void SetUp() override {
    Sandbox::SetUp();
    UserAppSupportPath = Path("data/");
    DaemonLogPath = Path("logs/");
    DaemonLogFileName = "TolbrinService.log";
    fs::create_directories(UserAppSupportPath);
  }
  // Path of the settings file. It depends on SetUp having set UserAppSupportPath first.
  std::string File() const { return UserAppSupportPath + "generalSettings.ini"; }
  void Write(const std::string& text) { WriteFile("data/generalSettings.ini", text); }
};

// With no file, Read returns empty fields and autostart off. CreateDefaults then writes exactly 52
// bytes with "\n" endings, and Clear resets the FileExists and Config fields.
TEST_F(GeneralSettingsTest, MissingFileThenDefaults) {
  TZelkSettingsData d = TZelkSettings::Read();
  EXPECT_FALSE(d.FileExists);
  EXPECT_EQ(d.Config, "");
  EXPECT_EQ(d.Main.configVersion, "");
  EXPECT_FALSE(d.Main.autoStartEnabled);

  TZelkSettings::CreateDefaults();
  EXPECT_EQ(ReadFile(File()), "[General]\nconfig.version=1.0\nautostart.Enabled=true\n");
  d = TZelkSettings::Read();
  EXPECT_TRUE(d.FileExists);
  EXPECT_EQ(d.Config, File());
  EXPECT_EQ(d.Main.configVersion, "1.0");
  EXPECT_TRUE(d.Main.autoStartEnabled);
  d.Clear();
  EXPECT_FALSE(d.FileExists);
  EXPECT_EQ(d.Config, "");
}

// A full disk while the defaults are written (here a file-size limit that takes the version
// line but not both keys) leaves no file at all, so the next start writes them again; a file
// with the version alone would keep automatic start off for good.
TEST_F(GeneralSettingsTest, DefaultsAreWrittenWholeOrNotAtAll) {
  // The child process takes the file-size limit and the ignored signal, so the parent and later
  // tests keep normal limits.
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // With SIGXFSZ ignored, a write past the limit fails with EFBIG instead of killing the child.
    signal(SIGXFSZ, SIG_IGN);
    rlimit limit{};
    getrlimit(RLIMIT_FSIZE, &limit);
    limit.rlim_cur = 40;  // "[General]\nconfig.version=1.0\n" is 29 bytes, the whole file 52
    // Exit code 3 marks a failed setrlimit, so it cannot be confused with the expected code 1.
    if (setrlimit(RLIMIT_FSIZE, &limit) != 0) _exit(3);
    try {
      TZelkSettings::CreateDefaults();
    } catch (const std::system_error&) {
      _exit(1);
    }
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 1) << "the failed write is raised to the caller";
  // The file has neither the partial 29 bytes nor any stray temporary file next to it.
  EXPECT_FALSE(fs::exists(File()));
  EXPECT_TRUE(fs::is_empty(UserAppSupportPath)) << "no temporary file is left either";

  TZelkSettings::CreateDefaults();  // the next start, with room on the disk
  EXPECT_TRUE(TZelkSettings::Read().Main.autoStartEnabled);
}

// A pipe named like the file reads as a missing file (automatic start off), never waited on.
TEST_F(GeneralSettingsTest, PipeReadsAsAMissingFile) {
  // Read returns at once on the pipe instead of blocking on open.
  ASSERT_EQ(::mkfifo(File().c_str(), 0600), 0);
  TZelkSettingsData d;
  ASSERT_NO_THROW(d = TZelkSettings::Read());
  EXPECT_FALSE(d.FileExists);
  EXPECT_EQ(d.Config, "");
  EXPECT_FALSE(d.Main.autoStartEnabled);
}

// autostart accepts only "true" or "yes", case-insensitively and trimmed. "1", "on" and quoted
// words read as false, and so does a missing key.
TEST_F(GeneralSettingsTest, BooleanWords) {
  const std::pair<const char*, bool> cases[] = {
      {"true", true}, {"TRUE", true}, {"Yes", true},    {" true ", true},   {"1", false},
      {"on", false},  {"", false},    {"false", false}, {"\"true\"", false}};
  for (const auto& [word, expected] : cases) {
    Write(std::string("[General]\r\nconfig.version=1.0\r\nautostart.Enabled=") + word + "\r\n");
    EXPECT_EQ(TZelkSettings::Read().Main.autoStartEnabled, expected) << "'" << word << "'";
  }
  Write("[General]\nconfig.version=1.0\n");
  EXPECT_FALSE(TZelkSettings::Read().Main.autoStartEnabled) << "missing key";
}

// A change replaces only the value of autostart.Enabled and keeps the comment, CRLF endings, other
// keys and later sections as they were. A successful change shows no dialog.
TEST_F(GeneralSettingsTest, ChangeKeepsEveryOtherLine) {
  Write(
      "; written by hand\r\n[General]\r\nconfig.version=1.0\r\nautostart.Enabled=true\r\n"
      "other=kept\r\n[More]\r\nx=1\r\n");
  TZelkSettings::changeAutoStartState(false);
  EXPECT_EQ(ReadFile(File()),
            "; written by hand\r\n[General]\r\nconfig.version=1.0\r\nautostart.Enabled=false\r\n"
            "other=kept\r\n[More]\r\nx=1\r\n");
  EXPECT_FALSE(TZelkSettings::Read().Main.autoStartEnabled);
  TZelkSettings::changeAutoStartState(true);
  EXPECT_TRUE(TZelkSettings::Read().Main.autoStartEnabled);
  EXPECT_TRUE(dialogs_->confirms.empty());
}

// A file with version "2.0" survives CreateDefaults, but a change deletes it and is refused. A
// second change, with no file left, is refused too. A file without config.version reads as "1.0",
// yet a change on it is still refused and deletes it, for a third dialog.
TEST_F(GeneralSettingsTest, OtherVersionInTheDesktopDeletesTheFile) {
  const std::string v2 = "[General]\nconfig.version=2.0\nautostart.Enabled=false\n";
  Write(v2);
  TZelkSettings::CreateDefaults();
  EXPECT_EQ(ReadFile(File()), v2) << "an existing file stays untouched";
  EXPECT_EQ(TZelkSettings::Read().Main.configVersion, "2.0");

  TZelkSettings::changeAutoStartState(true);
  EXPECT_FALSE(fs::exists(File()));
  TZelkSettings::changeAutoStartState(true);  // the file is gone now: refused again
  EXPECT_FALSE(fs::exists(File()));
  EXPECT_EQ(dialogs_->confirms, (std::vector<std::string>{kRefusal, kRefusal}));

  // No "config.version": reads as "1.0", but a change is refused.
  Write("[General]\nautostart.Enabled=true\n");
  EXPECT_EQ(TZelkSettings::Read().Main.configVersion, "1.0");
  TZelkSettings::changeAutoStartState(false);
  EXPECT_FALSE(fs::exists(File()));
  EXPECT_EQ(dialogs_->confirms.size(), 3u);
}

TEST_F(GeneralSettingsTest, OtherVersionInABackgroundProgramOnlyLogs) {
  // Setting DaemonName sends the version mismatch to the daemon log instead of a dialog, and the
  // file stays as written.
  DaemonName = "TolbrinService";
  const std::string v2 = "[General]\nconfig.version=1.1\nautostart.Enabled=false\n";
  Write(v2);
  TZelkSettings::changeAutoStartState(true);
  EXPECT_EQ(ReadFile(File()), v2);
  EXPECT_TRUE(dialogs_->confirms.empty());
  EXPECT_EQ(LogLines(DaemonLogPath + DaemonLogFileName).back(),
            "Error: was not able to parse the generalSettings.ini file ");
}

}  // namespace
