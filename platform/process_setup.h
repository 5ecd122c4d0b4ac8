// Process-wide settings every program makes at its start.
#pragma once

namespace tolbrin::platform {

// An oversized write (file-size limit) fails with an error instead of killing the program.
// Children get the default back (the process runner resets every signal).
void IgnoreFileSizeLimitSignal();

// A write to a pipe whose reader has gone (standard error of a script that ended) fails with
// EPIPE instead of killing the program. Children get the default back.
void IgnoreBrokenPipeSignal();

}  // namespace tolbrin::platform
