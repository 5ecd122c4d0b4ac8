// Bounds that a test's vmrun runs must meet. The sanitized build's programs start several
// times slower, so those bounds grow with it.
#pragma once

#include <chrono>
#include <string>

namespace tolbrin::test {

#ifdef TOLBRIN_SANITIZED_BUILD
constexpr int kTimeScale = 5;
#else
constexpr int kTimeScale = 1;
#endif

inline std::chrono::milliseconds Scaled(long long ms) {
  return std::chrono::milliseconds(ms * kTimeScale);
}

inline std::chrono::seconds ScaledSeconds(long long s) {
  return std::chrono::seconds(s * kTimeScale);
}

// How the programs write a bound of `ms` in their lines ("vmrun list did not end within ...").
inline std::string BoundText(std::chrono::milliseconds ms) {
  if (ms.count() % 1000 == 0) return std::to_string(ms.count() / 1000) + " seconds";
  return std::to_string(ms.count()) + " ms";
}

}  // namespace tolbrin::test
