#include "core/startup_checks.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string_view>

#include "core/startup_globals.h"
#include "platform/process_list.h"
#include "platform/sysroot.h"

namespace fs = std::filesystem;

namespace tolbrin {

namespace {

constexpr char kVMwareConfig[] = "/etc/vmware/config";
constexpr char kServiceUnit[] = "/etc/systemd/system/TolbrinSvc.service";
constexpr char kServiceProgram[] = "TolbrinService";

std::string_view TrimView(std::string_view s) {
  size_t b = 0, e = s.size();
  while (b < e && static_cast<unsigned char>(s[b]) <= 32) ++b;
  while (e > b && static_cast<unsigned char>(s[e - 1]) <= 32) --e;
  return s.substr(b, e - b);
}

char LowerAscii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool EqualsNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (LowerAscii(a[i]) != LowerAscii(b[i])) return false;
  return true;
}

std::string WithSlash(std::string folder) {
  if (folder.empty() || folder.back() != '/') folder += '/';
  return folder;
}

bool FileExists(const std::string& path) {
  std::error_code ec;
  return fs::exists(fs::path(path), ec);
}

}  // namespace

std::string GetWorkstationInstallPath() {
  std::ifstream in(platform::SysPath(kVMwareConfig), std::ios::binary);
  if (!in) return {};
  std::string line, bindir;
  while (std::getline(in, line)) {
    std::string_view l = TrimView(line);
    if (l.empty() || l[0] == '#') continue;
    size_t eq = l.find('=');
    if (eq == std::string_view::npos || TrimView(l.substr(0, eq)) != "bindir") continue;
    std::string_view v = TrimView(l.substr(eq + 1));
    if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
    bindir = std::string(v);  // the last line of a repeated key counts, as VMware reads it
  }
  return bindir.empty() ? std::string() : WithSlash(bindir);
}

bool IsPlayerInstall(const std::string& folder) {
  std::string f = WithSlash(folder);
  std::string suffix(platform::kExeSuffix);
  return !FileExists(f + "vmware" + suffix) && FileExists(f + "vmplayer" + suffix);
}

std::string VMwareProductName() { return PlayerMode ? "VMware Player" : "VMware Workstation"; }

namespace {
ProcessSnapshotFn& SnapshotSource() {
  static ProcessSnapshotFn source;
  return source;
}
}  // namespace

void SetProcessSnapshot(ProcessSnapshotFn snapshot) { SnapshotSource() = std::move(snapshot); }

bool ProcessIsRunning(const std::string& exe_name) {
  auto list = SnapshotSource() ? SnapshotSource()() : platform::SnapshotProcesses();
  for (const auto& p : list) {
    std::string_view name = p.exe_file;
    size_t slash = name.rfind('/');
    std::string_view file = slash == std::string_view::npos ? name : name.substr(slash + 1);
    if (EqualsNoCase(file, exe_name) || EqualsNoCase(name, exe_name)) return true;
  }
  return false;
}

namespace {

// The unit's Description= stands for the service's display name; "" when missing.
std::string ServiceDisplayName() {
  std::ifstream in(platform::SysPath(kServiceUnit), std::ios::binary);
  if (!in) return {};
  std::string line, section, description;
  while (std::getline(in, line)) {
    std::string_view l = TrimView(line);
    if (l.empty() || l[0] == '#' || l[0] == ';') continue;
    if (l.front() == '[') {
      section = std::string(l);
      continue;
    }
    size_t eq = l.find('=');
    if (section != "[Unit]" || eq == std::string_view::npos) continue;
    if (TrimView(l.substr(0, eq)) == "Description") description = TrimView(l.substr(eq + 1));
  }
  return description;
}

}  // namespace

bool ServiceIsRunning() {
  if (ServiceDisplayName().empty()) return false;
  return ProcessIsRunning(std::string(kServiceProgram) + std::string(platform::kExeSuffix));
}

TExeVersion GetExeVersion() {
  TExeVersion v;
  v.Major = TOLBRIN_VERSION_MAJOR;
  v.Minor = TOLBRIN_VERSION_MINOR;
  v.Release = TOLBRIN_VERSION_RELEASE;
  v.Build = TOLBRIN_VERSION_BUILD;
  return v;
}

std::string GetExeVersionText(const TExeVersion& v) {
  return std::to_string(v.Major) + "." + std::to_string(v.Minor) + "." + std::to_string(v.Build);
}

std::string GetExeVersionText() { return GetExeVersionText(GetExeVersion()); }

std::string FormatByteSize(std::uint64_t bytes) {
  // The tenth digit is capped at 9: a rest of 1000 to 1023 would otherwise read ".10".
  auto tenth = [](std::uint64_t rest) { return std::min<std::uint64_t>(rest / 100, 9); };
  std::uint64_t kb = bytes / 1024;
  if (kb < 1024) return std::to_string(kb) + " kB";
  std::uint64_t mb = kb / 1024, d = tenth(kb % 1024);
  if (mb < 1024) return std::to_string(mb) + (d > 5 ? "." + std::to_string(d) : "") + " MB";
  std::uint64_t gb = mb / 1024;
  d = tenth(mb % 1024);
  if (gb < 1024) return std::to_string(gb) + (d > 1 ? "." + std::to_string(d) : "") + " GB";
  std::uint64_t tb = gb / 1024;
  d = tenth(gb % 1024);
  return std::to_string(tb) + (d > 1 ? "." + std::to_string(d) : "") + " TB";
}

bool HasFullDiskAccess() { return true; }

void DoNothing() {}

}  // namespace tolbrin
