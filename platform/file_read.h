// Whole-file reads for the readers of VMware's and our own text files.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace tolbrin::platform {

// Reads the file at path whole, following symbolic links (VMware folders may hold links).
// nullopt when nothing is there: no such path, a dangling link, or a folder of that name
// (a folder is no file, as for the file-exists test of the readers).
// Throws std::system_error naming the path when something else is there that can't be read:
// no permission, a pipe or device, an I/O error, or a file above max_bytes.
std::optional<std::string> ReadWholeFile(const std::string& path, std::uint64_t max_bytes);

// True when a regular file (links followed) is at path.
bool RegularFileExists(const std::string& path);

}  // namespace tolbrin::platform
