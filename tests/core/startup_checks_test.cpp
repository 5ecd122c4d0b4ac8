/*
 * Tests the startup checks that locate the virtual machine tools, the service, the program's own
 * folders, files and database, and the values the environment writer puts into tolbrin.ini. Most
 * checks read global settings such as UserAppLogPath, SystemAppPath or HomePath, and write results
 * back to them, so each fixture sets those globals first. The checks report through dialogs_ and
 * the log file. Absolute system paths are read from a "sysroot" folder in the sandbox, which
 * SysFile fills. The process snapshot and the user identity source can be swapped out, so that
 * service and login checks see only what a test sets up.
 */
#include "core/startup_checks.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <system_error>
#include <thread>
#include <tuple>

#include "core/ini_store.h"
#include "core/startup_globals.h"
#include "platform/program_file.h"
#include "support/named_process.h"
#include "support/sandbox.h"
#include "support/vmsim_fixture.h"

namespace fs = std::filesystem;
using namespace tolbrin;
using tolbrin::test::NamedProcess;

namespace {

class StartupChecksTest : public tolbrin::test::Sandbox {
 protected:
  // The snapshot filter is installed before any test body runs, so every process check in this
  // fixture sees only children of this test process.
  void SetUp() override {
    Sandbox::SetUp();
    // Only this test's own children count: other tests and programs may run a TolbrinService.
    SetProcessSnapshot([] {
      auto all = platform::SnapshotProcesses();
      std::erase_if(all, [](const platform::ProcessEntry& e) { return e.parent_pid != getpid(); });
      return all;
    });
  }
  void TearDown() override {
    // nullptr clears the filter set in SetUp.
    SetProcessSnapshot(nullptr);
    Sandbox::TearDown();
  }
  // The code reads absolute paths such as /etc/vmware/config from under "sysroot" in the sandbox,
  // so a test places system files there.
  std::string SysFile(const std::string& abs, const std::string& contents) {
    return WriteFile("sysroot" + abs, contents);
  }
};

TEST_F(StartupChecksTest, InstallPathFromVMwareConfig) {
  // Runs before any config file is written, so it covers the no-file case.
  EXPECT_EQ(GetWorkstationInstallPath(), "") << "no config file";
  // The key "bindir" matches regardless of case and a byte-order mark before it is skipped. Quotes
  // are optional and CRLF endings are accepted, and a trailing slash is added once. Commented
  // lines, longer keys and an empty value give ""; when the key repeats, the first value wins.
  const std::pair<std::string, std::string> cases[] = {
      {"bindir = \"/opt/vm ware/bin\"\n", "/opt/vm ware/bin/"},
      {"libdir = \"/usr/lib/vmware\"\r\nbindir=/usr/bin/\r\n", "/usr/bin/"},
      {"# bindir = \"/nope\"\nbindirx = \"/nope\"\n", ""},
      {"bindir = \"\"\n", ""},
      {"bindir = \"/first\"\nbindir = \"/second\"\n", "/first/"},
      {"\xEF\xBB\xBF"
       "BINDIR = \"/usr/lib/vmware/bin\" \r\n",
       "/usr/lib/vmware/bin/"},
  };
  for (const auto& [config, expected] : cases) {
    SysFile("/etc/vmware/config", config);
    EXPECT_EQ(GetWorkstationInstallPath(), expected) << config;
  }
}

// Player mode is on when vmplayer is present and no file named vmware is; a trailing slash on the
// folder doesn't change the answer.
TEST_F(StartupChecksTest, PlayerModeFromTheInstallFolder) {
  // What the install folder holds -> Player mode.
  const std::pair<std::vector<std::string>, bool> cases[] = {
      {{"vmware", "vmplayer", "vmrun"}, false},
      {{"vmplayer", "vmrun"}, true},
      {{}, false},
      {{"vmware"}, false},
      {{"vmware/", "vmplayer"}, true},  // a folder named vmware is not the program
  };
  int n = 0;
  for (const auto& [files, player] : cases) {
    std::string folder = Path("vm ware " + std::to_string(++n));
    fs::create_directories(folder);
    for (const auto& f : files) {
      if (f.back() == '/')
        fs::create_directories(folder + "/" + f);
      else
        WriteFile("vm ware " + std::to_string(n) + "/" + f, "");
    }
    EXPECT_EQ(IsPlayerInstall(folder), player) << n;
    EXPECT_EQ(IsPlayerInstall(folder + "/"), player) << n;
  }
}

TEST_F(StartupChecksTest, ProductName) {
  // The name follows the PlayerMode global.
  EXPECT_EQ(VMwareProductName(), "VMware Workstation");
  PlayerMode = true;
  EXPECT_EQ(VMwareProductName(), "VMware Player");
}

// The whole process name must match, ignoring only ASCII case: a prefix or an added ".exe" does
// not match. NamedProcess runs a process under that name for as long as the object lives.
TEST_F(StartupChecksTest, ProcessIsRunningIgnoresAsciiCase) {
  NamedProcess service(Path("bin"), "TolbrinService");
  EXPECT_TRUE(ProcessIsRunning("TolbrinService"));
  EXPECT_TRUE(ProcessIsRunning("tolbrinSERVICE"));
  EXPECT_FALSE(ProcessIsRunning("TolbrinServic"));
  EXPECT_FALSE(ProcessIsRunning("TolbrinService.exe"));
}

// All four combinations of unit file and running process are tried; only both together count.
TEST_F(StartupChecksTest, ServiceIsRunningNeedsUnitAndProcess) {
  const std::string unit = "/etc/systemd/system/TolbrinSvc.service";
  for (bool unit_present : {false, true}) {
    for (bool running : {false, true}) {
      // The unit is removed each round so that its presence matches unit_present.
      fs::remove_all(Path("sysroot/etc"));
      if (unit_present)
        SysFile(unit, "[Unit]\nDescription=Tolbrin Service\n\n[Service]\nType=notify\n");
      std::unique_ptr<NamedProcess> proc;
      if (running) proc = std::make_unique<NamedProcess>(Path("bin"), "TolbrinService");
      EXPECT_EQ(ServiceIsRunning(), unit_present && running)
          << "unit " << unit_present << ", running " << running;
    }
  }
  NamedProcess proc(Path("bin"), "TolbrinService");
  // A unit without a display name does not count.
  for (const char* text :
       {"[Unit]\nDescription=\n", "[Unit]\nDescription=   \n",
        "[Service]\nDescription=Tolbrin Service\n", "[Unit]\nX-Description=x\n"}) {
    SysFile(unit, text);
    EXPECT_FALSE(ServiceIsRunning()) << text;
  }
  // The package's unit counts; a whole unit in /etc hides it, as systemd reads them.
  for (const char* packaged :
       {"/lib/systemd/system/TolbrinSvc.service", "/usr/lib/systemd/system/TolbrinSvc.service"}) {
    fs::remove_all(Path("sysroot"));
    SysFile(packaged, "[Unit]\nDescription=Tolbrin Service\n");
    EXPECT_TRUE(ServiceIsRunning()) << packaged;
    SysFile(unit, "[Unit]\nDescription=\n");
    EXPECT_FALSE(ServiceIsRunning()) << packaged;
  }
}

TEST_F(StartupChecksTest, FormatByteSize) {
  // Units step by 1024, so 1048576 bytes is exactly 1 MB. Below 1 MB the count is whole kB rounded
  // down, so 1023 bytes reads 0 kB. TB is the top unit: UINT64_MAX is just under 2^24 TB and reads
  // 16777215.9.
  const std::pair<std::uint64_t, const char*> cases[] = {
      {0, "0 kB"},
      {1023, "0 kB"},
      {1048575, "1023 kB"},
      {1048576, "1 MB"},
      {1572864, "1 MB"},  // rest 512 kB: tenth 5 is not shown
      {1677721, "1.6 MB"},
      {1073741823, "1023.9 MB"},  // rest 1023 kB: capped at 9
      {1073741824, "1 GB"},
      {1181116006, "1 GB"},    // rest 102 MiB: tenth 1 is not shown
      {1288490188, "1.2 GB"},  // rest 204 MiB
      {2146435072, "1.9 GB"},  // 2047 MiB: tenth capped at 9
      {1099511627776ULL, "1 TB"},
      {1649267441664ULL, "1.5 TB"},
      {UINT64_MAX, "16777215.9 TB"},
  };
  for (const auto& [bytes, text] : cases) EXPECT_EQ(FormatByteSize(bytes), text) << bytes;
}

TEST_F(StartupChecksTest, VersionText) {
  // The program's own version has release field 0.
  EXPECT_EQ(GetExeVersionText(), "1.0.102");
  TExeVersion v = GetExeVersion();
  EXPECT_EQ(v.Release, 0);
  // The text takes the first, second and fourth fields, so {2, 3, 4, 5} gives "2.3.5"; an empty
  // version gives "0.0.0".
  EXPECT_EQ(GetExeVersionText(TExeVersion{2, 3, 4, 5}), "2.3.5");
  EXPECT_EQ(GetExeVersionText(TExeVersion{}), "0.0.0");
}

}  // namespace

namespace {

// Each check returns the program path when it exists and "" otherwise. A missing vmrun or
// vmware-kvm is reported in a confirm dialog and in the log, while a missing vmplayer only goes to
// the log. The log keeps the order of the calls.
TEST_F(StartupChecksTest, ProgramChecksReportMissingFilesInOrder) {
  // The log globals point into the sandbox, so the test can read the log back.
  LogFileName = "TolbrinGUI.log";
  UserAppLogPath = Path("logs/");
  std::string install = Path("vm ware");
  WriteFile("vm ware/vmplayer", "");
  EXPECT_EQ(CheckPlayerExe(install), install + "/vmplayer");
  EXPECT_EQ(CheckVmrunExe(install), "");
  // A trailing slash on the install folder gives the same result.
  EXPECT_EQ(CheckKvmExe(install + "/"), "");
  fs::remove(install + "/vmplayer");
  EXPECT_EQ(CheckPlayerExe(install), "");
  const std::string vmrun_text =
      "File " + install +
      "/vmrun does not exist.\r\n\r\n"
      "It looks like that you did not install VMware Workstation.Because of this Quastel cannot "
      "function.\r\nPlease try again, if you are using VMware Player, beware that for versions "
      "earlier than VMware Player 16, you will need to install vmrun/VIX as well.";
  const std::string kvm_text = "File " + install + "/vmware-kvm does not exist.\r\n\r\n";
  const std::string player_text = "File " + install + "/vmplayer does not exist.\r\n\r\n";
  EXPECT_EQ(dialogs_->confirms, (std::vector<std::string>{vmrun_text, kvm_text}));
  EXPECT_EQ(ReadFile(Path("logs/TolbrinGUI.log")).find(player_text) != std::string::npos, true);
  std::string log = ReadFile(Path("logs/TolbrinGUI.log"));
  EXPECT_LT(log.find(vmrun_text), log.find(kvm_text));
  EXPECT_LT(log.find(kvm_text), log.find(player_text));

  // A folder named like the program is not the program; a link to one is.
  fs::create_directories(install + "/vmrun");
  // A folder named vmrun is not accepted.
  EXPECT_EQ(CheckVmrunExe(install), "");
  WriteFile("real/kvm", "");
  // A symlink to a regular file is accepted.
  fs::create_symlink(Path("real/kvm"), install + "/vmware-kvm");
  EXPECT_EQ(CheckKvmExe(install), install + "/vmware-kvm");
}

// GetZipPath and GetUnzipPath each look for SystemAppPath/7za and report its absence on their own,
// so two identical confirms appear. Once the file exists neither reports again, and rsync and tar
// come back "" with no report.
TEST_F(StartupChecksTest, ZipToolIsLookedForTwice) {
  SystemAppPath = Path("prog");
  EXPECT_EQ(GetZipPath(), "");
  EXPECT_EQ(GetUnzipPath(), "");
  EXPECT_EQ(dialogs_->confirms,
            std::vector<std::string>(2, "File " + Path("prog") + "/7za does not exist."));
  WriteFile("prog/7za", "");
  EXPECT_EQ(GetZipPath(), Path("prog/7za"));
  EXPECT_EQ(GetUnzipPath(), Path("prog/7za"));
  EXPECT_EQ(GetRsyncPath(), "");
  EXPECT_EQ(GetTarPath(), "");
  EXPECT_EQ(dialogs_->confirms.size(), 2u);
}

TEST_F(StartupChecksTest, SetupAppPathsFromTheProgramFile) {
  // The program file is split into MainPath and AppName, and the Library and Resources folders are
  // derived from MainPath. Only Library is created.
  EXPECT_TRUE(SetupAppPaths(Path("opt/Tol brin/Tolbrin")));
  EXPECT_EQ(MainPath, Path("opt/Tol brin/"));
  EXPECT_EQ(AppName, "Tolbrin");
  EXPECT_EQ(AppLibraryPath, Path("opt/Tol brin/Library/"));
  EXPECT_EQ(ResourcesPath, Path("opt/Tol brin/Resources/"));
  EXPECT_TRUE(fs::is_directory(AppLibraryPath));
  EXPECT_FALSE(fs::exists(ResourcesPath));
  EXPECT_EQ(dialogs_->terminate_requests, 0);

  // A file where the library folder should be: it can't be made (also as root).
  WriteFile("blocked/Library", "x");
  // "Tolbrin.bin" loses its extension, so AppName is still "Tolbrin". A file named Library blocks
  // the folder, which gives one confirm, one terminate request and false.
  EXPECT_FALSE(SetupAppPaths(Path("blocked/Tolbrin.bin")));
  EXPECT_EQ(AppName, "Tolbrin");
  EXPECT_EQ(AppLibraryPath, Path("blocked/Library/"));
  EXPECT_EQ(dialogs_->confirms,
            std::vector<std::string>{"Folder " + Path("blocked/Library/") + " does not exist."});
  EXPECT_EQ(dialogs_->terminate_requests, 1);
}

// The template database is read from prog/Library and copied into data/, with the log going to
// logs/TolbrinGUI.log.
class SetupDatabaseTest : public StartupChecksTest {
 protected:
  void SetUp() override {
    StartupChecksTest::SetUp();
    AppLibraryPath = Path("prog/Library/");
    UserAppSupportPath = Path("data/");
    UserAppLogPath = Path("logs/");
    LogFileName = "TolbrinGUI.log";
    fs::create_directories(UserAppSupportPath);
  }
  std::vector<std::string> Log() { return tolbrin::test::LogLines(Path("logs/TolbrinGUI.log")); }
};

TEST_F(SetupDatabaseTest, CopiesTheTemplateOnce) {
  // The explicit length of 25 keeps the NUL byte inside the test data.
  WriteFile("prog/Library/tolbrin.db", std::string("SQLite format 3\0template", 25));
  SetupDatabase();
  EXPECT_EQ(ReadFile(Path("data/tolbrin.db")), std::string("SQLite format 3\0template", 25));
  // The first log line comes from creating the log; the second records the copy.
  EXPECT_EQ(Log(), (std::vector<std::string>{"Creating new log...",
                                             "Setup a new database at " + Path("data/") + "."}));
  WriteFile("data/tolbrin.db", "in use");
  // An existing database is never overwritten, and the second call adds neither a report nor a log
  // line.
  SetupDatabase();
  EXPECT_EQ(ReadFile(Path("data/tolbrin.db")), "in use");
  EXPECT_TRUE(dialogs_->confirms.empty());
  EXPECT_EQ(Log().size(), 2u);
}

// The template is the program's own file: a link to it (a packager's choice) is read through.
// The copy's target keeps its rule: a link there is replaced, never written through.
TEST_F(SetupDatabaseTest, ALinkedTemplateIsCopiedAndALinkAtTheTargetIsReplaced) {
  const std::string bytes("SQLite format 3\0linked", 22);
  const std::string real = WriteFile("packaged/share/tolbrin.db", bytes);
  fs::create_directories(Path("prog/Library"));
  fs::create_symlink(real, Path("prog/Library/tolbrin.db"));
  // The target is a dangling link that points outside the data folder. After setup it is a regular
  // file, and the link's destination was never created.
  fs::create_symlink(Path("elsewhere/victim.db"), Path("data/tolbrin.db"));  // dangling
  SetupDatabase();
  EXPECT_TRUE(dialogs_->confirms.empty());
  EXPECT_FALSE(fs::is_symlink(Path("data/tolbrin.db")));
  EXPECT_EQ(ReadFile(Path("data/tolbrin.db")), bytes);
  EXPECT_FALSE(fs::exists(Path("elsewhere/victim.db")));
  EXPECT_EQ(ReadFile(real), bytes);
}

// A missing template is reported first, then the missing target, and no file is made.
TEST_F(SetupDatabaseTest, MissingTemplateReportsTwice) {
  SetupDatabase();
  const std::string first = "File " + Path("prog/Library/tolbrin.db") + " does not exist.";
  const std::string second = "File " + Path("data/tolbrin.db") +
                             " does not exist.\r\nCopying the database from the application "
                             "bundle did not succeed.";
  EXPECT_EQ(dialogs_->confirms, (std::vector<std::string>{first, second}));
  EXPECT_FALSE(fs::exists(Path("data/tolbrin.db")));
}

// The data "folder" is a file, so the copy fails. Only the target report appears, because the
// template exists.
TEST_F(SetupDatabaseTest, FailedCopyIsReported) {
  WriteFile("prog/Library/tolbrin.db", "template");
  UserAppSupportPath = Path("not-a-folder/");
  WriteFile("not-a-folder", "file");
  SetupDatabase();
  ASSERT_EQ(dialogs_->confirms.size(), 1u);
  EXPECT_EQ(dialogs_->confirms[0],
            "File " + Path("not-a-folder/tolbrin.db") +
                " does not exist.\r\nCopying the database from the application bundle did not "
                "succeed.");
}

TEST_F(StartupChecksTest, CopyFileToFolderReplacesAndNeverFollowsALink) {
  WriteFile("src/a b.txt", "new");
  WriteFile("dst/a b.txt", "old");
  // An existing file at the target is replaced; the third argument changes nothing seen here.
  CopyFileToFolder(Path("src/a b.txt"), Path("dst"), "unused");
  EXPECT_EQ(ReadFile(Path("dst/a b.txt")), "new");
  WriteFile("elsewhere/victim", "keep");
  fs::create_directories(Path("dst2"));
  // A link at the target is removed and replaced by a copy, so the file it points to keeps "keep".
  fs::create_symlink(Path("elsewhere/victim"), Path("dst2/a b.txt"));
  CopyFileToFolder(Path("src/a b.txt"), Path("dst2/"));
  EXPECT_EQ(ReadFile(Path("elsewhere/victim")), "keep");
  EXPECT_FALSE(fs::is_symlink(Path("dst2/a b.txt")));
  EXPECT_EQ(ReadFile(Path("dst2/a b.txt")), "new");
  // A missing source is not reported and nothing is created.
  CopyFileToFolder(Path("src/missing"), Path("dst"));  // not reported, nothing made
  EXPECT_FALSE(fs::exists(Path("dst/missing")));
}

}  // namespace

namespace {

TEST_F(StartupChecksTest, IdentityWithAndWithoutAFullName) {
  struct Case {
    platform::UserIdentity id;
    const char* login;
    const char* full;
  };
  // The login is lower-cased. The full name is the first comma-separated field, and when that
  // field is empty the lower-cased login is used.
  const Case cases[] = {
      {{"Jane.Doe", "Jane Doe,Room 4,,"}, "jane.doe", "Jane Doe"},
      {{"jdoe", "José Döe"}, "jdoe", "José Döe"},
      {{"BOB", ""}, "bob", "bob"},
      {{"Bob", ",,,"}, "bob", "bob"},
  };
  for (const auto& c : cases) {
    SetUserIdentitySource([&c] { return c.id; });
    EXPECT_EQ(GetLoginName(), c.login);
    EXPECT_EQ(GetLoginFullName(), c.full);
    EXPECT_EQ(GetLoginGroup(), "");
  }
  // When the source throws, GetLoginName passes the error on but GetLoginFullName returns "".
  SetUserIdentitySource([]() -> platform::UserIdentity {
    throw std::system_error(ENOENT, std::generic_category(), "no passwd entry");
  });
  EXPECT_THROW(GetLoginName(), std::system_error);
  EXPECT_EQ(GetLoginFullName(), "");
  // nullptr restores the real source, which gives a non-empty login.
  SetUserIdentitySource(nullptr);
  EXPECT_FALSE(GetLoginName().empty());
}

}  // namespace

namespace {

class CheckAppFoldersTest : public StartupChecksTest {
 protected:
  void SetUp() override {
    StartupChecksTest::SetUp();
    AppName = "Tolbrin";
    HomePath = Path("home/.local/share/");
  }
  // Writes the parameter file at /etc/tolbrin/tolbrin.conf under the sandbox's sysroot.
  void Params(const std::string& text) { SysFile("/etc/tolbrin/tolbrin.conf", text); }
};

TEST_F(CheckAppFoldersTest, CreatesDataAndLogFolders) {
  // UserAppSupportPath and SystemAppPath come from the parameter file with a slash added. The log
  // folder is HomePath + AppName + "/Logs/", and both folders are created.
  Params("UserAppSupportPath=" + Path("data dir/Tölbrin") + "\nSystemAppPath=" + Path("opt") +
         "\n");
  EXPECT_TRUE(CheckAppFolders());
  EXPECT_EQ(UserAppSupportPath, Path("data dir/Tölbrin/"));
  EXPECT_EQ(UserAppLogPath, Path("home/.local/share/Tolbrin/Logs/"));
  EXPECT_EQ(SystemAppPath, Path("opt/"));
  EXPECT_TRUE(fs::is_directory(UserAppSupportPath));
  EXPECT_TRUE(fs::is_directory(UserAppLogPath));
  EXPECT_TRUE(dialogs_->confirms.empty());
  EXPECT_EQ(dialogs_->terminate_requests, 0);
  // A program folder set before is kept.
  SystemAppPath = "/kept/";
  EXPECT_TRUE(CheckAppFolders());
  EXPECT_EQ(SystemAppPath, "/kept/");
}

// Folders are made in order and the check stops at the first failure. The log folder path is
// already set but not created, and there is one confirm plus one terminate request.
TEST_F(CheckAppFoldersTest, DataFolderThatCantBeCreated) {
  WriteFile("blocked", "a file where a folder should be");
  Params("UserAppSupportPath=" + Path("blocked/data") + "\nSystemAppPath=" + Path("opt") + "\n");
  EXPECT_FALSE(CheckAppFolders());
  EXPECT_EQ(dialogs_->confirms,
            std::vector<std::string>{"Folder " + Path("blocked/data/") + " does not exist."});
  EXPECT_EQ(dialogs_->terminate_requests, 1);
  EXPECT_EQ(UserAppSupportPath, Path("blocked/data/"));
  EXPECT_EQ(UserAppLogPath, Path("home/.local/share/Tolbrin/Logs/"));
  EXPECT_FALSE(fs::exists(UserAppLogPath)) << "stops at the first failure";
}

TEST_F(CheckAppFoldersTest, ProgrammingErrorsAndAMissingParameter) {
  Params("UserAppSupportPath=" + Path("data") + "\n");
  // A name of only blanks counts as empty. It is reported with a plain message, not a confirm, and
  // asks for termination.
  AppName = " ";
  EXPECT_FALSE(CheckAppFolders());
  EXPECT_EQ(dialogs_->messages,
            std::vector<std::string>{"Programming error. Application name is empty."});
  AppName = "Tolbrin";
  // An empty HomePath leaves UserAppLogPath empty rather than putting Logs under the root folder,
  // and no data folder is made.
  HomePath = "";
  EXPECT_FALSE(CheckAppFolders());
  EXPECT_EQ(dialogs_->messages.back(), "Programming error. Home Path is empty.");
  EXPECT_EQ(UserAppLogPath, "") << "never a log folder in the root folder";
  EXPECT_FALSE(fs::exists(Path("data")));
  EXPECT_EQ(dialogs_->terminate_requests, 2);

  HomePath = Path("home/");
  // A missing UserAppSupportPath parameter gives one confirm that names the parameter, and the
  // global stays empty.
  Params("SystemAppPath=" + Path("opt") + "\n");
  EXPECT_FALSE(CheckAppFolders());
  ASSERT_EQ(dialogs_->confirms.size(), 1u);
  EXPECT_NE(dialogs_->confirms[0].find("UserAppSupportPath"), std::string::npos);
  EXPECT_EQ(UserAppSupportPath, "");
  EXPECT_FALSE(fs::exists(Path("home/Tolbrin")));
}

// The desktop refuses a folder parameter that the background programs refuse: missing, or not
// an absolute path (which would put the data folder under whatever folder it was started in).
TEST_F(CheckAppFoldersTest, RelativeOrMissingFolderParametersAreRefused) {
  // The messages quote the parameter file's full path.
  const std::string conf = Path("sysroot") + "/etc/tolbrin/tolbrin.conf";
  const struct {
    std::string params;
    std::string message;
  } cases[] = {
      {"UserAppSupportPath=data/Tolbrin\nSystemAppPath=" + Path("opt") + "\n",
       "The data folder is not set: parameter \"UserAppSupportPath\" is not an absolute path in " +
           conf + "."},
      {"UserAppSupportPath=./data\nSystemAppPath=opt\n",
       "The data folder is not set: parameter \"UserAppSupportPath\" is not an absolute path in " +
           conf + "."},
      {"UserAppSupportPath=" + Path("data") + "\nSystemAppPath=opt/Tolbrin\n",
       "The program folder is not set: parameter \"SystemAppPath\" is not an absolute path in " +
           conf + "."},
      {"UserAppSupportPath=" + Path("data") + "\nSystemAppPath=~/opt\n",
       "The program folder is not set: parameter \"SystemAppPath\" is not an absolute path in " +
           conf + "."},
      {"UserAppSupportPath=" + Path("data") + "\n",
       "The program folder is not set: parameter \"SystemAppPath\" is missing in " + conf + "."},
  };
  // Started in a folder of its own, so a relative folder would show up there.
  const fs::path cwd = fs::current_path();
  fs::create_directories(Path("cwd"));
  // Moves the working folder into the sandbox, so any path resolved relative to it would appear
  // under "cwd".
  fs::current_path(Path("cwd"));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.params);
    // Reports, terminate count and SystemAppPath are reset each round, because a SystemAppPath
    // already set would skip its check.
    dialogs_->confirms.clear();
    dialogs_->terminate_requests = 0;
    SystemAppPath.clear();
    Params(c.params);
    EXPECT_FALSE(CheckAppFolders());
    EXPECT_EQ(dialogs_->confirms, std::vector<std::string>{c.message});
    EXPECT_EQ(dialogs_->terminate_requests, 1);
    EXPECT_TRUE(fs::is_empty(Path("cwd"))) << "nothing made under the working folder";
    EXPECT_FALSE(fs::exists(Path("data"))) << "nothing made while a parameter is unusable";
    EXPECT_FALSE(fs::exists(Path("home/.local/share/Tolbrin")));
    EXPECT_TRUE(UserAppSupportPath.empty() || UserAppSupportPath[0] == '/');
    EXPECT_TRUE(SystemAppPath.empty() || SystemAppPath[0] == '/');
  }
  // Restores the working folder for later tests.
  fs::current_path(cwd);
}

TEST(JobTypeToTextTest, EveryType) {
  // jtOnDemand shares "Backup" and jtRestoreRunning shares "Restore"; jtUndefined gives "".
  const std::pair<TJobType, const char*> cases[] = {
      {TJobType::jtUndefined, ""},      {TJobType::jtBackup, "Backup"},
      {TJobType::jtOnDemand, "Backup"}, {TJobType::jtRestore, "Restore"},
      {TJobType::jtDelete, "Delete"},   {TJobType::jtRestoreRunning, "Restore"},
      {TJobType::jtZip, "Zip"},         {TJobType::jtUnZip, "Unzip"}};
  for (const auto& [type, text] : cases) EXPECT_EQ(JobTypeToText(type), text);
}

}  // namespace

namespace {

// Every path global is set, so the writer has a value for each [base] key.
class EnvironmentWriterTest : public StartupChecksTest {
 protected:
  void SetUp() override {
    StartupChecksTest::SetUp();
    HomePath = Path("home/.local/share/");
    MainPath = Path("opt/tolbrin/");
    AppLibraryPath = Path("opt/tolbrin/Library/");
    UserAppSupportPath = Path("data/");
    UserAppLogPath = Path("home/.local/share/Tolbrin/Logs/");
    SystemAppPath = Path("opt/tolbrin/");
    LogFileName = "TolbrinGUI.log";
    fs::create_directories(UserAppSupportPath);
  }
  std::string Ini() { return ReadFile(Path("data/tolbrin.ini")); }
};

TEST_F(EnvironmentWriterTest, FirstWriteWithoutVMware) {
  writeEnvironmentSettings();
  const std::string r = root_.string();
  // With no virtual machine install found, every key in [vmware] and [system] is written with an
  // empty value.
  EXPECT_EQ(Ini(),
            "[base]\n"
            "homePath=" +
                r +
                "/home/.local/share/\n"
                "tolbrin.mainPath=" +
                r +
                "/opt/tolbrin/\n"
                "tolbrin.AppLibraryPath=" +
                r +
                "/opt/tolbrin/Library/\n"
                "tolbrin.UserAppLogPath=" +
                r +
                "/home/.local/share/Tolbrin/Logs/\n"
                "\n[vmware]\n"
                "workstation.mainPath=\nworkstation.vmrun=\nworkstation.kvm=\nworkstation.player=\n"
                "\n[system]\n"
                "windows.rsync=\nwindows.tar=\nwindows.zip=\nwindows.unzip=\n");
  // The reports in the order of the writer's steps: vmrun, console, zip, unzip.
  ASSERT_EQ(dialogs_->confirms.size(), 4u);
  // The install path is empty, so the vmrun path starts with "/".
  EXPECT_EQ(dialogs_->confirms[0].rfind("File /vmrun does not exist.\r\n\r\nIt looks like", 0), 0u);
  EXPECT_EQ(dialogs_->confirms[1], "File /vmware-kvm does not exist.\r\n\r\n");
  EXPECT_EQ(dialogs_->confirms[2], "File " + r + "/opt/tolbrin/7za does not exist.");
  // Zip and unzip report the same missing 7za separately.
  EXPECT_EQ(dialogs_->confirms[3], dialogs_->confirms[2]);
  auto log = tolbrin::test::LogLines(UserAppLogPath + "TolbrinGUI.log");
  ASSERT_GE(log.size(), 4u);
  // log[0] is the "Creating new log..." line, so the first report is at index 1.
  EXPECT_EQ(log[1].rfind("File /vmrun does not exist.", 0), 0u);
  // The log lines in the writer's order too: vmrun, console, player.
  auto at = [&log](const char* line) {
    // Returns log.size() when the line is absent, so checking player_at < size proves the line was
    // found.
    return std::find(log.begin(), log.end(), line) - log.begin();
  };
  const auto kvm_at = at("File /vmware-kvm does not exist.");
  const auto player_at = at("File /vmplayer does not exist.");
  EXPECT_LT(kvm_at, player_at);
  EXPECT_LT(player_at, static_cast<std::ptrdiff_t>(log.size()));
  // Besides the file, the writer sets globals: the version text, email logging off and the default
  // email log name.
  EXPECT_EQ(AppVersion, "1.0.102");
  EXPECT_FALSE(EmailLogging);
  EXPECT_EQ(EmailLogFileName, "email.log");
  EXPECT_EQ(VmrunPath, "");
}

TEST_F(EnvironmentWriterTest, RewriteKeepsKeysAddedByHand) {
  // VmSim supplies an install folder holding vmrun, vmware-kvm and vmplayer.
  tolbrin::test::VmSim sim(root_);
  WriteFile("opt/tolbrin/7za", "");
  WriteFile("data/tolbrin.ini",
            "; kept\r\n[base]\r\nhomePath=/old/\r\ntolbrin.ShutdownNotSuspend=on\r\n"
            "tolbrin.EmailLogging='on'\r\ntolbrin.EmailFileName=mail.log\r\n"
            "[vmware]\r\nworkstation.vmrun=/old/vmrun\r\n[mine]\r\nx=1\r\n");
  ChmodPath = "/bin/chmod";
  writeEnvironmentSettings();
  // Known keys get current values ("/old/" becomes HomePath). Keys and sections added by hand
  // stay, and the leading comment and CRLF line ends are kept.
  TIniStore ini(Path("data/tolbrin.ini"));
  EXPECT_EQ(ini.ReadString("base", "homePath"), HomePath);
  EXPECT_EQ(ini.ReadString("base", "tolbrin.ShutdownNotSuspend"), "on");
  EXPECT_EQ(ini.ReadString("mine", "x"), "1");
  EXPECT_EQ(ini.ReadString("vmware", "workstation.mainPath"), sim.InstallDir());
  EXPECT_EQ(ini.ReadString("vmware", "workstation.vmrun"), sim.InstallDir() + "vmrun");
  EXPECT_EQ(ini.ReadString("vmware", "workstation.kvm"), sim.InstallDir() + "vmware-kvm");
  EXPECT_EQ(ini.ReadString("vmware", "workstation.player"), sim.InstallDir() + "vmplayer");
  EXPECT_EQ(ini.ReadString("system", "windows.zip"), Path("opt/tolbrin/7za"));
  EXPECT_EQ(ini.ReadString("system", "windows.unzip"), Path("opt/tolbrin/7za"));
  EXPECT_EQ(Ini().rfind("; kept\r\n[base]\r\n", 0), 0u);
  EXPECT_TRUE(dialogs_->confirms.empty());
  // The writer reads tolbrin.EmailLogging back, so the quoted 'on' counts as on, and it reads the
  // email file name too.
  EXPECT_TRUE(EmailLogging);
  EXPECT_EQ(EmailLogFileName, "mail.log");
  EXPECT_EQ(WorkstationPath, sim.InstallDir());
  EXPECT_EQ(VmrunPath, sim.VmrunPath());
  EXPECT_EQ(KvmPath, sim.InstallDir() + "vmware-kvm");
  EXPECT_EQ(PlayerPath, sim.InstallDir() + "vmplayer");
  EXPECT_EQ(ZipPath, Path("opt/tolbrin/7za"));
  EXPECT_EQ(UnzipPath, ZipPath);
  // The writer sets ChmodPath afresh, and here it comes out empty.
  EXPECT_EQ(ChmodPath, "");
}

TEST_F(EnvironmentWriterTest, UnwritableFileRaises) {
  // The data folder doesn't exist, so the ini file can't be written and a std::system_error is
  // thrown.
  UserAppSupportPath = Path("missing/");
  EXPECT_THROW(writeEnvironmentSettings(), std::system_error);
}

TEST_F(StartupChecksTest, DarkThemeFromTheColourScheme) {
  // With no gsettings program the answer is false.
  EXPECT_FALSE(IsDarkTheme()) << "no gsettings";
  const std::pair<const char*, bool> cases[] = {
      {"echo \"'prefer-dark'\"", true},
      {"echo \"'default'\"", false},
      {"echo \"'prefer-dark'\"; exit 1", true},
      {"echo 'No such schema' >&2; exit 1", false},
  };
  for (const auto& [body, dark] : cases) {
    // The stub exits 2 unless asked for exactly the color-scheme key. Output containing
    // 'prefer-dark' counts as dark even when the exit code is 1, and an error on standard error
    // gives false.
    std::string gs =
        WriteFile("sysroot/usr/bin/gsettings",
                  std::string("#!/bin/sh\n[ \"$*\" = \"get org.gnome.desktop.interface "
                              "color-scheme\" ] || exit 2\n") +
                      body + "\n");
    // The script must be executable for the check to run it.
    fs::permissions(gs, fs::perms::owner_all);
    EXPECT_EQ(IsDarkTheme(), dark) << body;
  }
}

// The early answers are the checks' own, each taken once; later asks run the check anew.
TEST_F(StartupChecksTest, EarlyChecksAnswerOnceAsTheChecksDo) {
  // Before StartEarlyDesktopChecks runs, both takes are empty.
  EXPECT_EQ(TakeEarlyDarkTheme(), std::nullopt) << "none started";
  EXPECT_EQ(TakeEarlyServiceCheck(), std::nullopt);
  std::string gs = WriteFile("sysroot/usr/bin/gsettings", "#!/bin/sh\necho \"'prefer-dark'\"\n");
  fs::permissions(gs, fs::perms::owner_all);
  SysFile("/etc/systemd/system/TolbrinSvc.service", "[Unit]\nDescription=Tolbrin Service\n");
  auto service = std::make_unique<NamedProcess>(Path("bin"), "TolbrinService");
  StartEarlyDesktopChecks();
  EXPECT_EQ(TakeEarlyDarkTheme(), std::optional<bool>(true));
  EXPECT_EQ(TakeEarlyServiceCheck(), std::optional<bool>(true));
  EXPECT_EQ(TakeEarlyDarkTheme(), std::nullopt);
  EXPECT_EQ(TakeEarlyServiceCheck(), std::nullopt);
  service.reset();
  // With the service process gone, a second start runs the service check again and now answers
  // false.
  StartEarlyDesktopChecks();
  EXPECT_EQ(TakeEarlyServiceCheck(), std::optional<bool>(false));
  EXPECT_EQ(TakeEarlyDarkTheme(), std::optional<bool>(true));
}

TEST_F(StartupChecksTest, StartKVMConsole) {
  UserAppLogPath = Path("logs/");
  LogFileName = "TolbrinGUI.log";
  tolbrin::test::VmSim sim(root_);
  const std::string vmx = sim.AddMachine("My VM");
  // With KvmPath empty, the call only logs; the double space in the log line is the empty path.
  StartKVMConsole(vmx);
  KvmPath = sim.InstallDir() + "vmware-kvm";
  // With a path set, the call logs the start and runs vmware-kvm with the .vmx file as its
  // argument, without waiting for it.
  StartKVMConsole(vmx);
  auto log = tolbrin::test::LogLines(Path("logs/TolbrinGUI.log"));
  EXPECT_EQ(log, (std::vector<std::string>{"Creating new log...",
                                           "File  does not exist. Unable to start the console.",
                                           "Starting KVM for " + vmx}));
  // The console runs on its own; wait (bounded) until it has recorded its start.
  for (int i = 0; i < 500 && sim.CallTexts("vmware-kvm").empty(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(sim.CallTexts("vmware-kvm"), std::vector<std::string>{"vmware-kvm " + vmx});
}

TEST_F(StartupChecksTest, ChmodRunsOnlyWithAToolAndAFile) {
  AppLibraryPath = Path("lib/");
  std::string script = WriteFile("lib/uninstall.sh", "#!/bin/sh\n");
  fs::permissions(script, fs::perms::owner_read | fs::perms::owner_write);
  // With ChmodPath unset, none of the three preparations change the script.
  PrepareUninstallScript();
  PrepareHostIDScript();
  PrepareDisplayLogScript();
  EXPECT_EQ(fs::status(script).permissions() & fs::perms::owner_exec, fs::perms::none);
  ChmodPath = fs::exists("/bin/chmod") ? "/bin/chmod" : "/usr/bin/chmod";
  PrepareUninstallScript();
  // The host ID script doesn't exist, so nothing is created and no error is raised.
  PrepareHostIDScript();  // no such file: nothing happens
  EXPECT_NE(fs::status(script).permissions() & fs::perms::owner_exec, fs::perms::none);
  EXPECT_FALSE(fs::exists(Path("lib/getHostID.sh")));
}

}  // namespace
