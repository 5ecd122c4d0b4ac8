/*
 * Keeps one instance per user with an exclusive flock on a file whose descriptor stays in fd_
 * until the destructor closes it, which releases the lock.
 */
#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

#include "platform/instance_lock.h"

namespace tolbrin::platform {

TInstanceLock::~TInstanceLock() {
  if (fd_ >= 0) ::close(fd_);
}

TInstanceLock::Result TInstanceLock::Acquire(const std::string& path) {
  // A second call on an object that already holds the lock returns kAcquired without reopening the
  // file.
  if (fd_ >= 0) return Result::kAcquired;
  // Close-on-exec: a machine's program started by us must not keep the lock after we end.
  int fd =
      ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | O_NONBLOCK, 0600);
  if (fd < 0) {
    error_ = std::strerror(errno);
    return Result::kFailed;
  }
  struct stat st {};
  // O_NONBLOCK above keeps a pipe at the path from stalling open; such a file is then refused
  // here.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    error_ = "not a regular file";
    ::close(fd);
    return Result::kFailed;
  }
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    int err = errno;
    ::close(fd);
    // Another holder gives kHeld and leaves error_ as it was.
    if (err == EWOULDBLOCK) return Result::kHeld;
    error_ = std::strerror(err);
    return Result::kFailed;
  }
  fd_ = fd;
  return Result::kAcquired;
}

}  // namespace tolbrin::platform
