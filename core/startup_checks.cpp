#include "core/startup_checks.h"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <mutex>
#include <optional>
#include <string_view>

#include "core/dialogs.h"
#include "core/environment_settings.h"
#include "core/ini_reader.h"
#include "core/ini_store.h"
#include "core/log_writer.h"
#include "core/qst_app.h"
#include "core/shell_commands.h"
#include "core/startup_globals.h"
#include "core/text_ascii.h"
#include "core/text_loader.h"
#include "platform/files.h"
#include "platform/process_list.h"
#include "platform/program_file.h"
#include "platform/program_params.h"
#include "platform/sysroot.h"

namespace fs = std::filesystem;

namespace tolbrin {

namespace {

constexpr char kVMwareConfig[] = "/etc/vmware/config";
// Where systemd looks for the unit, first hit wins: an administrator's (or the install
// switch's) whole unit in /etc hides the one the package ships.
constexpr const char* kServiceUnits[] = {"/etc/systemd/system/TolbrinSvc.service",
                                         "/lib/systemd/system/TolbrinSvc.service",
                                         "/usr/lib/systemd/system/TolbrinSvc.service"};
constexpr char kServiceProgram[] = "TolbrinService";

std::string WithSlash(std::string folder) {
  if (folder.empty() || folder.back() != '/') folder += '/';
  return folder;
}

bool FileExists(const std::string& path) {
  std::error_code ec;
  return fs::exists(fs::path(path), ec);
}

// A program or data file: a regular file, reached through links as the system does.
bool RegularFileExists(const std::string& path) {
  std::error_code ec;
  return fs::is_regular_file(fs::path(path), ec);
}

bool FolderExists(const std::string& path) {
  std::error_code ec;
  return fs::is_directory(fs::path(path), ec);
}

std::string Exe(const char* name) {
  return name + std::string(platform::kExeSuffix);
}

constexpr char kCRLF[] = "\r\n";

// Creates the folder with its parents; false after the report when it still isn't there.
bool ForceFolder(const std::string& folder) {
  std::error_code ec;
  if (!FolderExists(folder)) fs::create_directories(fs::path(folder), ec);
  if (FolderExists(folder)) return true;
  Dialogs().ConfirmOK("Folder " + folder + " does not exist.");
  Dialogs().RequestTerminate();
  return false;
}

}  // namespace

std::string GetWorkstationInstallPath() {
  // Read as every VMware file is read; a file that is missing or can't be read gives "", as a
  // missing registry value does.
  std::optional<std::vector<std::string>> lines;
  try {
    lines = LoadTextLines(platform::SysPath(kVMwareConfig));
  } catch (const std::exception&) {
    return {};
  }
  if (!lines) return {};
  TiniReader::RemoveSpacesAroundEqualSign(*lines);
  std::string bindir = TiniReader::ReadString(*lines, "bindir");
  return bindir.empty() ? std::string() : WithSlash(bindir);
}

bool IsPlayerInstall(const std::string& folder) {
  std::string f = WithSlash(folder);
  std::string suffix(platform::kExeSuffix);
  return !RegularFileExists(f + "vmware" + suffix) && RegularFileExists(f + "vmplayer" + suffix);
}

std::string VMwareProductName() {
  return PlayerMode ? "VMware Player" : "VMware Workstation";
}

std::string CheckVmrunExe(const std::string& install_folder) {
  std::string path = WithSlash(install_folder) + Exe("vmrun");
  if (RegularFileExists(path)) return path;
  std::string text = "File " + path + " does not exist." + kCRLF + kCRLF +
                     "It looks like that you did not install VMware Workstation." +
                     "Because of this Quastel cannot function." + kCRLF +
                     "Please try again, if you are using VMware Player, beware that for versions "
                     "earlier than VMware Player 16, you will need to install vmrun/VIX as well.";
  Dialogs().ConfirmOK(text);
  LogMessage(text);
  return {};
}

std::string CheckKvmExe(const std::string& install_folder) {
  std::string path = WithSlash(install_folder) + Exe("vmware-kvm");
  if (RegularFileExists(path)) return path;
  std::string text = "File " + path + " does not exist." + kCRLF + kCRLF;
  Dialogs().ConfirmOK(text);
  LogMessage(text);
  return {};
}

std::string CheckPlayerExe(const std::string& install_folder) {
  std::string path = WithSlash(install_folder) + Exe("vmplayer");
  if (RegularFileExists(path)) return path;
  LogMessage("File " + path + " does not exist." + kCRLF + kCRLF);
  return {};
}

namespace {
std::string ZipToolPath() {
  std::string path = WithSlash(SystemAppPath) + Exe("7za");
  if (RegularFileExists(path)) return path;
  Dialogs().ConfirmOK("File " + path + " does not exist.");
  return {};
}
}  // namespace

std::string GetZipPath() {
  return ZipToolPath();
}
std::string GetUnzipPath() {
  return ZipToolPath();
}
std::string GetRsyncPath() {
  return {};
}
std::string GetTarPath() {
  return {};
}

void writeEnvironmentSettings() {
  TIniStore ini(UserAppSupportPath + kEnvironmentSettingsFileName);
  // Each check runs in the order of the keys, with its report; the keys then go into the file
  // in one write, and none when the file already holds them all.
  const std::string install = GetWorkstationInstallPath();
  const std::string vmrun = CheckVmrunExe(install);
  const std::string kvm = CheckKvmExe(install);
  const std::string player = CheckPlayerExe(install);
  const std::string rsync = GetRsyncPath();
  const std::string tar = GetTarPath();
  const std::string zip = GetZipPath();
  const std::string unzip = GetUnzipPath();
  ini.WriteStrings({{"base", "homePath", HomePath},
                    {"base", "tolbrin.mainPath", MainPath},
                    {"base", "tolbrin.AppLibraryPath", AppLibraryPath},
                    {"base", "tolbrin.UserAppLogPath", UserAppLogPath},
                    {"vmware", "workstation.mainPath", install},
                    {"vmware", "workstation.vmrun", vmrun},
                    {"vmware", "workstation.kvm", kvm},
                    {"vmware", "workstation.player", player},
                    {"system", "windows.rsync", rsync},
                    {"system", "windows.tar", tar},
                    {"system", "windows.zip", zip},
                    {"system", "windows.unzip", unzip}});

  EmailLogging = StrToBoolean(ini.ReadString("base", "tolbrin.EmailLogging", "off"));
  EmailLogFileName = ini.ReadString("base", "tolbrin.EmailFileName", "email.log");

  AppVersion = GetExeVersionText();
  KvmPath = kvm;
  PlayerPath = player;
  WorkstationPath = install;
  VmrunPath = vmrun;
  RsyncPath = rsync;
  TarPath = tar;
  ZipPath = zip;
  UnzipPath = unzip;
  for (std::string* tool : {&DfPath, &MountPath, &ChmodPath, &ChownPath, &IdPath, &Md5Path,
                            &LaunchctlPath, &CpPath, &XattrPath})
    tool->clear();
}

bool IsDarkTheme() {
  std::string out;
  // A desktop without a settings daemon must not hold up the start.
  TShell::RunScript(platform::SysPath("/usr/bin/gsettings"),
                    {"get", "org.gnome.desktop.interface", "color-scheme"}, out,
                    std::chrono::seconds(10));
  return TrimView(out) == "'prefer-dark'";
}

void StartKVMConsole(const std::string& vmx) {
  if (!RegularFileExists(KvmPath)) {
    LogMessage("File " + KvmPath + " does not exist. Unable to start the console.");
    return;
  }
  LogMessage("Starting KVM for " + vmx);
  int result = TShell::RunScriptAsync(KvmPath, {vmx}, true);
  if (result > 0 && result != kStillActive) LogMessage("Exit code = " + std::to_string(result));
}

void RunChmod(const std::string& file, const std::string& mode) {
  // Without a chmod tool (none is set on this platform) there is nothing to run.
  if (!FileExists(file) || ChmodPath.empty()) return;
  std::string out;
  TShell::RunScript(ChmodPath, {mode, file}, out);
}

void PrepareUninstallScript() {
  RunChmod(AppLibraryPath + "uninstall.sh", "+x");
}
void PrepareHostIDScript() {
  RunChmod(AppLibraryPath + "getHostID.sh", "+x");
}
void PrepareDisplayLogScript() {
  RunChmod(AppLibraryPath + "displayLog.sh", "+x");
}

bool SetupAppPaths() {
  return SetupAppPaths(platform::ProgramFilePath());
}

bool SetupAppPaths(const std::string& program_file) {
  fs::path file(program_file);
  MainPath = WithSlash(file.parent_path().string());
  AppName = file.stem().string();
  AppLibraryPath = MainPath + "Library/";
  ResourcesPath = MainPath + "Resources/";
  if (program_file.empty() || file.parent_path().empty()) {
    // Without the program's own folder the library would land in the root folder.
    Dialogs().ConfirmOK("Folder " + AppLibraryPath + " does not exist.");
    Dialogs().RequestTerminate();
    return false;
  }
  return ForceFolder(AppLibraryPath);
}

bool CheckAppFolders() {
  bool ok = true;
  auto fail = [&ok](auto show, const std::string& text) {
    show(text);
    Dialogs().RequestTerminate();
    ok = false;
  };
  auto plain = [](const std::string& t) { Dialogs().ShowMessage(t); };
  auto confirm = [](const std::string& t) { Dialogs().ConfirmOK(t); };
  // A folder parameter that is missing or not absolute is refused, as the background programs
  // refuse it: it would make the root folder or the working folder the data or program folder.
  auto folder_param = [&](const char* name, const char* folder) {
    std::string value = ReadFolderParam(name);
    if (ok && value.empty())
      fail(confirm, std::string("The ") + folder + " folder is not set: parameter \"" + name +
                        "\"" +
                        (TQstApp::readProgramParam(name).empty() ? " is missing in "
                                                                 : " is not an absolute path in ") +
                        platform::ProgramParamsPath() + ".");
    return value;
  };

  std::string logs = HomePath.empty() ? std::string() : WithSlash(HomePath) + AppName + "/Logs/";
  if (TrimView(AppName).empty()) fail(plain, "Programming error. Application name is empty.");
  if (ok && TrimView(HomePath).empty()) fail(plain, "Programming error. Home Path is empty.");
  std::string data = folder_param(kParamUserAppSupportPath, "data");
  // A program folder set before is kept; nothing is created while a parameter is unusable.
  if (TrimView(SystemAppPath).empty()) SystemAppPath = folder_param(kParamSystemAppPath, "program");
  if (ok) ok = ForceFolder(data);
  if (ok) ok = ForceFolder(logs);
  UserAppSupportPath = data;
  UserAppLogPath = logs;
  return ok;
}

platform::CopyResult CopyFileToFolder(const std::string& file, const std::string& folder,
                                      const std::string&) {
  // Written beside the target and renamed over it: a reader never sees half a file, and a
  // link at the target's name is replaced, not followed.
  return platform::CopyRegularFile(file, WithSlash(folder) + fs::path(file).filename().string());
}

void SetupDatabase() {
  const std::string target = UserAppSupportPath + "tolbrin.db";
  if (RegularFileExists(target)) return;
  const std::string tmpl = AppLibraryPath + "tolbrin.db";
  if (RegularFileExists(tmpl)) {
    // The template is the program's own file and may be a link (a packager's or an
    // administrator's choice): it is read through one. The copy still replaces a link at the
    // target and never writes through it.
    platform::CopyRegularFile(tmpl, target, platform::SourceLink::kFollowed);
    WriteAppLog("Setup a new database at " + UserAppSupportPath + ".");
  } else {
    std::string text = "File " + tmpl + " does not exist.";
    Dialogs().ConfirmOK(text);
    WriteAppLog(text);
  }
  if (!RegularFileExists(target)) {
    std::string text = "File " + target + " does not exist." + kCRLF +
                       "Copying the database from the application bundle did not succeed.";
    Dialogs().ConfirmOK(text);
    WriteAppLog(text);
  }
}

namespace {
UserIdentityFn& IdentitySource() {
  static UserIdentityFn source;
  return source;
}
platform::UserIdentity CurrentIdentity() {
  return IdentitySource() ? IdentitySource()() : platform::CurrentUser();
}
}  // namespace

void SetUserIdentitySource(UserIdentityFn source) {
  IdentitySource() = std::move(source);
}

std::string GetLoginName() {
  return LowerCase(CurrentIdentity().login);
}

std::string GetLoginGroup() {
  return {};
}

void StoreUserIdentity() {
  LoginName = GetLoginName();
  std::string group = GetLoginGroup();
  LoginFullName = GetLoginFullName();
  TAppDB::SystemSetUserID(LoginName, group, LoginFullName);
}

std::string GetLoginFullName() {
  platform::UserIdentity id;
  try {
    id = CurrentIdentity();
  } catch (const std::exception&) {
    return {};
  }
  std::string full = platform::FullNameFromGecos(id.gecos);
  // An account without a display name is shown by its login name.
  return full.empty() ? LowerCase(id.login) : full;
}

namespace {
ProcessSnapshotFn& SnapshotSource() {
  static ProcessSnapshotFn source;
  return source;
}
}  // namespace

void SetProcessSnapshot(ProcessSnapshotFn snapshot) {
  SnapshotSource() = std::move(snapshot);
}

bool ProcessIsRunning(const std::string& exe_name) {
  auto list = SnapshotSource() ? SnapshotSource()() : platform::SnapshotProcesses();
  for (const auto& p : list) {
    std::string_view name = p.exe_file;
    size_t slash = name.rfind('/');
    std::string_view file = slash == std::string_view::npos ? name : name.substr(slash + 1);
    if (SameTextAscii(file, exe_name) || SameTextAscii(name, exe_name)) return true;
  }
  return false;
}

namespace {

// The unit's Description= stands for the service's display name; "" when missing.
std::string ServiceDisplayName() {
  std::optional<std::vector<std::string>> lines;
  for (const char* unit : kServiceUnits) {
    try {
      lines = LoadTextLines(platform::SysPath(unit));
    } catch (const std::exception&) {
      return {};
    }
    if (lines) break;
  }
  if (!lines) return {};
  std::string section, description;
  for (const std::string& line : *lines) {
    std::string_view l = TrimView(line);
    if (l.empty() || l[0] == '#' || l[0] == ';') continue;
    if (l.front() == '[') {
      section = std::string(l);
      continue;
    }
    size_t eq = l.find('=');
    if (section != "[Unit]" || eq == std::string_view::npos) continue;
    if (TrimView(l.substr(0, eq)) == "Description") description = TrimView(l.substr(eq + 1));
  }
  return description;
}

}  // namespace

bool ServiceIsRunning() {
  if (ServiceDisplayName().empty()) return false;
  return ProcessIsRunning(std::string(kServiceProgram) + std::string(platform::kExeSuffix));
}

namespace {

struct EarlyChecks {
  std::mutex mutex;
  std::future<bool> dark_theme;
  std::future<bool> service;
};

EarlyChecks& Early() {
  static EarlyChecks early;
  return early;
}

std::optional<bool> Take(std::future<bool> EarlyChecks::*which) {
  std::future<bool> answer;
  {
    std::lock_guard<std::mutex> lock(Early().mutex);
    answer = std::move(Early().*which);
  }
  if (!answer.valid()) return std::nullopt;
  return answer.get();
}

}  // namespace

void StartEarlyDesktopChecks() {
  std::lock_guard<std::mutex> lock(Early().mutex);
  try {
    Early().dark_theme = std::async(std::launch::async, [] { return IsDarkTheme(); });
    Early().service = std::async(std::launch::async, [] { return ServiceIsRunning(); });
  } catch (const std::system_error&) {
    // No thread: the checks run when they are asked for.
  }
}

std::optional<bool> TakeEarlyDarkTheme() {
  return Take(&EarlyChecks::dark_theme);
}

std::optional<bool> TakeEarlyServiceCheck() {
  return Take(&EarlyChecks::service);
}

TExeVersion GetExeVersion() {
  TExeVersion v;
  v.Major = TOLBRIN_VERSION_MAJOR;
  v.Minor = TOLBRIN_VERSION_MINOR;
  v.Release = TOLBRIN_VERSION_RELEASE;
  v.Build = TOLBRIN_VERSION_BUILD;
  return v;
}

std::string GetExeVersionText(const TExeVersion& v) {
  return std::to_string(v.Major) + "." + std::to_string(v.Minor) + "." + std::to_string(v.Build);
}

std::string GetExeVersionText() {
  return GetExeVersionText(GetExeVersion());
}

std::string FormatByteSize(std::uint64_t bytes) {
  // The tenth digit is capped at 9: a rest of 1000 to 1023 would otherwise read ".10".
  auto tenth = [](std::uint64_t rest) { return std::min<std::uint64_t>(rest / 100, 9); };
  std::uint64_t kb = bytes / 1024;
  if (kb < 1024) return std::to_string(kb) + " kB";
  std::uint64_t mb = kb / 1024, d = tenth(kb % 1024);
  if (mb < 1024) return std::to_string(mb) + (d > 5 ? "." + std::to_string(d) : "") + " MB";
  std::uint64_t gb = mb / 1024;
  d = tenth(mb % 1024);
  if (gb < 1024) return std::to_string(gb) + (d > 1 ? "." + std::to_string(d) : "") + " GB";
  std::uint64_t tb = gb / 1024;
  d = tenth(gb % 1024);
  return std::to_string(tb) + (d > 1 ? "." + std::to_string(d) : "") + " TB";
}

std::string JobTypeToText(TJobType type) {
  switch (type) {
    case TJobType::jtBackup:
    case TJobType::jtOnDemand:
      return "Backup";
    case TJobType::jtRestore:
    case TJobType::jtRestoreRunning:
      return "Restore";
    case TJobType::jtDelete:
      return "Delete";
    case TJobType::jtZip:
      return "Zip";
    case TJobType::jtUnZip:
      return "Unzip";
    case TJobType::jtUndefined:
      break;
  }
  return {};
}

bool HasFullDiskAccess() {
  return true;
}

void DoNothing() {}

}  // namespace tolbrin
