// The main window over the simulator: rows, power states, flag edits, size, switch, commands.
#include <QAction>
#include <QApplication>
#include <QComboBox>
#include <QCursor>
#include <QFile>
#include <QImage>
#include <QLabel>
#include <QMenu>
#include <QPushButton>
#include <QShowEvent>
#include <QTimer>
#include <QtTest>
#include <QtTest/qtestspontaneevent.h>

#include <sqlite3.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstring>
#include <functional>
#include <filesystem>
#include <memory>

#include "core/app_db.h"
#include "core/general_settings.h"
#include "core/jobs_reader.h"
#include "core/startup_checks.h"
#include "core/shell_commands.h"
#include "core/startup_globals.h"
#include "core/text_loader.h"
#include "core/vmrun.h"
#include "desktop/form_helper.h"
#include "desktop/main_window.h"
#include "desktop/main_window_sandbox.h"
#include "desktop/vm_selection_list.h"
#include "support/sandbox.h"
#include "support/vmsim_fixture.h"

using namespace tolbrin;
namespace fs = std::filesystem;

namespace {

constexpr const char* kEncrypted = "Unable to start the VM as the VM is encrypted (currently unsupported).";
constexpr const char* kEncryptedKeys =
    "encryption.keySafe = \"vmware:key/list/(pair/(phrase/abc))\"\nencryptionType = \"full\"\n";

bool Contains(const std::vector<std::string>& v, const std::string& s) {
  return std::find(v.begin(), v.end(), s) != v.end();
}

// Dialogs whose request to end really ends the event loop, as the program's do (so Qt closes
// every window), and that note how many messages had been shown by then.
class QuittingDialogs : public test::RecordingDialogs {
 public:
  void RequestTerminate() override {
    RecordingDialogs::RequestTerminate();
    if (messages_at_terminate < 0) messages_at_terminate = static_cast<int>(messages.size());
    QCoreApplication::quit();
  }
  int messages_at_terminate = -1;
};

// Every write that grows a file fails while it lives, as on a full disk.
class FullDisk {
 public:
  FullDisk() {
    getrlimit(RLIMIT_FSIZE, &old_);
    old_signal_ = signal(SIGXFSZ, SIG_IGN);
    rlimit limit = old_;
    limit.rlim_cur = 8;
    setrlimit(RLIMIT_FSIZE, &limit);
  }
  ~FullDisk() {
    setrlimit(RLIMIT_FSIZE, &old_);
    signal(SIGXFSZ, old_signal_);
  }
  FullDisk(const FullDisk&) = delete;
  FullDisk& operator=(const FullDisk&) = delete;

 private:
  rlimit old_{};
  void (*old_signal_)(int) = nullptr;
};

}  // namespace

class MainWindowTest : public QObject {
  Q_OBJECT

  std::unique_ptr<test::SandboxEnv> env_;
  std::unique_ptr<test::VmSim> sim_;
  std::unique_ptr<TfrmRODorozaStart> w_;
  bool service_runs_ = false;

  // Writes the job list: one job per path (selected, foreground as given).
  void WriteJobs(const std::vector<std::pair<std::string, bool>>& jobs) {
    std::string text = "[jobs]\n";
    for (size_t i = 0; i < jobs.size(); ++i) text += "job" + std::to_string(i + 1) + "=" + jobs[i].first + "\n";
    for (size_t i = 0; i < jobs.size(); ++i)
      text += "[job" + std::to_string(i + 1) + "]\nIsSelected=true\nRunForeground=" +
              (jobs[i].second ? "true" : "false") + "\n";
    env_->WriteFile("data/vmautorun.ini", text);
  }
  TfrmRODorozaStart& Window() {
    if (!w_) w_ = std::make_unique<TfrmRODorozaStart>();
    return *w_;
  }
  // Waits until the list run under way (if any) has ended and its answer was applied.
  void Settle() {
    if (!QTest::qWaitFor([this] { return !Window().RunningListPending(); }, 20000))
      QTest::qFail("The list run did not end", __FILE__, __LINE__);
  }
  TfrmRODorozaStart& Shown() {
    Window().show();
    Settle();
    return *w_;
  }
  // Waits until the commands under way have ended.
  void SettleCommands() {
    if (!QTest::qWaitFor([this] { return !Window().CommandsPending(); }, 20000))
      QTest::qFail("The commands did not end", __FILE__, __LINE__);
  }
  // One poll to its end.
  void Poll(TfrmRODorozaStart& w) {
    w.PowerStatusTimerUpdate();
    Settle();
  }
  QString Cell(int row, int col) {
    auto* item = Window().JobGridBox->item(row, col);
    return item ? item->text() : QString();
  }
  QStringList Column(int col) {
    QStringList out;
    for (int r = 0; r < Window().JobGridBox->rowCount(); ++r) out << Cell(r, col);
    return out;
  }
  QPoint CellCenter(int row, int col) {
    auto* g = Window().JobGridBox;
    return g->visualRect(g->model()->index(row, col)).center();
  }
  // A right click as the user makes it: the pointer is there, then the button goes down.
  void RightClick(const QPoint& viewport_pos) {
    auto* vp = Window().JobGridBox->viewport();
    QCursor::setPos(vp->mapToGlobal(viewport_pos));
    QTest::mousePress(vp, Qt::RightButton, {}, viewport_pos);
  }
  std::vector<std::string> VmrunCalls() { return sim_->CallTexts("vmrun"); }

 private slots:
  void init() {
    env_ = std::make_unique<test::SandboxEnv>();
    sim_ = std::make_unique<test::VmSim>(env_->root());
    test::PrepareMainWindowSandbox(*env_, *sim_);
    KvmPath = sim_->InstallDir() + "vmware-kvm";
    env_->WriteFile("sysroot/etc/systemd/system/TolbrinSvc.service",
                    "[Unit]\nDescription=Tolbrin Service\n[Service]\nExecStart=/x\n");
    service_runs_ = false;
    SetProcessSnapshot([this] {
      std::vector<platform::ProcessEntry> list;
      if (service_runs_) list.push_back({42, 1, 1, "TolbrinService"});
      return list;
    });
  }
  void cleanup() {
    w_.reset();
    SetProcessSnapshot(nullptr);
    TAppDB::disconnectSQLDatabase();
    sim_.reset();
    env_.reset();
  }

  void rowsFollowTheJobListAndLeaveOutMissingMachines() {
    std::string a = sim_->AddMachine("Alpha"), b = sim_->AddMachine("Beta"), c = sim_->AddMachine("Gamma vm ä");
    fs::remove(b);
    WriteJobs({{a, false}, {b, true}, {c, true}});
    auto& w = Shown();
    QCOMPARE(Column(TfrmRODorozaStart::NameColumn), QStringList({"Alpha", "Gamma vm ä"}));
    QCOMPARE(Column(TfrmRODorozaStart::vmxColumn), QStringList({QString::fromStdString(a), QString::fromStdString(c)}));
    QCOMPARE(Column(TfrmRODorozaStart::SelectColumn), QStringList({"T", "T"}));
    QCOMPARE(Column(TfrmRODorozaStart::PopupColumn1), QStringList({"background", "foreground"}));
    QVERIFY(w.JobGridBox->isColumnHidden(TfrmRODorozaStart::vmxColumn));
    QCOMPARE(w.JobList().Job.size(), size_t{3});  // the missing one stays in the list
    QVERIFY(w.TopInfoLabel->isHidden());
    QVERIFY(w.TimerEventEnabled());
    QVERIFY(w.PowerStatusTimer->isActive());
    QCOMPARE(w.PowerStatusTimer->interval(), 3000);
  }

  void anEmptyJobListShowsTheHintAndNoFileRunsNoPoll() {
    auto& w = Shown();  // no job list at all
    QCOMPARE(w.JobGridBox->rowCount(), 0);
    QVERIFY(VmrunCalls().empty());
    // A list with a machine: its row, no hint.
    std::string a = sim_->AddMachine("Alpha");
    WriteJobs({{a, false}});
    w.hide();
    w.show();
    Settle();
    QCOMPARE(w.JobGridBox->rowCount(), 1);
    QVERIFY(w.TopInfoLabel->isHidden());
    // The list emptied outside the window: the grid shows it as read, no row and the hint.
    w.hide();
    env_->WriteFile("data/vmautorun.ini", "[jobs]\n");
    w.show();
    Settle();
    QCOMPARE(w.JobGridBox->rowCount(), 0);
    QVERIFY(!w.TopInfoLabel->isHidden());
    QCOMPARE(w.TopInfoLabel->text(), QString("Use the \"+\" button to add VMs you like to start with your host OS"));
  }

  void powerStatesComeFromTheVmxAndThePoll() {
    std::string stopped = sim_->AddMachine("Stopped");
    std::string suspended = sim_->AddMachine("Suspended", "checkpoint.vmState = \"Suspended.vmss\"\n");
    std::string running = sim_->AddMachine("Running", "checkpoint.vmState = \"Running.vmss\"\n");
    std::string encrypted = sim_->AddMachine("Encrypted", std::string(kEncryptedKeys) + "checkpoint.vmState = \"e.vmss\"\n");
    sim_->SetRunning(running);
    WriteJobs({{stopped, false}, {suspended, false}, {running, false}, {encrypted, false}});
    auto& w = Shown();
    QCOMPARE(Column(TfrmRODorozaStart::powerStateColumn), QStringList({"0", "1", "2", "0"}));
    // The next poll follows VMware.
    sim_->SetRunning(stopped);
    test::VmSim::SetVmxKey(suspended, "checkpoint.vmState", "");
    Poll(w);
    QCOMPARE(Column(TfrmRODorozaStart::powerStateColumn), QStringList({"2", "0", "2", "0"}));
    // A poll with the gate off does nothing.
    sim_->ClearCalls();
    w.FormHide();
    Poll(w);
    QVERIFY(VmrunCalls().empty());
  }

  void runningListLinesAreTrimmed_data() {
    QTest::addColumn<QString>("list");
    QTest::addColumn<bool>("running");
    QTest::newRow("empty") << "" << false;
    QTest::newRow("exact") << "Total running VMs: 1\n/vms/a b/a b.vmx\n" << true;
    QTest::newRow("blanks and tab") << "Total running VMs: 1\n  /vms/a b/a b.vmx \t\n" << true;
    QTest::newRow("after last line feed") << "Total running VMs: 1\n/vms/a b/a b.vmx" << true;
    QTest::newRow("other machine") << "Total running VMs: 1\n/vms/a b/a c.vmx\n" << false;
    QTest::newRow("header only") << "Total running VMs: 0\n" << false;
  }
  void runningListLinesAreTrimmed() {
    QFETCH(QString, list);
    QFETCH(bool, running);
    QCOMPARE(TfrmRODorozaStart::VmxInRunningList(list.toStdString(), "/vms/a b/a b.vmx "), running);
  }

  void editingFlagsWritesTheJobListAtOnceAndBack() {
    std::string a = sim_->AddMachine("Alpha");
    WriteJobs({{a, true}});
    auto& w = Shown();
    auto* g = w.JobGridBox;
    // The check box: a click clears it, a second click sets it again.
    QTest::mouseClick(g->viewport(), Qt::LeftButton, {}, CellCenter(0, TfrmRODorozaStart::SelectColumn));
    QCOMPARE(Cell(0, TfrmRODorozaStart::SelectColumn), QString("False"));
    QCOMPARE(TRODorozaJobsReader::ReadJobs().Job.at(0).IsSelected, false);
    QTest::mouseClick(g->viewport(), Qt::LeftButton, {}, CellCenter(0, TfrmRODorozaStart::SelectColumn));
    QCOMPARE(Cell(0, TfrmRODorozaStart::SelectColumn), QString("True"));
    QCOMPARE(TRODorozaJobsReader::ReadJobs().Job.at(0).IsSelected, true);
    QVERIFY(w.TimerEventEnabled());

    // The drop-down: "background", then "foreground" again.
    QModelIndex idx = g->model()->index(0, TfrmRODorozaStart::PopupColumn1);
    auto choose = [&](const QString& entry) {
      QStyleOptionViewItem opt;
      std::unique_ptr<QWidget> editor(g->itemDelegate()->createEditor(g->viewport(), opt, idx));
      auto* combo = qobject_cast<QComboBox*>(editor.get());
      QVERIFY(combo);
      QCOMPARE(combo->count(), 2);
      combo->setCurrentText(entry);
      g->itemDelegate()->setModelData(combo, g->model(), idx);
    };
    choose("background");
    QCOMPARE(TRODorozaJobsReader::ReadJobs().Job.at(0).RunForeground, false);
    QCOMPARE(w.JobList().Job.at(0).RunForeground, false);
    choose("foreground");
    QCOMPARE(TRODorozaJobsReader::ReadJobs().Job.at(0).RunForeground, true);
    // Columns without an editor write nothing.
    QStyleOptionViewItem opt;
    QCOMPARE(g->itemDelegate()->createEditor(g->viewport(), opt, g->model()->index(0, 1)), nullptr);
  }

  // The job list changes on disk while the window shows it: a flag goes to the job that names
  // the row's machine now, and to no job when none does.
  void aFlagFollowsTheMachineWhenTheJobListChangedOnDisk() {
    std::string a = sim_->AddMachine("Alpha"), b = sim_->AddMachine("Beta");
    WriteJobs({{a, true}, {b, true}});
    auto& w = Shown();
    WriteJobs({{b, true}, {a, true}});  // job1 is Beta now
    QTest::mouseClick(w.JobGridBox->viewport(), Qt::LeftButton, {}, CellCenter(0, TfrmRODorozaStart::SelectColumn));
    auto jobs = TRODorozaJobsReader::ReadJobs().Job;
    QCOMPARE(jobs.at(0).fileName, b);
    QCOMPARE(jobs.at(0).IsSelected, true);
    QCOMPARE(jobs.at(1).IsSelected, false);
    WriteJobs({{b, true}});  // Alpha's job is gone
    const std::string before = test::Sandbox::ReadFile(UserAppSupportPath + "vmautorun.ini");
    QTest::mouseClick(w.JobGridBox->viewport(), Qt::LeftButton, {}, CellCenter(0, TfrmRODorozaStart::SelectColumn));
    QCOMPARE(test::Sandbox::ReadFile(UserAppSupportPath + "vmautorun.ini"), before);
    QVERIFY(w.TimerEventEnabled());
  }

  // Another program rewrote the job list without a row's job: an edit of that row is not
  // stored, and the grid is filled again from the list, so no choice stays on screen that no
  // file holds.
  void aRowWhoseJobIsGoneMakesTheGridFillAgain_data() {
    QTest::addColumn<int>("column");
    QTest::addColumn<QString>("what");
    QTest::newRow("check box") << int{TfrmRODorozaStart::SelectColumn} << "selection";
    QTest::newRow("drop-down") << int{TfrmRODorozaStart::PopupColumn1} << "start mode";
  }
  void aRowWhoseJobIsGoneMakesTheGridFillAgain() {
    QFETCH(int, column);
    QFETCH(QString, what);
    std::string a = sim_->AddMachine("Alpha"), b = sim_->AddMachine("Beta");
    WriteJobs({{a, false}, {b, false}});
    auto& w = Shown();
    WriteJobs({{a, false}});
    const std::string before = test::Sandbox::ReadFile(UserAppSupportPath + "vmautorun.ini");
    auto* g = w.JobGridBox;
    if (column == TfrmRODorozaStart::SelectColumn) {
      QTest::mouseClick(g->viewport(), Qt::LeftButton, {}, CellCenter(1, column));
    } else {
      QModelIndex idx = g->model()->index(1, column);
      QStyleOptionViewItem opt;
      std::unique_ptr<QWidget> editor(g->itemDelegate()->createEditor(g->viewport(), opt, idx));
      auto* combo = qobject_cast<QComboBox*>(editor.get());
      QVERIFY(combo);
      combo->setCurrentText("foreground");
      g->itemDelegate()->setModelData(combo, g->model(), idx);
    }
    QTRY_COMPARE(g->rowCount(), 1);
    QCOMPARE(Column(TfrmRODorozaStart::vmxColumn), QStringList({QString::fromStdString(a)}));
    QCOMPARE(w.JobList().Job.size(), size_t{1});
    QCOMPARE(test::Sandbox::ReadFile(UserAppSupportPath + "vmautorun.ini"), before);
    const auto log = test::LogLines(UserAppLogPath + LogFileName);
    QVERIFY(Contains(log, "Job of " + b + " is no longer in the job list; its " +
                              what.toStdString() + " is not stored."));
    QVERIFY(env_->dialogs().messages.empty());
    QVERIFY(w.TimerEventEnabled());
  }

  // A flag that can't be stored (the disk is full) is reported; the window and the file live on,
  // and the cell goes back to the stored value.
  void aFlagEditOnAFullDiskIsReported() {
    std::string a = sim_->AddMachine("Alpha");
    WriteJobs({{a, true}});
    auto& w = Shown();
    const std::string before = test::Sandbox::ReadFile(UserAppSupportPath + "vmautorun.ini");
    rlimit old_limit{};
    getrlimit(RLIMIT_FSIZE, &old_limit);
    rlimit limit = old_limit;
    limit.rlim_cur = 8;
    auto old_signal = signal(SIGXFSZ, SIG_IGN);
    QCOMPARE(setrlimit(RLIMIT_FSIZE, &limit), 0);
    QTest::mouseClick(w.JobGridBox->viewport(), Qt::LeftButton, {}, CellCenter(0, TfrmRODorozaStart::SelectColumn));
    setrlimit(RLIMIT_FSIZE, &old_limit);
    signal(SIGXFSZ, old_signal);
    QCOMPARE(env_->dialogs().messages.size(), size_t{1});
    QCOMPARE(test::Sandbox::ReadFile(UserAppSupportPath + "vmautorun.ini"), before);
    QCOMPARE(w.JobList().Job.at(0).IsSelected, true);
    QCOMPARE(Cell(0, TfrmRODorozaStart::SelectColumn), QString("T"));  // the cell shows what is stored
    QVERIFY(w.TimerEventEnabled());
    // With room again, the same edit is stored.
    QTest::mouseClick(w.JobGridBox->viewport(), Qt::LeftButton, {}, CellCenter(0, TfrmRODorozaStart::SelectColumn));
    QCOMPARE(TRODorozaJobsReader::ReadJobs().Job.at(0).IsSelected, false);
  }

  // A size stored on a larger screen: the window is cut to the screen's available area and
  // placed within it, so the controls at its right and bottom stay reachable; what is stored
  // stays as the user had it, unless the user sizes the window.
  void aStoredSizeLargerThanTheScreenIsKeptWithinIt_data() {
    QTest::addColumn<bool>("userSizes");
    QTest::addColumn<bool>("fromSelection");  // closed by the selection window's close box
    QTest::newRow("closed as it came") << false << false;
    QTest::newRow("sized by the user") << true << false;
    QTest::newRow("selection window closed as it came") << false << true;
    QTest::newRow("selection window sized by the user") << true << true;
  }
  void aStoredSizeLargerThanTheScreenIsKeptWithinIt() {
    QFETCH(bool, userSizes);
    QFETCH(bool, fromSelection);
    const QRect avail = QGuiApplication::primaryScreen()->availableGeometry();
    const QSize stored(avail.width() + 400, avail.height() + 160);
    TAppDB::SystemSetFormSize(stored.width(), stored.height());
    TfrmVMSelectionList selection(nullptr);
    Window().SetSelectionWindow(&selection);
    auto& w = Shown();
    w.move(avail.topLeft() + QPoint(60, 40));
    w.FormActivate();
    QVERIFY2(avail.contains(w.frameGeometry()),
             qPrintable(QString("%1,%2 %3x%4").arg(w.frameGeometry().x()).arg(w.frameGeometry().y())
                            .arg(w.frameGeometry().width()).arg(w.frameGeometry().height())));
    QVERIFY(w.size().width() >= TfrmRODorozaStart::kMinClientWidth);
    QVERIFY(avail.contains(w.HelpBtn->mapToGlobal(w.HelpBtn->rect().bottomRight())));
    const QSize chosen(700, 560);  // within both windows' minimum
    if (fromSelection) {
      w.AddJobButton->click();
      QVERIFY(selection.isVisible());
      QCOMPARE(selection.size(), w.size());  // it takes the cut size too
      if (userSizes) selection.resize(chosen);
      QVERIFY(!selection.close());
    } else {
      if (userSizes) w.resize(chosen);
      QVERIFY(!w.close());
    }
    QCOMPARE(env_->dialogs().terminate_requests, 1);
    TAppDB::connectToSQLDatabase();
    const TFormSizeRecord size = TAppDB::SystemGetFormSize();
    QCOMPARE(QSize(size.Width, size.Height), userSizes ? chosen : stored);
  }

  void storedSizeIsRestoredOnlyFromTheMinimumUp_data() {
    QTest::addColumn<int>("width");
    QTest::addColumn<int>("height");
    QTest::addColumn<bool>("restored");
    QTest::newRow("800x600") << 800 << 600 << true;
    QTest::newRow("640x441") << 640 << 441 << true;
    QTest::newRow("639x600") << 639 << 600 << false;
    QTest::newRow("800x440") << 800 << 440 << false;
    QTest::newRow("none") << 0 << 0 << false;
  }
  void storedSizeIsRestoredOnlyFromTheMinimumUp() {
    QFETCH(int, width);
    QFETCH(int, height);
    QFETCH(bool, restored);
    if (width > 0) TAppDB::SystemSetFormSize(width, height);
    auto& w = Window();
    // From a size of its own, so that a restored 640 x 441 shows.
    w.resize(700, 500);
    w.FormActivate();
    QCOMPARE(w.size(), restored ? QSize(width, height) : QSize(700, 500));
    // Only the first activation restores.
    TAppDB::SystemSetFormSize(900, 700);
    w.FormActivate();
    QVERIFY(w.size() != QSize(900, 700));
    QVERIFY(w.Button1->isHidden() && w.Button2->isHidden() && w.FullDiskAccessButton->isHidden());
  }

  void sizeIsStoredOnTheCloseBoxButNotOnQuit() {
    auto& w = Shown();
    w.resize(700, 500);
    w.Switch1->setChecked(false);
    QVERIFY(!w.close());  // the window does not close by itself; the program ends
    QCOMPARE(env_->dialogs().terminate_requests, 1);
    QVERIFY(!TAppDB::Connected());
    TAppDB::connectToSQLDatabase();
    QCOMPARE(TAppDB::SystemGetFormSize().Width, 700);
    QCOMPARE(TAppDB::SystemGetFormSize().Height, 500);
    QCOMPARE(TZelkSettings::Read().Main.autoStartEnabled, false);
    w_.reset();

    auto& w2 = Shown();
    w2.resize(800, 600);
    w2.Switch1->setChecked(true);
    w2.WinExitMenuItem->trigger();
    QCOMPARE(env_->dialogs().terminate_requests, 2);
    QVERIFY(!w2.PowerStatusTimer->isActive());
    TAppDB::connectToSQLDatabase();
    QCOMPARE(TAppDB::SystemGetFormSize().Width, 700);
    QCOMPARE(TZelkSettings::Read().Main.autoStartEnabled, true);
  }

  // The close box with the database locked by another program, or with the disk full: the
  // program still ends, the user is told, and nothing stored before is lost.
  void closingWithALockedDatabaseOrAFullDiskStillEnds_data() {
    QTest::addColumn<bool>("full");
    QTest::newRow("locked database") << false;
    QTest::newRow("full disk") << true;
  }
  void closingWithALockedDatabaseOrAFullDiskStillEnds() {
    QFETCH(bool, full);
    TAppDB::SystemSetFormSize(800, 600);
    TZelkSettings::changeAutoStartState(true);
    const std::string settings = test::Sandbox::ReadFile(UserAppSupportPath + "generalSettings.ini");
    TAppDB::disconnectSQLDatabase();
    TAppDB::SetBusyTimeoutMs(50);
    TAppDB::connectToSQLDatabase();
    TAppDB::SetBusyTimeoutMs(TAppDB::kBusyTimeoutMs);
    auto& w = Shown();
    w.resize(700, 500);
    w.Switch1->setChecked(false);

    sqlite3* other = nullptr;
    rlimit old_limit{};
    getrlimit(RLIMIT_FSIZE, &old_limit);
    auto old_signal = signal(SIGXFSZ, SIG_IGN);
    if (full) {
      rlimit limit = old_limit;
      limit.rlim_cur = 8;  // every write that grows a file fails, as on a full disk
      QCOMPARE(setrlimit(RLIMIT_FSIZE, &limit), 0);
    } else {
      QCOMPARE(sqlite3_open(TAppDB::DatabasePath().c_str(), &other), SQLITE_OK);
      QCOMPARE(sqlite3_exec(other, "begin exclusive; update \"System\" set \"Width\" = 1;", nullptr, nullptr, nullptr),
               SQLITE_OK);
    }
    const bool closed = w.close();
    if (full) setrlimit(RLIMIT_FSIZE, &old_limit);
    signal(SIGXFSZ, old_signal);
    if (other) {
      sqlite3_exec(other, "rollback;", nullptr, nullptr, nullptr);
      sqlite3_close(other);
    }

    QVERIFY(!closed);
    QCOMPARE(env_->dialogs().terminate_requests, 1);
    QCOMPARE(env_->dialogs().messages.size(), size_t{1});
    QVERIFY(!TAppDB::Connected());
    TAppDB::connectToSQLDatabase();
    QCOMPARE(TAppDB::SystemGetFormSize().Width, 800);
    if (full)
      QCOMPARE(test::Sandbox::ReadFile(UserAppSupportPath + "generalSettings.ini"), settings);
    else
      QCOMPARE(TZelkSettings::Read().Main.autoStartEnabled, false);
  }

  // A failure on the way out is shown while the box can still wait for its OK: before the
  // application is asked to end. The program's code then says it failed.
  void aFailureOnCloseOrQuitIsShownBeforeTheEnd_data() {
    QTest::addColumn<bool>("quit");
    QTest::newRow("close box") << false;
    QTest::newRow("quit") << true;
  }
  void aFailureOnCloseOrQuitIsShownBeforeTheEnd() {
    QFETCH(bool, quit);
    TZelkSettings::changeAutoStartState(true);
    QuittingDialogs dialogs;
    SetDialogs(&dialogs);
    auto& w = Shown();
    w.Switch1->setChecked(false);
    {
      FullDisk full;
      if (quit)
        w.WinExitMenuItem->trigger();
      else
        QVERIFY(!w.close());
    }
    SetDialogs(&env_->dialogs());
    QCOMPARE(dialogs.terminate_requests, 1);
    QCOMPARE(dialogs.messages.size(), size_t{1});
    QCOMPARE(dialogs.messages_at_terminate, 1);
    QVERIFY(w.EndFailed());
    QCOMPARE(TZelkSettings::Read().Main.autoStartEnabled, true);
  }

  // The end of the session with the selection window open: no box (no one would answer it),
  // the switch and the size of the window on screen are stored, the loop ends. What fails is
  // no box either, but the program's code.
  void theSessionEndShowsNoBoxWhateverWindowIsOpen_data() {
    QTest::addColumn<bool>("full");
    QTest::newRow("stored") << false;
    QTest::newRow("full disk") << true;
  }
  void theSessionEndShowsNoBoxWhateverWindowIsOpen() {
    QFETCH(bool, full);
    TZelkSettings::changeAutoStartState(false);
    QuittingDialogs dialogs;
    SetDialogs(&dialogs);
    TfrmVMSelectionList selection(nullptr);
    auto& w = Window();
    w.SetSelectionWindow(&selection);
    w.show();
    w.AddJobButton->click();
    QVERIFY(selection.isVisible());
    QVERIFY(!w.isVisible());
    selection.resize(700, 560);
    w.Switch1->setChecked(true);
    int code = -1;
    {
      std::unique_ptr<FullDisk> disk(full ? new FullDisk : nullptr);
      QTimer::singleShot(0, &w, [&w] { w.EndSession(); });
      QTimer stuck;
      stuck.setSingleShot(true);
      QObject::connect(&stuck, &QTimer::timeout, [] { QCoreApplication::exit(2); });
      stuck.start(20000);
      code = QCoreApplication::exec();
    }
    SetDialogs(&env_->dialogs());
    QCOMPARE(code, 0);
    QCOMPARE(dialogs.messages, std::vector<std::string>{});
    QVERIFY(dialogs.terminate_requests >= 1);
    QVERIFY(!TAppDB::Connected());
    QCOMPARE(w.EndFailed(), full);
    if (full) return;
    QCOMPARE(TZelkSettings::Read().Main.autoStartEnabled, true);
    TAppDB::connectToSQLDatabase();
    QCOMPARE(TAppDB::SystemGetFormSize().Width, 700);
    QCOMPARE(TAppDB::SystemGetFormSize().Height, 560);
  }

  // "Quit Tolbrin" inside a running loop: Qt then closes every window, this one too, which is
  // no second road out (no box, the size is still not stored).
  void quitInARunningLoopTakesOneRoad() {
    TAppDB::SystemSetFormSize(800, 600);
    QuittingDialogs dialogs;
    SetDialogs(&dialogs);
    auto& w = Shown();
    w.resize(700, 500);
    QTimer::singleShot(0, &w, [&w] { w.WinExitMenuItem->trigger(); });
    QTimer stuck;
    stuck.setSingleShot(true);
    QObject::connect(&stuck, &QTimer::timeout, [] { QCoreApplication::exit(2); });
    stuck.start(20000);
    const int code = QCoreApplication::exec();
    SetDialogs(&env_->dialogs());
    QCOMPARE(code, 0);
    QCOMPARE(dialogs.messages, std::vector<std::string>{});
    QCOMPARE(dialogs.terminate_requests, 1);
    QVERIFY(!w.EndFailed());
    TAppDB::connectToSQLDatabase();
    QCOMPARE(TAppDB::SystemGetFormSize().Width, 800);
  }

  void theDarkThemeLoadsTheDarkStyle() {
    DarkTheme = true;
    Window();
    const QString sheet = qApp->styleSheet();
    qApp->setStyleSheet(QString());
    QFile jet(QString::fromStdString(ResourcesPath + "Jet.qss"));
    QVERIFY(jet.open(QIODevice::ReadOnly));
    QCOMPARE(sheet, QString::fromUtf8(jet.readAll()));
  }

  // Cornsilk with a gray outline on every side, and dark text on it, in both themes.
  void theWarningStripKeepsItsLooks_data() {
    QTest::addColumn<bool>("dark");
    QTest::newRow("light") << false;
    QTest::newRow("dark") << true;
  }
  void theWarningStripKeepsItsLooks() {
    QFETCH(bool, dark);
    DarkTheme = dark;
    TZelkSettings::changeAutoStartState(true);  // the service does not run: the strip shows
    auto& w = Shown();
    QVERIFY(!w.oNoDaemonWarningText->isHidden());
    const QImage strip = w.grab(w.oNoDaemonWarningText->geometry()).toImage();
    qApp->setStyleSheet(QString());
    const QRgb cornsilk = qRgb(0xff, 0xf8, 0xdc), gray = QColor(Qt::gray).rgb();
    const int right = strip.width() - 1, bottom = strip.height() - 1;
    for (const QPoint& p : {QPoint(right / 2, 0), QPoint(right / 2, bottom), QPoint(0, bottom / 2),
                            QPoint(right, bottom / 2), QPoint(4, 0)})
      QCOMPARE(strip.pixel(p) & 0xffffff, gray & 0xffffff);
    QCOMPARE(strip.pixel(right - 3, bottom / 2) & 0xffffff, cornsilk & 0xffffff);
    QCOMPARE(strip.pixel(3, bottom / 2) & 0xffffff, cornsilk & 0xffffff);
    int dark_pixels = 0;
    for (int y = 1; y < bottom; ++y)
      for (int x = 1; x < right; ++x) dark_pixels += qGray(strip.pixel(x, y)) < 80;
    QVERIFY2(dark_pixels > 50, qPrintable(QString::number(dark_pixels)));
  }

  void resizingBelowTheMinimumIsUndone() {
    auto& w = Shown();
    w.resize(600, 400);
    QCOMPARE(w.size(), QSize(640, 441));
    QCOMPARE(w.minimumSize(), QSize(640, 441));
  }

  void switchLabelAndWarningFollowTheService_data() {
    QTest::addColumn<bool>("on");
    QTest::addColumn<bool>("service");
    QTest::addColumn<QString>("label");
    QTest::addColumn<bool>("warning");
    QTest::newRow("on, service runs") << true << true << "Autostart of Virtual Machines is Enabled" << false;
    QTest::newRow("on, no service") << true << false << "Autostart of Virtual Machines is Disabled" << true;
    QTest::newRow("off, service runs") << false << true << "Autostart of Virtual Machines is Disabled" << false;
    QTest::newRow("off, no service") << false << false << "Autostart of Virtual Machines is Disabled" << false;
  }
  void switchLabelAndWarningFollowTheService() {
    QFETCH(bool, on);
    QFETCH(bool, service);
    QFETCH(QString, label);
    QFETCH(bool, warning);
    service_runs_ = service;
    TZelkSettings::changeAutoStartState(on);
    auto& w = Shown();
    QCOMPARE(w.Switch1->isChecked(), on);
    QCOMPARE(w.BackupEnabledLabel->text(), label);
    QCOMPARE(!w.oNoDaemonWarningText->isHidden(), warning);
    QCOMPARE(w.AutoStartEnabled(), on && service);
    if (warning) QCOMPARE(w.oNoDaemonWarningLbl->text(), QString("The service to autostart VM's has not been installed"));
    // The user turns it the other way: the label follows, nothing is written until the hide.
    w.Switch1->click();
    QCOMPARE(w.BackupEnabledLabel->text(),
             QString(!on && service ? "Autostart of Virtual Machines is Enabled" : "Autostart of Virtual Machines is Disabled"));
    QCOMPARE(TZelkSettings::Read().Main.autoStartEnabled, on);
    w.hide();
    QCOMPARE(TZelkSettings::Read().Main.autoStartEnabled, !on);
  }

  // A settings file that can't be read (here one too large to be one) is reported, but the jobs are still shown and polled.
  void anUnreadableSettingsFileStillShowsTheJobs() {
    std::string a = sim_->AddMachine("Alpha");
    WriteJobs({{a, false}});
    fs::resize_file(UserAppSupportPath + "generalSettings.ini", kMaxTextFileBytes + 1);  // sparse
    auto& w = Shown();
    QCOMPARE(Column(TfrmRODorozaStart::NameColumn), QStringList({"Alpha"}));
    QVERIFY(!w.Switch1->isChecked());
    QCOMPARE(w.BackupEnabledLabel->text(), QString("Autostart of Virtual Machines is Disabled"));
    QVERIFY(w.PowerStatusTimer->isActive());
    QCOMPARE(env_->dialogs().messages.size(), size_t{1});
  }

  void laterActivationsHideTheWarning() {
    TZelkSettings::changeAutoStartState(true);
    auto& w = Shown();
    w.FormActivate();
    QVERIFY(!w.oNoDaemonWarningText->isHidden());  // the first activation keeps it
    w.FormActivate();
    QVERIFY(w.oNoDaemonWarningText->isHidden());
  }

  void menuItemsFollowTheCurrentMachineAtEachPoll() {
    std::string a = sim_->AddMachine("Alpha"), b = sim_->AddMachine("Beta", "checkpoint.vmState = \"b.vmss\"\n");
    WriteJobs({{a, false}, {b, false}});
    sim_->SetRunning(a);
    auto& w = Window();
    auto items = [&] {
      return QList<bool>{w.WinVMStartMenuItem->isEnabled(), w.WinVMStartBackgroundMenuItem->isEnabled(),
                         w.WinVMKVMMenuItem->isEnabled(), w.WinVMStopMenuItem->isEnabled(),
                         w.WinVMSuspendMenuItem->isEnabled()};
    };
    w.show();
    QCOMPARE(items(),
             QList<bool>({false, false, false, false, false}));  // no poll has answered yet
    Settle();
    w.JobGridBox->setCurrentCell(0, 1);
    Poll(w);
    QCOMPARE(items(), QList<bool>({false, false, false, true, true}));  // running
    w.JobGridBox->setCurrentCell(1, 1);
    QCOMPARE(items(), QList<bool>({false, false, false, true, true}));  // until the next poll
    Poll(w);
    QCOMPARE(items(), QList<bool>({true, true, true, false, false}));  // suspended
    sim_->SetRunning(b);
    Poll(w);
    QCOMPARE(items(), QList<bool>({false, false, false, true, true}));
    QCOMPARE(w.SelectedVmx(), b);
    w.UpdateVMMenuItems(b, "7");  // any other text changes nothing
    QCOMPARE(items(), QList<bool>({false, false, false, true, true}));
  }

  void selectedVmxIsEmptyWithoutACurrentRow() {
    std::string a = sim_->AddMachine("Alpha");
    std::string b = sim_->AddMachine("Beta");
    WriteJobs({{a, false}, {b, false}});
    // Shown without running the event loop: once the grid takes the focus, its first row is current.
    auto& w = Window();
    w.show();
    // Rows, but none is current: no machine, not the first row's.
    QCOMPARE(w.JobGridBox->rowCount(), 2);
    QCOMPARE(w.JobGridBox->currentRow(), -1);
    QCOMPARE(w.SelectedVmx(), std::string());
    w.JobGridBox->setCurrentCell(1, 1);
    QCOMPARE(w.SelectedVmx(), b);
    w.JobGridBox->setCurrentCell(-1, -1);
    QCOMPARE(w.SelectedVmx(), std::string());
    // No rows at all.
    w.JobGridBox->setRowCount(0);
    QCOMPARE(w.SelectedVmx(), std::string());
    Settle();
  }

  // The popup's items follow the state the poll last showed; the click runs no vmrun (the
  // window would wait on it).
  void popupItemsComeFromThePollsLastState() {
    std::string running = sim_->AddMachine("Running");
    std::string suspended = sim_->AddMachine("Suspended", "checkpoint.vmState = \"s.vmss\"\n");
    WriteJobs({{running, false}, {suspended, false}});
    sim_->SetRunning(running);
    auto& w = Shown();
    QVERIFY(QTest::qWaitForWindowExposed(&w));
    w.PowerStatusTimer->stop();  // polls only where the test makes them
    sim_->ClearCalls();
    int popups = 0;
    QList<bool> enabled;
    w.SetPopupRunner([&](QMenu* menu, const QPoint&) {
      ++popups;
      enabled.clear();
      for (QAction* a : menu->actions()) enabled << a->isEnabled();
    });
    RightClick(CellCenter(0, TfrmRODorozaStart::powerStateColumn));
    QCOMPARE(popups, 1);
    QCOMPARE(w.JobGridBox->currentRow(), 0);
    QCOMPARE(enabled, QList<bool>({false, true, true}));
    QVERIFY(w.TimerEventEnabled());

    // A suspended machine offers only "Start".
    RightClick(CellCenter(1, TfrmRODorozaStart::powerStateColumn));
    QCOMPARE(w.JobGridBox->currentRow(), 1);
    QCOMPARE(enabled, QList<bool>({true, false, false}));
    QVERIFY(VmrunCalls().empty());

    // It runs now, but until a poll shows it the popup offers what the row shows.
    sim_->SetRunning(suspended);
    RightClick(CellCenter(1, TfrmRODorozaStart::powerStateColumn));
    QCOMPARE(enabled, QList<bool>({true, false, false}));
    QVERIFY(VmrunCalls().empty());
    Poll(w);
    RightClick(CellCenter(1, TfrmRODorozaStart::powerStateColumn));
    QCOMPARE(enabled, QList<bool>({false, true, true}));

    // On the name column the row only becomes current.
    RightClick(CellCenter(0, TfrmRODorozaStart::NameColumn));
    QCOMPARE(popups, 4);
    QCOMPARE(w.JobGridBox->currentRow(), 0);
    QCOMPARE(w.JobGridBox->currentColumn(), int(TfrmRODorozaStart::NameColumn));

    // Below the last row the last row becomes current.
    QPoint below = CellCenter(1, TfrmRODorozaStart::powerStateColumn) + QPoint(0, 60);
    RightClick(below);
    QCOMPARE(w.JobGridBox->currentRow(), 1);
    QCOMPARE(popups, 5);
  }

  void cellLookupFallsBackToTheCurrentCell() {
    std::string a = sim_->AddMachine("Alpha"), b = sim_->AddMachine("Beta");
    WriteJobs({{a, false}, {b, false}});
    auto& w = Shown();
    auto* g = w.JobGridBox;
    g->setCurrentCell(1, TfrmRODorozaStart::NameColumn);
    int col = -9, row = -9;
    QPoint p = CellCenter(0, TfrmRODorozaStart::powerStateColumn);
    TCustomGridHelper::MouseToCell(*g, col, row, p.x(), p.y());
    QCOMPARE(col, int(TfrmRODorozaStart::powerStateColumn));
    QCOMPARE(row, 0);
    TCustomGridHelper::CellAtPoint(*g, col, row, p.x(), -5);  // no row there
    QCOMPARE(row, 1);
    TCustomGridHelper::CellAtPoint(*g, col, row, g->viewport()->width() + 50, p.y());  // no column there
    QCOMPARE(col, int(TfrmRODorozaStart::NameColumn));
    TCustomGridHelper::CellAtPoint(*g, col, row, p.x(), g->viewport()->height() - 2);  // below the last row
    QCOMPARE(row, 2);
  }

  void popupCommandsWaitAndShutdownIsAlwaysSoft() {
    std::string a = sim_->AddMachine("Alpha", "vmsim.toolsState = \"notInstalled\"\n");
    WriteJobs({{a, false}});
    auto& w = Shown();
    w.JobGridBox->setCurrentCell(0, 2);
    sim_->ClearCalls();
    w.StartMenuItem->trigger();
    SettleCommands();
    QVERIFY(sim_->IsRunning(a));  // it waited for vmrun
    QCOMPARE(sim_->RunMode(a), std::string("gui"));
    w.ShutdownMenuItem->trigger();
    SettleCommands();
    QVERIFY(!sim_->IsRunning(a));
    QVERIFY(Contains(VmrunCalls(), "vmrun -T ws stop " + a + " soft"));
    sim_->SetRunning(a);
    w.SuspendMenuItem->trigger();
    SettleCommands();
    QVERIFY(Contains(VmrunCalls(), "vmrun -T ws suspend " + a + " hard"));
  }

  void menuStopIsSoftOnlyWithTools_data() {
    QTest::addColumn<QString>("tools");
    QTest::addColumn<QString>("mode");
    QTest::newRow("installed") << "installed" << "soft";
    QTest::newRow("running") << "running" << "soft";  // the Tools of a healthy guest run
    QTest::newRow("notInstalled") << "notInstalled" << "hard";
    QTest::newRow("unknown") << "unknown" << "hard";
  }
  void menuStopIsSoftOnlyWithTools() {
    QFETCH(QString, tools);
    QFETCH(QString, mode);
    std::string a = sim_->AddMachine("Alpha", "vmsim.toolsState = \"" + tools.toStdString() + "\"\n");
    WriteJobs({{a, false}});
    sim_->SetRunning(a);
    auto& w = Shown();
    w.JobGridBox->setCurrentCell(0, 1);
    w.WinVMStopMenuItemClick();
    const std::string stop = "vmrun -T ws stop " + a + " " + mode.toStdString();
    QTRY_VERIFY(Contains(VmrunCalls(), stop));
    sim_->SetRunning(a);
    w.WinVMSuspendMenuItemClick();
    const std::string suspend = "vmrun -T ws suspend " + a + " " + mode.toStdString();
    QTRY_VERIFY(Contains(VmrunCalls(), suspend));
  }

  void menuStartsDoNotWait() {
    std::string a = sim_->AddMachine("Alpha");
    WriteJobs({{a, false}});
    auto& w = Shown();
    w.JobGridBox->setCurrentCell(0, 1);
    w.WinVMStartBackgroundMenuItemClick();
    QTRY_VERIFY(sim_->IsRunning(a));
    QCOMPARE(sim_->RunMode(a), std::string("nogui"));
    w.WinVMKVMMenuItemClick();
    QTRY_VERIFY(Contains(sim_->CallTexts("vmware-kvm"), "vmware-kvm " + a));
  }

  void encryptedMachinesAreNotStarted() {
    std::string e = sim_->AddMachine("Secret", kEncryptedKeys);
    WriteJobs({{e, false}});
    auto& w = Shown();
    w.JobGridBox->setCurrentCell(0, 2);
    sim_->ClearCalls();
    w.StartMenuItemClick();
    w.WinVMStartMenuItemClick();
    w.WinVMStartBackgroundMenuItemClick();
    QCOMPARE(env_->dialogs().messages, std::vector<std::string>(3, kEncrypted));
    QVERIFY(VmrunCalls().empty());
  }

  void commandsWithoutARowDoNothing() {
    auto& w = Shown();
    sim_->ClearCalls();
    w.StartMenuItemClick();
    w.SuspendMenuItemClick();
    w.ShutdownMenuItemClick();
    w.WinVMStartMenuItemClick();
    w.WinVMStopMenuItemClick();
    w.WinVMKVMMenuItemClick();
    w.DeleteJobButtonClick();
    QVERIFY(sim_->Calls().empty());
    QVERIFY(env_->dialogs().messages.empty());
  }

  void removingTheOnlyRowShowsTheHint() {
    std::string a = sim_->AddMachine("Alpha");
    WriteJobs({{a, false}});
    auto& w = Shown();
    w.JobGridBox->setCurrentCell(0, 1);
    w.DeleteJobButton->click();
    QCOMPARE(w.JobGridBox->rowCount(), 0);
    QVERIFY(!w.TopInfoLabel->isHidden());
    QVERIFY(TRODorozaJobsReader::ReadJobs().Job.empty());
    QVERIFY(env_->dialogs().messages.empty());
  }

  void plusHidesTheWindowAndComingBackRereadsTheList() {
    std::string a = sim_->AddMachine("Alpha"), b = sim_->AddMachine("Beta");
    WriteJobs({{a, false}});
    TfrmVMSelectionList selection(nullptr);
    auto& w = Window();
    w.SetSelectionWindow(&selection);
    w.show();
    w.Switch1->setChecked(false);
    w.move(100, 80);
    w.AddJobButton->click();
    QVERIFY(w.isHidden());
    QVERIFY(selection.isVisible());
    QCOMPARE(selection.pos(), QPoint(100, 80));
    QVERIFY(!w.PowerStatusTimer->isActive());
    QCOMPARE(TZelkSettings::Read().Main.autoStartEnabled, false);

    TRODorozaJobsReader::addVMtoJobList(b);
    QVERIFY(FocusBack());
    selection.hide();
    QVERIFY(w.isVisible());
    QCOMPARE(Column(TfrmRODorozaStart::NameColumn), QStringList({"Alpha", "Beta"}));
    QVERIFY(w.PowerStatusTimer->isActive());
  }

  void minimisingDoesNotStopThePoll() {
    auto& w = Shown();
    QVERIFY(QTest::qWaitForWindowExposed(&w));
    TZelkSettings::changeAutoStartState(true);
    w.Switch1->setChecked(false);
    QVERIFY(w.PowerStatusTimer->isActive());
    // What the window system sends when the window goes to the task bar.
    QHideEvent hide;
    QSpontaneKeyEvent::setSpontaneous(&hide);
    qApp->notify(&w, &hide);  // sendEvent would clear the spontaneous mark
    QVERIFY(w.PowerStatusTimer->isActive());
    QVERIFY(w.TimerEventEnabled());
    QCOMPARE(TZelkSettings::Read().Main.autoStartEnabled, true);
    QShowEvent show;
    QSpontaneKeyEvent::setSpontaneous(&show);
    qApp->notify(&w, &show);
    QCOMPARE(w.Switch1->isChecked(), false);  // no new show: the settings are not read again
  }

  void linksOpenTheProductPages() {
    const std::string opened = env_->Path("opened.txt");
    env_->WriteFile("sysroot/usr/bin/xdg-open", "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" + opened + "'\n");
    fs::permissions(env_->Path("sysroot/usr/bin/xdg-open"), fs::perms::owner_all);
    auto& w = Shown();
    auto last = [&] {
      std::string text = test::Sandbox::ReadFile(opened);
      if (text.empty()) return std::string();
      text.pop_back();
      return text.substr(text.rfind('\n') + 1);
    };
    const struct {
      std::function<void()> trigger;
      const char* path;
    } cases[] = {
        {[&] { w.HelpBtn->click(); }, "/documentation/windows/start/"},
        {[&] { w.WinQuastelHelpMenuItem->trigger(); }, "/documentation/"},
        {[&] { w.WinHomeMenuItem->trigger(); }, "/"},
    };
    // The path after "https://host".
    auto path = [](const std::string& url) { return url.substr(url.find('/', std::strlen("https://"))); };
    for (const auto& c : cases) {
      fs::remove(opened);
      c.trigger();
      QTRY_VERIFY(!last().empty());
      QVERIFY(last().rfind("https://", 0) == 0);
      QCOMPARE(path(last()), std::string(c.path));
    }
    fs::remove(opened);
    w.WinSupportForumMenuItem->trigger();
    QTRY_VERIFY(!last().empty());
    QVERIFY(last().rfind("https://forum.", 0) == 0);
    // The hidden second diagnostic button opens an empty text file in the desktop's editor.
    QVERIFY(w.Button2->isHidden());
    fs::remove(opened);
    w.Button2Click();
    QVERIFY(!w.UserLoggedIn());
    QTRY_VERIFY(last().ends_with(".txt"));
  }

  void aboutOpensTheAboutBoxModally() {
    auto& w = Shown();
    QString seen;
    QTimer::singleShot(0, [&] {
      if (QWidget* box = QApplication::activeModalWidget()) {
        seen = box->objectName();
        box->close();
      }
    });
    w.WinAboutMenuItem->trigger();
    QCOMPARE(seen, QString("frmAbout"));
  }

  // A path that is no UTF-8 (a Latin-1 folder name) is shown decoded but used as its bytes.
  void aPathThatIsNoUtf8KeepsItsBytes() {
    std::string latin = sim_->AddMachine("Caf\xe9 vm"), other = sim_->AddMachine("Cafe vm");
    WriteJobs({{latin, false}, {other, false}});
    sim_->SetRunning(latin);
    auto& w = Shown();
    QCOMPARE(w.JobGridBox->rowCount(), 2);
    QCOMPARE(Column(TfrmRODorozaStart::powerStateColumn), QStringList({"2", "0"}));
    QCOMPARE(Cell(0, TfrmRODorozaStart::vmxColumn), QString::fromStdString(DecodeChildOutput(latin)));
    w.JobGridBox->setCurrentCell(0, TfrmRODorozaStart::NameColumn);
    QCOMPARE(w.SelectedVmx(), latin);
    Poll(w);
    QVERIFY(w.WinVMStopMenuItem->isEnabled());
    // The check box writes that machine's job.
    QTest::mouseClick(w.JobGridBox->viewport(), Qt::LeftButton, {}, CellCenter(0, TfrmRODorozaStart::SelectColumn));
    QCOMPARE(TRODorozaJobsReader::ReadJobs().Job.at(0).IsSelected, false);
    // The commands reach it.
    w.ShutdownMenuItemClick();
    SettleCommands();
    QVERIFY(!sim_->IsRunning(latin));
    w.DeleteJobButtonClick();
    auto left = TRODorozaJobsReader::ReadJobs().Job;
    QCOMPARE(left.size(), size_t{1});
    QCOMPARE(left.at(0).fileName, other);
  }

  // One .vmx that can't be read: it gets no row, the machines after it do; the poll goes on.
  void anUnreadableMachineDoesNotHideTheOthers() {
    std::string a = sim_->AddMachine("Alpha"), b = sim_->AddMachine("Beta"), c = sim_->AddMachine("Gamma");
    fs::remove(b);
    fs::create_symlink(b, b);  // a link loop
    WriteJobs({{a, false}, {b, false}, {c, false}});
    auto& w = Shown();
    QCOMPARE(Column(TfrmRODorozaStart::NameColumn), QStringList({"Alpha", "Gamma"}));
    QCOMPARE(env_->dialogs().messages.size(), size_t{1});
    auto log = test::LogLines(UserAppLogPath + LogFileName);
    QVERIFY(std::any_of(log.begin(), log.end(), [&](const std::string& l) { return l.rfind("Unable to read " + b, 0) == 0; }));
    // The first row's .vmx goes bad after the fill: the poll still reaches the second.
    fs::remove(a);
    fs::create_symlink(a, a);
    sim_->SetRunning(c);
    Poll(w);
    QCOMPARE(Column(TfrmRODorozaStart::powerStateColumn), QStringList({"0", "2"}));
    QCOMPARE(env_->dialogs().messages.size(), size_t{1});
  }

  // A list run that hangs or prints garbage tells no state: every row says its state is
  // unknown (a suspended .vmx or none may still run), and both menus offer every command.
  void aHangingOrGarbledListShowsUnknownStates_data() {
    QTest::addColumn<QString>("key");
    QTest::newRow("hangs") << "vmsim.hang";
    QTest::newRow("garbage") << "vmsim.garbage";
  }
  void aHangingOrGarbledListShowsUnknownStates() {
    QFETCH(QString, key);
    std::string a = sim_->AddMachine("Alpha", "checkpoint.vmState = \"a.vmss\"\n"), b = sim_->AddMachine("Beta");
    WriteJobs({{a, false}, {b, false}});
    sim_->SetRunning(b);
    sim_->SetGlobal(key.toStdString(), "list");
    Tvmrun::SetRunTimeouts(std::chrono::milliseconds(300), std::chrono::milliseconds(300));
    auto& w = Shown();
    Tvmrun::ResetRunTimeouts();
    QCOMPARE(Column(TfrmRODorozaStart::powerStateColumn), QStringList({"3", "3"}));
    QCOMPARE(w.JobGridBox->item(1, TfrmRODorozaStart::powerStateColumn)->toolTip(), QString("unknown"));
    QVERIFY(w.TimerEventEnabled());
    QVERIFY(w.PowerStatusTimer->isActive());
    QVERIFY(env_->dialogs().messages.empty());
    // The running one among them: the popup and the menu offer what it may need.
    w.JobGridBox->setCurrentCell(1, TfrmRODorozaStart::powerStateColumn);
    Tvmrun::SetRunTimeouts(std::chrono::milliseconds(300), std::chrono::milliseconds(300));
    Poll(w);
    Tvmrun::ResetRunTimeouts();
    QCOMPARE(Column(TfrmRODorozaStart::powerStateColumn), QStringList({"3", "3"}));
    for (QAction* item : {w.WinVMStartMenuItem, w.WinVMStartBackgroundMenuItem, w.WinVMKVMMenuItem,
                          w.WinVMStopMenuItem, w.WinVMSuspendMenuItem})
      QVERIFY2(item->isEnabled(), qPrintable(item->text()));
    QList<bool> popup;
    w.SetPopupRunner([&](QMenu*, const QPoint&) {
      popup = {w.StartMenuItem->isEnabled(), w.SuspendMenuItem->isEnabled(),
               w.ShutdownMenuItem->isEnabled()};
    });
    QVERIFY(QTest::qWaitForWindowExposed(&w));
    RightClick(CellCenter(1, TfrmRODorozaStart::powerStateColumn));
    QCOMPARE(popup, QList<bool>({true, true, true}));
  }

  // With the list hung from the start no poll answers for a minute: a row of unknown state,
  // once selected, is offered at once in the "Virtual Machine" menu what the right-click menu
  // offers it.
  void anUnknownRowIsOfferedItsCommandsAsSoonAsItIsSelected() {
    const std::string a = sim_->AddMachine("Alpha"), b = sim_->AddMachine("Beta");
    WriteJobs({{a, false}, {b, false}});
    sim_->SetRunning(b);
    sim_->SetGlobal("vmsim.hang", "list");
    Tvmrun::SetRunTimeouts(std::chrono::hours(2), std::chrono::hours(2));
    auto& w = Window();
    w.show();
    Tvmrun::ResetRunTimeouts();
    QVERIFY(QTest::qWaitForWindowExposed(&w));
    QVERIFY(w.RunningListPending());
    QCOMPARE(Column(TfrmRODorozaStart::powerStateColumn), QStringList({"3", "3"}));
    QList<bool> popup;
    w.SetPopupRunner([&](QMenu*, const QPoint&) {
      popup = {w.StartMenuItem->isEnabled(), w.SuspendMenuItem->isEnabled(),
               w.ShutdownMenuItem->isEnabled()};
    });
    for (int row : {1, 0}) {
      w.JobGridBox->setCurrentCell(row, TfrmRODorozaStart::NameColumn);
      const QList<bool> menu{w.WinVMStartMenuItem->isEnabled(), w.WinVMStartBackgroundMenuItem->isEnabled(),
                             w.WinVMKVMMenuItem->isEnabled(), w.WinVMSuspendMenuItem->isEnabled(),
                             w.WinVMStopMenuItem->isEnabled()};
      RightClick(CellCenter(row, TfrmRODorozaStart::powerStateColumn));
      QCOMPARE(popup, QList<bool>({true, true, true}));
      QCOMPARE(menu, QList<bool>({true, true, true, true, true}));
    }
    QVERIFY(w.RunningListPending());  // no poll answered meanwhile
  }

  // "Check for Updates" against a server that accepts and never answers: the window answers
  // while the transfer waits; a session end abandons it at once; otherwise its box comes when
  // the transfer ends.
  void theUpdateCheckNeverHoldsTheWindow_data() {
    QTest::addColumn<bool>("sessionEnd");
    QTest::newRow("session end abandons it") << true;
    QTest::newRow("its box comes at its end") << false;
  }
  void theUpdateCheckNeverHoldsTheWindow() {
    QFETCH(bool, sessionEnd);
    // Listens; the kernel takes the connection, and no one ever reads or answers.
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    QVERIFY(listener >= 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    QCOMPARE(::bind(listener, reinterpret_cast<sockaddr*>(&address), length), 0);
    QCOMPARE(::listen(listener, 4), 0);
    QCOMPARE(::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);
    struct Close {
      int fd;
      ~Close() { ::close(fd); }
    } close_listener{listener};
    auto& w = Shown();
    TUpdateCheckOptions options;
    options.server = "https://127.0.0.1:" + std::to_string(ntohs(address.sin_port));
    // Only the session's end can end it in the test's time; or a short transfer limit.
    options.connect_timeout = std::chrono::hours(1);
    options.timeout = sessionEnd ? std::chrono::hours(1) : std::chrono::milliseconds(500);
    w.SetUpdateCheckOptions(options);
    QElapsedTimer clock;
    clock.start();
    w.WinUpdateCheckMenuItem->trigger();
    QVERIFY(w.UpdateCheckPending());
    QVERIFY(!w.WinUpdateCheckMenuItem->isEnabled());
    QCOMPARE(w.WinUpdateCheckMenuItem->text(), QString("Checking for Updates..."));
    QCOMPARE(w.cursor().shape(), Qt::BusyCursor);
    // The window answers: the Help menu opens and closes.
    w.HelpMenuItem->popup(w.mapToGlobal(QPoint(0, 24)));
    QVERIFY(QTest::qWaitForWindowExposed(w.HelpMenuItem));
    w.HelpMenuItem->close();
    QVERIFY(env_->dialogs().messages.empty());
    if (sessionEnd) {
      w.EndSession();
      QVERIFY(!w.UpdateCheckPending());
      QCOMPARE(env_->dialogs().terminate_requests, 1);
      // Far below the transfer's hour, whatever the machine's load.
      QVERIFY(clock.elapsed() < 30000);
      QTest::qWait(0);
      QVERIFY(env_->dialogs().messages.empty());
      return;
    }
    QTRY_VERIFY_WITH_TIMEOUT(!w.UpdateCheckPending(), 20000);
    QCOMPARE(env_->dialogs().messages.size(), size_t{2});  // the time-out, then no data
    QCOMPARE(env_->dialogs().messages.back(), std::string(kMsgNoData));
    QVERIFY(w.WinUpdateCheckMenuItem->isEnabled());
    QCOMPARE(w.cursor().shape(), Qt::ArrowCursor);
  }

  // A session end while the support bundle's script waits on a hung 7za: the script and 7za
  // (its process group) are stopped, the private copies of the database and logs removed, a
  // line says so, no box, and the program ends.
  void aSessionEndStopsTheSupportBundlesScript() {
    auto& w = Shown();
    AppLibraryPath = env_->Path("program/Library/");
    fs::create_directories(AppLibraryPath);
    fs::copy_file(std::string(TOLBRIN_BIN_DIR) + "/Library/createSupportBundle.sh",
                  AppLibraryPath + "createSupportBundle.sh");
    const std::string pid_file = env_->Path("7za.pid");
    env_->WriteFile("program/7za", "#!/bin/sh\necho $$ > '" + pid_file + ".new'\nmv '" + pid_file +
                                       ".new' '" + pid_file + "'\nexec sleep 3600\n");
    fs::permissions(env_->Path("program/7za"), fs::perms::owner_all);
    const std::string tmp = TShell::GetTempFolder();
    auto folders = [&tmp] {
      int n = 0;
      std::error_code ec;
      for (const auto& e : fs::directory_iterator(tmp, ec)) n += e.is_directory();
      return n;
    };
    const int folders_before = folders();
    bool served = false;
    QElapsedTimer waited;
    QTimer watch;
    QObject::connect(&watch, &QTimer::timeout, [&] {
      // Once 7za runs, or after a minute so that a fault fails instead of hanging.
      if (!fs::exists(pid_file) && !waited.hasExpired(60000)) return;
      watch.stop();
      served = fs::exists(pid_file);
      QVERIFY(w.SupportBundlePending());
      w.EndSession();
    });
    waited.start();
    watch.start(20);
    w.WinSupportBundleMenuItem->trigger();
    QVERIFY(served);
    QVERIFY(!w.SupportBundlePending());
    QCOMPARE(env_->dialogs().terminate_requests, 1);
    QVERIFY(env_->dialogs().messages.empty());
    const pid_t pid = std::stoi(test::Sandbox::ReadFile(pid_file));
    // Gone, or a zombie waiting for whoever reaps orphans here.
    auto gone = [pid] {
      const std::string stat = "/proc/" + std::to_string(pid) + "/stat";
      QFile file(QString::fromStdString(stat));
      if (!file.open(QIODevice::ReadOnly)) return true;
      const QByteArray text = file.readAll();
      const qsizetype close = text.lastIndexOf(')');
      return close >= 0 && text.mid(close + 2, 1) == "Z";
    };
    QTRY_VERIFY_WITH_TIMEOUT(gone(), 10000);
    QCOMPARE(folders(), folders_before);
    const auto log = test::LogLines(UserAppLogPath + LogFileName);
    QCOMPARE(std::count(log.begin(), log.end(),
                        std::string("The support bundle script was stopped: Tolbrin ends.")),
             std::ptrdiff_t{1});
  }

  void aFailingFillLeavesTheWindowUsable() {
    std::string a = sim_->AddMachine("Alpha");
    WriteJobs({{a, false}});
    auto& w = Shown();
    // A .vmx that exists but can't be read makes the fill fail.
    fs::remove(a);
    fs::create_directory(a + "x");
    env_->WriteFile("data/vmautorun.ini", "[jobs]\njob1=" + a + "x/loop\n[job1]\nIsSelected=true\n");
    fs::create_symlink(a + "x/loop", a + "x/loop");
    w.hide();
    w.show();
    QVERIFY(!w.InListBoxFill());
    QVERIFY(w.TimerEventEnabled());
    QVERIFY(w.PowerStatusTimer->isActive());
    QCOMPARE(env_->dialogs().messages.size(), size_t{1});
  }
};

QTEST_MAIN(MainWindowTest)
#include "main_window_test.moc"
