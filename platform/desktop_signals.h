// Signals of the desktop program.
#pragma once

namespace tolbrin::platform {

// From now on SIGTERM, SIGHUP and SIGINT only write one byte into a pipe; the returned descriptor
// is its reading end (non-blocking), for the event loop to watch. -1 when the pipe can't be made.
int WatchTerminationSignals();
// Reads what the signals wrote, so the descriptor is quiet again.
void DrainTerminationSignals(int fd);

}  // namespace tolbrin::platform
