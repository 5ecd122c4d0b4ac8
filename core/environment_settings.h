// The environment settings "tolbrin.ini" in the data folder: what the desktop application finds
// out at its start (above all the path of vmrun), read by the background programs into the
// start-up globals, plus two hand-set switches of the service's shutdown pass.
#pragma once

#include <string>

namespace tolbrin {

inline constexpr char kEnvironmentSettingsFileName[] = "tolbrin.ini";

// Trimmed and lower-cased, one level of single and then of double quotes removed; true for
// "on", "true" and "1".
bool StrToBoolean(const std::string& text);

// Fills the start-up globals from UserAppSupportPath + "tolbrin.ini". A missing file writes two
// daemon-log lines and sets the fallback values; a file that exists but can't be read throws
// std::system_error.
void readEnvironmentSettings();

}  // namespace tolbrin
