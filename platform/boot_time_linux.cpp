#include <sys/stat.h>

#include <fstream>
#include <sstream>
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

std::string ProcessMark(int pid) {
  std::string boot_id;
  {
    std::ifstream in("/proc/sys/kernel/random/boot_id");
    if (!(in >> boot_id)) return {};
  }
  // /proc/self names the caller whatever PID namespace the mounted /proc belongs to.
  std::ifstream in(pid == 0 ? std::string("/proc/self/stat")
                            : "/proc/" + std::to_string(pid) + "/stat");
  std::stringstream text;
  text << in.rdbuf();
  const std::string stat = text.str();
  // The name may hold blanks and parentheses: fields are counted from the last ')'. The start
  // time is the 20th field after it (the 22nd of the line).
  size_t close = stat.rfind(')');
  if (close == std::string::npos) return {};
  std::istringstream fields(stat.substr(close + 1));
  std::string field;
  for (int i = 0; i < 20; ++i)
    if (!(fields >> field)) return {};
  if (field.empty() || field.find_first_not_of("0123456789") != std::string::npos) return {};
  return boot_id + " " + field;
}

}  // namespace tolbrin::platform
