// A flag that one thread raises and others look at or wait on: it ends sleeps and child waits
// early (a stop or shutdown request while the service works).
#pragma once

#include <atomic>

namespace tolbrin::platform {

class TInterrupt {
 public:
  TInterrupt();
  ~TInterrupt();
  TInterrupt(const TInterrupt&) = delete;
  TInterrupt& operator=(const TInterrupt&) = delete;

  // Any thread.
  void Raise();
  void Clear();
  bool Raised() const;
  // Waits up to `milliseconds`, less when the flag is raised; true when it is raised.
  bool WaitFor(int milliseconds) const;
  // Readable while the flag is raised (for poll); -1 when the system gave no descriptor.
  int Fd() const { return fd_; }

 private:
  int fd_ = -1;
  // Also the whole flag when the system gave no descriptor (WaitFor then looks now and then).
  std::atomic<bool> raised_{false};
};

}  // namespace tolbrin::platform
