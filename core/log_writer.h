// Text logs: one timestamped line per event, rolled over past 1 MiB, nine older generations.
// The target file follows the start-up globals (DaemonName selects the daemon log).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

namespace tolbrin {

// A line that can't be written is dropped; the first of each kind of failure is said on
// standard error with its reason, and a line that tells a failure of the job (TellsAFailure)
// is said there in its place, with the program's name.
void LogMessage(const std::string& text);
// A line that must reach the journal whether the log works or not: LogMessage, and the text on
// standard error once, with the program's name.
void LogAndReport(const std::string& text);
// Whether a log text tells a failure of the job: by the programs' wording it begins with
// "Error" or "Unable to".
bool TellsAFailure(const std::string& text);
void WriteAppLog(const std::string& text);
void WriteDaemonLog(const std::string& text);
void AppendLogLine(const std::string& folder, const std::string& file_name, const std::string& text);
// " yyyy-mm-dd hh:nn:ss.zzz " for the current local time.
std::string LogTimestamp();
void RollOverLog(const std::string& path);
bool EnsureFolder(const std::string& folder);
bool CreateIfNotExistsFile(const std::string& path);
std::int64_t GetFileSize64(const std::string& path);
void TraceLog(const std::string& text);

// The clock behind LogTimestamp; tests set a fixed one, an empty function restores the real clock.
using LogClock = std::function<std::chrono::system_clock::time_point()>;
void SetLogClock(LogClock clock);

inline constexpr std::int64_t kLogRolloverSize = 1048576;

}  // namespace tolbrin
