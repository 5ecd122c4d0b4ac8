/*
 * Runs `cmake --install` on the build folder with DESTDIR set to the given folder for the call's
 * length, then restores DESTDIR's old value or its absence; gives "" on success, else a message
 * with the exit code and the installer's output.
 */
#include "support/install_tree.h"

#include <stdlib.h>

#include "platform/process_runner.h"

namespace tolbrin::test {

std::string InstallPrefix() { return TOLBRIN_INSTALL_PREFIX; }

std::string InstallInto(const std::string& destdir) {
  const char* old = getenv("DESTDIR");
  // Copied because the setenv below may invalidate the pointer that getenv returned.
  std::string saved = old ? old : "";
  setenv("DESTDIR", destdir.c_str(), 1);
  platform::RunOptions options;
  auto r = platform::RunAndWait(TOLBRIN_CMAKE_COMMAND, {"--install", TOLBRIN_BUILD_DIR}, options);
  if (old)
    setenv("DESTDIR", saved.c_str(), 1);
  else
    unsetenv("DESTDIR");
  if (!r.started) return "cmake could not be started";
  if (r.exit_code != 0) return "cmake --install failed (code " + std::to_string(r.exit_code) + "):\n" + r.output;
  return {};
}

}  // namespace tolbrin::test
