// The installation's folder parameters, the run-once value that starts the launcher at the next
// logon, and the two tag files in the log folder through which the service and the launcher
// agree. Class methods only; every call opens, uses and closes what it needs.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <string>
#include <vector>

namespace tolbrin {

inline constexpr char kParamUserAppSupportPath[] = "UserAppSupportPath";
inline constexpr char kParamSystemAppPath[] = "SystemAppPath";
inline constexpr char kParamSystemAppLogPath[] = "SystemAppLogPath";
inline constexpr char kParamAppLibraryPath[] = "AppLibraryPath";

inline constexpr char kServiceRunningTagName[] = "tolbrinService.pid";
inline constexpr char kAutorunTagName[] = "tolbrinAutorun.pid";
// Written by the service before its shutdown pass: no launcher starts or suspends a machine
// while it is there (it counts only in the boot it was written in).
inline constexpr char kShutdownTagName[] = "tolbrinShutdown.pid";

class TQstApp {
 public:
  TQstApp() = delete;

  // Empty when the parameter file, the name or the value is missing.
  static std::string readProgramParam(const std::string& name);
  // Silently does nothing when the file cannot be written.
  static void writeProgramParam(const std::string& name, const std::string& value);
  // Empty when the value is missing.
  static std::string readRunOnce(const std::string& name);
  // Silently does nothing when it cannot be written; read it back to find out.
  static void writeRunOnce(const std::string& name, const std::string& value);

  // Tags: the process id in decimal, then CR LF; the service-running tag adds a second line, the
  // writing process's mark (platform::ProcessMark), since ids repeat. Readers of the first line
  // alone still find the id. Writes replace the file by rename and throw
  // std::system_error when they fail (also when the log folder parameter is missing, so that no
  // tag ever lands in the root folder).
  static void WriteAutorunTag(std::uint32_t pid);
  // True when no autorun tag is left.
  static bool DeleteAutorunTag();
  // True only when the autorun tag is a regular file (a link is never followed).
  static bool AutorunInProgress();
  // The host-shutdown mark: written like the other tags (replaced by rename, never through a
  // link). It is under way only while the mark is a regular file written in the current boot.
  static void WriteShutdownTag(std::uint32_t pid);
  // True when no mark is left.
  static bool DeleteShutdownTag();
  static bool HostShutdownUnderway();
  static std::string ShutdownTagPath();
  static void WriteServiceRunningTag(std::uint32_t pid);
  // True when no service-running tag is left.
  static bool DeleteServiceRunningTag();
  // True when the service-running tag already holds pid and this process's mark (and was
  // written in this boot); never when this process's mark can't be made. Otherwise the tag is
  // replaced by one naming this process and the answer is false.
  static bool serviceAlreadyRunning(std::uint32_t pid);

  // Log folder + tag name, read anew at each call; empty when "SystemAppLogPath" is unusable.
  static std::string AutorunTagPath();
  static std::string ServiceRunningTagPath();
};

// The lock that keeps one program of one user at a time: in the log folder, named after the
// program and the user's id, so every start of the program by that user finds the same file
// whatever its environment. Empty when "SystemAppLogPath" is unusable.
std::string InstanceLockPath(const std::string& program);

// A folder parameter with a trailing '/'; empty when it is missing or not an absolute path.
std::string ReadFolderParam(const std::string& name);

// The folder parameters that a background program needs and that are missing or not absolute,
// in the order "UserAppSupportPath", "SystemAppPath", "SystemAppLogPath", "AppLibraryPath".
std::vector<std::string> MissingFolderParams();

// For the background programs, right after reading their parameters: when the parameter file
// is there but can't be read, writes one line with the reason on err and returns false; when a
// folder parameter is missing, writes one clear line per parameter on err ("<program>: ...") and
// returns false;
// the program then ends with a non-zero code without logging anything.
bool CheckFolderParams(const std::string& program, std::ostream& err);

// What every program does first, before it writes anything: a write beyond a file-size limit,
// or to a pipe nobody reads any more (standard error), fails (and is dropped or reported)
// instead of killing the program.
void PrepareProgramProcess();

// Start-up of a background program: PrepareProgramProcess, then DaemonName, DaemonLogFileName
// ("<name>.log") and the four folder globals from ReadFolderParam, then
// CheckFolderParams(name, err).
bool InitializeDaemonGlobals(const std::string& daemon_name, std::ostream& err);

}  // namespace tolbrin
