// Process-wide settings every program makes at its start.
#pragma once

namespace tolbrin::platform {

// An oversized write (file-size limit) fails with an error instead of killing the program.
// Children get the default back (the process runner resets every signal).
void IgnoreFileSizeLimitSignal();

}  // namespace tolbrin::platform
