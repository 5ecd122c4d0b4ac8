// File operations that never follow a symbolic link at the last path component, and the
// replace-by-rename write that keeps readers from ever seeing half a file.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tolbrin::platform {

// Appends to an existing regular file. False when it is missing, a link, not a regular file (a
// pipe is never waited on), or the write fails; errno says why.
bool AppendFileNoFollow(const std::string& path, std::string_view data);
// Creates or empties the file and writes data. False on any failure or when path is a link.
bool WriteFileNoFollow(const std::string& path, std::string_view data);
// Creates the file only when nothing (not even a dangling link) is at path.
bool CreateFileExclusive(const std::string& path, std::string_view data);
// Whole contents of a regular file; nullopt when missing, a link, not a regular file (a pipe is
// never waited on), or unreadable.
std::optional<std::string> ReadFileNoFollow(const std::string& path);
// Removes the name itself (a link is removed, never its target). True when nothing is left.
bool RemoveNoFollow(const std::string& path);
// Renames without replacing an existing target.
bool RenameNoReplace(const std::string& from, const std::string& to);
// Writes data to a temporary file in the same folder and renames it over path. The old
// contents stay whole when anything fails. The file is created with `mode`, less the
// process umask, which is never changed.
bool WriteFileAtomic(const std::string& path, std::string_view data, unsigned mode = 0644);
// What CopyRegularFile did; `error` is the errno of a failure.
enum class CopyOutcome { kCopied, kMissing, kNotRegular, kFailed };
struct CopyResult {
  CopyOutcome outcome = CopyOutcome::kFailed;
  int error = 0;
};
// Copies the regular file at `from` to `to`, written beside `to` and renamed over it, a block at
// a time (a log of any size costs the same memory). `from` is opened without following a link
// and without waiting for a pipe's writer: a link, a pipe, a folder or a device is not copied
// (kNotRegular). Nothing at `from`, or a folder in its path missing, is kMissing. The copy gets
// the permission bits of `from`, less the umask. With kFollowed a link at `from` is read through
// (for the program's own files, which a packager may link); the target's rule stays the same.
enum class SourceLink { kRefused, kFollowed };
CopyResult CopyRegularFile(const std::string& from, const std::string& to,
                           SourceLink source = SourceLink::kRefused);
// Whether path names a symbolic link.
bool IsSymlink(const std::string& path);

// What a path names, links followed, in one status call. `error` is the errno of a failed call
// (0 on success); EOVERFLOW means the file is there but too large for the status record.
struct PathStatus {
  int error = 0;
  bool regular = false;
  bool folder = false;
  std::uint64_t size = 0;
  // Which file it is (two paths with the same pair name one file: links, hard links) and when
  // it last changed: equal records mean the same, unchanged file.
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::int64_t modified_ns = 0;
  std::int64_t changed_ns = 0;
  bool operator==(const PathStatus&) const = default;
};
PathStatus StatPath(const std::string& path);

}  // namespace tolbrin::platform
