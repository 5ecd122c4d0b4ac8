// The main window's vmrun runs beside the UI thread: the power-state poll's list, one at a time
// (only a whole list changes the rows; rows are found by their path's bytes), and the commands.
#include <sys/wait.h>

#include <QAction>
#include <QApplication>
#include <QFrame>
#include <QLabel>
#include <QMenu>
#include <QMenuBar>
#include <QProgressBar>
#include <QtTest>
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <memory>
#include <system_error>
#include <thread>

#include "core/app_db.h"
#include "core/general_settings.h"
#include "core/startup_checks.h"
#include "core/startup_globals.h"
#include "core/vmrun.h"
#include "desktop/beside_work.h"
#include "desktop/main_window.h"
#include "desktop/main_window_sandbox.h"
#include "desktop/vm_selection_list.h"
#include "support/sandbox.h"
#include "support/time_scale.h"
#include "support/vmsim_fixture.h"

using namespace tolbrin;
namespace fs = std::filesystem;

class MainWindowPollTest : public QObject {
  Q_OBJECT

  std::unique_ptr<test::SandboxEnv> env_;
  std::unique_ptr<test::VmSim> sim_;
  std::unique_ptr<TfrmRODorozaStart> w_;
  std::unique_ptr<TfrmVMSelectionList> selection_;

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
    selection_.reset();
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
    // No whole list has told the refilled rows' states: neither is shown as stopped.
    QCOMPARE(States(), QStringList({"3", "3"}));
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
                               << QStringList{"Shutting down %1", ""};
    QTest::newRow("menu Suspend") << "menu Suspend" << true << "checkToolsState"
                                  << QStringList{tools, "vmrun -T ws suspend %1 soft"}
                                  << QStringList{"Suspending %1", ""};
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
    if (!QTest::qWaitFor([&w] { return !w.CommandsPending(); }, 60000)) QFAIL("no end");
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

  // Three running machines, each row current in turn for the command.
  TfrmRODorozaStart& ThreeRunning(std::vector<std::string>& m) {
    m = {sim_->AddMachine("Alpha"), sim_->AddMachine("Beta"), sim_->AddMachine("Gamma")};
    WriteJobs(m);
    for (const std::string& vmx : m) sim_->SetRunning(vmx);
    auto& w = Shown();
    w.PowerStatusTimer->stop();
    w.JobGridBox->setCurrentCell(0, TfrmRODorozaStart::powerStateColumn);
    w.PowerStatusTimerUpdate();  // the menu's items follow the current row's state
    Settle();
    sim_->ClearCalls();
    return w;
  }
  void ChooseOnEveryRow(TfrmRODorozaStart& w, const QString& command) {
    for (int row = 0; row < w.JobGridBox->rowCount(); ++row) {
      w.JobGridBox->setCurrentCell(row, TfrmRODorozaStart::powerStateColumn);
      Command(command)->trigger();
    }
  }
  void TakeRoad(TfrmRODorozaStart& w, const QString& road) {
    if (road == "close box")
      w.close();
    else if (road == "Quit")
      w.WinExitMenuItem->trigger();
    else if (road == "selection close box")
      selection_->close();
    else
      w.EndSession();
  }

  // Closing or quitting ends the program only after the commands already chosen have ended,
  // each as it would have (a slow Tools check, a slow suspend); the window hides at once. A
  // failure among them is logged and makes the code say so.
  void theRoadOutWaitsForTheChosenCommands_data() {
    QTest::addColumn<QString>("road");
    QTest::addColumn<QString>("command");
    QTest::addColumn<QString>("slow");  // the verbs that take 0.3 s
    QTest::addColumn<bool>("fails");
    QTest::newRow("close box, popup Suspend") << "close box"
                                              << "popup Suspend"
                                              << "suspend" << false;
    QTest::newRow("Quit, popup Suspend") << "Quit"
                                         << "popup Suspend"
                                         << "suspend" << false;
    QTest::newRow("Quit, menu Suspend, slow Tools check") << "Quit"
                                                          << "menu Suspend"
                                                          << "checkToolsState" << false;
    QTest::newRow("close box, menu Stop, slow Tools check") << "close box"
                                                            << "menu Stop"
                                                            << "checkToolsState" << false;
    QTest::newRow("session end, within its time") << "session end"
                                                  << "popup Suspend"
                                                  << "suspend" << false;
    QTest::newRow("selection close box, popup Suspend")
        << "selection close box" << "popup Suspend" << "suspend" << false;
    QTest::newRow("Quit, popup Shutdown fails") << "Quit"
                                                << "popup Shutdown"
                                                << "stop" << true;
    QTest::newRow("Quit, menu Stop fails") << "Quit"
                                           << "menu Stop"
                                           << "stop" << true;
    QTest::newRow("close box, menu Suspend fails") << "close box"
                                                   << "menu Suspend"
                                                   << "suspend" << true;
  }
  void theRoadOutWaitsForTheChosenCommands() {
    QFETCH(QString, road);
    QFETCH(QString, command);
    QFETCH(QString, slow);
    QFETCH(bool, fails);
    std::vector<std::string> m;
    auto& w = ThreeRunning(m);
    sim_->SetGlobal("vmsim.hang", slow.toStdString());
    sim_->SetGlobal("vmsim.hangSeconds", "0.3");
    if (fails) {
      sim_->SetGlobal("vmsim.exitCode.stop", "3");
      sim_->SetGlobal("vmsim.exitCode.suspend", "3");
    }
    w.SetSessionEndGrace(60000);  // far beyond what the commands take
    ChooseOnEveryRow(w, command);
    if (road == "selection close box") {
      selection_ = std::make_unique<TfrmVMSelectionList>(nullptr);
      w.SetSelectionWindow(selection_.get());
      w.AddJobButton->click();
      QVERIFY(selection_->isVisible());
    }
    TakeRoad(w, road);
    QVERIFY(w.isHidden());
    if (selection_) QVERIFY(selection_->isHidden());
    QCOMPARE(env_->dialogs().terminate_requests, 0);
    QVERIFY(w.CommandsPending());
    QTRY_COMPARE_WITH_TIMEOUT(env_->dialogs().terminate_requests, 1, 20000);
    QVERIFY(!w.CommandsPending());
    QVERIFY(w.Ended());
    QCOMPARE(w.EndFailed(), fails);
    for (const std::string& vmx : m) QTRY_COMPARE(sim_->IsRunning(vmx), fails);
    const QStringList log = LogLines();
    for (const std::string& vmx : m) {
      const std::string what = command.endsWith("Shutdown") ? "Shutdown"
                               : command.endsWith("Stop")   ? "Stop"
                                                            : "Suspend";
      const QString line =
          QString::fromStdString(what + " of " + vmx + " did not succeed: exit code 3.");
      QCOMPARE(log.count(line), fails ? 1 : 0);
      // Shown as in the window, before the end: the user never believes it was saved.
      const auto& shown = env_->dialogs().messages;
      QCOMPARE(std::count(shown.begin(), shown.end(), line.toStdString()), std::ptrdiff_t{fails ? 1 : 0});
    }
    QCOMPARE(env_->dialogs().messages.size(), fails ? m.size() : 0);
  }

  // A failure of a chosen command on the way out is shown as in the window, and before the
  // application is asked to end, so the box still waits for its OK.
  void aFailureOnTheWayOutIsShownBeforeTheEnd_data() {
    QTest::addColumn<QString>("command");
    QTest::addColumn<QString>("tools");  // the Tools check's answer
    QTest::addColumn<QString>("shown");  // %1: the machine
    QTest::newRow("menu Suspend fails") << "menu Suspend" << "running"
                                        << "Suspend of %1 did not succeed: exit code 3.";
    QTest::newRow("menu Stop, Tools unknown, soft stop fails")
        << "menu Stop" << "hang"
        << "The soft stop of %1 did not succeed (exit code 3). Its VMware Tools state is "
           "unknown, so it was not powered off hard.";
  }
  void aFailureOnTheWayOutIsShownBeforeTheEnd() {
    QFETCH(QString, command);
    QFETCH(QString, tools);
    QFETCH(QString, shown);
    struct OrderDialogs : test::RecordingDialogs {
      void RequestTerminate() override {
        if (messages_at_terminate < 0) messages_at_terminate = static_cast<int>(messages.size());
        RecordingDialogs::RequestTerminate();
      }
      void ShowMessage(const std::string& text) override {
        // The command has ended: no wait's window may still say it runs behind the box.
        const QWidget* wait = window ? window->EndWaitWindow() : nullptr;
        wait_shown_at_box.push_back(wait && wait->isVisible());
        RecordingDialogs::ShowMessage(text);
      }
      int messages_at_terminate = -1;
      const TfrmRODorozaStart* window = nullptr;
      std::vector<bool> wait_shown_at_box;
    } dialogs;
    const std::string a = sim_->AddMachine("Alpha");
    auto& w = ReadyFor(a, true);
    dialogs.window = &w;
    SetDialogs(&dialogs);
    if (tools == "hang") {
      sim_->SetGlobal("vmsim.hang", "checkToolsState");
      sim_->SetGlobal("vmsim.hangSeconds", "30");
      // The hung check is cut, but only after vmsim had time to start and note the call.
      Tvmrun::SetRunTimeouts(tolbrin::test::Scaled(1000), std::chrono::seconds(20));
    }
    sim_->SetGlobal("vmsim.exitCode.stop", "3");
    sim_->SetGlobal("vmsim.exitCode.suspend", "3");
    Command(command)->trigger();
    w.WinExitMenuItem->trigger();
    QTRY_COMPARE_WITH_TIMEOUT(dialogs.terminate_requests, 1, 60000);
    SetDialogs(&env_->dialogs());
    QCOMPARE(dialogs.messages,
             std::vector<std::string>{shown.arg(QString::fromStdString(a)).toStdString()});
    QCOMPARE(dialogs.wait_shown_at_box, std::vector<bool>{false});
    QCOMPARE(dialogs.messages_at_terminate, 1);
    QVERIFY(w.EndFailed());
    QVERIFY(sim_->IsRunning(a));
  }

  // While the road out waits, a small window says for which machine and what it does, with a
  // busy bar; it follows the commands and goes with the last one.
  void theWaitOnTheWayOutShowsItself() {
    std::vector<std::string> m;
    auto& w = ThreeRunning(m);
    sim_->SetGlobal("vmsim.hang", "suspend");
    sim_->SetGlobal("vmsim.hangSeconds", "0.3");
    ChooseOnEveryRow(w, "popup Suspend");
    w.WinExitMenuItem->trigger();
    QVERIFY(w.isHidden());
    QWidget* wait = w.EndWaitWindow();
    QVERIFY(wait);
    QVERIFY(wait->isVisible());
    auto* label = wait->findChild<QLabel*>("EndWaitLabel");
    QVERIFY(label);
    QCOMPARE(label->text(), QString("Suspending Alpha..."));
    auto* busy = wait->findChild<QProgressBar*>();
    QVERIFY(busy);
    QCOMPARE(busy->maximum(), 0);  // no end known: the bar shows it is busy
    QTRY_COMPARE_WITH_TIMEOUT(label->text(), QString("Suspending Beta..."), 20000);
    QTRY_COMPARE_WITH_TIMEOUT(label->text(), QString("Suspending Gamma..."), 20000);
    QTRY_COMPARE_WITH_TIMEOUT(env_->dialogs().terminate_requests, 1, 20000);
    QVERIFY(!wait->isVisible());
    for (const std::string& vmx : m) QVERIFY(!sim_->IsRunning(vmx));
  }

  // A command already waiting or running for a machine is not queued again: a second suspend
  // would fail on the machine the first one saved, and the quit would end with a failure.
  void aCommandAlreadyUnderWayIsNotQueuedAgain() {
    const std::string a = sim_->AddMachine("Alpha");
    auto& w = ReadyFor(a, true);
    sim_->SetGlobal("vmsim.hang", "suspend");
    sim_->SetGlobal("vmsim.hangSeconds", "0.3");
    Command("menu Suspend")->trigger();
    Command("popup Suspend")->trigger();
    w.WinExitMenuItem->trigger();
    QTRY_COMPARE_WITH_TIMEOUT(env_->dialogs().terminate_requests, 1, 20000);
    QVERIFY(!w.EndFailed());
    QVERIFY(!sim_->IsRunning(a));
    QCOMPARE(CommandCalls().filter(" suspend ").size(), qsizetype{1});
    QVERIFY(env_->dialogs().messages.empty());
  }

  // A session end keeps its short road: what can't finish within its few seconds is stopped,
  // the waiting commands never run, and each gets its own line; the code says so. Also when
  // a quit was already waiting for them.
  void aSessionEndStopsWhatCantFinish_data() {
    QTest::addColumn<QString>("first");  // the road taken before the session end, if any
    QTest::newRow("session end") << "";
    QTest::newRow("Quit, then the session end") << "Quit";
  }
  void aSessionEndStopsWhatCantFinish() {
    QFETCH(QString, first);
    std::vector<std::string> m;
    auto& w = ThreeRunning(m);
    sim_->SetGlobal("vmsim.hang", "suspend");  // an hour
    Tvmrun::SetRunTimeouts(std::chrono::hours(2), std::chrono::hours(2));
    w.SetSessionEndGrace(200);
    ChooseOnEveryRow(w, "popup Suspend");
    QTRY_COMPARE(CommandCalls().size(), qsizetype{2});  // the Tools check, then the hung suspend
    if (!first.isEmpty()) {
      TakeRoad(w, first);
      QTest::qWait(300);  // beyond the session's grace: a quit has none
      QCOMPARE(env_->dialogs().terminate_requests, 0);
    }
    w.EndSession();
    QTRY_COMPARE_WITH_TIMEOUT(env_->dialogs().terminate_requests, 1, 20000);
    QVERIFY(!w.CommandsPending());
    QVERIFY(w.EndFailed());
    const QStringList log = LogLines();
    QCOMPARE(
        log.count(QString::fromStdString("Suspend of " + m[0] + " was stopped: the session ends.")),
        1);
    QCOMPARE(
        log.count(QString::fromStdString("Suspend of " + m[1] + " not run: the session ends.")), 1);
    QCOMPARE(
        log.count(QString::fromStdString("Suspend of " + m[2] + " not run: the session ends.")), 1);
    QCOMPARE(CommandCalls().size(), qsizetype{2});
    for (const std::string& vmx : m) QVERIFY(sim_->IsRunning(vmx));
    QVERIFY(NoChildLeft());
  }

  // A Tools check without an answer never powers a guest off hard from the window: Stop tries
  // soft and says so when that failed; a suspend tries soft first, then hard (it keeps the
  // state). %1 stands for the machine.
  void anUnknownToolsStateNeverStopsHard_data() {
    QTest::addColumn<QString>("command");
    QTest::addColumn<bool>("softFails");
    QTest::addColumn<QStringList>("calls");
    QTest::addColumn<bool>("told");  // a message says the soft stop failed
    const QString tools = "vmrun -T ws checkToolsState %1";
    QTest::newRow("menu Stop") << "menu Stop" << false
                               << QStringList{tools, "vmrun -T ws stop %1 soft"} << false;
    QTest::newRow("menu Stop, soft fails")
        << "menu Stop" << true << QStringList{tools, "vmrun -T ws stop %1 soft"} << true;
    QTest::newRow("menu Suspend") << "menu Suspend" << false
                                  << QStringList{tools, "vmrun -T ws suspend %1 soft"} << false;
    QTest::newRow("menu Suspend, soft fails")
        << "menu Suspend" << true
        << QStringList{tools, "vmrun -T ws suspend %1 soft", "vmrun -T ws suspend %1 hard"}
        << false;
    QTest::newRow("popup Suspend, soft fails")
        << "popup Suspend" << true
        << QStringList{tools, "vmrun -T ws suspend %1 soft", "vmrun -T ws suspend %1 hard"}
        << false;
  }
  void anUnknownToolsStateNeverStopsHard() {
    QFETCH(QString, command);
    QFETCH(bool, softFails);
    QFETCH(QStringList, calls);
    QFETCH(bool, told);
    const std::string a = sim_->AddMachine("Alpha");
    auto& w = ReadyFor(a, true);
    sim_->SetGlobal("vmsim.hang", "checkToolsState");
    sim_->SetGlobal("vmsim.hangSeconds", "30");
    if (softFails) {
      sim_->SetGlobal("vmsim.exitCode.stop", "3");
      sim_->SetGlobal("vmsim.exitCode.suspend", "3");
    }
    // The hung check is cut, but only after vmsim had time to start and note the call.
    Tvmrun::SetRunTimeouts(tolbrin::test::Scaled(1000), std::chrono::seconds(20));
    Command(command)->trigger();
    if (!QTest::qWaitFor([&w] { return !w.CommandsPending(); }, 60000)) QFAIL("no end");
    const QString vmx = QString::fromStdString(a);
    for (QString& call : calls) call = call.arg(vmx);
    QTRY_COMPARE(CommandCalls(), calls);
    QCOMPARE(sim_->IsRunning(a), softFails);
    const auto& messages = env_->dialogs().messages;
    QCOMPARE(messages.size(), size_t{told ? 1u : 0u});
    if (told) {
      QVERIFY2(messages[0].find("soft stop") != std::string::npos, messages[0].c_str());
      QVERIFY2(messages[0].find("not powered off hard") != std::string::npos, messages[0].c_str());
    }
  }

  // A thread that can't be made (the user's process limit): the poll says so once, not at
  // every poll; each command that can't run is logged as not run, the user hears of it once,
  // and the window goes on: a later command runs.
  void threadsThatCantBeMade() {
    std::vector<std::string> m;
    auto& w = ThreeRunning(m);
    std::atomic<int> allowed{0};
    TBesideWork::SetThreadMaker([&allowed](std::function<void()> body) {
      if (allowed-- <= 0)
        throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
      return std::thread(std::move(body));
    });
    struct Restore {
      ~Restore() { TBesideWork::SetThreadMaker(nullptr); }
    } restore;
    // The poll, a few times over by its timer.
    w.PowerStatusTimer->start(5);
    QTest::qWait(100);
    w.PowerStatusTimer->stop();
    QVERIFY(!w.RunningListPending());
    QCOMPARE(env_->dialogs().messages.size(), size_t{1});
    QVERIFY2(env_->dialogs().messages[0].find("power state poll") != std::string::npos,
             env_->dialogs().messages[0].c_str());
    // The first command gets its thread; the next two, started when it ends, don't.
    allowed = 1;
    sim_->SetGlobal("vmsim.hang", "suspend");
    sim_->SetGlobal("vmsim.hangSeconds", "0.2");
    ChooseOnEveryRow(w, "popup Suspend");
    QTRY_VERIFY(!w.CommandsPending());
    QTRY_COMPARE(env_->dialogs().messages.size(), size_t{2});
    QVERIFY(!sim_->IsRunning(m[0]));
    QVERIFY(sim_->IsRunning(m[1]) && sim_->IsRunning(m[2]));
    const QStringList log = LogLines();
    for (size_t i = 1; i < 3; ++i)
      QCOMPARE(log.count(QString::fromStdString("Suspend of " + m[i] +
                                                " not run: unable to start a thread (" +
                                                std::strerror(EAGAIN) + ").")),
               1);
    // Threads again: the window works as before.
    allowed = 100;
    w.JobGridBox->setCurrentCell(1, TfrmRODorozaStart::powerStateColumn);
    Command("popup Suspend")->trigger();
    QTRY_VERIFY(!sim_->IsRunning(m[1]));
    w.PowerStatusTimerUpdate();
    QVERIFY(w.RunningListPending());
    Settle();
    QCOMPARE(env_->dialogs().messages.size(), size_t{2});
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
