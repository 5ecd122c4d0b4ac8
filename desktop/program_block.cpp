#include "desktop/program_block.h"

#include <QApplication>
#include <QFile>
#include <QIcon>
#include <QSessionManager>
#include <QSocketNotifier>
#include <QTimer>

#include <cstdio>
#include <exception>

#include "core/app_db.h"
#include "core/dialogs.h"
#include "core/log_writer.h"
#include "core/startup_gate.h"
#include "core/startup_globals.h"
#include "desktop/about_box.h"
#include "desktop/main_window.h"
#include "desktop/pictures.h"
#include "desktop/vm_selection_list.h"
#include "platform/desktop_signals.h"
#include "platform/program_file.h"

namespace tolbrin {

namespace {

// Passes every message on and notes a request to end: quit() before the loop runs does nothing,
// so the program block must see the request itself.
class EndWatch : public IDialogs {
 public:
  EndWatch() : inner_(Dialogs()) { SetDialogs(this); }
  ~EndWatch() override { SetDialogs(&inner_); }
  EndWatch(const EndWatch&) = delete;
  EndWatch& operator=(const EndWatch&) = delete;

  void ConfirmOK(const std::string& text) override {
    if (!Quiet(text)) inner_.ConfirmOK(text);
  }
  void ShowMessage(const std::string& text) override {
    if (!Quiet(text)) inner_.ShowMessage(text);
  }
  bool AskYesNo(const std::string& text) override { return !Quiet(text) && inner_.AskYesNo(text); }
  void RequestTerminate() override {
    requested = true;
    inner_.RequestTerminate();
  }
  bool requested = false;
  // The session ends: no one would answer a box, so its text goes to the log and standard error.
  bool session_end = false;

 private:
  bool Quiet(const std::string& text) {
    if (!session_end) return false;
    LogMessage(text);
    std::fprintf(stderr, "Tolbrin: %s\n", text.c_str());
    return true;
  }
  IDialogs& inner_;
};

// Makes the file after the window's first paint has been handled (and so flushed to the screen)
// and closes the window.
class FirstPaintMark : public QObject {
 public:
  FirstPaintMark(QWidget* window, const QString& file) : window_(window), file_(file) {
    if (!file_.isEmpty()) window_->installEventFilter(this);
  }
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (watched == window_ && event->type() == QEvent::Paint && !done_) {
      done_ = true;
      QTimer::singleShot(0, window_, [this] {
        QFile mark(file_);
        if (!mark.open(QIODevice::WriteOnly)) LogMessage("Unable to write " + file_.toStdString());
        window_->close();
      });
    }
    return false;
  }

 private:
  QWidget* window_;
  QString file_;
  bool done_ = false;
};

int RunWindows(EndWatch& end) {
  // From a picture, not a file name: a file name makes Qt look through every icon plugin.
  QApplication::setWindowIcon(QIcon(LoadPngPicture(QString::fromStdString(ResourcesPath + "logo.png"))));

  TfrmRODorozaStart frmRODorozaStart;
  TfrmVMSelectionList frmVMSelectionList(nullptr);
  TfrmFullDiskAccessGuidance frmFullDiskAccessGuidance(nullptr);
  frmRODorozaStart.SetSelectionWindow(&frmVMSelectionList);

  // The end of the session (SIGTERM, SIGHUP, or the session manager) takes the close box's
  // road, whatever window is open, and waits on no box.
  int fd = platform::WatchTerminationSignals();
  QSocketNotifier notifier(fd, QSocketNotifier::Read);
  notifier.setEnabled(fd >= 0);
  QObject::connect(&notifier, &QSocketNotifier::activated, &frmRODorozaStart,
                   [&frmRODorozaStart, &end, fd] {
                     platform::DrainTerminationSignals(fd);
                     end.session_end = true;
                     frmRODorozaStart.EndSession();
                   });
  QObject::connect(qApp, &QGuiApplication::commitDataRequest, &frmRODorozaStart,
                   [&frmRODorozaStart, &end](QSessionManager&) {
                     end.session_end = true;
                     frmRODorozaStart.EndSession();
                   });

  frmRODorozaStart.show();
  // For the demo without a display: once the loop runs (the grid is filled and polled by then),
  // the main window's picture is saved and the window takes its close road.
  const QString snapshot = qEnvironmentVariable("TOLBRIN_SNAPSHOT");
  if (!snapshot.isEmpty()) {
    QTimer::singleShot(0, &frmRODorozaStart, [&frmRODorozaStart, snapshot] {
      // Uncompressed: the start benchmark measures to this point, not zlib.
      if (!frmRODorozaStart.grab().save(snapshot, "PNG", 100)) LogMessage("Unable to save " + snapshot.toStdString());
      frmRODorozaStart.close();
    });
  }
  // For the start benchmark: once the main window's first paint is on the screen, the file is
  // made and the window takes its close road.
  const QString painted = qEnvironmentVariable("TOLBRIN_PAINTED");
  FirstPaintMark mark(&frmRODorozaStart, painted);
  // The window's road out may have come during the first show (a session end while a box of
  // it was open): the loop would never end.
  if (frmRODorozaStart.Ended()) return frmRODorozaStart.EndFailed() ? 1 : 0;
  if (end.requested) return 1;
  const int code = QApplication::exec();
  // What failed on the way out was shown or written; the code says so too.
  return frmRODorozaStart.EndFailed() ? 1 : code;
}

}  // namespace

int RunProgramBlock() { return RunProgramBlock(platform::ProgramFilePath()); }

int RunProgramBlock(const std::string& program_file) {
  EndWatch end;
  int code = 1;
  try {
    StartupChecksPassed = RunStartupChecks(program_file);
    // A gate that found no machine, or asked the application to end, means no window, no loop.
    if (StartupChecksPassed && !StartupEndRequested() && !end.requested) code = RunWindows(end);
  } catch (const std::exception& e) {
    const std::string text = e.what();
    LogMessage("Tolbrin ends: " + text);
    Dialogs().ShowMessage(text);
    code = 1;
  }
  TAppDB::disconnectSQLDatabase();
  return code;
}

}  // namespace tolbrin
