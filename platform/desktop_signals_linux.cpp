/*
 * Turns termination signals into pipe bytes: WatchTerminationSignals makes the pipe and installs
 * the handler, OnTerminate writes one byte per signal, and DrainTerminationSignals empties the
 * reading end.
 */
#include "platform/desktop_signals.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>

namespace tolbrin::platform {

namespace {
int g_write_fd = -1;

void OnTerminate(int) {
  // errno is saved and restored so the interrupted code never sees a value left by the handler's
  // write.
  int saved = errno;
  char byte = 1;
  if (g_write_fd >= 0) (void)!write(g_write_fd, &byte, 1);
  errno = saved;
}
}  // namespace

int WatchTerminationSignals() {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return -1;
  g_write_fd = fds[1];
  struct sigaction sa {};
  sa.sa_handler = OnTerminate;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  sigaction(SIGTERM, &sa, nullptr);
  sigaction(SIGINT, &sa, nullptr);
  // A hang-up ends the session as SIGTERM does.
  sigaction(SIGHUP, &sa, nullptr);
  return fds[0];
}

void DrainTerminationSignals(int fd) {
  char buf[64];
  while (read(fd, buf, sizeof buf) > 0) {
  }
}

}  // namespace tolbrin::platform
