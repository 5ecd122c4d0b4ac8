// Tolbrin: the desktop application. The start-up gate, then the three windows, then the loop.
#include <QApplication>
#include <QIcon>
#include <QPixmap>
#include <QSocketNotifier>
#include <QTimer>

#include <cstdlib>
#include <exception>
#include <string>

#include "core/app_db.h"
#include "core/dialogs.h"
#include "core/log_writer.h"
#include "core/startup_gate.h"
#include "core/startup_globals.h"
#include "desktop/about_box.h"
#include "desktop/main_window.h"
#include "desktop/qt_dialogs.h"
#include "desktop/vm_selection_list.h"
#include "platform/desktop_signals.h"

using namespace tolbrin;

int main(int argc, char** argv) {
  platform::IgnoreFileSizeSignal();
  QApplication app(argc, argv);
  QApplication::setApplicationName(QStringLiteral("Tolbrin"));
  // The program ends only through the main window's close road; hiding it for the selection
  // window, or closing another window, ends nothing.
  QApplication::setQuitOnLastWindowClosed(false);
  QtDialogs dialogs;
  SetDialogs(&dialogs);
  // A fatal database version ends the program as a failed start.
  SetHaltHandler([](int) { std::exit(1); });

  int code = 0;
  try {
    StartupChecksPassed = RunStartupChecks();
    // quit() before the loop does nothing: a gate that asked to end means no window, no loop.
    if (!StartupChecksPassed || StartupEndRequested() || dialogs.TerminateRequested()) {
      TAppDB::disconnectSQLDatabase();
      return 1;
    }
    // From a picture, not a file name: a file name makes Qt look through every icon plugin.
    QApplication::setWindowIcon(QIcon(QPixmap(QString::fromStdString(ResourcesPath + "logo.png"), "PNG")));

    TfrmRODorozaStart frmRODorozaStart;
    TfrmVMSelectionList frmVMSelectionList(nullptr);
    TfrmFullDiskAccessGuidance frmFullDiskAccessGuidance(nullptr);
    frmRODorozaStart.SetSelectionWindow(&frmVMSelectionList);

    // The end of the session (SIGTERM, or the session manager) takes the close box's road.
    int fd = platform::WatchTerminationSignals();
    QSocketNotifier notifier(fd, QSocketNotifier::Read);
    notifier.setEnabled(fd >= 0);
    QObject::connect(&notifier, &QSocketNotifier::activated, &frmRODorozaStart, [&frmRODorozaStart, fd] {
      platform::DrainTerminationSignals(fd);
      frmRODorozaStart.close();
    });
    QObject::connect(&app, &QGuiApplication::commitDataRequest, &frmRODorozaStart,
                     [&frmRODorozaStart](QSessionManager&) { frmRODorozaStart.close(); });

    frmRODorozaStart.show();
    // For the demo without a display: once the loop runs (the grid is filled and polled by
    // then), the main window's picture is saved and the window takes its close road.
    const QString snapshot = qEnvironmentVariable("TOLBRIN_SNAPSHOT");
    if (!snapshot.isEmpty()) {
      QTimer::singleShot(0, &frmRODorozaStart, [&frmRODorozaStart, snapshot] {
        // Uncompressed: the start benchmark measures to this point, not zlib.
        if (!frmRODorozaStart.grab().save(snapshot, "PNG", 100)) LogMessage("Unable to save " + snapshot.toStdString());
        frmRODorozaStart.close();
      });
    }
    if (!dialogs.TerminateRequested()) code = QApplication::exec();
  } catch (const std::exception& e) {
    std::string text = e.what();
    LogMessage("Tolbrin ends: " + text);
    Dialogs().ShowMessage(text);
    code = 1;
  }
  TAppDB::disconnectSQLDatabase();
  SetDialogs(nullptr);
  return code;
}
