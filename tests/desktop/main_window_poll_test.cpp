// The main window's vmrun runs beside the UI thread: the power-state poll's list, one at a time
// (only a whole list changes the rows; rows are found by their path's bytes), and the commands.
#include <sys/wait.h>

#include <QAction>
#include <QApplication>
#include <QFrame>
#include <QLabel>
#include <QMenu>
#include <QMenuBar>
#include <QtTest>
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <memory>

#include "core/app_db.h"
#include "core/general_settings.h"
#include "core/startup_checks.h"
#include "core/startup_globals.h"
#include "core/vmrun.h"
#include "desktop/main_window.h"
#include "desktop/main_window_sandbox.h"
#include "support/sandbox.h"
#include "support/vmsim_fixture.h"

using namespace tolbrin;
namespace fs = std::filesystem;

class MainWindowPollTest : public QObject {
  Q_OBJECT

  std::unique_ptr<test::SandboxEnv> env_;
  std::unique_ptr<test::VmSim> sim_;
  std::unique_ptr<TfrmRODorozaStart> w_;

  void WriteJobs(const std::vector<std::string>& paths) {
    std::string text = "[jobs]\n";
    for (size_t i = 0; i < paths.size(); ++i)
      text += "job" + std::to_string(i + 1) + "=" + paths[i] + "\n";
    env_->WriteFile("data/vmautorun.ini", text);
  }
  void Settle() {
    if (!QTest::qWaitFor([this] { return !w_->RunningListPending(); }, 20000))
      QTest::qFail("The list run did not end", __FILE__, __LINE__);
  }
  TfrmRODorozaStart& Shown() {
    w_ = std::make_unique<TfrmRODorozaStart>();
    w_->show();
    Settle();
    return *w_;
  }
  QStringList States() {
    QStringList out;
    for (int r = 0; r < w_->JobGridBox->rowCount(); ++r) {
      auto* item = w_->JobGridBox->item(r, TfrmRODorozaStart::powerStateColumn);
      out << (item ? item->text() : QString());
    }
    return out;
  }
  // The window's commands that run vmrun, by name.
  QAction* Command(const QString& name) {
    if (name == "popup Start") return w_->StartMenuItem;
    if (name == "popup Suspend") return w_->SuspendMenuItem;
    if (name == "popup Shutdown") return w_->ShutdownMenuItem;
    if (name == "menu Stop") return w_->WinVMStopMenuItem;
    return w_->WinVMSuspendMenuItem;
  }
  // The vmrun calls other than the poll's lists.
  QStringList CommandCalls() {
    QStringList out;
    for (const std::string& call : sim_->CallTexts("vmrun"))
      if (!call.ends_with(" list")) out << QString::fromStdString(call);
    return out;
  }
  QStringList LogLines() {
    QStringList out;
    for (const std::string& line : test::LogLines(UserAppLogPath + LogFileName))
      out << QString::fromStdString(line);
    return out;
  }
  // No child of this process, neither running nor a zombie.
  static bool NoChildLeft() {
    int status = 0;
    errno = 0;
    return ::waitpid(-1, &status, WNOHANG) == -1 && errno == ECHILD;
  }
  size_t ListRuns() {
    size_t n = 0;
    for (const std::string& call : sim_->CallTexts("vmrun")) n += call.ends_with(" list");
    return n;
  }

 private slots:
  void init() {
    env_ = std::make_unique<test::SandboxEnv>();
    sim_ = std::make_unique<test::VmSim>(env_->root());
    test::PrepareMainWindowSandbox(*env_, *sim_);
  }
  void cleanup() {
    w_.reset();
    Tvmrun::ResetRunTimeouts();
    TAppDB::disconnectSQLDatabase();
    sim_.reset();
    env_.reset();
  }

  // The poll returns at once; its list is applied when it comes, and polls meanwhile start
  // no second list.
  void aSlowListIsAppliedWhenItComesAndRunsAlone() {
    std::string a = sim_->AddMachine("Alpha"), b = sim_->AddMachine("Beta");
    WriteJobs({a, b});
    sim_->SetRunning(a);
    auto& w = Shown();
    QCOMPARE(States(), QStringList({"2", "0"}));
    sim_->SetRunning(b);
    sim_->SetGlobal("vmsim.hang", "list");
    sim_->SetGlobal("vmsim.hangSeconds", "0.5");
    sim_->ClearCalls();
    w.PowerStatusTimerUpdate();
    QVERIFY(w.RunningListPending());
    QCOMPARE(States(), QStringList({"2", "0"}));  // nothing waited for the list
    w.PowerStatusTimerUpdate();
    w.FillListBoxFromFile(false);                 // ends with a poll too
    QCOMPARE(States(), QStringList({"0", "0"}));  // the fill shows what the .vmx files say
    Settle();
    QCOMPARE(States(), QStringList({"2", "2"}));
    QCOMPARE(ListRuns(), size_t{1});
  }

  // A list that is not whole tells nothing: the rows keep what they showed. A hung one leaves
  // the window answering until its limit ends it.
  void aListThatIsNotWholeLeavesTheRows_data() {
    QTest::addColumn<QString>("key");
    QTest::addColumn<QString>("value");
    QTest::addColumn<QString>("logged");  // the list run's own line, written when it comes
    QTest::newRow("hangs past its limit")
        << "vmsim.hang"
        << "list"
        << "vmrun list did not end within 400 ms and was stopped.";
    QTest::newRow("prints garbage") << "vmsim.garbage"
                                    << "list"
                                    << "";
    QTest::newRow("fails") << "vmsim.exitCode.list"
                           << "255"
                           << "";
  }
  void aListThatIsNotWholeLeavesTheRows() {
    QFETCH(QString, key);
    QFETCH(QString, value);
    QFETCH(QString, logged);
    std::string a = sim_->AddMachine("Alpha"),
                b = sim_->AddMachine("Beta", "checkpoint.vmState = \"b.vmss\"\n");
    WriteJobs({a, b});
    sim_->SetRunning(a);
    auto& w = Shown();
    QCOMPARE(States(), QStringList({"2", "1"}));
    sim_->SetRunning(b);
    sim_->SetGlobal(key.toStdString(), value.toStdString());
    Tvmrun::SetRunTimeouts(std::chrono::milliseconds(400), std::chrono::milliseconds(400));
    w.PowerStatusTimerUpdate();
    QVERIFY(w.RunningListPending());
    // The window answers while the list runs: the File menu opens.
    w.FileMenuItem->popup(w.mapToGlobal(QPoint(0, 24)));
    QVERIFY(QTest::qWaitForWindowExposed(w.FileMenuItem));
    w.FileMenuItem->close();
    Settle();
    QCOMPARE(States(), QStringList({"2", "1"}));
    if (!logged.isEmpty()) {
      const auto log = test::LogLines(UserAppLogPath + LogFileName);
      QCOMPARE(std::count(log.begin(), log.end(), logged.toStdString()), std::ptrdiff_t{1});
    }
    QVERIFY(env_->dialogs().messages.empty());
    QVERIFY(w.TimerEventEnabled());
  }

  // The window's end ends a list that hangs: no wait for its limit, no child left behind.
  void closingEndsAHungList() {
    std::string a = sim_->AddMachine("Alpha");
    WriteJobs({a});
    sim_->SetGlobal("vmsim.hang", "list");  // an hour, under the usual minute's limit
    // Only the window's end can end it in the test's time.
    Tvmrun::SetRunTimeouts(std::chrono::hours(2), std::chrono::hours(2));
    w_ = std::make_unique<TfrmRODorozaStart>();
    w_->show();
    QVERIFY(w_->RunningListPending());
    QTRY_COMPARE(ListRuns(), size_t{1});  // the list runs
    w_.reset();
    QVERIFY(NoChildLeft());
  }

  // Each command's first vmrun hangs. %1 stands for the machine.
  void commands_data() {
    QTest::addColumn<QString>("command");
    QTest::addColumn<bool>("runs");     // the machine runs before the command
    QTest::addColumn<QString>("hang");  // the verb that hangs
    QTest::addColumn<QStringList>("calls");
    QTest::addColumn<QStringList>("logged");
    const QString tools = "vmrun -T ws checkToolsState %1";
    QTest::newRow("popup Start") << "popup Start" << false << "start"
                                 << QStringList{"vmrun -T ws start %1 gui"}
                                 << QStringList{"Starting %1", ""};
    QTest::newRow("popup Suspend") << "popup Suspend" << true << "checkToolsState"
                                   << QStringList{tools, "vmrun -T ws suspend %1 soft"}
                                   << QStringList{"Suspending %1", ""};
    QTest::newRow("popup Shutdown") << "popup Shutdown" << true << "stop"
                                    << QStringList{"vmrun -T ws stop %1 soft"}
                                    << QStringList{"Shutting down %1", ""};
    QTest::newRow("menu Stop") << "menu Stop" << true << "checkToolsState"
                               << QStringList{tools, "vmrun -T ws stop %1 soft"}
                               << QStringList{"Shutting down %1"};
    QTest::newRow("menu Suspend") << "menu Suspend" << true << "checkToolsState"
                                  << QStringList{tools, "vmrun -T ws suspend %1 soft"}
                                  << QStringList{"Suspending %1"};
  }
  // Shows the window with one machine, its row current, and the command ready to trigger.
  TfrmRODorozaStart& ReadyFor(const std::string& vmx, bool runs) {
    WriteJobs({vmx});
    if (runs) sim_->SetRunning(vmx);
    auto& w = Shown();
    w.PowerStatusTimer->stop();  // polls only where the test makes them
    w.JobGridBox->setCurrentCell(0, TfrmRODorozaStart::powerStateColumn);
    w.PowerStatusTimerUpdate();  // the menu's items follow the current row's state
    Settle();
    sim_->ClearCalls();
    return w;
  }

  // A command returns to the window at once; its vmrun runs on and writes its lines when it
  // ends, as it did when the window waited for it.
  void commandsRunBesideTheWindow_data() { commands_data(); }
  void commandsRunBesideTheWindow() {
    QFETCH(QString, command);
    QFETCH(bool, runs);
    QFETCH(QString, hang);
    QFETCH(QStringList, calls);
    QFETCH(QStringList, logged);
    const std::string a = sim_->AddMachine("Alpha");
    auto& w = ReadyFor(a, runs);
    sim_->SetGlobal("vmsim.hang", hang.toStdString());
    sim_->SetGlobal("vmsim.hangSeconds", "0.5");
    const qsizetype before = LogLines().size();
    Command(command)->trigger();
    QVERIFY(w.CommandsPending());
    if (!QTest::qWaitFor([&w] { return !w.CommandsPending(); }, 20000)) QFAIL("no end");
    const QString vmx = QString::fromStdString(a);
    for (QString& call : calls) call = call.arg(vmx);
    for (QString& line : logged) line = line.arg(vmx);
    QStringList fresh = LogLines().mid(before);
    fresh.removeAll("Creating new log...");  // the log's first line
    QCOMPARE(fresh, logged);
    // The run a command does not wait for may come later.
    QTRY_COMPARE(CommandCalls(), calls);
    QTRY_COMPARE(sim_->IsRunning(a), !runs);
    QVERIFY(env_->dialogs().messages.empty());
  }

  // The window's end ends a command's hung vmrun at once, and the command starts no other run.
  void closingEndsAHungCommand_data() { commands_data(); }
  void closingEndsAHungCommand() {
    QFETCH(QString, command);
    QFETCH(bool, runs);
    QFETCH(QString, hang);
    QFETCH(QStringList, calls);
    const std::string a = sim_->AddMachine("Alpha");
    ReadyFor(a, runs);
    sim_->SetGlobal("vmsim.hang", hang.toStdString());  // an hour
    // Only the window's end can end it in the test's time.
    Tvmrun::SetRunTimeouts(std::chrono::hours(2), std::chrono::hours(2));
    Command(command)->trigger();
    const QStringList first{calls.first().arg(QString::fromStdString(a))};
    QTRY_COMPARE(CommandCalls(), first);  // the hung run
    w_.reset();
    QCOMPARE(CommandCalls(), first);
    QCOMPARE(sim_->IsRunning(a), runs);
    QVERIFY(NoChildLeft());
  }

  // The service check taken while the program set up serves the first show only: with the
  // switch on it decides the label and the strip; with the switch off it is dropped, so a later
  // toggle asks anew.
  void theEarlyServiceCheckServesTheFirstShowOnly_data() {
    QTest::addColumn<bool>("on");
    QTest::newRow("switch on") << true;
    QTest::newRow("switch off") << false;
  }
  void theEarlyServiceCheckServesTheFirstShowOnly() {
    QFETCH(bool, on);
    env_->WriteFile("sysroot/etc/systemd/system/TolbrinSvc.service",
                    "[Unit]\nDescription=Tolbrin Service\n");
    std::atomic<bool> runs{false};
    std::atomic<int> scans{0};
    SetProcessSnapshot([&runs, &scans] {
      std::vector<platform::ProcessEntry> list;
      if (runs) list.push_back({42, 1, 1, "TolbrinService"});
      ++scans;
      return list;
    });
    TZelkSettings::changeAutoStartState(on);
    StartEarlyDesktopChecks();
    TakeEarlyDarkTheme();
    QTRY_COMPARE(scans.load(), 1);  // the early scan has looked
    runs = true;                    // the service has started since
    auto& w = Shown();
    const QString enabled("Autostart of Virtual Machines is Enabled"),
        disabled("Autostart of Virtual Machines is Disabled");
    QCOMPARE(w.BackupEnabledLabel->text(), disabled);
    QCOMPARE(!w.oNoDaemonWarningText->isHidden(), on);
    if (on) w.Switch1->click();
    w.Switch1->click();  // on again: a fresh check
    QCOMPARE(w.BackupEnabledLabel->text(), enabled);
    QVERIFY(w.oNoDaemonWarningText->isHidden());
    SetProcessSnapshot(nullptr);
  }

  // A machine that runs under another spelling of its job's path (a linked folder) shows as
  // running; a machine of its own beside it does not.
  void aMachineUnderAnotherSpellingShowsRunning() {
    const std::string real = sim_->AddMachine("Linked"), idle = sim_->AddMachine("Idle");
    fs::create_directory_symlink(env_->Path("vms"), env_->Path("linked"));
    const std::string linked = env_->Path("linked/Linked/Linked.vmx");
    const std::string idle_linked = env_->Path("linked/Idle/Idle.vmx");
    WriteJobs({linked, idle_linked});
    sim_->SetRunning(real);
    auto& w = Shown();
    QCOMPARE(States(), QStringList({"2", "0"}));
    sim_->SetRunning(idle);
    w.PowerStatusTimerUpdate();
    Settle();
    QCOMPARE(States(), QStringList({"2", "2"}));
  }

  // Rows are found by the path's bytes; list lines are trimmed, letter case counts, and two
  // jobs of one machine both follow it.
  void rowsAreFoundByTheirPathsBytes_data() {
    QTest::addColumn<QList<int>>("listed");  // machines named in the list
    QTest::addColumn<QString>("padding");    // around every listed path
    QTest::addColumn<QStringList>("states");
    // Rows: blank, quote, non-ASCII, Case, case, blank again (a second job of the first).
    QTest::newRow("none") << QList<int>{} << "" << QStringList({"0", "0", "1", "0", "0", "0"});
    QTest::newRow("all") << QList<int>{0, 1, 2, 3, 4} << ""
                         << QStringList({"2", "2", "2", "2", "2", "2"});
    QTest::newRow("letter case counts")
        << QList<int>{3} << "" << QStringList({"0", "0", "1", "2", "0", "0"});
    QTest::newRow("the other case")
        << QList<int>{4} << "" << QStringList({"0", "0", "1", "0", "2", "0"});
    QTest::newRow("trimmed") << QList<int>{0, 2} << " \t"
                             << QStringList({"2", "0", "2", "0", "0", "2"});
    QTest::newRow("quote") << QList<int>{1} << "" << QStringList({"0", "2", "1", "0", "0", "0"});
  }
  void rowsAreFoundByTheirPathsBytes() {
    QFETCH(QList<int>, listed);
    QFETCH(QString, padding);
    QFETCH(QStringList, states);
    const std::vector<std::string> m = {sim_->AddMachine("With blanks"),
                                        sim_->AddMachine("Say \"hi\""),
                                        sim_->AddMachine("\xc3\x87"
                                                         "af\xc3\xa9 \xc3\xbcn\xc3\xaf",
                                                         "checkpoint.vmState = \"c.vmss\"\n"),
                                        sim_->AddMachine("Case"), sim_->AddMachine("case")};
    WriteJobs({m[0], m[1], m[2], m[3], m[4], m[0]});
    auto& w = Shown();
    QCOMPARE(w.JobGridBox->rowCount(), 6);
    std::string list = "Total running VMs: " + std::to_string(listed.size()) + "\n";
    // A line that only starts like a path is none.
    list += m[0] + "x\n";
    for (int i : listed)
      list += padding.toStdString() + m[static_cast<size_t>(i)] + padding.toStdString() + "\n";
    w.ApplyRunningList(list);
    QCOMPARE(States(), states);
  }
};

QTEST_MAIN(MainWindowPollTest)
#include "main_window_poll_test.moc"
