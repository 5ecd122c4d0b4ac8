// The support bundle: the logs, the database and the settings files are copied into a private
// folder under the temporary folder, which the library's createSupportBundle.sh packs into a zip
// on the user's desktop.
#pragma once

#include <ctime>
#include <string>

namespace tolbrin {

// The bundle's stamp: local date and time as yyyymmddhhnnss.
std::string SupportBundleStamp(std::time_t now);
// One run at the current time; reports by message boxes and the application log.
void CreateSupportBundle();
void CreateSupportBundle(std::time_t now);

}  // namespace tolbrin
