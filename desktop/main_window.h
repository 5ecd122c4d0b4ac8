// The main window: the autostart list as a grid, the power-state poll, the autostart switch, and
// the machine commands, menus and links.
#pragma once

#include <QAbstractButton>
#include <QIcon>
#include <QPushButton>
#include <QTableWidget>
#include <QWidget>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/jobs_reader.h"
#include "desktop/support_bundle.h"
#include "desktop/update_check.h"
#include "platform/files.h"

class QAction;
class QEventLoop;
class QFrame;
class QLabel;
class QMenu;
class QMenuBar;
class QTimer;

namespace tolbrin {

// The grid's cell lookup: a column or row outside the grid gives the current one; below the last
// row the row is the row count (as the original grid reports it), so callers can tell it apart.
class TCustomGridHelper {
 public:
  static void CellAtPoint(const QTableWidget& grid, int& column, int& row, float X, float Y);
  static void MouseToCell(const QTableWidget& grid, int& column, int& row, float X, float Y);
};

// An on/off switch; `toggled` is its change event.
class TSwitch : public QAbstractButton {
  Q_OBJECT
 public:
  explicit TSwitch(QWidget* parent = nullptr);
  QSize sizeHint() const override;

 protected:
  void paintEvent(QPaintEvent*) override;
};

// The circular "?" button.
class TRoundButton : public QPushButton {
  Q_OBJECT
 public:
  TRoundButton(const QString& text, QWidget* parent);

 protected:
  void paintEvent(QPaintEvent*) override;
};

class TfrmRODorozaStart : public QWidget {
  Q_OBJECT
 public:
  // Column indexes of the job grid.
  enum { SelectColumn = 0, NameColumn = 1, powerStateColumn = 2, PopupColumn1 = 3, vmxColumn = 4 };
  static constexpr int kMinClientWidth = 640;
  static constexpr int kMinClientHeight = 441;
  static constexpr int kPollIntervalMs = 3000;
  // The power-state cell of a machine that no whole list has shown yet.
  static constexpr const char* kUnknownState = "3";

  explicit TfrmRODorozaStart(QWidget* parent = nullptr);
  ~TfrmRODorozaStart() override;

  // The other windows the commands reach; set by the program block.
  // Its close box ends the program by this window's road out.
  void SetSelectionWindow(QWidget* window);

  // Window events (also called directly, as the menu's quit calls FormHide).
  void FormCreate();
  void FormShow();
  void FormActivate();
  void FormHide();
  void FormCloseQuery(bool& CanClose);
  // Stores the size of the window the user sees (this one or the selection window in its place).
  void StoreFormSize(QSize shown);
  // The end of the session (a signal, the session manager): the close box's road, showing no
  // box that no one would answer; what fails goes to the log and standard error.
  void EndSession();
  // A step of the close, quit or session-end road failed, or a command chosen before it did not
  // succeed, was stopped or not run: the program ends with a code not 0.
  bool EndFailed() const { return end_failed_; }
  // The window's road out has asked the application to end.
  bool Ended() const { return ended_; }
  // How long a session end waits for the commands under way before it stops them.
  static constexpr int kSessionEndGraceMs = 3000;
  void SetSessionEndGrace(int ms) { session_end_grace_ms_ = ms; }
  void FormResize();
  void Switch1Switch();
  void FillListBoxFromFile(bool bDeleteMode);
  void JobGridBoxEditingDone(int ACol, int ARow);
  // The grid's editing-done event: JobGridBoxEditingDone with its errors logged and shown.
  void JobGridBoxEditingDoneEvent(int ACol, int ARow);
  // Starts the "list" run beside the UI thread, unless one runs already; its answer is applied
  // when it comes (RunningListArrived).
  void PowerStatusTimerUpdate();
  // The poll's work on the window once the running list is taken.
  void ApplyRunningList(const std::string& list);
  // A list run is under way.
  bool RunningListPending() const { return list_task_ != nullptr; }
  // Ends a list run that is under way (killed, reaped); its answer is dropped.
  void EndRunningList();
  void UpdateVMMenuItems(const std::string& sVmx, const std::string& sPowerState);
  // The commands offered for a power state, by both the "Virtual Machine" menu and the
  // right-click menu; none for a text that is no state.
  struct TOffer {
    bool start;
    bool stop;
  };
  static std::optional<TOffer> OfferFor(const std::string& sPowerState);
  void CurrentRowChanged(int row);
  std::string SelectedVmx() const;
  static bool VmxInRunningList(const std::string& list, const std::string& path);

  // Commands.
  void JobGridBoxMouseDown(Qt::MouseButton Button, float X, float Y);
  void PowerStatusPopupMenuPopup();
  void StartVirtualMachineAsync(const std::string& sVmx, bool bUseGui);
  void StartMenuItemClick();
  void SuspendMenuItemClick();
  void ShutdownMenuItemClick();
  void WinVMStartMenuItemClick();
  void WinVMStartBackgroundMenuItemClick();
  void WinVMStopMenuItemClick();
  void WinVMSuspendMenuItemClick();
  void WinVMKVMMenuItemClick();
  // The power commands' vmrun runs beside the UI thread, one command at a time, in order. A
  // command whose thread can't be made is logged as not run; the next one is tried.
  bool CommandsPending() const { return !commands_.empty(); }
  // Ends the command that runs (killed, joined); the waiting ones never start.
  void EndCommands();
  void AddJobButtonClick();
  void DeleteJobButtonClick();
  void AboutMenuItemClick();
  void UpdateCheckMenuItemClick();
  void ExitMenuItemClick();
  void HelpBtnClick();
  void QuastelHelpMenuItemClick();
  void HomeMenuItemClick();
  void SupportForumMenuItemClick();
  void SupportBundleMenuItemClick();
  void Button1Click();
  void Button2Click();
  void FullDiskAccessButtonClick();

  // State, read by tests and the benchmark.
  const TRODorozaJobList& JobList() const { return FJobList; }
  bool TimerEventEnabled() const { return FbTimerEventEnabled; }
  bool InListBoxFill() const { return FInListBoxFill; }
  bool AutoStartEnabled() const { return FbAutoStartEnabled; }
  bool UserLoggedIn() const { return FbUserLoggedIn; }

  // Controls, named as on the form.
  QMenuBar* MenuBar = nullptr;
  QMenu* FileMenuItem = nullptr;
  QMenu* VMMenuItem = nullptr;
  QMenu* HelpMenuItem = nullptr;
  QAction* WinAboutMenuItem = nullptr;
  QAction* WinUpdateCheckMenuItem = nullptr;
  QAction* WinExitMenuItem = nullptr;
  QAction* WinVMStartMenuItem = nullptr;
  QAction* WinVMStartBackgroundMenuItem = nullptr;
  QAction* WinVMStopMenuItem = nullptr;
  QAction* WinVMSuspendMenuItem = nullptr;
  QAction* WinVMKVMMenuItem = nullptr;
  QAction* WinQuastelHelpMenuItem = nullptr;
  QAction* WinHomeMenuItem = nullptr;
  QAction* WinSupportForumMenuItem = nullptr;
  QAction* WinSupportBundleMenuItem = nullptr;
  QTableWidget* JobGridBox = nullptr;
  QLabel* TopInfoLabel = nullptr;
  QPushButton* AddJobButton = nullptr;
  QPushButton* DeleteJobButton = nullptr;
  QLabel* oBitmapLogo = nullptr;
  QPushButton* Button1 = nullptr;
  QPushButton* Button2 = nullptr;
  QLabel* BackupEnabledLabel = nullptr;
  TSwitch* Switch1 = nullptr;
  QFrame* oNoDaemonWarningText = nullptr;
  QLabel* oNoDaemonWarningLbl = nullptr;
  QPushButton* FullDiskAccessButton = nullptr;
  TRoundButton* HelpBtn = nullptr;
  QTimer* PowerStatusTimer = nullptr;
  QMenu* PowerStatusPopupMenu = nullptr;
  QAction* StartMenuItem = nullptr;
  QAction* SuspendMenuItem = nullptr;
  QAction* ShutdownMenuItem = nullptr;
  // "stopped", "paused", "running".
  std::vector<QIcon> vmStatusImageList;

  // Tests point the update check at their own server.
  void SetUpdateCheckOptions(const TUpdateCheckOptions& options) { update_options_ = options; }
  // The support bundle's script runs.
  bool SupportBundlePending() const { return bundle_loop_ != nullptr; }
  // An update check's transfer is under way.
  bool UpdateCheckPending() const { return update_task_ != nullptr; }
  // Abandons the transfer under way (its boxes never come).
  void EndUpdateCheck();

  // The window shown while the road out waits for commands; nullptr before the first wait.
  QWidget* EndWaitWindow() const { return end_wait_; }

  // Tests replace the popup's modal run (it gets the menu and the screen position).
  using PopupRunner = std::function<void(QMenu*, const QPoint&)>;
  void SetPopupRunner(PopupRunner runner) { popup_runner_ = std::move(runner); }

 protected:
  void showEvent(QShowEvent* event) override;
  void hideEvent(QHideEvent* event) override;
  void closeEvent(QCloseEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;
  void changeEvent(QEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  struct Anchored {
    QWidget* widget;
    QRect design;
    int anchors;
  };
  void BuildControls();
  void BuildMenus();
  void Place(QWidget* w, const QRect& design, int anchors);
  void LayoutControls();
  // Runs a handler so that no exception leaves it: logged and shown, the window stays usable.
  void Guard(const char* what, const std::function<void()>& handler);
  // Tells the user (or, when the session ends, the log and standard error) what failed on the
  // way out; called before the application is asked to end, so a box still waits for its OK.
  void ReportEndFailure(const char* road, const std::string& failure);
  // The same without the log line: `line` to standard error at the session's end, else a box
  // with `shown` (or `line` when empty).
  void TellEndFailure(const std::string& line, const std::string& shown = "");
  void SetRowCount(int rows);
  // A row's job is gone from the job list (another program rewrote it): the grid is filled again.
  void RefillAfterEdit();
  QString Cell(int row, int col) const;
  // The .vmx path of a row as its bytes.
  std::string RowVmx(int row) const;
  void SetCell(int row, int col, const QString& text);
  struct ListTask;
  void RunningListArrived(ListTask* arrived);
  // What the poll keeps from one fill to the next: rows by path, each job's trimmed path, and
  // the power state each .vmx gave while its file stays unchanged.
  void IndexRows();
  struct PathRecord {
    std::vector<int> rows;
    std::vector<char> shown;  // the state each row shows, as last written
    size_t index = 0;         // in poll_paths_
    // The power state the .vmx gave while its file has this status.
    bool kept = false;
    platform::PathStatus status;
    char state = '0';
  };
  // statuses (of poll_paths_) and shown (whether the list shows each of them): taken beside the
  // UI thread for the rows as they are; nullptr: taken here.
  void ApplyList(const std::string& list, const std::vector<platform::PathStatus>* statuses,
                 const std::vector<char>* shown);
  void SetRowsPowerStatus(const std::string& sVmx, PathRecord& record, bool bIsRunning,
                          const std::string& selected, const platform::PathStatus* status);
  const QString& VmxPowerState(const std::string& sVmx, PathRecord& record,
                               const platform::PathStatus* known);
  struct VmxReading {
    platform::PathStatus status;
    char state = '0';
  };
  std::unordered_map<std::string, PathRecord> rows_by_path_;
  std::shared_ptr<const std::vector<std::string>> poll_paths_;
  std::vector<std::string> job_paths_trimmed_;
  // Per job of FJobList: its path's record, nullptr when it has no row.
  std::vector<std::pair<const std::string, PathRecord>*> job_records_;
  // The fill's readings, kept by IndexRows.
  std::unordered_map<std::string, VmxReading> vmx_readings_;
  std::shared_ptr<ListTask> list_task_;
  // A list's thread could not be made, and the user was told.
  bool list_start_failed_ = false;
  struct CommandTask;
  // `work` gives why the command did not succeed, "" when it did.
  void RunBeside(const char* what, const std::string& vmx, std::function<std::string()> work);
  void StartCommands();
  void CommandEnded(CommandTask* ended, std::exception_ptr error);
  // The session ends: the command under way is stopped, the waiting ones never run; each gets
  // its line.
  void StopCommandsForSessionEnd();
  std::deque<std::shared_ptr<CommandTask>> commands_;
  bool thread_failure_shown_ = false;
  // The road out (close box, "Quit Tolbrin", session end): the program ends once the commands
  // under way have ended.
  void EndAfterCommands();
  void FinishEndWhenIdle();
  // While the road out waits for commands, a small window says for which and what it does.
  void ShowEndWait();
  // The support bundle's script beside the UI thread; a session end stops it.
  TBundleScriptRun RunBundleScript(const std::string& script, const std::vector<std::string>& args,
                                   const std::string& folder);
  QEventLoop* bundle_loop_ = nullptr;
  struct UpdateTask;
  void UpdateCheckArrived(UpdateTask* arrived, std::exception_ptr error);
  std::shared_ptr<UpdateTask> update_task_;
  void ShowUpdateCheckRunning(bool running);
  TUpdateCheckOptions update_options_;
  // The window's size and place within its screen's available area.
  QSize FitOnScreen(QSize client) const;
  void KeepOnScreen();
  QSize restored_size_;  // as stored, when the first activation restored one
  QSize fitted_size_;    // what it was cut to
  QWidget* end_wait_ = nullptr;
  QLabel* end_wait_label_ = nullptr;
  void SessionGraceEnded();
  static void CloseModalWindows();
  bool ending_ = false;
  bool ended_ = false;
  bool end_wait_logged_ = false;
  QTimer* session_grace_ = nullptr;
  int session_end_grace_ms_ = kSessionEndGraceMs;

  TRODorozaJobList FJobList;
  bool FbAutoStartEnabled = false;
  bool FFirstActivate = true;
  bool FInListBoxFill = false;
  bool FbUserLoggedIn = true;
  bool FbTimerEventEnabled = false;
  // The program is ending: a hide from here on is no navigation.
  bool closing_ = false;
  // The session ends: nothing waits on a box.
  bool session_end_ = false;
  bool end_failed_ = false;
  // An error box of a handler is open: polls wait until it is closed.
  bool in_error_box_ = false;

  QWidget* frmVMSelectionList = nullptr;
  std::vector<Anchored> anchored_;
  PopupRunner popup_runner_;
};

}  // namespace tolbrin
