// Every wait the programs make goes through a sleeper, so tests can count waits instead of
// sitting through them.
#pragma once

#include "platform/interrupt.h"

namespace tolbrin {

class ISleeper {
 public:
  virtual ~ISleeper() = default;
  virtual void Sleep(int milliseconds) = 0;
  // A wait that a raised `wake` ends early, or skips when it is raised already. Fakes count it
  // as a Sleep unless `wake` is raised.
  virtual void SleepUnless(int milliseconds, const platform::TInterrupt& wake) {
    if (!wake.Raised()) Sleep(milliseconds);
  }
};

// The real one: blocks the calling thread.
class RealSleeper : public ISleeper {
 public:
  void Sleep(int milliseconds) override;
  void SleepUnless(int milliseconds, const platform::TInterrupt& wake) override;
};

}  // namespace tolbrin
