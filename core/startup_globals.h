// Process-wide start-up globals: written once at a program's start, read everywhere.
// Folder values end with '/'. ResetStartupGlobals() puts every one back for tests.
#pragma once

#include <string>
#include <vector>

namespace tolbrin {

// One step of the desktop's window navigation; the windows are opaque here.
struct tFocus {
  void* from = nullptr;
  void* next = nullptr;
};

// Folders.
extern std::string HomePath;
extern std::string MainPath;
extern std::string AppLibraryPath;
extern std::string ResourcesPath;
extern std::string UserAppSupportPath;
extern std::string UserAppLogPath;
extern std::string SystemAppPath;
extern std::string DaemonLogPath;

// Program and log.
extern std::string AppName;
extern std::string AppVersion;
extern std::string LogFileName;
extern std::string DaemonName;
extern std::string DaemonLogFileName;
extern bool DebugLogging;

// VMware.
extern std::string WorkstationPath;
extern std::string VmrunPath;
extern std::string KvmPath;
extern std::string PlayerPath;
extern bool PlayerMode;

// Tool paths and switches kept for the settings file; nothing on this platform runs them.
extern std::string RsyncPath;
extern std::string TarPath;
extern std::string ZipPath;
extern std::string UnzipPath;
extern std::string DfPath;
extern std::string MountPath;
extern std::string ChmodPath;
extern std::string ChownPath;
extern std::string IdPath;
extern std::string Md5Path;
extern std::string LaunchctlPath;
extern std::string CpPath;
extern std::string XattrPath;
extern bool EmailLogging;
extern std::string EmailLogFileName;
extern bool DisableFileHash;

// Switches of the service's shutdown pass.
extern bool DisableRunningCheck;
extern bool ShutdownNotSuspend;

// Desktop application only.
extern bool DarkTheme;
extern std::string LoginName;
extern std::string LoginFullName;
extern bool StartupChecksPassed;
extern std::vector<tFocus> FocusStack;
extern int FocusIndex;

void ResetStartupGlobals();

}  // namespace tolbrin
