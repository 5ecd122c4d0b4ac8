/*
 * Blocks the calling thread; SleepUnless hands the whole wait to the interrupt's WaitFor instead
 * of sleeping itself.
 */
#include "core/sleeper.h"

#include <chrono>
#include <thread>

namespace tolbrin {

void RealSleeper::Sleep(int milliseconds) {
  // Zero or negative counts return at once.
  if (milliseconds > 0) std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
}

void RealSleeper::SleepUnless(int milliseconds, const platform::TInterrupt& wake) {
  wake.WaitFor(milliseconds);
}

}  // namespace tolbrin
