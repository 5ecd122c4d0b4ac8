#include "core/log_writer.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <mutex>
#include <set>
#include <system_error>

#include "core/startup_globals.h"
#include "platform/files.h"

namespace fs = std::filesystem;

namespace tolbrin {

namespace {

LogClock& Clock() {
  static LogClock clock;
  return clock;
}

constexpr char kCreating[] = "Creating new log...\r\n";
constexpr char kRollover[] = "Rollover new log...\r\n";

// Why a folder can't hold the log.
std::string FolderProblem(const std::string& folder) {
  if (folder.empty()) return "no log folder is set";
  std::error_code ec;
  auto st = fs::status(folder, ec);
  if (fs::exists(st)) return "it is not a folder";
  fs::create_directories(folder, ec);
  return ec ? ec.message() : "the folder can't be created";
}

// A line the log can't take is dropped, and so the log would say nothing about it: the first
// line of each kind of failure goes to standard error (the journal) with the reason, and so
// does every line that tells a failure of the job, which must reach someone. A caller that
// writes its line on standard error itself (`caller_says_it`) gets only the reason there.
// Standard error's own failures change nothing.
void ReportUnwritten(const std::string& path, const std::string& reason, const std::string& text,
                     bool caller_says_it) {
  static std::mutex mutex;
  static std::set<std::string> reported;
  bool first = false;
  {
    std::lock_guard<std::mutex> lock(mutex);
    first = reported.insert(path + '\n' + reason).second;
  }
  const bool say_text = !caller_says_it && (first || TellsAFailure(text));
  if (!first && !say_text) return;
  const std::string who = DaemonName.empty() ? "Tolbrin" : DaemonName;
  std::string out;
  if (first)
    out = who + ": cannot write the log " + path + ": " + reason +
          " (said once; lines meeting this are dropped, failures are said here)\n";
  if (say_text) out += who + ":" + LogTimestamp() + text + "\n";
  std::fwrite(out.data(), 1, out.size(), stderr);
  std::fflush(stderr);
}

// Appends one line; false when it could not be written (and was reported as above).
bool AppendLine(const std::string& folder, const std::string& file_name, const std::string& text,
                bool caller_says_it) {
  // Logging never ends a program: a line that can't be written is dropped (and said once).
  const std::string path = folder + file_name;
  // Lines come from more than one thread: one at a time, so a rollover is never run twice.
  static std::mutex mutex;
  const std::lock_guard<std::mutex> lock(mutex);
  auto unwritten = [&](const std::string& reason) {
    ReportUnwritten(path, reason, text, caller_says_it);
    return false;
  };
  try {
    if (!EnsureFolder(folder)) return unwritten(FolderProblem(folder));
    errno = 0;
    if (!CreateIfNotExistsFile(path)) {
      const int err = errno;
      std::error_code ec;
      const bool there = fs::exists(fs::symlink_status(path, ec));
      return unwritten(there ? "it is not a regular file"
                       : err ? std::strerror(err)
                             : "it can't be created");
    }
    RollOverLog(path);
    errno = 0;
    if (!platform::AppendFileNoFollow(path, LogTimestamp() + text + "\r\n")) {
      const int err = errno;
      return unwritten(err == EINVAL ? "it is not a regular file" : std::strerror(err ? err : EIO));
    }
    return true;
  } catch (const std::exception& e) {
    return unwritten(e.what());
  } catch (...) {
    return false;
  }
}

bool WriteDaemonLine(const std::string& text, bool caller_says_it) {
  if (DebugLogging) return AppendLine(UserAppLogPath, "Debugging.log", text, caller_says_it);
  return AppendLine(DaemonLogPath, DaemonLogFileName, text, caller_says_it);
}

}  // namespace

void SetLogClock(LogClock clock) { Clock() = std::move(clock); }

std::string LogTimestamp() {
  auto now = Clock() ? Clock()() : std::chrono::system_clock::now();
  std::time_t t = std::chrono::system_clock::to_time_t(now);
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
  if (ms < 0) ms += 1000;
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[96];
  std::snprintf(buf, sizeof buf, " %04d-%02d-%02d %02d:%02d:%02d.%03d ", tm.tm_year + 1900,
                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<int>(ms));
  return buf;
}

void TraceLog(const std::string&) {}

bool EnsureFolder(const std::string& folder) {
  if (folder.empty()) return false;
  std::error_code ec;
  fs::create_directories(fs::path(folder), ec);
  return fs::is_directory(fs::path(folder), ec);
}

std::int64_t GetFileSize64(const std::string& path) {
  std::error_code ec;
  auto size = fs::file_size(fs::path(path), ec);
  return ec ? 0 : static_cast<std::int64_t>(size);
}

bool CreateIfNotExistsFile(const std::string& path) {
  std::error_code ec;
  if (fs::exists(fs::symlink_status(path, ec))) return fs::is_regular_file(fs::symlink_status(path, ec));
  TraceLog("CreateIfNotExistsFile : Creating");
  platform::CreateFileExclusive(path, kCreating);
  bool ok = fs::is_regular_file(fs::symlink_status(path, ec));
  TraceLog(ok ? "CreateIfNotExistsFile : Created OK" : "CreateIfNotExistsFile : Failed creating.");
  return ok;
}

void RollOverLog(const std::string& path) {
  std::error_code ec;
  if (!fs::exists(fs::symlink_status(path, ec))) {
    platform::CreateFileExclusive(path, kCreating);
    return;
  }
  if (GetFileSize64(path) <= kLogRolloverSize) return;
  platform::RemoveNoFollow(path + ".9");
  for (int n = 8; n >= 1; --n) {
    std::string from = path + "." + std::to_string(n);
    if (fs::exists(fs::symlink_status(from, ec)))
      platform::RenameNoReplace(from, path + "." + std::to_string(n + 1));
  }
  // When the current file can't be moved aside it is kept and appended to, never emptied.
  if (!platform::RenameNoReplace(path, path + ".1")) return;
  platform::CreateFileExclusive(path, kRollover);
}

bool TellsAFailure(const std::string& text) {
  return text.rfind("Error", 0) == 0 || text.rfind("Unable to", 0) == 0;
}

void AppendLogLine(const std::string& folder, const std::string& file_name, const std::string& text) {
  AppendLine(folder, file_name, text, false);
}

void WriteAppLog(const std::string& text) { AppendLogLine(UserAppLogPath, LogFileName, text); }

void WriteDaemonLog(const std::string& text) {
  WriteDaemonLine(text, false);
}

void LogMessage(const std::string& text) {
  if (!DaemonName.empty())
    WriteDaemonLog(text);
  else
    WriteAppLog(text);
}

void LogAndReport(const std::string& text) {
  if (!DaemonName.empty())
    WriteDaemonLine(text, true);
  else
    AppendLine(UserAppLogPath, LogFileName, text, true);
  const std::string who = DaemonName.empty() ? "Tolbrin" : DaemonName;
  const std::string out = who + ": " + text + "\n";
  std::fwrite(out.data(), 1, out.size(), stderr);
  std::fflush(stderr);
}

}  // namespace tolbrin
