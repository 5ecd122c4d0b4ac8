// The start-up environment: VMware detection, the program's folders, the environment-settings
// writer, the template database, the user's identity, and the small checks the programs share.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/app_db.h"
#include "platform/files.h"
#include "platform/process_list.h"
#include "platform/user_identity.h"

namespace tolbrin {

// VMware detection.
// VMware's install folder ("bindir" of /etc/vmware/config, with a trailing '/'), or "".
std::string GetWorkstationInstallPath();
// True when the folder holds vmplayer and no vmware (Player without Workstation).
bool IsPlayerInstall(const std::string& folder);
// "VMware Player" in Player mode, else "VMware Workstation".
std::string VMwareProductName();
// Full path of the program in the install folder, or "" after the report of a missing file:
// vmrun and vmware-kvm with a confirmation message and a log line, vmplayer with a log line.
std::string CheckVmrunExe(const std::string& install_folder);
std::string CheckKvmExe(const std::string& install_folder);
std::string CheckPlayerExe(const std::string& install_folder);

// Tool paths for the environment settings.
// SystemAppPath + "7za", or "" after a confirmation message.
std::string GetZipPath();
std::string GetUnzipPath();
// No location on this platform: always "".
std::string GetRsyncPath();
std::string GetTarPath();

// Writes the environment settings (data folder + "tolbrin.ini") key by key, keeping keys added
// by hand, and sets the VMware and tool globals and AppVersion. The ini store's
// std::system_error when the file can't be written.
void writeEnvironmentSettings();

// Whether the desktop asks for a dark colour scheme (gsettings); light when it can't be read.
bool IsDarkTheme();

// Starts VMware's console for the machine without waiting.
void StartKVMConsole(const std::string& vmx);

// Runs ChmodPath with mode and file when the file exists; the result is ignored.
void RunChmod(const std::string& file, const std::string& mode);
void PrepareUninstallScript();
void PrepareHostIDScript();
void PrepareDisplayLogScript();

// Application folders. Each reports a failure through the dialogs, asks the application to
// end, and answers false; the globals are set in every case.
// MainPath, AppName, AppLibraryPath (created) and ResourcesPath from the running program file.
bool SetupAppPaths();
bool SetupAppPaths(const std::string& program_file);
// Checks AppName and HomePath, sets and creates UserAppSupportPath (program parameter) and
// UserAppLogPath (HomePath + AppName + "/Logs/"), and takes SystemAppPath from its parameter
// when it is empty. Stops at the first failure; the two folder globals are set in every case.
bool CheckAppFolders();
// Copies the template database from the library folder into the data folder when it is missing.
void SetupDatabase();
// Copies the file into the folder under its own name, replacing one of that name, streaming
// (platform::CopyRegularFile: a link, a pipe or anything but a regular file is not copied).
// Nothing is shown; callers that must know read the outcome. The third text is not used.
platform::CopyResult CopyFileToFolder(const std::string& file, const std::string& folder,
                                      const std::string& unused = {});

// Identity of the user the program runs as.
// Lower-cased login name; std::system_error when it can't be read.
std::string GetLoginName();
// Always "".
std::string GetLoginGroup();
// The display name; the login name when the account has none; "" when it can't be read.
std::string GetLoginFullName();
// LoginName and LoginFullName, stored in the database's System row.
void StoreUserIdentity();
// The source of GetLogin*; an empty function restores the passwd lookup.
using UserIdentityFn = std::function<platform::UserIdentity()>;
void SetUserIdentitySource(UserIdentityFn source);

// Process and service checks.
// True when a running process has this executable file name (ASCII case ignored).
bool ProcessIsRunning(const std::string& exe_name);
// True when the service's unit file has a non-empty Description= and its program runs.
bool ServiceIsRunning();

// The desktop's first window needs the colour scheme (a child process) and the service check
// (a process scan). Started here at once, on threads of their own, they run while the program
// sets up instead of before its first paint. Each Take gives its answer once, waiting for it if
// need be (an error of the check is thrown there), and nothing when it was not started or was
// taken already: later asks run the check anew.
void StartEarlyDesktopChecks();
std::optional<bool> TakeEarlyDarkTheme();
std::optional<bool> TakeEarlyServiceCheck();
// The process snapshot behind both checks; an empty function restores the real one. Tests keep
// to their own children so that programs running elsewhere on the machine don't count.
using ProcessSnapshotFn = std::function<std::vector<platform::ProcessEntry>()>;
void SetProcessSnapshot(ProcessSnapshotFn snapshot);

// Version of the program files.
struct TExeVersion {
  std::uint16_t Major = 0;
  std::uint16_t Minor = 0;
  std::uint16_t Release = 0;
  std::uint16_t Build = 0;
};
TExeVersion GetExeVersion();
// major.minor.build; the release number is left out.
std::string GetExeVersionText();
std::string GetExeVersionText(const TExeVersion& version);

// "n kB", "n.d MB", ... of a byte count.
std::string FormatByteSize(std::uint64_t bytes);
// "Backup", "Restore", "Delete", "Zip", "Unzip" or "".
std::string JobTypeToText(TJobType type);

bool HasFullDiskAccess();
void DoNothing();

}  // namespace tolbrin
