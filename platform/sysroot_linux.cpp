/*
 * Puts $TOLBRIN_SYSROOT in front of absolute paths after dropping its trailing slashes, so
 * "/root/" and "/etc" give "/root/etc". An unset or empty root leaves the path unchanged.
 */
#include <cstdlib>

#include "platform/sysroot.h"

namespace tolbrin::platform {

std::string SysPath(std::string_view absolute_path) {
  const char* root = std::getenv("TOLBRIN_SYSROOT");
  std::string result;
  if (root && *root) {
    result = root;
    while (!result.empty() && result.back() == '/') result.pop_back();
  }
  result += absolute_path;
  return result;
}

}  // namespace tolbrin::platform
