/*
 * Ignores SIGXFSZ and SIGPIPE process-wide, so such writes fail with an error instead.
 */
#include <signal.h>

#include "platform/process_setup.h"

namespace tolbrin::platform {

void IgnoreFileSizeLimitSignal() {
  ::signal(SIGXFSZ, SIG_IGN);
}

void IgnoreBrokenPipeSignal() {
  ::signal(SIGPIPE, SIG_IGN);
}

}  // namespace tolbrin::platform
