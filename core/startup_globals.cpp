/*
 * Defines the start-up globals declared in the header, with their starting values: empty strings,
 * false switches, an empty focus stack and a focus index of -1. ResetStartupGlobals() puts all of
 * them back to exactly these values.
 */
#include "core/startup_globals.h"

namespace tolbrin {

std::string HomePath, MainPath, AppLibraryPath, ResourcesPath, UserAppSupportPath, UserAppLogPath,
    SystemAppPath, DaemonLogPath;
std::string AppName, AppVersion, LogFileName, DaemonName, DaemonLogFileName;
bool DebugLogging = false;
std::string WorkstationPath, VmrunPath, KvmPath, PlayerPath;
bool PlayerMode = false;
std::string RsyncPath, TarPath, ZipPath, UnzipPath, DfPath, MountPath, ChmodPath, ChownPath, IdPath,
    Md5Path, LaunchctlPath, CpPath, XattrPath;
bool EmailLogging = false;
std::string EmailLogFileName;
bool DisableFileHash = false;
bool DisableRunningCheck = false;
bool ShutdownNotSuspend = false;
bool DarkTheme = false;
std::string LoginName, LoginFullName;
bool StartupChecksPassed = false;
std::vector<tFocus> FocusStack;
int FocusIndex = -1;

void ResetStartupGlobals() {
  // Each string global must be named in this list. One added to the header but left out here keeps
  // its old value from one test to the next.
  for (std::string* s :
       {&HomePath, &MainPath, &AppLibraryPath, &ResourcesPath, &UserAppSupportPath, &UserAppLogPath,
        &SystemAppPath, &DaemonLogPath, &AppName, &AppVersion, &LogFileName, &DaemonName,
        &DaemonLogFileName, &WorkstationPath, &VmrunPath, &KvmPath, &PlayerPath, &RsyncPath,
        &TarPath, &ZipPath, &UnzipPath, &DfPath, &MountPath, &ChmodPath, &ChownPath, &IdPath,
        &Md5Path, &LaunchctlPath, &CpPath, &XattrPath, &EmailLogFileName, &LoginName,
        &LoginFullName}) {
    s->clear();
  }
  for (bool* b : {&DebugLogging, &PlayerMode, &EmailLogging, &DisableFileHash,
                  &DisableRunningCheck, &ShutdownNotSuspend, &DarkTheme, &StartupChecksPassed}) {
    *b = false;
  }
  FocusStack.clear();
  // The same -1 that the definition above starts with and that the start-up gate's focus reset
  // sets.
  FocusIndex = -1;
}

}  // namespace tolbrin
