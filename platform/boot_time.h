// When the running system booted; tells files left from an earlier boot from this boot's.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace tolbrin::platform {

// Boot time in seconds since the epoch ("btime" of /proc/stat); nullopt when unknown.
std::optional<std::int64_t> BootTime();
// Whether the file (a link itself, not its target) was last written before the current boot.
// False when it is missing or the boot time is unknown.
bool IsOlderThanBoot(const std::string& path);

// What tells a process from every other one that had or will have its id: the boot's id and
// the process's start time in clock ticks since that boot ("<boot id> <ticks>"). `pid` 0 is
// this process. Empty when it can't be read (no /proc, the process has ended).
std::string ProcessMark(int pid = 0);

}  // namespace tolbrin::platform
