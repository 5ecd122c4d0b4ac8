// Bounds that a test's vmrun runs must meet. The sanitized build's programs start several
// times slower, so those bounds grow with it.
#pragma once

#include <chrono>

namespace tolbrin::test {

#ifdef TOLBRIN_SANITIZED_BUILD
constexpr int kTimeScale = 5;
#else
constexpr int kTimeScale = 1;
#endif

inline std::chrono::milliseconds Scaled(long long ms) {
  return std::chrono::milliseconds(ms * kTimeScale);
}

}  // namespace tolbrin::test
