// Whether the process has the rights of the system's administrator.
#pragma once

namespace tolbrin::platform {

// True when both the real and the effective user are root. A set-user-id start (a root program
// run by another user, or another user's program run by root) is not root: its caller chose the
// environment.
bool RunningAsRoot();

}  // namespace tolbrin::platform
