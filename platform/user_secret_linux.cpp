/*
 * Reads the per-user key without following links, and creates it only when nothing is at its path.
 * The key is written to a uniquely named file beside it and then hard-linked into place, so
 * whichever process links first sets the key and a process that loses the race reads the other's
 * key.
 */
#include <errno.h>
#include <fcntl.h>
#include <pwd.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "platform/files.h"
#include "platform/user_secret.h"

namespace tolbrin::platform {

namespace {

std::string HomeFolder() {
  const char* home = getenv("HOME");
  if (home && *home) return home;
  std::vector<char> buf(16384);
  struct passwd pw {};
  struct passwd* found = nullptr;
  if (getpwuid_r(geteuid(), &pw, buf.data(), buf.size(), &found) == 0 && found && pw.pw_dir)
    return pw.pw_dir;
  return {};
}

bool EnsurePrivateFolder(const std::string& path) {
  // An existing folder is accepted whatever its mode; the only check is that it is a directory.
  if (::mkdir(path.c_str(), 0700) == 0) return true;
  if (errno != EEXIST) return false;
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool WriteWhole(int fd, const std::string& data) {
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    // A short write continues from its offset, and a write cut off by EINTR is retried.
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    done += static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

std::string UserSecretKeyPath() {
  std::string home = HomeFolder();
  if (home.empty()) return {};
  if (home.back() != '/') home += '/';
  return home + ".config/tolbrin/secret.key";
}

std::optional<std::string> LoadOrCreateUserSecretKey(const std::string& fresh) {
  std::string path = UserSecretKeyPath();
  if (path.empty()) return std::nullopt;
  if (auto key = ReadFileNoFollow(path)) return key;
  struct stat st {};
  // Something at the path that could not be read, such as a link or an unreadable file, is never
  // overwritten.
  if (::lstat(path.c_str(), &st) == 0) return std::nullopt;  // there, but not a readable file

  std::string tolbrin_dir = path.substr(0, path.rfind('/'));
  std::string config_dir = tolbrin_dir.substr(0, tolbrin_dir.rfind('/'));
  if (!EnsurePrivateFolder(config_dir) || !EnsurePrivateFolder(tolbrin_dir)) return std::nullopt;

  std::string tmpl = tolbrin_dir + "/.secret.key.XXXXXX";
  int fd = ::mkostemp(tmpl.data(), O_CLOEXEC);  // mode 0600
  if (fd < 0) return std::nullopt;
  // fsync makes the bytes durable before the file gets its visible name, so a crash cannot leave a
  // key that is only partly written.
  bool ok = ::fchmod(fd, 0600) == 0 && WriteWhole(fd, fresh) && ::fsync(fd) == 0;
  if (::close(fd) != 0) ok = false;
  // link() never replaces: the first key written stays the key.
  if (ok && ::link(tmpl.c_str(), path.c_str()) != 0 && errno != EEXIST) ok = false;
  ::unlink(tmpl.c_str());
  if (!ok) return std::nullopt;
  return ReadFileNoFollow(path);
}

}  // namespace tolbrin::platform
