// Folder walks that never follow a symbolic link.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace tolbrin::platform {

// lstat-based tests: the name itself, never a link's target.
bool IsRegularFileNoFollow(const std::string& path);
bool IsDirectoryNoFollow(const std::string& path);

// Removes a real directory with everything in it, depth first, walking with openat/unlinkat.
// A link inside is removed as a name; its target is never touched. A directory that lacks the
// owner's write bit gets it first. Entries that can't be removed stay, without an error. Does
// nothing when path itself is a link or not a directory. True when nothing is left at path.
bool RemoveTreeNoFollow(const std::string& path);

struct VolumeInformation {
  std::uint64_t file_system_id = 0;
  std::uint64_t max_name_length = 0;
  std::uint64_t flags = 0;
};
// statvfs of the folder; nullopt when it fails.
std::optional<VolumeInformation> QueryVolume(const std::string& path);

}  // namespace tolbrin::platform
