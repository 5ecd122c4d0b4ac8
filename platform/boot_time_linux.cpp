#include <sys/stat.h>

#include <fstream>
#include <string>

#include "platform/boot_time.h"

namespace tolbrin::platform {

std::optional<std::int64_t> BootTime() {
  std::ifstream in("/proc/stat");
  std::string word;
  while (in >> word) {
    if (word != "btime") continue;
    long long seconds = 0;
    if (in >> seconds && seconds > 0) return seconds;
    return std::nullopt;
  }
  return std::nullopt;
}

bool IsOlderThanBoot(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return false;
  auto boot = BootTime();
  return boot && static_cast<std::int64_t>(st.st_mtim.tv_sec) < *boot;
}

}  // namespace tolbrin::platform
