// One instance of a program per user: an exclusive lock on a file, held while the object
// lives. The lock goes with the process, so a killed program leaves nothing that blocks.
#pragma once

#include <string>

namespace tolbrin::platform {

class TInstanceLock {
 public:
  enum class Result {
    kAcquired,  // this process holds the lock
    kHeld,      // another process holds it
    kFailed,    // the lock file could not be opened or locked; error() says why
  };

  TInstanceLock() = default;
  ~TInstanceLock();
  TInstanceLock(const TInstanceLock&) = delete;
  TInstanceLock& operator=(const TInstanceLock&) = delete;

  // Creates the file when missing (mode 0600, a link at its name is not followed) and tries
  // the lock without waiting.
  Result Acquire(const std::string& path);
  const std::string& error() const { return error_; }

 private:
  int fd_ = -1;
  std::string error_;
};

}  // namespace tolbrin::platform
