#include "helper/helper.h"

#include <exception>
#include <filesystem>
#include <iostream>
#include <system_error>

#include "core/log_writer.h"
#include "core/qst_app.h"
#include "core/shell_commands.h"
#include "core/startup_globals.h"
#include "platform/files.h"
#include "platform/process_runner.h"
#include "platform/sysroot.h"

namespace fs = std::filesystem;

namespace tolbrin {

namespace {

const char* const kBanner[] = {
    "|                                                                           |",
    "|---------------------------------------------------------------------------|",
    "| Started Tolbrin Helper                                                    |",
    "|---------------------------------------------------------------------------|",
    "|                                                                           |",
};

bool FolderExists(const std::string& folder) {
  std::error_code ec;
  return !folder.empty() && fs::is_directory(folder, ec);
}

// One log line. The helper runs as root, and the log folder and its parents belong to the
// service's user: the log writer's steps are taken without its folder creation, and a line
// that finds no log folder goes to standard error instead.
void Log(const std::string& text) {
  try {
    const std::string path = DaemonLogPath + DaemonLogFileName;
    if (FolderExists(DaemonLogPath) && CreateIfNotExistsFile(path)) {
      RollOverLog(path);
      if (platform::AppendFileNoFollow(path, LogTimestamp() + text + "\r\n")) return;
    }
  } catch (...) {
  }
  std::cerr << DaemonName << ':' << LogTimestamp() << text << '\n';
}

bool ToolExists(const std::string& path) {
  std::error_code ec;
  return fs::is_regular_file(path, ec);
}

// Runs "systemctl <verb> TolbrinSvc" and logs its code and output; -1 when the tool is missing
// or could not be started.
int RunServiceControl(const std::string& verb, const std::string& busy_line,
                      const std::string& missing_tail) {
  const std::string tool = SystemctlPath();
  if (!ToolExists(tool)) {
    Log("File " + tool + missing_tail);
    return -1;
  }
  Log(busy_line);
  std::string output;
  TRunInfo info;
  const int code = TShell::RunScript(tool, TScriptArguments{verb, kHelperServiceName}, output,
                                     TRunTimeout::zero(), &info);
  if (!info.started) {
    // A tool that never ran gives 0 like a success; the log says why, the result says failure.
    Log("Unable to run " + tool + ": " + platform::ErrorText(info.startError));
    return -1;
  }
  if (code > 0) Log("Error " + std::to_string(code));
  Log(output);
  return code;
}

}  // namespace

std::string SystemctlPath() {
  return platform::SysPath("/usr/bin/systemctl");
}

bool InitializeHelper() {
  if (!InitializeDaemonGlobals("TolbrinHelper", std::cerr)) return false;
  if (!FolderExists(DaemonLogPath))
    std::cerr << DaemonName << ": the log folder " << DaemonLogPath
              << " does not exist; the log goes to standard error.\n";
  for (const char* line : kBanner) Log(line);
  // The environment settings are not read: nothing in them is used here, and a file in the
  // service user's data folder (a pipe, a huge file) must not stop a restart run as root.
  return true;
}

int NetStopService() {
  return RunServiceControl("stop", "Stopping tolbrinService...",
                           " does not exist. Unable to stop the Tolbrin service.");
}

int NetStartService() {
  return RunServiceControl("start", "Starting tolbrinService...",
                           " does not exist. Unable to start the Tolbrin service.");
}

int RunHelper(bool running_as_root) {
  if (!running_as_root) {
    std::cerr << "TolbrinHelper: must run as root, as both its real and its effective user "
                 "(a set-user-id start is refused), to restart the service; start it with "
                 "pkexec or sudo.\n";
    return kHelperExitNotRoot;
  }
  try {
    if (!InitializeHelper()) return kHelperExitNoFolders;
    NetStopService();
    // A failed stop (a service that was not running) is logged; the start runs all the same.
    return NetStartService() == 0 ? kHelperExitOk : kHelperExitStartFailed;
  } catch (const std::exception& e) {
    std::cerr << "TolbrinHelper: " << e.what() << '\n';
    Log(std::string("Error: ") + e.what());
    return kHelperExitFailure;
  }
}

}  // namespace tolbrin
