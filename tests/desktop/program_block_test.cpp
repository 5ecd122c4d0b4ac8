// The program block in-process: a gate that found no machine, asked to end, or failed with an
// error makes no window and runs no loop (a loop here would hang the test), and gives code 1.
#include <QApplication>
#include <QtTest>

#include <algorithm>
#include <filesystem>
#include <memory>

#include "core/app_db.h"
#include "core/startup_globals.h"
#include "desktop/program_block.h"
#include "support/sandbox.h"
#include "support/vmsim_fixture.h"

using namespace tolbrin;
namespace fs = std::filesystem;

class ProgramBlockTest : public QObject {
  Q_OBJECT

  std::unique_ptr<test::SandboxEnv> env_;
  std::unique_ptr<test::VmSim> sim_;

  // Program parameters and a registered machine; the program folder is the sandbox's.
  void Install(const std::string& data_folder) {
    std::string vmx = sim_->AddMachine("Alpha");
    env_->WriteFile("home/.vmware/inventory.vmls", "vmlist1.config = \"" + vmx + "\"\n");
    env_->WriteFile("sysroot/etc/tolbrin/tolbrin.conf", "UserAppSupportPath=" + data_folder + "\nSystemAppPath=" +
                                                           env_->Path("program/") + "\n");
    env_->WriteFile("program/7za", "#!/bin/sh\n");
  }
  std::string Program() { return env_->Path("program/Tolbrin"); }
  bool Shown(const std::string& prefix) {
    auto& d = env_->dialogs();
    auto starts = [&](const std::string& m) { return m.rfind(prefix, 0) == 0; };
    return std::any_of(d.messages.begin(), d.messages.end(), starts) ||
           std::any_of(d.confirms.begin(), d.confirms.end(), starts);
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

  void noRegisteredMachineMeansNoWindow() {
    QCOMPARE(RunProgramBlock(Program()), 1);
    QVERIFY(Shown("Unable to find any registered virtual machines."));
    QVERIFY(!StartupChecksPassed);
    QVERIFY(!fs::exists(env_->Path("program/Library")));
  }

  void aMissingTemplateDatabaseIsShownAndEnds() {
    Install(env_->Path("data/"));
    QCOMPARE(RunProgramBlock(Program()), 1);
    QVERIFY(Shown("File " + env_->Path("program/Library/") + "tolbrin.db does not exist."));
    QVERIFY(!env_->dialogs().messages.empty());  // the failed open, as a message box
    QVERIFY(!fs::exists(env_->Path("data/tolbrin.db")));
    QVERIFY(!TAppDB::Connected());
  }

  void aGateThatAskedToEndRunsNoLoop() {
    env_->WriteFile("not-a-folder", "x");
    Install(env_->Path("not-a-folder/data/"));
    QCOMPARE(RunProgramBlock(Program()), 1);
    QVERIFY(Shown("Folder " + env_->Path("not-a-folder/data/") + " does not exist."));
    QVERIFY(env_->dialogs().terminate_requests >= 1);
    QVERIFY(StartupChecksPassed);
  }
};

QTEST_MAIN(ProgramBlockTest)
#include "program_block_test.moc"
