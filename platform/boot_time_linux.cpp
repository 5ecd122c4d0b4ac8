#include <sys/stat.h>
#include <time.h>

#include <fstream>
#include <mutex>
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

namespace {

std::optional<std::string> ReadBootId() {
  std::ifstream in("/proc/sys/kernel/random/boot_id");
  std::string id;
  if (!(in >> id)) return std::nullopt;
  return id;
}

// The wall clock less the time since boot (suspended time included): the boot's second. The
// clocks are system calls, so this holds where /proc shows nothing but processes.
std::optional<std::int64_t> ReadBootClock() {
  timespec real{}, boot{};
  if (clock_gettime(CLOCK_REALTIME, &real) != 0 || clock_gettime(CLOCK_BOOTTIME, &boot) != 0)
    return std::nullopt;
  const long long ns = (static_cast<long long>(real.tv_sec) - boot.tv_sec) * 1000000000LL +
                       (real.tv_nsec - boot.tv_nsec);
  if (ns <= 0) return std::nullopt;
  return (ns + 500000000LL) / 1000000000LL;
}

std::optional<std::int64_t> BootClockOnce() {
  static std::once_flag once;
  static std::optional<std::int64_t> value;
  std::call_once(once, [] { value = ReadBootClock(); });
  return value;
}

std::optional<std::string> ReadStat(int pid) {
  // /proc/self names the caller whatever PID namespace the mounted /proc belongs to.
  std::ifstream in(pid == 0 ? std::string("/proc/self/stat")
                            : "/proc/" + std::to_string(pid) + "/stat");
  if (!in) return std::nullopt;
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

std::mutex& SourcesMutex() {
  static std::mutex mutex;
  return mutex;
}

ProcessMarkSources& Sources() {
  static ProcessMarkSources sources = SystemProcessMarkSources();
  return sources;
}

}  // namespace

ProcessMarkSources SystemProcessMarkSources() {
  return {ReadBootId, BootClockOnce, ReadStat};
}

void SetProcessMarkSources(ProcessMarkSources sources) {
  const ProcessMarkSources real = SystemProcessMarkSources();
  if (!sources.boot_id) sources.boot_id = real.boot_id;
  if (!sources.boot_clock) sources.boot_clock = real.boot_clock;
  if (!sources.stat) sources.stat = real.stat;
  const std::lock_guard<std::mutex> lock(SourcesMutex());
  Sources() = std::move(sources);
}

std::string ProcessMark(int pid) {
  ProcessMarkSources sources;
  {
    const std::lock_guard<std::mutex> lock(SourcesMutex());
    sources = Sources();
  }
  return ProcessMark(pid, sources);
}

std::string ProcessMark(int pid, const ProcessMarkSources& sources) {
  const std::optional<std::string> stat = sources.stat ? sources.stat(pid) : std::nullopt;
  if (!stat) return {};
  // The name may hold blanks and parentheses: fields are counted from the last ')'. The start
  // time is the 20th field after it (the 22nd of the line).
  size_t close = stat->rfind(')');
  if (close == std::string::npos) return {};
  std::istringstream fields(stat->substr(close + 1));
  std::string field;
  for (int i = 0; i < 20; ++i)
    if (!(fields >> field)) return {};
  if (field.empty() || field.find_first_not_of("0123456789") != std::string::npos) return {};
  // Ids and start times repeat from boot to boot: without what tells the boot, no mark.
  std::optional<std::string> boot = sources.boot_id ? sources.boot_id() : std::nullopt;
  if (boot && (boot->empty() || boot->find_first_of(" \t\r\n") != std::string::npos)) boot.reset();
  if (!boot) {
    const std::optional<std::int64_t> second =
        sources.boot_clock ? sources.boot_clock() : std::nullopt;
    if (!second) return {};
    boot = "boot@" + std::to_string(*second);
  }
  return *boot + " " + field;
}

}  // namespace tolbrin::platform
