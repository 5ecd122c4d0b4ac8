#include "core/qst_app.h"

#include <cerrno>
#include <filesystem>
#include <ostream>
#include <system_error>

#include "core/startup_globals.h"
#include "core/text_ascii.h"
#include "platform/boot_time.h"
#include "platform/files.h"
#include "platform/process_list.h"
#include "platform/process_setup.h"
#include "platform/program_params.h"
#include "platform/run_once.h"

namespace fs = std::filesystem;

namespace tolbrin {

namespace {

std::string TagPath(const char* name) {
  std::string folder = ReadFolderParam(kParamSystemAppLogPath);
  return folder.empty() ? "" : folder + name;
}

bool Exists(const std::string& path) {
  std::error_code ec;
  return !path.empty() && fs::exists(fs::symlink_status(path, ec));
}

void WriteTag(const char* name, std::uint32_t pid, const std::string& mark = "") {
  std::string path = TagPath(name);
  if (path.empty())
    throw std::system_error(std::make_error_code(std::errc::no_such_file_or_directory),
                            std::string("Unable to write ") + name + ": the parameter " +
                                kParamSystemAppLogPath + " is not set");
  errno = 0;
  std::string text = std::to_string(pid) + "\r\n";
  if (!mark.empty()) text += mark + "\r\n";
  if (!platform::WriteFileAtomic(path, text, 0644)) {
    int err = errno ? errno : EIO;
    throw std::system_error(err, std::generic_category(), "Unable to write " + path);
  }
}

bool DeleteTag(const char* name) {
  std::string path = TagPath(name);
  // Without a log folder no tag of ours can exist anywhere.
  return path.empty() || platform::RemoveNoFollow(path);
}

struct TagContents {
  std::uint32_t pid = 0;  // 0 (never a real id) when the first line holds no number
  std::string mark;       // the second line, trimmed
};

TagContents ReadTag(const std::string& path) {
  TagContents tag;
  auto text = platform::ReadFileNoFollow(path);
  if (!text) return tag;
  const size_t end = text->find_first_of("\r\n");
  std::string line = Trim(text->substr(0, end));
  if (end != std::string::npos) {
    const size_t next =
        end + ((*text)[end] == '\r' && end + 1 < text->size() && (*text)[end + 1] == '\n' ? 2 : 1);
    const size_t next_end = text->find_first_of("\r\n", next);
    tag.mark = Trim(
        text->substr(next, next_end == std::string::npos ? std::string::npos : next_end - next));
  }
  if (line.empty() || line.size() > 10 || line.find_first_not_of("0123456789") != std::string::npos)
    return tag;
  unsigned long long n = std::stoull(line);
  tag.pid = n > 0xFFFFFFFFull ? 0 : static_cast<std::uint32_t>(n);
  return tag;
}

// Only the file the service writes is its tag: a folder, pipe or link of that name (dangling
// or not) would hold the launcher for nothing.
bool TagFileThere(const std::string& path) {
  std::error_code ec;
  return !path.empty() && fs::is_regular_file(fs::symlink_status(path, ec));
}

}  // namespace

std::string TQstApp::readProgramParam(const std::string& name) {
  return platform::ReadProgramParam(name);
}

void TQstApp::writeProgramParam(const std::string& name, const std::string& value) {
  platform::WriteProgramParam(name, value);
}

std::string TQstApp::readRunOnce(const std::string& name) {
  return platform::ReadRunOnce(name);
}

void TQstApp::writeRunOnce(const std::string& name, const std::string& value) {
  platform::WriteRunOnce(name, value);
}

std::string TQstApp::AutorunTagPath() {
  return TagPath(kAutorunTagName);
}
std::string TQstApp::ServiceRunningTagPath() {
  return TagPath(kServiceRunningTagName);
}

void TQstApp::WriteAutorunTag(std::uint32_t pid) {
  WriteTag(kAutorunTagName, pid);
}
bool TQstApp::DeleteAutorunTag() {
  return DeleteTag(kAutorunTagName);
}
bool TQstApp::AutorunInProgress() {
  return TagFileThere(AutorunTagPath());
}
std::string TQstApp::ShutdownTagPath() {
  return TagPath(kShutdownTagName);
}
void TQstApp::WriteShutdownTag(std::uint32_t pid) {
  WriteTag(kShutdownTagName, pid);
}
bool TQstApp::DeleteShutdownTag() {
  return DeleteTag(kShutdownTagName);
}
bool TQstApp::HostShutdownUnderway() {
  // A mark left by an earlier boot (the service that would remove it has not started yet) must
  // not keep the launcher from its work.
  const std::string path = ShutdownTagPath();
  return TagFileThere(path) && !platform::IsOlderThanBoot(path);
}
void TQstApp::WriteServiceRunningTag(std::uint32_t pid) {
  WriteTag(kServiceRunningTagName, pid, platform::ProcessMark());
}
bool TQstApp::DeleteServiceRunningTag() {
  return DeleteTag(kServiceRunningTagName);
}

bool TQstApp::serviceAlreadyRunning(std::uint32_t pid) {
  std::string path = ServiceRunningTagPath();
  if (Exists(path)) {
    // Ids repeat, across boots and within one (PID namespaces, containers): only the id
    // together with this process's mark names this process. A tag without a mark was written
    // by an earlier version, by another process.
    // A mark that can't be made names no process: the comparison can't be made, and the tag
    // is another process's.
    const TagContents tag = ReadTag(path);
    const std::string mark = platform::ProcessMark();
    if (tag.pid == pid && !mark.empty() && tag.mark == mark && !platform::IsOlderThanBoot(path))
      return true;
    DeleteServiceRunningTag();
  }
  WriteServiceRunningTag(pid);
  return false;
}

std::string InstanceLockPath(const std::string& program) {
  const std::string folder = ReadFolderParam(kParamSystemAppLogPath);
  if (folder.empty()) return "";
  return folder + program + "-" + std::to_string(platform::CurrentUserId()) + ".lock";
}

std::string ReadFolderParam(const std::string& name) {
  std::string value = TQstApp::readProgramParam(name);
  if (value.empty() || value[0] != '/') return "";
  if (value.back() != '/') value += '/';
  return value;
}

std::vector<std::string> MissingFolderParams() {
  std::vector<std::string> missing;
  for (const char* name : {kParamUserAppSupportPath, kParamSystemAppPath, kParamSystemAppLogPath,
                           kParamAppLibraryPath})
    if (ReadFolderParam(name).empty()) missing.push_back(name);
  return missing;
}

bool CheckFolderParams(const std::string& program, std::ostream& err) {
  // A file that is there but can't be read is said once, not as every key missing.
  const std::string unreadable = platform::ProgramParamsReadError();
  if (!unreadable.empty()) {
    err << program << ": the parameter file " << platform::ProgramParamsPath()
        << " can't be read: " << unreadable << "\n";
    return false;
  }
  std::vector<std::string> missing = MissingFolderParams();
  for (const std::string& name : missing) {
    std::string value = TQstApp::readProgramParam(name);
    err << program << ": the folder parameter " << name
        << (value.empty() ? " is missing in " : " is not an absolute path in ")
        << platform::ProgramParamsPath() << "\n";
  }
  return missing.empty();
}

void PrepareProgramProcess() {
  platform::IgnoreFileSizeLimitSignal();
  platform::IgnoreBrokenPipeSignal();
}

bool InitializeDaemonGlobals(const std::string& daemon_name, std::ostream& err) {
  PrepareProgramProcess();
  DaemonName = daemon_name;
  DaemonLogFileName = DaemonName + ".log";
  SystemAppPath = ReadFolderParam(kParamSystemAppPath);
  DaemonLogPath = ReadFolderParam(kParamSystemAppLogPath);
  UserAppSupportPath = ReadFolderParam(kParamUserAppSupportPath);
  AppLibraryPath = ReadFolderParam(kParamAppLibraryPath);
  // Without its folders a program would log and keep its tags in the root folder.
  return CheckFolderParams(DaemonName, err);
}

}  // namespace tolbrin
