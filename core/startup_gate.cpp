#include "core/startup_gate.h"

#include "core/app_db.h"
#include "core/dialogs.h"
#include "core/general_settings.h"
#include "core/log_writer.h"
#include "core/shell_commands.h"
#include "core/startup_checks.h"
#include "core/startup_globals.h"
#include "core/vm_inventory.h"
#include "platform/program_file.h"
#include "platform/special_folders.h"

namespace tolbrin {

namespace {

bool g_end_requested = false;

// Passes everything on to the dialogs in use and notes a request to end, so the gate can stop
// at the step that made it. Put back when the gate leaves, also by an error.
class GateDialogs : public IDialogs {
 public:
  GateDialogs() : inner_(Dialogs()) { SetDialogs(this); }
  ~GateDialogs() override { SetDialogs(&inner_); }
  GateDialogs(const GateDialogs&) = delete;
  GateDialogs& operator=(const GateDialogs&) = delete;

  void ConfirmOK(const std::string& text) override { inner_.ConfirmOK(text); }
  void ShowMessage(const std::string& text) override { inner_.ShowMessage(text); }
  bool AskYesNo(const std::string& text) override { return inner_.AskYesNo(text); }
  void RequestTerminate() override {
    g_end_requested = true;
    inner_.RequestTerminate();
  }

 private:
  IDialogs& inner_;
};

// The window navigation starts empty however the gate ends.
struct ResetFocus {
  ~ResetFocus() {
    FocusStack.clear();
    FocusIndex = -1;
  }
};

}  // namespace

bool StartupEndRequested() {
  return g_end_requested;
}

bool RunStartupChecks() {
  return RunStartupChecks(platform::ProgramFilePath());
}

bool RunStartupChecks(const std::string& program_file) {
  g_end_requested = false;
  ResetFocus reset_focus;
  GateDialogs dialogs;

  HomePath = TShell::GetShellFolder(platform::kFolderLocalAppData);
  TAppDB::initSQLDatabaseObject();
  DebugLogging = false;
  DarkTheme = false;
  DaemonName.clear();  // every line of the desktop goes to its application log

  PlayerMode = IsPlayerInstall(GetWorkstationInstallPath());
  // Nothing is written before this check: a start that ends here leaves no folder or file.
  if (!TvmInventory::HasVirtualMachines()) {
    Dialogs().ShowMessage("Unable to find any registered virtual machines.\r\nPlease make sure " +
                          VMwareProductName() +
                          " is installed and has virtual machines registered in the library to "
                          "backup before running this program.\r\n\r\nApplication will now stop.");
    return false;
  }

  // From here a step that asks the application to end stops the gate: the steps after it would
  // run against a missing folder.
  if (!SetupAppPaths(program_file) || g_end_requested) return true;
  if (!CheckAppFolders() || g_end_requested) return true;
  LogFileName = "TolbrinGUI.log";
  const std::optional<bool> early_dark = TakeEarlyDarkTheme();
  DarkTheme = early_dark ? *early_dark : IsDarkTheme();
  if (PlayerMode) WriteAppLog("Tolbrin running in VMware Player mode.");
  writeEnvironmentSettings();
  TZelkSettings::CreateDefaults();
  PrepareUninstallScript();
  PrepareHostIDScript();
  PrepareDisplayLogScript();
  SetupDatabase();
  if (g_end_requested) return true;
  TAppDB::connectToSQLDatabase();
  int version = TAppDB::SQLDatabaseVersion();
  if (version != TAppDB::kSupportedVersion) TAppDB::UpdateSQLDatabase(version);
  if (g_end_requested) return true;
  TAppDB::CreateLockFile();
  StoreUserIdentity();
  return true;
}

}  // namespace tolbrin
