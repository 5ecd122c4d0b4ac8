#include "platform/privileges.h"

#include <unistd.h>

namespace tolbrin::platform {

bool RunningAsRoot() { return geteuid() == 0; }

}  // namespace tolbrin::platform
