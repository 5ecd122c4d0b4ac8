/*
 * Applies the dark style sheet when DarkTheme is set; when the file is missing, the flag itself
 * records the fallback.
 */
#include "desktop/dark_style.h"

#include <QApplication>
#include <QFile>

#include "core/log_writer.h"
#include "core/startup_globals.h"

namespace tolbrin {

void LoadDarkStyle() {
  if (!DarkTheme) return;
  const std::string path = ResourcesPath + "Jet.qss";
  QFile file(QString::fromUtf8(path.data(), static_cast<qsizetype>(path.size())));
  if (!file.open(QIODevice::ReadOnly)) {
    WriteAppLog("Theme file " + path + " was not found.");
    // Later code that reads DarkTheme then builds the light look, which matches the unstyled
    // application.
    DarkTheme = false;
    return;
  }
  qApp->setStyleSheet(QString::fromUtf8(file.readAll()));
}

}  // namespace tolbrin
