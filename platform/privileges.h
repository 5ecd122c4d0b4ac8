// Whether the process has the rights of the system's administrator.
#pragma once

namespace tolbrin::platform {

// True when the effective user is root.
bool RunningAsRoot();

}  // namespace tolbrin::platform
