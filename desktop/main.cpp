// Tolbrin: the desktop application. The application object first, then the program block.
#include <QApplication>

#include <cstdlib>

#include "core/app_db.h"
#include "core/dialogs.h"
#include "core/qst_app.h"
#include "core/startup_checks.h"
#include "desktop/app_style.h"
#include "desktop/program_block.h"
#include "desktop/qt_dialogs.h"

int main(int argc, char** argv) {
  tolbrin::PrepareProgramProcess();
  // The colour scheme and the service check run while Qt and the start-up gate set up.
  tolbrin::StartEarlyDesktopChecks();
  // The menu bar is drawn in the window. A native (global) menu bar would first ask the
  // session bus whether a menu registrar exists: a bus connection, and without a session bus
  // an autolaunch attempt, all paid before the window's first paint.
  QCoreApplication::setAttribute(Qt::AA_DontUseNativeMenuBar);
  QApplication app(argc, argv);
  QApplication::setApplicationName(QStringLiteral("Tolbrin"));
  tolbrin::InstallAppStyle();
  // The program ends only through the main window's close road; hiding it for the selection
  // window, or closing another window, ends nothing.
  QApplication::setQuitOnLastWindowClosed(false);
  tolbrin::QtDialogs dialogs;
  tolbrin::SetDialogs(&dialogs);
  // A fatal database version ends the program as a failed start.
  tolbrin::SetHaltHandler([](int) { std::exit(1); });
  int code = tolbrin::RunProgramBlock();
  tolbrin::SetDialogs(nullptr);
  return code;
}
