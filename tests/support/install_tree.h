// The build's installation rules played into a folder, as `cmake --install` with DESTDIR.
#pragma once

#include <string>

namespace tolbrin::test {

// The installation prefix the build was configured with ("/opt/tolbrin").
std::string InstallPrefix();
// Installs the built programs under `destdir`; the program folder is then destdir + prefix +
// "/". Gives the installer's output on failure (empty on success).
std::string InstallInto(const std::string& destdir);

}  // namespace tolbrin::test
