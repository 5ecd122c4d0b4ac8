// The support bundle: names, log lines, the zip's contents, and every way the script can fail.
#include <QProcess>
#include <QtTest>

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <future>
#include <memory>

#include "core/startup_globals.h"
#include "desktop/support_bundle.h"
#include "support/sandbox.h"

using namespace tolbrin;
namespace fs = std::filesystem;

namespace {

// The zip name carries the fourteen-digit stamp of Stamp(), so this text matches only runs given
// that time; lines break with \r\n.
constexpr const char* kCreated =
    "Created the following support bundle on your desktop:\r\nTolbrin-SupportBundle-20260314093012.zip"
    "\r\n\r\nPlease send that to support to help analyze your problems.";
constexpr const char* kFailed = "Support bundle script found, but it did not output anything.";
constexpr const char* kNoScript = "Unable to create a support bundle as the support bundle script was not found.";

// 09:30:12 on 14 March 2026, local time.
std::time_t Stamp() {
  std::tm t{};
  t.tm_year = 2026 - 1900;
  t.tm_mon = 2;
  t.tm_mday = 14;
  t.tm_hour = 9;
  t.tm_min = 30;
  t.tm_sec = 12;
  // tm_year counts from 1900 and tm_mon from zero; an isdst of -1 lets mktime settle daylight
  // saving, so the result is that local clock time in any season.
  t.tm_isdst = -1;
  return std::mktime(&t);
}

QStringList ZipEntries(const std::string& zip) {
  QProcess p;
  // unzip -Z1 prints one entry name per line; the sort lets the comparisons ignore archive order,
  // and a failed unzip gives an empty list that fails them.
  p.start("unzip", {"-Z1", QString::fromStdString(zip)});
  p.waitForFinished(30000);
  QStringList names = QString::fromUtf8(p.readAllStandardOutput()).split('\n', Qt::SkipEmptyParts);
  names.sort();
  return names;
}

// Sub-folders of the temporary folder: the assembly folders left behind.
std::vector<std::string> TempFolders(const std::string& tmp) {
  std::vector<std::string> out;
  // Only direct sub-folders count, so the "mode" and "cwd" files a test script writes into the
  // temporary folder are not reported.
  for (const auto& e : fs::directory_iterator(tmp))
    if (e.is_directory()) out.push_back(e.path().filename().string());
  return out;
}

}  // namespace

// init points the program's path globals into a fresh sandbox before each test, so runs never
// touch each other's files.
class SupportBundleTest : public QObject {
  Q_OBJECT

  std::unique_ptr<test::SandboxEnv> env_;
  // Where the bundle is expected on the sandbox desktop, named by the stamp of Stamp().
  std::string zip_;

  // Follows UserAppLogPath as it stands, so it reads the same file the bundle logs to.
  std::vector<std::string> Log() { return test::LogLines(UserAppLogPath + LogFileName); }
  std::string Tmp() { return env_->Path("tmp/"); }
  void Script(const std::string& body) {
    env_->WriteFile("program/Library/createSupportBundle.sh", "#!/bin/sh\n" + body);
    // The write goes through the sandbox path and the chmod through AppLibraryPath; init makes
    // them the same folder. owner_all replaces all bits, making the script executable by its owner
    // only.
    fs::permissions(AppLibraryPath + "createSupportBundle.sh", fs::perms::owner_all);
  }

 private slots:
  void init() {
    env_ = std::make_unique<test::SandboxEnv>();
    // The conf gives only the daemon log folder; the bundle reads it from there on its first run.
    env_->WriteFile("sysroot/etc/tolbrin/tolbrin.conf", "SystemAppLogPath=" + env_->Path("daemon logs") + "\n");
    UserAppSupportPath = env_->Path("data/");
    UserAppLogPath = env_->Path("gui logs/");
    LogFileName = "TolbrinGUI.log";
    AppLibraryPath = env_->Path("program/Library/");
    env_->WriteFile("daemon logs/TolbrinService.log", "service\n");
    // An older log generation, which the bundle must leave out.
    env_->WriteFile("daemon logs/TolbrinService.log.1", "older\n");
    env_->WriteFile("daemon logs/TolbrinLauncher.log", "launcher\n");
    env_->WriteFile("data/tolbrin.db", "db");
    env_->WriteFile("data/tolbrin.ini", "[base]\n");
    env_->WriteFile("data/vmautorun.ini", "[jobs]\n");
    env_->WriteFile("data/generalSettings.ini", "[General]\n");
    fs::create_directories(AppLibraryPath);
    // The real script from the build, so the default runs make a genuine zip.
    fs::copy_file(std::string(TOLBRIN_BIN_DIR) + "/Library/createSupportBundle.sh",
                  AppLibraryPath + "createSupportBundle.sh");
    zip_ = env_->Path("home/Desktop/Tolbrin-SupportBundle-20260314093012.zip");
  }
  void cleanup() { env_.reset(); }

  // Four digits of year and two each of month, day, hour, minute and second make fourteen.
  void stampIsFourteenDigits() { QCOMPARE(SupportBundleStamp(Stamp()), std::string("20260314093012")); }

  void bundleHoldsTheCopiedFilesAndTheRunIsLogged() {
    CreateSupportBundle(Stamp());
    QCOMPARE(env_->dialogs().messages, std::vector<std::string>{kCreated});
    QVERIFY(fs::is_regular_file(zip_));
    // The current files only, no older log generation, no missing helper log or schedules.
    QCOMPARE(ZipEntries(zip_), QStringList({"TolbrinGUI.log", "TolbrinLauncher.log", "TolbrinService.log",
                                            "generalSettings.ini", "tolbrin.db", "tolbrin.ini", "vmautorun.ini"}));
    // The assembly folder is removed once the zip is made.
    QVERIFY(TempFolders(Tmp()).empty());  // the assembly folder is gone

    auto log = Log();
    // Gives the index of the first line starting with prefix, or -1, so order checks compare
    // indices.
    auto at = [&](const std::string& prefix) {
      auto it = std::find_if(log.begin(), log.end(), [&](const std::string& l) { return l.rfind(prefix, 0) == 0; });
      return it == log.end() ? -1 : static_cast<int>(it - log.begin());
    };
    QVERIFY(at("Creating support bundle at " + zip_) >= 0);
    // The assembly folder is named by the stamp and a dash, then a part not known in advance; the
    // next line reads the whole name back from the log.
    int assembling = at("Assembling the bundle over at " + Tmp() + "20260314093012-");
    QVERIFY(assembling > at("Creating support bundle at "));
    std::string folder = log[static_cast<size_t>(assembling)].substr(std::string("Assembling the bundle over at ").size());
    QVERIFY(folder.back() == '/');
    // The daemon log folder is looked up after assembly starts, and the result is kept in
    // DaemonLogPath, with a trailing slash.
    QVERIFY(at("System AppLog path is empty, reading from the registry") > assembling);
    const std::string daemon = env_->Path("daemon logs/");
    QCOMPARE(DaemonLogPath, daemon);
    int first_copy = at("Copy " + daemon + "TolbrinService.log to " + folder);
    QVERIFY(first_copy > 0);
    // Each copy line is followed at once by its success line.
    QCOMPARE(log.at(static_cast<size_t>(first_copy) + 1), "file " + folder + "TolbrinService.log copied.");
    // schedules.ini is tried though absent, and stays out of the zip.
    QVERIFY(at("Copy " + UserAppSupportPath + "schedules.ini to " + folder) > first_copy);
    QVERIFY(at("Copy " + UserAppLogPath + "TolbrinGUI.log to " + folder) > first_copy);
    // The script gets the zip path and the assembly folder as two quoted arguments.
    int zipping = at("Zipping it up " + AppLibraryPath + "createSupportBundle.sh [\"" + zip_ + "\" \"" + folder + "\"]");
    QVERIFY(zipping > first_copy);
    QVERIFY(at("Bundle created!") > zipping);
    QVERIFY(at("Removing the assembled files over at " + folder) > zipping);
  }

  void aSecondRunReadsNoRegistryAndKeepsTheZipName() {
    CreateSupportBundle(Stamp());
    CreateSupportBundle(Stamp());
    auto log = Log();
    // The daemon folder is looked up only once: the second run reuses DaemonLogPath.
    QCOMPARE(std::count(log.begin(), log.end(), std::string("System AppLog path is empty, reading from the registry")), 1L);
    QCOMPARE(std::count(log.begin(), log.end(), std::string("Bundle created!")), 2L);
    // The same stamp gives the same name, so the second zip takes the first one's place.
    QVERIFY(fs::is_regular_file(zip_));
    QCOMPARE(env_->dialogs().messages.size(), size_t{2});
  }

  void theScriptGetsAPrivateFolderAndTheLibraryAsWorkingFolder() {
    // $2 is the assembly folder; the script records its mode and its own working folder in its
    // parent, the temporary folder, then copies the database as the zip.
    Script("stat -c %a \"$2\" > \"$2/../mode\"; pwd > \"$2/../cwd\"; cp \"$2/tolbrin.db\" \"$1\"\n");
    fs::create_directories(env_->Path("home/Desktop"));
    CreateSupportBundle(Stamp());
    // 700: only the owner may enter the assembly folder.
    QCOMPARE(test::Sandbox::ReadFile(Tmp() + "mode"), std::string("700\n"));
    QCOMPARE(test::Sandbox::ReadFile(Tmp() + "cwd"), env_->Path("program/Library") + "\n");
    QCOMPARE(env_->dialogs().messages, std::vector<std::string>{kCreated});
  }

  void aMissingScriptLeavesTheCopies() {
    fs::remove(AppLibraryPath + "createSupportBundle.sh");
    CreateSupportBundle(Stamp());
    QCOMPARE(env_->dialogs().messages, std::vector<std::string>{kNoScript});
    auto log = Log();
    QVERIFY(std::find(log.begin(), log.end(), kNoScript) != log.end());
    auto left = TempFolders(Tmp());
    // Without a script the assembled copies stay in their one folder and no zip is made.
    QCOMPARE(left.size(), size_t{1});
    QVERIFY(fs::is_regular_file(Tmp() + left[0] + "/tolbrin.db"));
    QVERIFY(!fs::exists(zip_));
  }

  void aFailingScriptIsNoSuccess_data() {
    QTest::addColumn<QString>("body");
    QTest::addColumn<bool>("executable");
    QTest::addColumn<QString>("first_message");
    QTest::addColumn<bool>("earlier_zip");
    // Exit code 3 fails even though the script made the zip.
    QTest::newRow("exit code 3") << "touch \"$1\"; exit 3\n" << true << "" << false;
    QTest::newRow("exit 0 without a zip") << "exit 0\n" << true << "" << false;
    // A script that can't be started adds its own message before the common one.
    QTest::newRow("cannot be started") << "exit 0\n" << false << "ShellExecute Error: 5" << false;
    // A zip of the same name from an earlier run does not count as this run's success.
    QTest::newRow("exit 0, only an earlier run's zip") << "exit 0\n" << true << "" << true;
  }
  void aFailingScriptIsNoSuccess() {
    QFETCH(QString, body);
    QFETCH(bool, executable);
    QFETCH(QString, first_message);
    QFETCH(bool, earlier_zip);
    fs::create_directories(env_->Path("home/Desktop"));
    if (earlier_zip) {
      CreateSupportBundle(Stamp());  // the same second: the same zip name
      QVERIFY(fs::is_regular_file(zip_));
      // Clearing the boxes and the log leaves only the second run to check.
      env_->dialogs().messages.clear();
      fs::remove(UserAppLogPath + LogFileName);
    }
    Script(body.toStdString());
    // Dropping the execute bit leaves the script unstartable.
    if (!executable) fs::permissions(AppLibraryPath + "createSupportBundle.sh", fs::perms::owner_read | fs::perms::owner_write);
    CreateSupportBundle(Stamp());
    std::vector<std::string> expected;
    if (!first_message.isEmpty()) expected.push_back(first_message.toStdString());
    expected.push_back(kFailed);
    QCOMPARE(env_->dialogs().messages, expected);
    auto log = Log();
    QVERIFY(std::find(log.begin(), log.end(), "Bundle creation failed!") != log.end());
    QVERIFY(std::find(log.begin(), log.end(), "Bundle created!") == log.end());
    // Even on failure the assembly folder is removed.
    QVERIFY(TempFolders(Tmp()).empty());
  }

  // A pipe, a folder or a link at a file's path is skipped with a log line: a pipe would
  // block the window for good. Run beside the test, which opens the pipe's other end if the
  // bundle still waits on it after a while, so a fault fails instead of hanging.
  void whatIsNoRegularFileIsSkipped() {
    const std::string pipe = env_->Path("daemon logs/TolbrinLauncher.log");
    fs::remove(pipe);
    // The launcher log becomes a pipe, the helper log a folder, and schedules.ini a link.
    QCOMPARE(::mkfifo(pipe.c_str(), 0600), 0);
    fs::create_directories(env_->Path("daemon logs/TolbrinHelper.log"));
    fs::create_symlink(UserAppSupportPath + "tolbrin.ini", UserAppSupportPath + "schedules.ini");
    auto run = std::async(std::launch::async, [] { CreateSupportBundle(Stamp()); });
    const bool ended = run.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
    if (!ended) {
      // A nonblocking open for writing succeeds only when a reader has the pipe open, and then
      // releases a reader stuck in its open.
      const int writer = ::open(pipe.c_str(), O_WRONLY | O_NONBLOCK);
      run.wait();
      if (writer >= 0) ::close(writer);
    }
    QVERIFY2(ended, "the bundle waited on the pipe");
    QCOMPARE(env_->dialogs().messages, std::vector<std::string>{kCreated});
    // The pipe, the folder and the link stay out of the zip, while the other files are still
    // bundled.
    QCOMPARE(ZipEntries(zip_),
             QStringList({"TolbrinGUI.log", "TolbrinService.log", "generalSettings.ini",
                          "tolbrin.db", "tolbrin.ini", "vmautorun.ini"}));
    auto log = Log();
    for (const std::string& path :
         {pipe, env_->Path("daemon logs/TolbrinHelper.log"), UserAppSupportPath + "schedules.ini"})
      QVERIFY2(std::find(log.begin(), log.end(),
                         "Skipped " + path + ": it is not a regular file.") != log.end(),
               path.c_str());
    QVERIFY(TempFolders(Tmp()).empty());
  }

  // No success without the files: none found, or one lost to an error, says what failed, runs
  // no script, and leaves no copies behind.
  void aBundleWithoutItsFilesIsNoSuccess_data() {
    QTest::addColumn<bool>("none");
    QTest::newRow("no file found") << true;
    QTest::newRow("a copy fails") << false;
  }
  void aBundleWithoutItsFilesIsNoSuccess() {
    QFETCH(bool, none);
    Script("touch \"$1\"\n");
    fs::create_directories(env_->Path("home/Desktop"));
    std::string expected = "Unable to create a support bundle.";
    if (none) {
      // Emptying the daemon log and data folders leaves nothing to copy.
      for (const auto& dir : {env_->Path("daemon logs/"), UserAppSupportPath})
        for (const auto& e : fs::directory_iterator(dir)) fs::remove(e.path());
      // Nor can the bundle's own log lines be written (a file stands where its folder would).
      env_->WriteFile("tmp-file", "x");
      // A file stands at the log folder's path, so the GUI log can be neither found nor written.
      UserAppLogPath = env_->Path("tmp-file/");
      // Extra reasons are joined to the first line with \r\n.
      expected += "\r\nNone of the files to bundle was found.";
      CreateSupportBundle(Stamp());
    } else {
      // Larger than the file-size limit: its copy fails as on a full disk.
      env_->WriteFile("data/tolbrin.db", std::string(1 << 16, 'x'));
      rlimit old_limit{};
      getrlimit(RLIMIT_FSIZE, &old_limit);
      // Ignoring SIGXFSZ makes an oversized write fail with "File too large" instead of ending the
      // test process; the limit and the signal are restored after the run.
      auto old_signal = signal(SIGXFSZ, SIG_IGN);
      rlimit limit = old_limit;
      limit.rlim_cur = 1 << 15;
      QCOMPARE(setrlimit(RLIMIT_FSIZE, &limit), 0);
      CreateSupportBundle(Stamp());
      setrlimit(RLIMIT_FSIZE, &old_limit);
      signal(SIGXFSZ, old_signal);
      expected += "\r\nUnable to copy " + UserAppSupportPath + "tolbrin.db: File too large";
    }
    QCOMPARE(env_->dialogs().messages, std::vector<std::string>{expected});
    QVERIFY(!fs::exists(zip_));
    QVERIFY(TempFolders(Tmp()).empty());
    // With its log unwritable, the first case has no log to check.
    if (none) return;
    auto log = Log();
    QVERIFY(std::find(log.begin(), log.end(), "Bundle creation failed!") != log.end());
  }

  void anUncreatableTemporaryFolderStopsTheRun() {
    env_->WriteFile("tmp-file", "x");
    // TMPDIR names a file, so no temporary folder can be made under it.
    qputenv("TMPDIR", QByteArray::fromStdString(env_->Path("tmp-file")));
    CreateSupportBundle(Stamp());
    QCOMPARE(env_->dialogs().messages.size(), size_t{1});
    // The message begins with the temporary path plus a slash; the failure's reason follows.
    QVERIFY(env_->dialogs().messages[0].rfind("Unable to create a temporary folder " + env_->Path("tmp-file/"), 0) == 0);
    QVERIFY(!fs::exists(zip_));
  }
};

QTEST_MAIN(SupportBundleTest)
#include "support_bundle_test.moc"
