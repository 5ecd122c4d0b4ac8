// Opens a document, folder or web address with the desktop's default handler (xdg-open).
#pragma once

#include <string>

namespace tolbrin::platform {

// Runs xdg-open (under $TOLBRIN_SYSROOT) with `target` as its one argument, without waiting.
// False when it could not be started.
bool ShellOpen(const std::string& target);

}  // namespace tolbrin::platform
