// Stand-ins for the shell's special folders, the temporary folder and the computer name.
#pragma once

#include <string>

namespace tolbrin::platform {

// The shell folder identifiers the system asks for.
inline constexpr int kFolderDesktop = 0x0000;           // the desktop (same folder as below)
inline constexpr int kFolderDesktopDirectory = 0x0010;  // the user's desktop folder
inline constexpr int kFolderAppData = 0x001a;           // roaming application data
inline constexpr int kFolderLocalAppData = 0x001c;      // local application data
inline constexpr int kFolderCommonAppData = 0x0023;     // all users' application data

// Folder with a trailing '/', or "" for an identifier of no folder or a lookup that fails.
//   local app data: $XDG_DATA_HOME, else ~/.local/share/
//   desktop:        XDG_DESKTOP_DIR of $XDG_CONFIG_HOME/user-dirs.dirs, else ~/Desktop/
//   roaming:        the home folder (VMware keeps its user files in ~/.vmware/ there)
//   common:         /etc/ (under $TOLBRIN_SYSROOT; VMware's shared files are in /etc/vmware/)
// The folder is not created.
std::string ShellFolder(int folder_id);

// $TMPDIR, else /tmp/, with a trailing '/'.
std::string TemporaryFolder();

// The host name; "" when it can't be read.
std::string HostName();

}  // namespace tolbrin::platform
