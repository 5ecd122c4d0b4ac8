// When the running system booted; tells files left from an earlier boot from this boot's.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace tolbrin::platform {

// Boot time in seconds since the epoch ("btime" of /proc/stat); nullopt when unknown.
std::optional<std::int64_t> BootTime();
// Whether the file (a link itself, not its target) was last written before the current boot.
// False when it is missing or the boot time is unknown.
bool IsOlderThanBoot(const std::string& path);

// What ProcessMark reads. Each reader gives nullopt when it can't read.
struct ProcessMarkSources {
  // The boot's id (/proc/sys/kernel/random/boot_id).
  std::function<std::optional<std::string>()> boot_id;
  // The boot's wall-clock time in seconds since the epoch, from the clocks rather than /proc.
  std::function<std::optional<std::int64_t>()> boot_clock;
  // The text of /proc/<pid>/stat; pid 0 is this process (/proc/self).
  std::function<std::optional<std::string>(int pid)> stat;
};
// The real readers. The boot clock is read once per process, so a later step of the wall clock
// never changes this process's own mark.
ProcessMarkSources SystemProcessMarkSources();
// Tests put in their own readers; a struct with an empty reader restores the real one.
void SetProcessMarkSources(ProcessMarkSources sources);

// What tells a process from every other one that had or will have its id: what tells the boot
// and the process's start time in clock ticks since that boot ("<boot> <ticks>"). The boot is
// its id, or where /proc hides it (/proc mounted subset=pid) "boot@" and the boot's wall-clock
// second. `pid` 0 is this process. Empty when the start time or the boot can't be read: an
// empty mark names no process.
std::string ProcessMark(int pid = 0);
std::string ProcessMark(int pid, const ProcessMarkSources& sources);

}  // namespace tolbrin::platform
