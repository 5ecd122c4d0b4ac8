#include "helper/helper.h"

#include <exception>
#include <filesystem>
#include <iostream>
#include <system_error>

#include "core/environment_settings.h"
#include "core/log_writer.h"
#include "core/qst_app.h"
#include "core/shell_commands.h"
#include "core/startup_globals.h"
#include "platform/sysroot.h"

namespace tolbrin {

namespace {

const char* const kBanner[] = {
    "|                                                                           |",
    "|---------------------------------------------------------------------------|",
    "| Started Tolbrin Helper                                                    |",
    "|---------------------------------------------------------------------------|",
    "|                                                                           |",
};

bool ToolExists(const std::string& path) {
  std::error_code ec;
  return std::filesystem::is_regular_file(path, ec);
}

// Runs "systemctl <verb> TolbrinSvc" and logs its code and output; -1 when the tool is missing
// or could not be started.
int RunServiceControl(const std::string& verb, const std::string& busy_line,
                      const std::string& missing_tail) {
  const std::string tool = SystemctlPath();
  if (!ToolExists(tool)) {
    LogMessage("File " + tool + missing_tail);
    return -1;
  }
  LogMessage(busy_line);
  std::string output;
  TRunInfo info;
  const int code = TShell::RunScript(tool, TScriptArguments{verb, kHelperServiceName}, output,
                                     TRunTimeout::zero(), &info);
  if (code > 0) LogMessage("Error " + std::to_string(code));
  LogMessage(output);
  // A tool that never ran gives 0 like a success; the exit code must not say so.
  return info.started ? code : -1;
}

}  // namespace

std::string SystemctlPath() {
  return platform::SysPath("/usr/bin/systemctl");
}

bool InitializeHelper() {
  if (!InitializeDaemonGlobals("TolbrinHelper", std::cerr)) return false;
  for (const char* line : kBanner) LogMessage(line);
  readEnvironmentSettings();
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
    std::cerr << "TolbrinHelper: must run as root to restart the service "
                 "(start it with pkexec or sudo).\n";
    return kHelperExitNotRoot;
  }
  try {
    if (!InitializeHelper()) return kHelperExitNoFolders;
    NetStopService();
    // A failed stop (a service that was not running) is logged; the start runs all the same.
    return NetStartService() == 0 ? kHelperExitOk : kHelperExitStartFailed;
  } catch (const std::exception& e) {
    std::cerr << "TolbrinHelper: " << e.what() << '\n';
    LogMessage(std::string("Error: ") + e.what());
    return kHelperExitFailure;
  }
}

}  // namespace tolbrin
