/*
 * Both the real and effective user ids must equal root's id, 0.
 */
#include <unistd.h>

#include "platform/privileges.h"

namespace tolbrin::platform {

bool RunningAsRoot() {
  return getuid() == 0 && geteuid() == 0;
}

}  // namespace tolbrin::platform
