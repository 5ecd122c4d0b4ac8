/*
 * SandboxEnv makes a fresh folder under the temp directory, saves the listed environment
 * variables, points home, XDG folders, sysroot, TMPDIR and the system bus into the folder, resets
 * the start-up globals and installs recording dialogs; its destructor undoes this and deletes the
 * folder. Sandbox owns one SandboxEnv per GoogleTest case, made in SetUp and destroyed in
 * TearDown, and copies its root and dialogs into protected fields. LogLines reads a log file and
 * strips its timestamps.
 */
#include "support/sandbox.h"

#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <regex>
#include <sstream>
#include <stdexcept>

#include "core/log_writer.h"
#include "core/startup_globals.h"

namespace fs = std::filesystem;

namespace tolbrin::test {

namespace {
// Every variable the constructor sets or unsets must be listed here, or the destructor will not
// put it back.
const char* kEnvNames[] = {
    "HOME",           "XDG_DATA_HOME",          "XDG_CONFIG_HOME", "XDG_CACHE_HOME",
    "XDG_STATE_HOME", "XDG_RUNTIME_DIR",        "TOLBRIN_SYSROOT", "TMPDIR",
    "VMSIM_STATE",    "DBUS_SYSTEM_BUS_ADDRESS"};
}

SandboxEnv::SandboxEnv() {
  // mkdtemp fills in the XXXXXX in place and creates the folder; if that fails the constructor
  // throws.
  std::string tmpl = (fs::temp_directory_path() / "tolbrin-test-XXXXXX").string();
  if (!mkdtemp(tmpl.data())) throw std::runtime_error("cannot create a sandbox folder");
  root_ = tmpl;
  for (const char* name : kEnvNames) {
    const char* v = getenv(name);
    // An unset variable is saved as a marker value, so a variable that was set but empty comes
    // back set.
    saved_env_.emplace_back(name, v ? std::string(v) : std::string("\x01unset"));
  }
  fs::create_directories(root_ / "home");
  fs::create_directories(root_ / "sysroot");
  fs::create_directories(root_ / "tmp");
  setenv("HOME", (root_ / "home").c_str(), 1);
  setenv("XDG_DATA_HOME", (root_ / "home/.local/share").c_str(), 1);
  setenv("XDG_CONFIG_HOME", (root_ / "home/.config").c_str(), 1);
  setenv("XDG_CACHE_HOME", (root_ / "home/.cache").c_str(), 1);
  setenv("XDG_STATE_HOME", (root_ / "home/.local/state").c_str(), 1);
  setenv("TOLBRIN_SYSROOT", (root_ / "sysroot").c_str(), 1);
  setenv("TMPDIR", (root_ / "tmp").c_str(), 1);
  // Unset so the code under test sees no runtime folder or VMSIM_STATE from the host.
  unsetenv("XDG_RUNTIME_DIR");
  unsetenv("VMSIM_STATE");
  // The system bus of the sandbox: none until a test starts one (FakeSystemBus).
  setenv("DBUS_SYSTEM_BUS_ADDRESS", ("unix:path=" + (root_ / "system_bus").string()).c_str(), 1);
  ResetStartupGlobals();
  SetLogClock(nullptr);
  SetDialogs(&dialogs_);
}

SandboxEnv::~SandboxEnv() {
  // The reverse of the constructor: dialogs and globals are detached before the environment is
  // restored.
  SetDialogs(nullptr);
  SetLogClock(nullptr);
  ResetStartupGlobals();
  for (auto& [name, value] : saved_env_) {
    if (value == "\x01unset")
      unsetenv(name.c_str());
    else
      setenv(name.c_str(), value.c_str(), 1);
  }
  std::error_code ec;
  // Make everything removable again (tests may drop write bits).
  for (auto it = fs::recursive_directory_iterator(root_, fs::directory_options::skip_permission_denied, ec);
       it != fs::recursive_directory_iterator(); it.increment(ec)) {
    // Only real folders get owner rwx added, so remove_all can enter and empty folders a test made
    // read-only; symlinks are skipped so nothing outside the sandbox changes, and errors land in
    // ec so the destructor never throws.
    if (it->is_directory(ec) && !it->is_symlink(ec))
      fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
  }
  fs::permissions(root_, fs::perms::owner_all, fs::perm_options::add, ec);
  fs::remove_all(root_, ec);
}

std::string SandboxEnv::Path(const std::string& relative) const { return (root_ / relative).string(); }

std::string SandboxEnv::WriteFile(const std::string& relative, const std::string& contents) const {
  fs::path p = root_ / relative;
  fs::create_directories(p.parent_path());
  // Binary and truncating: the bytes are written exactly and replace any earlier contents.
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << contents;
  return p.string();
}

void Sandbox::SetUp() {
  env_ = std::make_unique<SandboxEnv>();
  // These copies stay valid until TearDown, which clears dialogs_ before env_ is destroyed.
  root_ = env_->root();
  dialogs_ = &env_->dialogs();
}

std::string Sandbox::LogAsService() const {
  // With a root of /t/r this returns /t/r/logs/TolbrinService.log.
  DaemonName = "TolbrinService";
  DaemonLogPath = Path("logs/");
  DaemonLogFileName = "TolbrinService.log";
  return DaemonLogPath + DaemonLogFileName;
}

void Sandbox::TearDown() {
  dialogs_ = nullptr;
  env_.reset();
}

std::string Sandbox::ReadFile(const std::string& path) {
  // A missing file gives a stream with nothing to read, so the result is "".
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::vector<std::string> LogLines(const std::string& path) {
  // The stamp must start the line: a space, the date, a space, the time to milliseconds and a
  // space, 25 characters in all, which are cut.
  static const std::regex stamp(R"(^ \d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\.\d{3} )");
  std::vector<std::string> lines;
  std::string all = Sandbox::ReadFile(path);
  size_t pos = 0;
  while (pos < all.size()) {
    size_t nl = all.find('\n', pos);
    std::string line = all.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos);
    // The CR is dropped before the stamp match, so CR LF and LF files give the same lines.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    std::smatch m;
    if (std::regex_search(line, m, stamp)) line = line.substr(m.length());
    lines.push_back(line);
    // A file that ends in a newline gives no empty last line, since pos then reaches the size;
    // without one, the last part is still kept.
    if (nl == std::string::npos) break;
    pos = nl + 1;
  }
  return lines;
}

}  // namespace tolbrin::test
