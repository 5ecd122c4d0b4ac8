#include <unistd.h>

#include "platform/privileges.h"

namespace tolbrin::platform {

bool RunningAsRoot() {
  return geteuid() == 0;
}

}  // namespace tolbrin::platform
