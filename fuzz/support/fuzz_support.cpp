/*
 * Builds, on first use, a private sandbox folder that every fuzz target writes into, and points
 * HOME, the XDG folders, TMPDIR and TOLBRIN_SYSROOT at it. Path and WriteFile map relative names
 * into that folder, and ReadFile and Exists inspect the files. ResetGlobals points the program's
 * globals back at the sandbox's data folder before each input. ConnectDatabase copies a template
 * database there the first time it is needed. Input hands out the fuzz bytes in order as single
 * bytes, length-prefixed fields and the rest, giving zeros and empty strings once they run out.
 */
#include "support/fuzz_support.h"

#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "core/app_db.h"
#include "core/dialogs.h"
#include "core/startup_globals.h"

namespace fs = std::filesystem;

namespace tolbrin::fuzz {

namespace {

std::string MakeRoot() {
  // A target that finds a fault ends without its exit handlers, leaving its folder behind:
  // scripts/run-fuzz.sh names a folder of its own here and removes it after the run.
  std::string tmpl;
  std::error_code ec;
  // TOLBRIN_FUZZ_TMP wins when set and non-empty, then /dev/shm if it is writable, then the system
  // temporary folder.
  const char* parent = ::getenv("TOLBRIN_FUZZ_TMP");
  if (parent && *parent)
    tmpl = (fs::path(parent) / "tolbrin-fuzz-XXXXXX").string();
  else if (fs::is_directory("/dev/shm", ec) && ::access("/dev/shm", W_OK) == 0)
    tmpl = "/dev/shm/tolbrin-fuzz-XXXXXX";
  else
    tmpl = (fs::temp_directory_path() / "tolbrin-fuzz-XXXXXX").string();
  // mkdtemp replaces the XXXXXX in tmpl with the created folder's name.
  if (!::mkdtemp(tmpl.data())) Fail(__FILE__, __LINE__, "mkdtemp failed for " + tmpl);
  const fs::path root(tmpl);
  for (const char* dir : {"home/.config", "home/.local/share", "sysroot", "tmp", "data"})
    fs::create_directories(root / dir);
  ::setenv("HOME", (root / "home").c_str(), 1);
  ::setenv("XDG_DATA_HOME", (root / "home/.local/share").c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", (root / "home/.config").c_str(), 1);
  ::setenv("XDG_CACHE_HOME", (root / "home/.cache").c_str(), 1);
  ::setenv("XDG_STATE_HOME", (root / "home/.local/state").c_str(), 1);
  ::setenv("TOLBRIN_SYSROOT", (root / "sysroot").c_str(), 1);
  ::setenv("TMPDIR", (root / "tmp").c_str(), 1);
  ::unsetenv("XDG_RUNTIME_DIR");
  // Stored times are local clock time; one zone keeps the time properties exact.
  ::setenv("TZ", "UTC", 1);
  ::tzset();
  // Kept apart from Root()'s string, which is destroyed before this handler runs.
  static const std::string* const removed_at_exit = new std::string(tmpl);
  // A plain function given to atexit cannot capture, so the handler reads the path through the
  // static pointer.
  std::atexit([] {
    std::error_code ec;
    fs::remove_all(*removed_at_exit, ec);
  });
  // The trailing slash lets Path join relative names by plain concatenation.
  return tmpl + "/";
}

}  // namespace

const std::string& Root() {
  // Created once on the first call; every later call returns the same folder.
  static const std::string root = MakeRoot();
  return root;
}

std::string Path(const std::string& relative) {
  return Root() + relative;
}

std::string WriteFile(const std::string& relative, std::string_view contents) {
  const std::string path = Path(relative);
  fs::create_directories(fs::path(path).parent_path());
  // An existing file is truncated, not appended to.
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(contents.data(), static_cast<std::streamsize>(contents.size()));
  if (!out) Fail(__FILE__, __LINE__, "unable to write " + path);
  return path;
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  // A missing file reads as an empty string, the same as an empty file.
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

bool Exists(const std::string& path) {
  std::error_code ec;
  // symlink_status counts a dangling link as existing; if the status lookup fails, the result is
  // false.
  return fs::exists(fs::symlink_status(path, ec));
}

std::string DataFolder() {
  return Path("data/");
}

void ResetGlobals() {
  ResetStartupGlobals();
  UserAppSupportPath = DataFolder();
  SetDialogs(nullptr);
}

void ConnectDatabase() {
  // Connects at most once per process; later calls return at once.
  if (TAppDB::Connected()) return;
  const std::string db = DataFolder() + "tolbrin.db";
  std::error_code ec;
  // The template is copied only when the database is missing, so its state carries over between
  // inputs in the same folder.
  if (!fs::exists(db, ec)) fs::copy_file(TOLBRIN_TEMPLATE_DB, db, ec);
  if (ec) Fail(__FILE__, __LINE__, "unable to copy the database template: " + ec.message());
  // UserAppSupportPath is pointed at the data folder only for the connect, then restored.
  const std::string saved = UserAppSupportPath;
  UserAppSupportPath = DataFolder();
  TAppDB::connectToSQLDatabase();
  UserAppSupportPath = saved;
}

std::uint8_t Input::Byte() {
  // Past the end, Byte returns 0 and leaves the position where it is.
  return pos_ < size_ ? static_cast<std::uint8_t>(data_[pos_++]) : 0;
}

std::string Input::Field() {
  std::size_t n = Byte();
  // The length byte is capped at the bytes left: a length of 10 with 4 bytes left yields those 4.
  n = std::min(n, size_ - pos_);
  std::string out(data_ + pos_, n);
  pos_ += n;
  return out;
}

std::string Input::Rest() {
  std::string out(data_ + pos_, size_ - pos_);
  pos_ = size_;
  return out;
}

std::vector<TextLine> SplitWithEnds(std::string_view text) {
  std::vector<TextLine> lines;
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t brk = text.find_first_of("\r\n", pos);
    if (brk == std::string_view::npos) {
      lines.push_back({std::string(text.substr(pos)), ""});
      break;
    }
    // CRLF is one two-character ending, and a lone CR or LF is one. "a\r\nb\n" gives ("a", "\r\n")
    // and ("b", "\n"), with no empty last line.
    std::size_t len = text[brk] == '\r' && brk + 1 < text.size() && text[brk + 1] == '\n' ? 2 : 1;
    lines.push_back({std::string(text.substr(pos, brk - pos)), std::string(text.substr(brk, len))});
    pos = brk + len;
  }
  return lines;
}

void Fail(const char* file, int line, const std::string& what) {
  std::fprintf(stderr, "Property failed at %s:%d: %s\n", file, line, what.c_str());
  std::fflush(stderr);
  // std::abort ends the process as a crash, which the fuzzer reports together with the input.
  std::abort();
}

}  // namespace tolbrin::fuzz
