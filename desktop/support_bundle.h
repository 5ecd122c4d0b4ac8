// The support bundle: the logs, the database and the settings files are copied into a private
// folder under the temporary folder, which the library's createSupportBundle.sh packs into a zip
// on the user's desktop.
#pragma once

#include <ctime>
#include <functional>
#include <string>
#include <vector>

namespace tolbrin {

// How the bundle's script ran.
struct TBundleScriptRun {
  bool started = false;
  int exit_code = 0;
  // Stopped before it ended (the session ends, the program ends): nothing is reported.
  bool stopped = false;
};
// Runs the script (program, arguments, folder) and waits for it. The default runs it on the
// calling thread; the window runs it beside its UI thread so a session end can stop it.
using TBundleScriptRunner = std::function<TBundleScriptRun(
    const std::string&, const std::vector<std::string>&, const std::string&)>;

// The bundle's stamp: local date and time as yyyymmddhhnnss.
std::string SupportBundleStamp(std::time_t now);
// One run at the current time; reports by message boxes and the application log.
void CreateSupportBundle();
void CreateSupportBundle(std::time_t now);
void CreateSupportBundle(std::time_t now, const TBundleScriptRunner& runner);

}  // namespace tolbrin
