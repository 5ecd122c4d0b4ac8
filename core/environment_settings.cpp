/*
 * Fills the start-up path and switch globals from tolbrin.ini in the data folder. When a file is
 * there, the base, vmware and system sections are read through TIniStore and the other tool paths
 * are emptied. Otherwise two daemon-log lines are written and fixed fallback paths are set.
 */
#include "core/environment_settings.h"

#include <filesystem>
#include <system_error>

#include "core/ini_reader.h"
#include "core/ini_store.h"
#include "core/log_writer.h"
#include "core/startup_globals.h"
#include "core/text_loader.h"

namespace tolbrin {

bool StrToBoolean(const std::string& text) {
  // Lower-casing comes before dequoting, so "  'ON' " becomes "'on'" and then "on", which is true;
  // a quoted "yes" stays false.
  std::string s = TiniReader::LowerCase(TiniReader::Trim(text));
  s = TiniReader::Dequote(TiniReader::Dequote(s, '\''), '"');
  return s == "on" || s == "true" || s == "1";
}

void readEnvironmentSettings() {
  const std::string path = UserAppSupportPath + kEnvironmentSettingsFileName;
  // A folder or pipe named like the file is no file, as for every reader: the defaults apply
  // (and a pipe is never waited on).
  if (!NonFileAt(path)) {
    TIniStore ini(path);
    // A path with nothing at it also ends up in the fallback block below.
    if (ini.FileExists()) {
      // Reads `key` from section "base", passing `missing` as ReadString's default.
      auto base = [&](const char* key, const char* missing = "") {
        return ini.ReadString("base", key, missing);
      };
      HomePath = base("homePath");
      MainPath = base("tolbrin.mainPath");
      AppLibraryPath = base("tolbrin.AppLibraryPath");
      UserAppLogPath = base("tolbrin.UserAppLogPath");
      // A missing switch key defaults to "off" and so reads false.
      EmailLogging = StrToBoolean(base("tolbrin.EmailLogging", "off"));
      EmailLogFileName = base("tolbrin.EmailFileName", "email.log");
      DisableFileHash = StrToBoolean(base("tolbrin.DisableFileHash", "off"));
      DisableRunningCheck = StrToBoolean(base("tolbrin.DisableRunningCheck", "off"));
      ShutdownNotSuspend = StrToBoolean(base("tolbrin.ShutdownNotSuspend", "off"));
      WorkstationPath = ini.ReadString("vmware", "workstation.mainPath");
      VmrunPath = ini.ReadString("vmware", "workstation.vmrun");
      KvmPath = ini.ReadString("vmware", "workstation.kvm");
      PlayerPath = ini.ReadString("vmware", "workstation.player");
      RsyncPath = ini.ReadString("system", "windows.rsync");
      TarPath = ini.ReadString("system", "windows.tar");
      ZipPath = ini.ReadString("system", "windows.zip");
      UnzipPath = ini.ReadString("system", "windows.unzip");
      Md5Path = ini.ReadString("system", "windows.md5");
      // The file has no keys for these tools, so fallback values left from an earlier call are
      // cleared.
      DfPath = MountPath = ChmodPath = ChownPath = IdPath = LaunchctlPath = CpPath = XattrPath = "";
      // Returning here keeps the fallback block from overwriting what was just read.
      return;
    }
  }

  // Reached for a folder or pipe at the path as well as for a missing file.
  WriteDaemonLog(DaemonName + ": readEnvironmentSettings: no file found " + path);
  WriteDaemonLog(DaemonName + ": Falling back to defaults ");
  // AppLibraryPath, DisableRunningCheck and ShutdownNotSuspend keep what they had.
  HomePath = MainPath = UserAppLogPath = "";
  EmailLogging = false;
  EmailLogFileName = "";
  DisableFileHash = false;
  WorkstationPath = "/usr/bin/";  // VMware's default install folder on this platform
  VmrunPath = KvmPath = PlayerPath = "";
  RsyncPath = "/usr/bin/rsync";
  TarPath = "/usr/bin/tar";
  ZipPath = "/usr/bin/zip";
  UnzipPath = "/usr/bin/unzip";
  Md5Path = "CertUtil";
  DfPath = "/bin/df";
  MountPath = "/sbin/mount";
  ChmodPath = "/bin/chmod";
  ChownPath = "/usr/sbin/chown";
  IdPath = "/usr/bin/id";
  LaunchctlPath = "/bin/launchctl";
  CpPath = "/bin/cp";
  XattrPath = "/usr/bin/xattr";
}

}  // namespace tolbrin
