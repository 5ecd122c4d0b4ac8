#include "desktop/support_bundle.h"

#include <sys/stat.h>

#include <filesystem>
#include <system_error>

#include "core/dialogs.h"
#include "core/log_writer.h"
#include "core/qst_app.h"
#include "core/shell_commands.h"
#include "core/startup_checks.h"
#include "core/startup_globals.h"
#include "platform/private_folder.h"
#include "platform/special_folders.h"

namespace fs = std::filesystem;

namespace tolbrin {

namespace {
bool IsRegularFile(const std::string& path) {
  std::error_code ec;
  return fs::is_regular_file(fs::path(path), ec);
}

// Identity of a file, to tell a zip the script wrote from one an earlier run left there.
struct FileMark {
  bool exists = false;
  dev_t dev = 0;
  ino_t ino = 0;
  timespec mtime{};
  off_t size = 0;
  bool operator==(const FileMark& o) const {
    return exists == o.exists && dev == o.dev && ino == o.ino && mtime.tv_sec == o.mtime.tv_sec &&
           mtime.tv_nsec == o.mtime.tv_nsec && size == o.size;
  }
};
FileMark MarkOf(const std::string& path) {
  FileMark m;
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return m;
  m.exists = true;
  m.dev = st.st_dev;
  m.ino = st.st_ino;
  m.mtime = st.st_mtim;
  m.size = st.st_size;
  return m;
}
}  // namespace

std::string SupportBundleStamp(std::time_t now) {
  std::tm local{};
  localtime_r(&now, &local);
  char text[32];
  std::strftime(text, sizeof text, "%Y%m%d%H%M%S", &local);
  return text;
}

void CreateSupportBundle() { CreateSupportBundle(std::time(nullptr)); }

void CreateSupportBundle(std::time_t now) {
  CreateSupportBundle(now, [](const std::string& script, const std::vector<std::string>& args,
                              const std::string& folder) {
    TBundleScriptRun run;
    run.started = TShell::ShellExecuteOpenAndWait(script, args, folder, run.exit_code);
    return run;
  });
}

void CreateSupportBundle(std::time_t now, const TBundleScriptRunner& runner) {
  const std::string stamp = SupportBundleStamp(now);
  const std::string zip_name = "Tolbrin-SupportBundle-" + stamp + ".zip";
  const std::string zip_path = TShell::GetShellFolder(platform::kFolderDesktopDirectory) + zip_name;
  LogMessage("Creating support bundle at " + zip_path);

  // A private folder of its own: the copies hold the database and the logs, and a folder that
  // someone else made under that name in the shared temporary folder is never used.
  const std::string base = TShell::GetTempFolder() + stamp + "-";
  std::error_code parents;
  fs::create_directories(fs::path(TShell::GetTempFolder()), parents);
  std::string folder = platform::CreatePrivateFolder(base);
  if (folder.empty()) {
    const std::string wanted = base + "XXXXXX/";
    LogMessage("Assembling the bundle over at " + wanted);
    const std::string text = "Unable to create a temporary folder " + wanted;
    LogMessage(text);
    Dialogs().ShowMessage(text);
    return;
  }
  LogMessage("Assembling the bundle over at " + folder);

  if (DaemonLogPath.empty()) {
    LogMessage("System AppLog path is empty, reading from the registry");
    DaemonLogPath = TQstApp::readProgramParam("SystemAppLogPath");
    if (DaemonLogPath.empty() || DaemonLogPath.back() != '/') DaemonLogPath += '/';
  }

  const std::string sources[] = {
      DaemonLogPath + "TolbrinService.log",       DaemonLogPath + "TolbrinLauncher.log",
      DaemonLogPath + "TolbrinHelper.log",        UserAppSupportPath + "tolbrin.db",
      UserAppSupportPath + "tolbrin.ini",         UserAppSupportPath + "vmautorun.ini",
      UserAppSupportPath + "schedules.ini",       UserAppSupportPath + "generalSettings.ini",
      UserAppLogPath + LogFileName,
  };
  bool first = true;
  int copied = 0;
  std::string failures;
  for (const std::string& source : sources) {
    LogMessage("Copy " + source + " to " + folder);
    const platform::CopyResult r = CopyFileToFolder(source, folder);
    if (r.outcome == platform::CopyOutcome::kCopied) ++copied;
    // A pipe would block the window for good; a device or a link is no file of ours.
    if (r.outcome == platform::CopyOutcome::kNotRegular)
      LogMessage("Skipped " + source + ": it is not a regular file.");
    if (r.outcome == platform::CopyOutcome::kFailed) {
      const std::string text =
          "Unable to copy " + source + ": " + std::generic_category().message(r.error);
      LogMessage(text);
      failures += "\r\n" + text;
    }
    if (first && IsRegularFile(folder + "TolbrinService.log"))
      LogMessage("file " + folder + "TolbrinService.log" + " copied.");
    first = false;
  }
  // A bundle without its files, or with a file lost to an error, would only mislead support.
  if (copied == 0 || !failures.empty()) {
    LogMessage("Bundle creation failed!");
    Dialogs().ShowMessage(
        "Unable to create a support bundle." +
        (failures.empty() ? std::string("\r\nNone of the files to bundle was found.") : failures));
    LogMessage("Removing the assembled files over at " + folder);
    std::error_code ec;
    fs::remove_all(fs::path(folder), ec);
    return;
  }

  const std::string script = AppLibraryPath + "createSupportBundle.sh";
  if (!IsRegularFile(script)) {
    const std::string text = "Unable to create a support bundle as the support bundle script was not found.";
    LogMessage(text);
    Dialogs().ShowMessage(text);
    return;
  }
  LogMessage("Zipping it up " + script + " [\"" + zip_path + "\" \"" + folder + "\"]");
  // A zip of the same name from a run earlier in the same second is no sign of this run's.
  const FileMark before = MarkOf(zip_path);
  const TBundleScriptRun run = runner(script, {zip_path, folder}, AppLibraryPath);
  const bool started = run.started;
  const int exit_code = run.exit_code;
  if (run.stopped) {
    // The copies hold the database and the logs: they never stay behind.
    LogMessage("The support bundle script was stopped: Tolbrin ends.");
    LogMessage("Removing the assembled files over at " + folder);
    std::error_code ec;
    fs::remove_all(fs::path(folder), ec);
    return;
  }
  const FileMark after = MarkOf(zip_path);
  // Success only when the script ended well and wrote the zip.
  if (started && exit_code == 0 && after.exists && !(after == before)) {
    LogMessage("Bundle created!");
    Dialogs().ShowMessage("Created the following support bundle on your desktop:\r\n" + zip_name +
                          "\r\n\r\nPlease send that to support to help analyze your problems.");
  } else {
    if (started) LogMessage("Support bundle script ended with exit code " + std::to_string(exit_code) + ".");
    LogMessage("Bundle creation failed!");
    Dialogs().ShowMessage("Support bundle script found, but it did not output anything.");
  }
  LogMessage("Removing the assembled files over at " + folder);
  std::error_code ec;
  fs::remove_all(fs::path(folder), ec);
}

}  // namespace tolbrin
