// The built Tolbrin program, offscreen on a sandbox: it passes the gate, shows its main window,
// polls VMware, and ends cleanly on SIGTERM by the close box's road.
#include <QProcess>
#include <QtTest>

#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <memory>

#include "core/app_db.h"
#include "core/general_settings.h"
#include "core/startup_globals.h"
#include "support/sandbox.h"
#include "support/vmsim_fixture.h"

using namespace tolbrin;
namespace fs = std::filesystem;

class ProgramTest : public QObject {
  Q_OBJECT

  std::unique_ptr<test::SandboxEnv> env_;
  std::unique_ptr<test::VmSim> sim_;

  int ListRuns() {
    auto calls = sim_->CallTexts("vmrun");
    return static_cast<int>(std::count(calls.begin(), calls.end(), std::string("vmrun -T ws list")));
  }

 private slots:
  void init() {
    env_ = std::make_unique<test::SandboxEnv>();
    sim_ = std::make_unique<test::VmSim>(env_->root());
  }
  void cleanup() {
    TAppDB::disconnectSQLDatabase();
    sim_.reset();
    env_.reset();
  }

  // SIGTERM and SIGHUP end the session: the close box's road, no box, code 0. A step that
  // fails on that road goes to standard error, and the code says so.
  void pollsAndEndsCleanlyOnTheSessionsEnd_data() {
    QTest::addColumn<int>("signal");
    QTest::addColumn<bool>("unwritable");
    QTest::newRow("SIGTERM") << int{SIGTERM} << false;
    QTest::newRow("SIGHUP") << int{SIGHUP} << false;
    QTest::newRow("SIGTERM, settings unwritable") << int{SIGTERM} << true;
  }
  void pollsAndEndsCleanlyOnTheSessionsEnd() {
    QFETCH(int, signal);
    QFETCH(bool, unwritable);
    std::string vmx = sim_->AddMachine("Alpha");
    sim_->SetRunning(vmx);
    env_->WriteFile("home/.vmware/inventory.vmls", "vmlist1.config = \"" + vmx + "\"\n");
    const std::string data = env_->Path("data/");
    env_->WriteFile("sysroot/etc/tolbrin/tolbrin.conf", "UserAppSupportPath=" + data + "\nSystemAppPath=" +
                                                           env_->Path("program/") + "\nSystemAppLogPath=" +
                                                           env_->Path("logs/") + "\n");
    // The zip tool the start-up checks look for in the program folder.
    env_->WriteFile("program/7za", "#!/bin/sh\nexit 0\n");
    fs::permissions(env_->Path("program/7za"), fs::perms::owner_all);
    env_->WriteFile("data/vmautorun.ini", "[jobs]\njob1=" + vmx + "\n[job1]\nIsSelected=true\nRunForeground=false\n");

    QProcess program;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert("QT_QPA_PLATFORM", "offscreen");
    program.setProcessEnvironment(environment);
    program.setProcessChannelMode(QProcess::MergedChannels);
    program.start(QString(TOLBRIN_BIN_DIR) + "/Tolbrin", {});
    QVERIFY(program.waitForStarted());

    // The poll of the first show, then one of the timer.
    QTRY_VERIFY_WITH_TIMEOUT(ListRuns() >= 2, 20000);
    QCOMPARE(program.state(), QProcess::Running);
    // An oversized write must fail, not kill the program.
    ::kill(static_cast<pid_t>(program.processId()), SIGXFSZ);
    QTest::qWait(100);
    QCOMPARE(program.state(), QProcess::Running);
    if (unwritable) {
      // A folder where the settings file was: it can't be replaced.
      fs::remove(data + "generalSettings.ini");
      env_->WriteFile("data/generalSettings.ini/keep", "x");
    }

    ::kill(static_cast<pid_t>(program.processId()), signal);
    const bool finished = program.waitForFinished(20000);
    const std::string output = program.readAll().toStdString();
    QVERIFY2(finished, output.c_str());
    QCOMPARE(program.exitStatus(), QProcess::NormalExit);
    QCOMPARE(program.exitCode(), unwritable ? 1 : 0);

    // The close road: the switch and the size are stored.
    UserAppSupportPath = data;
    TAppDB::connectToSQLDatabase();
    QCOMPARE(TAppDB::SystemGetFormSize().Width, 640);
    QCOMPARE(TAppDB::SystemGetFormSize().Height, 441);
    if (unwritable) {
      QVERIFY2(output.find("Tolbrin: Close: ") != std::string::npos, output.c_str());
      QVERIFY2(output.find("generalSettings.ini") != std::string::npos, output.c_str());
      return;
    }
    QVERIFY(TZelkSettings::Read().FileExists);
    QVERIFY(test::Sandbox::ReadFile(data + "generalSettings.ini").find("autostart.Enabled=true") !=
            std::string::npos);
  }

  // A job whose .vmx is a pipe shows a box during the first show, before the loop runs. The
  // session's end still ends the program at once, with the size stored.
  void theSessionsEndClosesABoxOfTheFirstShow_data() {
    QTest::addColumn<int>("signal");
    QTest::newRow("SIGTERM") << int{SIGTERM};
    QTest::newRow("SIGHUP") << int{SIGHUP};
  }
  void theSessionsEndClosesABoxOfTheFirstShow() {
    QFETCH(int, signal);
    std::string vmx = sim_->AddMachine("Alpha");
    const std::string pipe = env_->Path("vms/pipe/pipe.vmx");
    fs::create_directories(fs::path(pipe).parent_path());
    QCOMPARE(::mkfifo(pipe.c_str(), 0600), 0);
    env_->WriteFile("home/.vmware/inventory.vmls", "vmlist1.config = \"" + vmx + "\"\n");
    const std::string data = env_->Path("data/");
    env_->WriteFile("sysroot/etc/tolbrin/tolbrin.conf",
                    "UserAppSupportPath=" + data + "\nSystemAppPath=" + env_->Path("program/") +
                        "\nSystemAppLogPath=" + env_->Path("logs/") + "\n");
    env_->WriteFile("program/7za", "#!/bin/sh\nexit 0\n");
    fs::permissions(env_->Path("program/7za"), fs::perms::owner_all);
    env_->WriteFile("data/vmautorun.ini", "[jobs]\njob1=" + pipe + "\njob2=" + vmx + "\n");

    QProcess program;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    if (!environment.contains("QT_QPA_PLATFORM"))
      environment.insert("QT_QPA_PLATFORM", "offscreen");
    program.setProcessEnvironment(environment);
    program.setProcessChannelMode(QProcess::MergedChannels);
    program.start(QString(TOLBRIN_BIN_DIR) + "/Tolbrin", {});
    QVERIFY(program.waitForStarted());
    // The box is open: its handler's line is written before it shows.
    const std::string log = env_->Path("home/.local/share/Tolbrin/Logs/TolbrinGUI.log");
    QTRY_VERIFY_WITH_TIMEOUT(
        [&log] {
          for (const std::string& line : test::LogLines(log))
            if (line.starts_with("Show: Not a regular file: ")) return true;
          return false;
        }(),
        20000);
    QCOMPARE(program.state(), QProcess::Running);
    ::kill(static_cast<pid_t>(program.processId()), signal);
    const bool finished = program.waitForFinished(10000);
    const std::string output = program.readAll().toStdString();
    if (!finished) program.kill();
    QVERIFY2(finished, output.c_str());
    QCOMPARE(program.exitStatus(), QProcess::NormalExit);
    QCOMPARE(program.exitCode(), 0);
    UserAppSupportPath = data;
    TAppDB::connectToSQLDatabase();
    QCOMPARE(TAppDB::SystemGetFormSize().Width, 640);
    QCOMPARE(TAppDB::SystemGetFormSize().Height, 441);
  }
};

QTEST_MAIN(ProgramTest)
#include "program_test.moc"
