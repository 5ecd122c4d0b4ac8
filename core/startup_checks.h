// The start-up environment: VMware detection, the program's folders, the environment-settings
// writer, the template database, the user's identity, and the small checks the programs share.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "platform/process_list.h"

namespace tolbrin {

// VMware detection.
// VMware's install folder ("bindir" of /etc/vmware/config, with a trailing '/'), or "".
std::string GetWorkstationInstallPath();
// True when the folder holds vmplayer and no vmware (Player without Workstation).
bool IsPlayerInstall(const std::string& folder);
// "VMware Player" in Player mode, else "VMware Workstation".
std::string VMwareProductName();

// Process and service checks.
// True when a running process has this executable file name (ASCII case ignored).
bool ProcessIsRunning(const std::string& exe_name);
// True when the service's unit file has a non-empty Description= and its program runs.
bool ServiceIsRunning();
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

bool HasFullDiskAccess();
void DoNothing();

}  // namespace tolbrin
