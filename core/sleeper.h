// Every wait the programs make goes through a sleeper, so tests can count waits instead of
// sitting through them.
#pragma once

namespace tolbrin {

class ISleeper {
 public:
  virtual ~ISleeper() = default;
  virtual void Sleep(int milliseconds) = 0;
};

// The real one: blocks the calling thread.
class RealSleeper : public ISleeper {
 public:
  void Sleep(int milliseconds) override;
};

}  // namespace tolbrin
