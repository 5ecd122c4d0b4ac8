/*
 * Reads a whole file into memory under a size bound: ReadWholeFile opens without blocking, tests
 * what it found with fstat, then reads in 64 KiB chunks. Missing names and folders give nullopt;
 * every other failure throws through Fail with the path in the message.
 */
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <system_error>

#include "platform/file_read.h"

namespace tolbrin::platform {

namespace {

[[noreturn]] void Fail(int err, const std::string& path, const char* what) {
  throw std::system_error(err, std::generic_category(), std::string(what) + ": " + path);
}

// ENOTDIR counts as missing: a path whose parent part is a file, as in "a.txt/b", has nothing at
// it.
bool IsMissing(int err) {
  return err == ENOENT || err == ENOTDIR;
}

// Closes the descriptor on every way out of ReadWholeFile, the throws from Fail included.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

}  // namespace

std::optional<std::string> ReadWholeFile(const std::string& path, std::uint64_t max_bytes) {
  if (path.empty()) return std::nullopt;
  // O_NONBLOCK: a pipe named like the file must not block the open.
  Fd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  if (fd.get() < 0) {
    int err = errno;
    if (IsMissing(err)) return std::nullopt;
    if (err == EISDIR) return std::nullopt;
    Fail(err, path, "Cannot open file");
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) Fail(errno, path, "Cannot read file");
  // A read-only open of a folder can succeed without EISDIR, so folders are caught here too and
  // given as missing.
  if (S_ISDIR(st.st_mode)) return std::nullopt;
  if (!S_ISREG(st.st_mode)) Fail(EINVAL, path, "Not a regular file");
  // Tested before any read, so with max_bytes 100 a 101-byte file throws EFBIG without being read.
  if (static_cast<std::uint64_t>(st.st_size) > max_bytes) Fail(EFBIG, path, "File too large");

  std::string data;
  data.reserve(static_cast<size_t>(st.st_size));
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      Fail(errno, path, "Cannot read file");
    }
    if (n == 0) break;
    // The file may grow while it is read; the bound holds for what we keep.
    if (data.size() + static_cast<size_t>(n) > max_bytes) Fail(EFBIG, path, "File too large");
    data.append(buf, static_cast<size_t>(n));
  }
  return data;
}

bool RegularFileExists(const std::string& path) {
  struct stat st {};
  return !path.empty() && ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace tolbrin::platform
