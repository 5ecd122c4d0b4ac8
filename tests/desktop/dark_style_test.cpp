// The dark look: the Resources folder's style sheet, only with the dark-theme flag.
#include <QApplication>
#include <QtTest>

#include <algorithm>
#include <memory>

#include "core/startup_globals.h"
#include "desktop/dark_style.h"
#include "support/sandbox.h"

using namespace tolbrin;

class DarkStyleTest : public QObject {
  Q_OBJECT

  std::unique_ptr<test::SandboxEnv> env_;

 private slots:
  // Each test gets a fresh sandbox, and Resources points into it, so Jet.qss exists only where a
  // test writes it; the log lands where test::LogLines reads it.
  void init() {
    env_ = std::make_unique<test::SandboxEnv>();
    ResourcesPath = env_->Path("Resources/");
    UserAppLogPath = env_->Path("logs/");
    LogFileName = "TolbrinGUI.log";
  }
  // Clearing the application's sheet keeps one test's loaded style from showing up in the next
  // test's isEmpty check.
  void cleanup() {
    qApp->setStyleSheet(QString());
    env_.reset();
  }

  void lightThemeLoadsNothing() {
    env_->WriteFile("Resources/Jet.qss", "QWidget { color: red; }");
    LoadDarkStyle();
    QVERIFY(qApp->styleSheet().isEmpty());
  }

  void darkThemeLoadsTheShippedSheet() {
    DarkTheme = true;
    // Reads from the build's own Resources folder instead of the sandbox.
    ResourcesPath = std::string(TOLBRIN_BIN_DIR) + "/Resources/";
    LoadDarkStyle();
    QVERIFY(qApp->styleSheet().contains("QMenuBar"));
    QVERIFY(DarkTheme);
  }

  // With no Jet.qss in the sandbox, the dark flag must be turned off and one exact line must be
  // logged.
  void aMissingSheetKeepsTheDefaultLook() {
    DarkTheme = true;
    LoadDarkStyle();
    QVERIFY(qApp->styleSheet().isEmpty());
    QVERIFY(!DarkTheme);
    auto log = test::LogLines(UserAppLogPath + LogFileName);
    const std::string line = "Theme file " + ResourcesPath + "Jet.qss was not found.";
    QVERIFY(std::find(log.begin(), log.end(), line) != log.end());
  }
};

QTEST_MAIN(DarkStyleTest)
#include "dark_style_test.moc"
