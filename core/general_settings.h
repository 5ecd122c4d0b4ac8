// The general settings "generalSettings.ini" in the data folder: section "General" with
// "config.version" ("1.0") and "autostart.Enabled", the switch that gates automatic start.
// A missing file reads as switched off.
#pragma once

#include <string>

#include "core/ini_reader.h"

namespace tolbrin {

struct TGeneralItem {
  std::string configVersion;
  bool autoStartEnabled = false;
};

struct TZelkSettingsData {
  bool FileExists = false;
  std::string Encoding;  // always empty
  std::string Config;    // full path when the file exists
  TGeneralItem Main;

  void Clear() { *this = TZelkSettingsData{}; }
};

// Derives from the key=value reader as the other readers do, but works through the ini store.
class TZelkSettings : public TiniReader {
 public:
  TZelkSettings() = delete;

  static TZelkSettingsData Read();
  // Creates the file with "1.0" and "true" when it is missing; an existing file stays as it is.
  static void CreateDefaults();
  // Writes "autostart.Enabled" when the file's version is "1.0". Otherwise nothing is written:
  // a background program logs a line; the desktop application deletes the file and shows why.
  static void changeAutoStartState(bool bSelected);

  // data folder + "generalSettings.ini".
  static std::string SettingsFilePath();
};

}  // namespace tolbrin
