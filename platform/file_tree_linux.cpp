/*
 * Removes folder trees without following symbolic links, tells file kinds apart with lstat, and
 * reads volume facts through statvfs. RemoveTreeNoFollow opens the root with O_NOFOLLOW and hands
 * its descriptor to RemoveContents. RemoveContents works only through descriptors relative to the
 * parent, trying each entry first as a non-folder and only then opening it as a folder, down to
 * kMaxDepth levels. Success is judged afterwards by whether anything is still at the path.
 */
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "platform/file_tree.h"

namespace tolbrin::platform {

namespace {

// Folders nested deeper are left in place, so every rmdir above them fails and RemoveTreeNoFollow
// returns false.
constexpr int kMaxDepth = 128;

std::vector<std::string> EntryNames(int dir_fd) {
  std::vector<std::string> names;
  // fdopendir takes the descriptor it is given and closedir closes it, so a duplicate keeps the
  // caller's dir_fd open for unlinkat and openat.
  int dup_fd = ::fcntl(dir_fd, F_DUPFD_CLOEXEC, 0);
  if (dup_fd < 0) return names;
  DIR* dir = ::fdopendir(dup_fd);
  if (dir == nullptr) {
    ::close(dup_fd);
    return names;
  }
  // All names are listed before any is removed, so removal never changes the directory while it is
  // being read.
  while (dirent* e = ::readdir(dir)) {
    std::string name = e->d_name;
    if (name != "." && name != "..") names.push_back(std::move(name));
  }
  ::closedir(dir);
  return names;
}

// Lets the owner change the folder's entries, as a reset of read-only attributes would.
void MakeWritable(int dir_fd) {
  struct stat st {};
  // Only the owner's rwx bits are added; the setuid, setgid, sticky and other bits are kept. A
  // failed fchmod is ignored, and the later unlinks then fail and leave their entries.
  if (::fstat(dir_fd, &st) == 0 && (st.st_mode & S_IRWXU) != S_IRWXU)
    ::fchmod(dir_fd, (st.st_mode & 07777) | S_IRWXU);
}

void RemoveContents(int dir_fd, int depth) {
  MakeWritable(dir_fd);
  for (const std::string& name : EntryNames(dir_fd)) {
    // Flag 0 removes any non-folder, a link included but never its target; a folder fails here and
    // goes on to be opened.
    if (::unlinkat(dir_fd, name.c_str(), 0) == 0) continue;
    if (depth >= kMaxDepth) continue;
    // If the name has become a link or a non-folder since it was listed, this open fails and the
    // entry is skipped.
    int sub = ::openat(dir_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (sub < 0) continue;
    // The folder is emptied first, because AT_REMOVEDIR removes only an empty folder.
    RemoveContents(sub, depth + 1);
    ::close(sub);
    ::unlinkat(dir_fd, name.c_str(), AT_REMOVEDIR);
  }
}

}  // namespace

bool IsRegularFileNoFollow(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool IsDirectoryNoFollow(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool RemoveTreeNoFollow(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd >= 0) {
    RemoveContents(fd, 0);
    ::close(fd);
    // rmdir never follows a link at the last component.
    ::rmdir(path.c_str());
  }
  struct stat st {};
  // A path that was missing from the start also gives true; a link or file at path is not opened
  // as a folder, stays, and gives false.
  return ::lstat(path.c_str(), &st) != 0 && errno == ENOENT;
}

std::optional<VolumeInformation> QueryVolume(const std::string& path) {
  struct statvfs vfs {};
  // statvfs follows links, unlike the other calls here.
  if (::statvfs(path.c_str(), &vfs) != 0) return std::nullopt;
  VolumeInformation info;
  info.file_system_id = vfs.f_fsid;
  info.max_name_length = vfs.f_namemax;
  info.flags = vfs.f_flag;
  return info;
}

}  // namespace tolbrin::platform
