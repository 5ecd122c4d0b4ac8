/*
 * Tests RunStartupChecks on a sandboxed file tree. SetUp builds a program folder holding the
 * template database and an empty 7za file, plus a system config that names absolute data, program
 * and log folders. Each test then runs the gate and inspects the globals, ini files, database and
 * log it leaves behind. During each test the halt handler and user identity source are replaced,
 * so halts are recorded in a vector and the process keeps running. The test dialogs record
 * confirms, messages and terminate requests, which lets a stop by confirm, a stop by halt and a
 * thrown error be told apart.
 */
#include "core/startup_gate.h"

#include <sqlite3.h>

#include <algorithm>
#include <filesystem>

#include "core/app_db.h"
#include "core/general_settings.h"
#include "core/ini_store.h"
#include "core/startup_checks.h"
#include "core/startup_globals.h"
#include "support/sandbox.h"
#include "support/vmsim_fixture.h"

namespace fs = std::filesystem;
using namespace tolbrin;
using tolbrin::test::VmSim;

namespace {

class StartupGateTest : public tolbrin::test::Sandbox {
 protected:
  void SetUp() override {
    Sandbox::SetUp();
    // Because halts are recorded rather than ending the process, a test can assert exactly one
    // halt with code 0 and still inspect state afterwards.
    SetHaltHandler([this](int code) { halts.push_back(code); });
    // The login has an upper-case letter and the full name carries extra comma-separated fields.
    // FirstStart expects the login lower-cased and the full name cut at the first comma.
    SetUserIdentitySource([] { return platform::UserIdentity{"Jane.Doe", "Jane Doe,Room 4,,"}; });
    // The program folder's name contains a space, so the gate's path handling runs with one.
    program_ = Path("opt/Tol brin/Tolbrin");
    fs::create_directories(Path("opt/Tol brin/Library"));
    // This template is the one the first start copies into the data folder.
    // MissingTemplateEndsAtTheDatabase deletes it, and the version tests edit it.
    fs::copy_file(TOLBRIN_BIN_DIR "/Library/tolbrin.db", Path("opt/Tol brin/Library/tolbrin.db"));
    WriteFile("opt/Tol brin/7za", "");
    // All three folder parameters are absolute here, and the data folder's name has a non-ASCII
    // letter. RelativeFolderParametersEndTheStart overwrites this file with relative values.
    WriteFile("sysroot/etc/tolbrin/tolbrin.conf",
              "UserAppSupportPath=" + Path("data/Tölbrin") + "\nSystemAppPath=" +
                  Path("opt/Tol brin") + "\nSystemAppLogPath=" + Path("var/log") + "\n");
  }
  void TearDown() override {
    // Disconnecting first keeps a database the gate opened from staying connected into the next
    // test.
    TAppDB::disconnectSQLDatabase();
    SetUserIdentitySource(nullptr);
    // Both hooks are cleared because the halt lambda captures this and would dangle once the
    // fixture is gone.
    SetHaltHandler(nullptr);
    Sandbox::TearDown();
  }
  // A Workstation inventory with one machine.
  void RegisterMachine(const VmSim& sim) {
    // The simulator creates the machine, and the inventory lists it, so Workstation mode finds
    // exactly one registered machine.
    WriteFile("home/.vmware/inventory.vmls", "vmlist1.config = \"" + sim.AddMachine("My VM") +
                                                 "\"\nvmlist1.DisplayName = \"My VM\"\n");
  }
  // Called with no name, this gives the data folder with a trailing slash, which is the form
  // UserAppSupportPath takes.
  std::string Data(const std::string& name = "") const { return Path("data/Tölbrin/") + name; }
  std::string LogFile() const { return Path("home/.local/share/Tolbrin/Logs/TolbrinGUI.log"); }
  // Reads the column from the System table's first row of the data-folder database. The file is
  // opened read-only, and the result is empty when the open or the statement fails or there is no
  // row.
  std::string SystemColumn(const char* column) {
    sqlite3* db = nullptr;
    std::string value;
    if (sqlite3_open_v2(Data("tolbrin.db").c_str(), &db, SQLITE_OPEN_READONLY, nullptr) ==
        SQLITE_OK) {
      sqlite3_stmt* st = nullptr;
      std::string sql = std::string("SELECT \"") + column + "\" FROM \"System\"";
      if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) == SQLITE_OK &&
          sqlite3_step(st) == SQLITE_ROW)
        value = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
      sqlite3_finalize(st);
    }
    // The close sits outside the if because a failed open can still return a handle that must be
    // released, and closing null does nothing.
    sqlite3_close(db);
    return value;
  }

  std::string program_;
  // Exit codes handed to the halt handler, in call order.
  std::vector<int> halts;
};

TEST_F(StartupGateTest, FirstStart) {
  VmSim sim(root_);
  RegisterMachine(sim);
  // Both globals get non-default values first, so the assertions below show that the gate resets
  // them, to -1 and to empty.
  FocusIndex = 3;
  DaemonName = "TolbrinService";
  // A true result with no end requested and no dialog means a full, quiet first start.
  ASSERT_TRUE(RunStartupChecks(program_));
  EXPECT_FALSE(StartupEndRequested());
  EXPECT_TRUE(dialogs_->confirms.empty());
  EXPECT_TRUE(dialogs_->messages.empty());

  EXPECT_EQ(HomePath, Path("home/.local/share/"));
  EXPECT_EQ(MainPath, Path("opt/Tol brin/"));
  EXPECT_EQ(AppName, "Tolbrin");
  EXPECT_EQ(UserAppSupportPath, Data());
  EXPECT_EQ(UserAppLogPath, Path("home/.local/share/Tolbrin/Logs/"));
  EXPECT_EQ(DaemonName, "");
  EXPECT_EQ(LogFileName, "TolbrinGUI.log");
  EXPECT_FALSE(PlayerMode);
  EXPECT_FALSE(DarkTheme);
  EXPECT_EQ(VmrunPath, sim.VmrunPath());
  EXPECT_EQ(AppVersion, "1.0.102");
  EXPECT_EQ(FocusIndex, -1);

  // The environment ini in the data folder records the program folder and the vmrun the simulator
  // installed.
  TIniStore env(Data("tolbrin.ini"));
  EXPECT_EQ(env.ReadString("base", "tolbrin.mainPath"), Path("opt/Tol brin/"));
  EXPECT_EQ(env.ReadString("vmware", "workstation.vmrun"), sim.VmrunPath());
  TZelkSettingsData general = TZelkSettings::Read();
  EXPECT_TRUE(general.FileExists);
  EXPECT_TRUE(general.Main.autoStartEnabled);

  EXPECT_TRUE(TAppDB::Connected());
  EXPECT_EQ(TAppDB::SystemGetUserID(), "jane.doe");
  EXPECT_EQ(LoginName, "jane.doe");
  EXPECT_EQ(LoginFullName, "Jane Doe");
  EXPECT_EQ(SystemColumn("FullName"), "Jane Doe");
  // A fresh log contains exactly two lines: its creation and the new database.
  EXPECT_EQ(
      tolbrin::test::LogLines(LogFile()),
      (std::vector<std::string>{"Creating new log...", "Setup a new database at " + Data() + "."}));
}

TEST_F(StartupGateTest, FirstStartInPlayerMode) {
  VmSim sim(root_, VmSim::Install::Player);
  // In Player mode, machines are found through the preferences' recently used list.
  // NoRegisteredMachine shows that an inventory file does not count in this mode.
  WriteFile("home/.vmware/preferences", "pref.mruVM0.filename = \"" + sim.AddMachine("P") + "\"\n");
  ASSERT_TRUE(RunStartupChecks(program_));
  EXPECT_TRUE(PlayerMode);
  auto log = tolbrin::test::LogLines(LogFile());
  ASSERT_GE(log.size(), 2u);
  EXPECT_EQ(log[0], "Creating new log...");
  // The mode line is logged right after the log is created.
  EXPECT_EQ(log[1], "Tolbrin running in VMware Player mode.");
  EXPECT_TRUE(TAppDB::Connected());
}

TEST_F(StartupGateTest, SecondStartRewritesOnlyTheEnvironmentKeys) {
  VmSim sim(root_);
  RegisterMachine(sim);
  ASSERT_TRUE(RunStartupChecks(program_));
  // These changes are made after the first start, and the second start must keep them.
  TZelkSettings::changeAutoStartState(false);
  TAppDB::setLastJobID(7);
  // Disconnecting makes the second run reopen the database, so the value read back comes from the
  // file.
  TAppDB::disconnectSQLDatabase();
  TIniStore env(Data("tolbrin.ini"));
  // A stale vmrun key that the gate must rewrite, next to a non-environment key that it must leave
  // alone.
  env.WriteString("vmware", "workstation.vmrun", "/stale/vmrun");
  env.WriteString("base", "tolbrin.ShutdownNotSuspend", "on");
  const std::string general = ReadFile(Data("generalSettings.ini"));
  // The globals are reset so the second run starts as a new process would.
  ResetStartupGlobals();

  ASSERT_TRUE(RunStartupChecks(program_));
  EXPECT_FALSE(StartupEndRequested());
  EXPECT_EQ(ReadFile(Data("generalSettings.ini")), general);
  EXPECT_EQ(TAppDB::readLastJobID(), 7) << "the database was not replaced";
  env.Reload();
  EXPECT_EQ(env.ReadString("vmware", "workstation.vmrun"), sim.VmrunPath());
  EXPECT_EQ(env.ReadString("base", "tolbrin.ShutdownNotSuspend"), "on");
  EXPECT_TRUE(dialogs_->confirms.empty());
  auto log = tolbrin::test::LogLines(LogFile());
  // The log is kept across runs, and the setup line appears only once, so the second start set up
  // no database.
  EXPECT_EQ(std::count(log.begin(), log.end(), "Setup a new database at " + Data() + "."), 1);
}

TEST_F(StartupGateTest, NoRegisteredMachine) {
  // Each install gets its own simulator, but both passes share one sandbox.
  for (auto install : {VmSim::Install::Workstation, VmSim::Install::Player}) {
    VmSim sim(root_, install);
    dialogs_->messages.clear();
    FocusIndex = 2;
    // The user inventory of the other mode does not count.
    if (install == VmSim::Install::Player)
      WriteFile("home/.vmware/inventory.vmls", "vmlist1.config = \"/a.vmx\"\n");
    // In this case false is the result: the start stops after a message, with no confirm and no
    // end request.
    EXPECT_FALSE(RunStartupChecks(program_));
    const std::string product =
        install == VmSim::Install::Player ? "VMware Player" : "VMware Workstation";
    EXPECT_EQ(dialogs_->messages,
              std::vector<std::string>{
                  "Unable to find any registered virtual machines.\r\nPlease make sure " + product +
                  " is installed and has virtual machines registered in the library to backup "
                  "before running this program.\r\n\r\nApplication will now stop."});
    EXPECT_FALSE(StartupEndRequested());
    EXPECT_EQ(FocusIndex, -1);
    EXPECT_FALSE(TAppDB::Connected());
    // The machine check comes before anything is created, so neither the data folder nor the user
    // log folder exists.
    EXPECT_FALSE(fs::exists(Path("data")));
    EXPECT_FALSE(fs::exists(Path("home/.local")));
    EXPECT_TRUE(dialogs_->confirms.empty());
  }
}

TEST_F(StartupGateTest, DataFolderThatCantBeCreated) {
  VmSim sim(root_);
  RegisterMachine(sim);
  // A plain file named data blocks creating the data folder beneath it.
  WriteFile("data", "a file where the data folder's parent should be");
  // The gate still returns true, but it requests the end through one confirm and one terminate
  // request.
  ASSERT_TRUE(RunStartupChecks(program_));
  EXPECT_TRUE(StartupEndRequested());
  EXPECT_EQ(dialogs_->terminate_requests, 1);
  EXPECT_EQ(dialogs_->confirms, std::vector<std::string>{"Folder " + Data() + " does not exist."});
  // The gate stopped there: nothing written, nothing opened.
  EXPECT_FALSE(fs::exists(Path("home/.local/share/Tolbrin")));
  EXPECT_FALSE(TAppDB::Connected());
  // The vmrun lookup and the identity were never reached.
  EXPECT_EQ(VmrunPath, "");
  EXPECT_EQ(LoginName, "");
  EXPECT_EQ(FocusIndex, -1);
}

// Relative folder parameters end the start-up before anything is written, as they end the
// background programs; the working folder gains nothing.
TEST_F(StartupGateTest, RelativeFolderParametersEndTheStart) {
  VmSim sim(root_);
  RegisterMachine(sim);
  // Each case makes exactly one folder parameter relative, and the confirm must name that
  // parameter.
  const struct {
    std::string params;
    const char* name;
  } cases[] = {
      {"UserAppSupportPath=data/Tolbrin\nSystemAppPath=" + Path("opt/Tol brin") + "\n",
       "UserAppSupportPath"},
      {"UserAppSupportPath=" + Path("data/Tölbrin") + "\nSystemAppPath=opt/Tol brin\n",
       "SystemAppPath"},
  };
  const fs::path cwd = fs::current_path();
  fs::create_directories(Path("cwd"));
  // The working folder is switched to an empty folder, so anything created relative to it would
  // show up in the check below.
  fs::current_path(Path("cwd"));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    dialogs_->confirms.clear();
    // Cleared so the second case does not start with the first case's value.
    SystemAppPath.clear();
    WriteFile("sysroot/etc/tolbrin/tolbrin.conf", c.params);
    ASSERT_TRUE(RunStartupChecks(program_));
    EXPECT_TRUE(StartupEndRequested());
    ASSERT_EQ(dialogs_->confirms.size(), 1u);
    EXPECT_NE(
        dialogs_->confirms[0].find(std::string("\"") + c.name + "\" is not an absolute path in "),
        std::string::npos);
    EXPECT_TRUE(fs::is_empty(Path("cwd")));
    EXPECT_FALSE(fs::exists(Path("data")));
    EXPECT_FALSE(fs::exists(Path("home/.local/share/Tolbrin")));
    EXPECT_FALSE(TAppDB::Connected());
  }
  // The original working folder is restored for the tests that follow.
  fs::current_path(cwd);
}

TEST_F(StartupGateTest, MissingTemplateEndsAtTheDatabase) {
  VmSim sim(root_);
  RegisterMachine(sim);
  fs::remove(Path("opt/Tol brin/Library/tolbrin.db"));
  // The missing template surfaces as a TAppDBError thrown out of the gate, after two confirms, of
  // which the first names the missing file.
  EXPECT_THROW(RunStartupChecks(program_), TAppDBError);
  ASSERT_EQ(dialogs_->confirms.size(), 2u);
  EXPECT_EQ(dialogs_->confirms[0],
            "File " + Path("opt/Tol brin/Library/tolbrin.db") + " does not exist.");
  EXPECT_FALSE(fs::exists(Data("tolbrin.db"))) << "opening never creates the database";
  EXPECT_EQ(FocusIndex, -1);
  EXPECT_EQ(LoginName, "");
  // The dialogs in use are the test's again.
  Dialogs().ShowMessage("after");
  EXPECT_EQ(dialogs_->messages.back(), "after");
}

TEST_F(StartupGateTest, NewerDatabaseEndsTheProgram) {
  VmSim sim(root_);
  RegisterMachine(sim);
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(Path("opt/Tol brin/Library/tolbrin.db").c_str(), &db), SQLITE_OK);
  ASSERT_EQ(
      sqlite3_exec(db, "UPDATE \"System\" SET \"DatabaseVersion\" = 2", nullptr, nullptr, nullptr),
      SQLITE_OK);
  sqlite3_close(db);
  ASSERT_TRUE(RunStartupChecks(program_));
  EXPECT_TRUE(StartupEndRequested());
  // The halt handler returns, so the gate returns true after recording one halt with code 0.
  EXPECT_EQ(halts, std::vector<int>{0});
  ASSERT_EQ(dialogs_->messages.size(), 1u);
  EXPECT_NE(dialogs_->messages[0].find("Database version 2 is newer"), std::string::npos);
  EXPECT_EQ(LoginName, "") << "stopped before the identity";
  // An empty DefaultUserID shows the identity was never written to the database.
  EXPECT_EQ(SystemColumn("DefaultUserID"), "");
}

// A version that only a loose integer read takes for 1 ends the program like a missing one.
TEST_F(StartupGateTest, DatabaseVersionThatIsNotExactlyOneEndsTheProgram) {
  VmSim sim(root_);
  RegisterMachine(sim);
  for (const char* literal : {"4294967297", "'1abc'", "1.9"}) {
    SCOPED_TRACE(literal);
    // Each round starts with no database in the data folder, so the edited template gets copied
    // again.
    TAppDB::disconnectSQLDatabase();
    fs::remove(Data("tolbrin.db"));
    halts.clear();
    dialogs_->messages.clear();
    sqlite3* db = nullptr;
    // The template is restored from the build output each round, overwriting the previous round's
    // edit.
    fs::copy_file(TOLBRIN_BIN_DIR "/Library/tolbrin.db", Path("opt/Tol brin/Library/tolbrin.db"),
                  fs::copy_options::overwrite_existing);
    ASSERT_EQ(sqlite3_open(Path("opt/Tol brin/Library/tolbrin.db").c_str(), &db), SQLITE_OK);
    const std::string sql = std::string("UPDATE \"System\" SET \"DatabaseVersion\" = ") + literal;
    ASSERT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(db);

    ASSERT_TRUE(RunStartupChecks(program_));
    EXPECT_TRUE(StartupEndRequested());
    EXPECT_EQ(halts, std::vector<int>{0});
    // Each of these values gets the same fatal message as a missing version.
    EXPECT_EQ(dialogs_->messages,
              std::vector<std::string>{"Fatal Error\r\nNo database version found"});
    EXPECT_EQ(SystemColumn("DefaultUserID"), "") << "stopped before the identity";
  }
}

}  // namespace
