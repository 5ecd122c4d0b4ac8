#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <memory>
#include <string>

#include "platform/files.h"

namespace tolbrin::platform {

namespace {

bool WriteAll(int fd, std::string_view data) {
  const char* p = data.data();
  size_t left = data.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
  return true;
}

bool WriteAndClose(int fd, std::string_view data) {
  if (fd < 0) return false;
  bool ok = WriteAll(fd, data);
  if (::close(fd) != 0) ok = false;
  return ok;
}

// Six letters or digits, as mkstemp would choose them.
std::string RandomSuffix() {
  static const char kChars[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  unsigned char bytes[6] = {};
  if (::getrandom(bytes, sizeof bytes, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof bytes)) {
    static std::atomic<unsigned> counter{0};
    unsigned long long v = (static_cast<unsigned long long>(::getpid()) << 20) ^
                           static_cast<unsigned long long>(::time(nullptr)) ^
                           (++counter * 2654435761u);
    for (auto& b : bytes) {
      b = static_cast<unsigned char>(v);
      v = v * 6364136223846793005ull + 1442695040888963407ull;
    }
  }
  std::string out;
  for (unsigned char b : bytes) out += kChars[b % (sizeof kChars - 1)];
  return out;
}

}  // namespace

bool AppendFileNoFollow(const std::string& path, std::string_view data) {
  // O_NONBLOCK: a pipe swapped in at the path must not hold the writer until someone reads it;
  // whatever was opened is written only when it is a regular file.
  int fd =
      ::open(path.c_str(), O_WRONLY | O_APPEND | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return false;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    errno = EINVAL;
    return false;
  }
  return WriteAndClose(fd, data);
}

bool WriteFileNoFollow(const std::string& path, std::string_view data) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
  return WriteAndClose(fd, data);
}

bool CreateFileExclusive(const std::string& path, std::string_view data) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  return WriteAndClose(fd, data);
}

std::optional<std::string> ReadFileNoFollow(const std::string& path) {
  // O_NONBLOCK: a pipe at the path must not hold the reader until someone writes to it.
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return std::nullopt;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return std::nullopt;
  }
  std::string out;
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      ::close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

bool RemoveNoFollow(const std::string& path) {
  if (::unlink(path.c_str()) == 0) return true;
  return errno == ENOENT;
}

bool RenameNoReplace(const std::string& from, const std::string& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return true;
  if (errno != EINVAL && errno != ENOSYS) return false;
  // File systems without RENAME_NOREPLACE: a hard link fails on an existing target.
  if (::link(from.c_str(), to.c_str()) != 0) return false;
  ::unlink(from.c_str());
  return true;
}

namespace {

// Writes `path` through a new file beside it that is renamed over it once whole, so a reader
// never sees half a file. The file is created with its mode at once and the kernel applies the
// umask: reading the umask would mean setting it, and meanwhile every other thread would create
// files open to all. `fill` writes the content. Gives 0, or the errno that stopped it.
int WriteThroughTemp(const std::string& path, mode_t mode, const std::function<bool(int)>& fill) {
  std::string tmp;
  int fd = -1;
  for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
    tmp = path + ".tmp" + RandomSuffix();
    fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd < 0 && errno != EEXIST) return errno;
  }
  if (fd < 0) return EEXIST;
  errno = 0;
  int error = 0;
  if (!fill(fd) || ::fsync(fd) != 0) error = errno != 0 ? errno : EIO;
  if (::close(fd) != 0 && error == 0) error = errno;
  if (error == 0 && ::rename(tmp.c_str(), path.c_str()) == 0) return 0;
  if (error == 0) error = errno;
  ::unlink(tmp.c_str());
  return error;
}

}  // namespace

bool WriteFileAtomic(const std::string& path, std::string_view data, unsigned mode) {
  return WriteThroughTemp(path, static_cast<mode_t>(mode),
                          [&](int fd) { return WriteAll(fd, data); }) == 0;
}

CopyResult CopyRegularFile(const std::string& from, const std::string& to, SourceLink source) {
  CopyResult result;
  const int follow = source == SourceLink::kFollowed ? 0 : O_NOFOLLOW;
  const int in = ::open(from.c_str(), O_RDONLY | follow | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (in < 0) {
    result.error = errno;
    if (errno == ENOENT || errno == ENOTDIR)
      result.outcome = CopyOutcome::kMissing;
    else if (errno == ELOOP)
      result.outcome = CopyOutcome::kNotRegular;
    return result;
  }
  struct stat st {};
  if (::fstat(in, &st) != 0) {
    result.error = errno;
    ::close(in);
    return result;
  }
  if (!S_ISREG(st.st_mode)) {
    result.outcome = CopyOutcome::kNotRegular;
    ::close(in);
    return result;
  }
  // In blocks: a log of a gigabyte costs one block of memory, not the file.
  result.error = WriteThroughTemp(to, st.st_mode & 0777, [in](int out) {
    constexpr size_t kBlock = 1 << 16;
    std::unique_ptr<char[]> block(new char[kBlock]);
    for (;;) {
      const ssize_t n = ::read(in, block.get(), kBlock);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return false;
      if (n == 0) return true;
      if (!WriteAll(out, std::string_view(block.get(), static_cast<size_t>(n)))) return false;
    }
  });
  ::close(in);
  if (result.error == 0) result.outcome = CopyOutcome::kCopied;
  return result;
}

bool IsSymlink(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

PathStatus StatPath(const std::string& path) {
  PathStatus out;
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) {
    out.error = errno;
    return out;
  }
  out.regular = S_ISREG(st.st_mode);
  out.folder = S_ISDIR(st.st_mode);
  out.size = static_cast<std::uint64_t>(st.st_size);
  out.device = static_cast<std::uint64_t>(st.st_dev);
  out.inode = static_cast<std::uint64_t>(st.st_ino);
  out.modified_ns = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  out.changed_ns = static_cast<std::int64_t>(st.st_ctim.tv_sec) * 1000000000 + st.st_ctim.tv_nsec;
  return out;
}

}  // namespace tolbrin::platform
