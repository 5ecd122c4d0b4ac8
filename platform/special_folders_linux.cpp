/*
 * Maps the shell folder identifiers to Linux folders that end in '/', and also gives the temporary
 * folder and the host name. ShellFolder first finds the home folder: HOME if it is absolute, else
 * the passwd entry. It builds the local data and desktop paths from that folder, and the desktop
 * lookup first reads XDG_DESKTOP_DIR from user-dirs.dirs. Any failure gives "" rather than an
 * error.
 */
#include <pwd.h>
#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "platform/special_folders.h"
#include "platform/sysroot.h"

namespace tolbrin::platform {

namespace {

std::string WithSlash(std::string s) {
  if (!s.empty() && s.back() != '/') s += '/';
  return s;
}

// Only absolute values count, as the XDG rules say.
std::string AbsoluteEnv(const char* name) {
  const char* v = getenv(name);
  if (v == nullptr || v[0] != '/') return "";
  return v;
}

std::string HomeFolder() {
  std::string home = AbsoluteEnv("HOME");
  if (!home.empty()) return WithSlash(home);
  // The buffer is a fixed 4096 bytes, so an entry that does not fit makes getpwuid_r fail and the
  // home comes out as "".
  struct passwd pw {};
  struct passwd* found = nullptr;
  char buf[4096];
  if (getpwuid_r(geteuid(), &pw, buf, sizeof buf, &found) == 0 && found != nullptr &&
      found->pw_dir != nullptr && found->pw_dir[0] == '/')
    return WithSlash(found->pw_dir);
  return "";
}

std::string ConfigFolder(const std::string& home) {
  std::string config = AbsoluteEnv("XDG_CONFIG_HOME");
  if (!config.empty()) return WithSlash(config);
  return home.empty() ? "" : home + ".config/";
}

// XDG_DESKTOP_DIR="$HOME/Desktop" or an absolute path; "" when not set there.
std::string DesktopFromUserDirs(const std::string& home) {
  std::string config = ConfigFolder(home);
  if (config.empty()) return "";
  std::ifstream in(config + "user-dirs.dirs");
  std::string line;
  while (std::getline(in, line)) {
    size_t start = line.find_first_not_of(" \t");
    // The 16-character compare must match the key and '=' exactly, so a commented line or
    // "XDG_DESKTOP_DIR =" is skipped.
    if (start == std::string::npos || line.compare(start, 16, "XDG_DESKTOP_DIR=") != 0) continue;
    std::string value = line.substr(start + 16);
    while (!value.empty() && (value.back() == '\r' || value.back() == ' ' || value.back() == '\t'))
      value.pop_back();
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"')
      value = value.substr(1, value.size() - 2);
    // With "$HOME/Desktop" and home "/home/a/", rest becomes "Desktop" and the result is
    // "/home/a/Desktop/"; the slash is dropped because home already ends in one.
    if (value.compare(0, 5, "$HOME") == 0) {
      if (home.empty()) return "";
      std::string rest = value.substr(5);
      if (!rest.empty() && rest.front() == '/') rest.erase(0, 1);
      return WithSlash(home + rest);
    }
    // A relative value is skipped and the search goes on to later lines.
    if (!value.empty() && value.front() == '/') return WithSlash(value);
  }
  return "";
}

}  // namespace

std::string ShellFolder(int folder_id) {
  std::string home = HomeFolder();
  switch (folder_id) {
    case kFolderLocalAppData: {
      std::string data = AbsoluteEnv("XDG_DATA_HOME");
      if (!data.empty()) return WithSlash(data);
      return home.empty() ? "" : home + ".local/share/";
    }
    case kFolderDesktop:
    case kFolderDesktopDirectory: {
      std::string desktop = DesktopFromUserDirs(home);
      if (!desktop.empty()) return desktop;
      return home.empty() ? "" : home + "Desktop/";
    }
    case kFolderAppData:
      return home;
    case kFolderCommonAppData:
      return WithSlash(SysPath("/etc/"));
    default:
      return "";
  }
}

std::string TemporaryFolder() {
  const char* v = getenv("TMPDIR");
  if (v != nullptr && v[0] != '\0') return WithSlash(v);
  return "/tmp/";
}

std::string HostName() {
  char buf[256] = {};
  // Reading at most one byte less than the zeroed buffer keeps a terminator even when a long name
  // is cut short.
  if (gethostname(buf, sizeof buf - 1) != 0) return "";
  return buf;
}

}  // namespace tolbrin::platform
