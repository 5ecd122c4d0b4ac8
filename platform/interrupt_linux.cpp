/*
 * raised_ is the flag itself; the eventfd mirrors it so poll users can wait on it too. Raise sets
 * raised_ before writing to the eventfd, so a readable eventfd always means the flag is already
 * set. WaitFor rechecks the flag after every wake, timeout or signal.
 */
#include <errno.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>

#include "platform/interrupt.h"

namespace tolbrin::platform {

TInterrupt::TInterrupt() {
  // An eventfd stays readable while its counter is above 0: raised until Clear reads it.
  fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
}

TInterrupt::~TInterrupt() {
  if (fd_ >= 0) ::close(fd_);
}

void TInterrupt::Raise() {
  raised_.store(true);
  if (fd_ >= 0) {
    std::uint64_t one = 1;
    // Any error other than EINTR, such as EAGAIN at the counter's maximum, ends the loop.
    while (::write(fd_, &one, sizeof one) < 0 && errno == EINTR) {
    }
  }
}

void TInterrupt::Clear() {
  raised_.store(false);
  if (fd_ >= 0) {
    std::uint64_t value = 0;
    // One read sets the counter back to 0 however many Raise calls came before; EAGAIN when it is
    // already 0 ends the loop.
    while (::read(fd_, &value, sizeof value) < 0 && errno == EINTR) {
    }
  }
}

bool TInterrupt::Raised() const {
  return raised_.load();
}

bool TInterrupt::WaitFor(int milliseconds) const {
  using Clock = std::chrono::steady_clock;
  const Clock::time_point end =
      Clock::now() + std::chrono::milliseconds(milliseconds > 0 ? milliseconds : 0);
  for (;;) {
    if (Raised()) return true;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
    if (left <= 0) return false;
    if (fd_ >= 0) {
      pollfd p{fd_, POLLIN, 0};
      // poll takes an int timeout, so one poll waits at most 1,000,000 ms and the loop waits out
      // the rest.
      int r = ::poll(&p, 1, left > 1000000 ? 1000000 : static_cast<int>(left));
      if (r < 0 && errno != EINTR) return Raised();
    } else {
      // At most 20 ms per sleep: with 7 ms left it sleeps 7 ms.
      long step = left < 20 ? left : 20;
      struct timespec ts {
        0, step * 1000 * 1000
      };
      ::nanosleep(&ts, nullptr);
    }
  }
}

}  // namespace tolbrin::platform
