// Absolute system paths (/etc/..., /usr/bin/...) are taken under $TOLBRIN_SYSROOT when it is set,
// so tests and the demo never touch the real system.
#pragma once

#include <string>
#include <string_view>

namespace tolbrin::platform {

// "/etc/tolbrin/tolbrin.conf" -> "$TOLBRIN_SYSROOT/etc/tolbrin/tolbrin.conf" (or unchanged).
std::string SysPath(std::string_view absolute_path);

// The executable suffix: empty on Linux (".exe" on Windows).
inline constexpr std::string_view kExeSuffix = "";

}  // namespace tolbrin::platform
