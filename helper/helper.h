// TolbrinHelper: one run stops the autostart service and starts it again through systemctl.
#pragma once

#include <string>

namespace tolbrin {

// Exit codes of the helper.
inline constexpr int kHelperExitOk = 0;
inline constexpr int kHelperExitStartFailed = 1;  // the start step did not succeed
inline constexpr int kHelperExitFailure = 70;     // an unexpected error ended the run
inline constexpr int kHelperExitNotRoot = 77;     // refused: not running as root
inline constexpr int kHelperExitNoFolders = 78;   // refused: a folder parameter is missing

// The service manager's tool (under TOLBRIN_SYSROOT when set) and the service it restarts.
std::string SystemctlPath();
inline constexpr char kHelperServiceName[] = "TolbrinSvc";

// Sets the program's globals from the program parameters and logs the banner. False (after a
// message on standard error) when a folder parameter is missing. No settings file is read, and
// no folder is ever created: without its log folder the helper logs on standard error.
bool InitializeHelper();
// Each returns the tool's exit code, or -1 when the tool is missing or could not be started.
int NetStopService();
int NetStartService();

// The whole program. The root check (real and effective user both root) is passed in so tests,
// which run as root, can take both roads.
int RunHelper(bool running_as_root);

}  // namespace tolbrin
