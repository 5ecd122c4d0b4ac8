/*
 * Starts the desktop's default opener on a target and reports only whether it launched.
 */
#include "platform/process_runner.h"
#include "platform/shell_open.h"
#include "platform/sysroot.h"

namespace tolbrin::platform {

bool ShellOpen(const std::string& target) {
  return RunDetached(SysPath("/usr/bin/xdg-open"), {target}).started;
}

}  // namespace tolbrin::platform
