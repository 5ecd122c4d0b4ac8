#include "core/general_settings.h"

#include <cerrno>
#include <filesystem>
#include <system_error>

#include "core/dialogs.h"
#include "core/ini_store.h"
#include "core/log_writer.h"
#include "core/startup_globals.h"
#include "core/text_loader.h"
#include "platform/files.h"

namespace fs = std::filesystem;

namespace tolbrin {

namespace {

constexpr char kGeneral[] = "General";
constexpr char kVersionKey[] = "config.version";
constexpr char kAutostartKey[] = "autostart.Enabled";
constexpr char kVersion[] = "1.0";

bool SettingsFileExists(const std::string& path) {
  std::error_code ec;
  return fs::exists(path, ec) && !fs::is_directory(path, ec);
}

// Only a file of the layout this program knows is changed.
bool CheckGeneralSettingsVersion(const TIniStore& ini) {
  if (ini.ReadString(kGeneral, kVersionKey, "") == kVersion) return true;
  if (!DaemonName.empty()) {
    WriteDaemonLog("Error: was not able to parse the generalSettings.ini file ");
    return false;
  }
  platform::RemoveNoFollow(ini.Path());
  Dialogs().ConfirmOK(
      "Error: There was a problem reading the general settings file while trying to make a "
      "change.\r\n"
      "Your last change in settings is most likely ignored.\r\n"
      "Please restart the application and try again.");
  return false;
}

}  // namespace

std::string TZelkSettings::SettingsFilePath() {
  return UserAppSupportPath + "generalSettings.ini";
}

TZelkSettingsData TZelkSettings::Read() {
  TZelkSettingsData data;
  const std::string path = SettingsFilePath();
  // A pipe named like the file is no file: automatic start reads as off.
  if (!SettingsFileExists(path) || NonFileAt(path)) return data;
  TIniStore ini(path);
  data.FileExists = true;
  data.Config = path;
  data.Main.configVersion = ini.ReadString(kGeneral, kVersionKey, kVersion);
  data.Main.autoStartEnabled = vlBool(ini.ReadString(kGeneral, kAutostartKey, "false"));
  return data;
}

void TZelkSettings::CreateDefaults() {
  const std::string path = SettingsFilePath();
  if (SettingsFileExists(path)) return;
  // Both keys in one write: a file left with the version alone (a full disk between two
  // writes) would read as switched off, and its presence would keep it so for good.
  const std::string text = std::string("[") + kGeneral + "]\n" + kVersionKey + "=" + kVersion +
                           "\n" + kAutostartKey + "=true\n";
  errno = 0;
  if (!platform::WriteFileAtomic(path, text, 0644)) {
    const int err = errno ? errno : EIO;
    throw std::system_error(err, std::generic_category(), "Unable to write " + path);
  }
}

void TZelkSettings::changeAutoStartState(bool bSelected) {
  TIniStore ini(SettingsFilePath());
  if (!CheckGeneralSettingsVersion(ini)) return;
  ini.WriteString(kGeneral, kAutostartKey, bSelected ? "true" : "false");
}

}  // namespace tolbrin
