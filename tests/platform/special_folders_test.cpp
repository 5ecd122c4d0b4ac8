/*
 * Checks how the platform layer finds special folders, the temporary folder and the host name, and
 * how it opens a link, inside a sandbox whose Path() names places under its own root. Every folder
 * is expected with a trailing slash. The ShellOpen test puts a script named xdg-open in the
 * sandbox's sysroot that records its argument count and first argument, then polls for that
 * record.
 */
#include "platform/special_folders.h"

#include <stdlib.h>

#include "platform/shell_open.h"
#include "support/sandbox.h"

using namespace tolbrin::platform;

namespace {

class SpecialFoldersTest : public tolbrin::test::Sandbox {
 protected:
  // The sandbox's home with the trailing slash that ShellFolder answers with.
  std::string Home() const { return Path("home") + "/"; }
};

TEST_F(SpecialFoldersTest, LocalAppData) {
  EXPECT_EQ(ShellFolder(kFolderLocalAppData), Path("home/.local/share") + "/");
  // A relative XDG_DATA_HOME is not used, so the answer stays the home's .local/share.
  setenv("XDG_DATA_HOME", "relative/ignored", 1);
  EXPECT_EQ(ShellFolder(kFolderLocalAppData), Home() + ".local/share/");
  unsetenv("XDG_DATA_HOME");
  EXPECT_EQ(ShellFolder(kFolderLocalAppData), Home() + ".local/share/");
}

TEST_F(SpecialFoldersTest, DesktopFromUserDirsOrDefault) {
  EXPECT_EQ(ShellFolder(kFolderDesktopDirectory), Home() + "Desktop/");
  // Only the XDG_DESKTOP_DIR line counts: the comment and the download line are passed over, and
  // $HOME becomes the sandbox home.
  WriteFile("home/.config/user-dirs.dirs",
            "# comment\nXDG_DOWNLOAD_DIR=\"$HOME/Dl\"\nXDG_DESKTOP_DIR=\"$HOME/Schreibtisch\"\n");
  EXPECT_EQ(ShellFolder(kFolderDesktopDirectory), Home() + "Schreibtisch/");
  EXPECT_EQ(ShellFolder(kFolderDesktop), Home() + "Schreibtisch/");
  // An absolute path is taken as it stands, space included.
  WriteFile("home/.config/user-dirs.dirs", "XDG_DESKTOP_DIR=\"/srv/desk top\"\n");
  EXPECT_EQ(ShellFolder(kFolderDesktopDirectory), "/srv/desk top/");
}

TEST_F(SpecialFoldersTest, RoamingCommonUnknownAndTemp) {
  EXPECT_EQ(ShellFolder(kFolderAppData), Home());
  EXPECT_EQ(ShellFolder(kFolderCommonAppData), Path("sysroot/etc") + "/");
  // An unknown folder id gives an empty string.
  EXPECT_EQ(ShellFolder(0x7777), "");
  EXPECT_EQ(TemporaryFolder(), Path("tmp") + "/");
  // Without TMPDIR the answer falls back to /tmp/.
  unsetenv("TMPDIR");
  EXPECT_EQ(TemporaryFolder(), "/tmp/");
  EXPECT_FALSE(HostName().empty());
}

TEST_F(SpecialFoldersTest, ShellOpenRunsXdgOpenWithOneArgument) {
  std::string record = Path("opened.txt");
  std::string script =
      WriteFile("sysroot/usr/bin/xdg-open", "#!/bin/sh\nprintf '%s|%s' \"$#\" \"$1\" > '" + record +
                                                ".tmp'\n"
                                                "mv '" +
                                                record + ".tmp' '" + record + "'\n");
  ASSERT_EQ(chmod(script.c_str(), 0755), 0);
  ASSERT_TRUE(ShellOpen("https://example.org/a b?c=1&d"));
  // Waits up to 500 × 10 ms = 5 s for the record to appear.
  for (int i = 0; i < 500 && ReadFile(record).empty(); ++i) usleep(10000);
  // "1|…" shows the URL, with its space, ? and &, reached the script as one argument.
  EXPECT_EQ(ReadFile(record), "1|https://example.org/a b?c=1&d");
  unlink(script.c_str());
  // Once the script is gone, ShellOpen reports failure.
  EXPECT_FALSE(ShellOpen("x"));
}

}  // namespace
