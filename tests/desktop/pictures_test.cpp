// Our own PNG pictures and the menu bar's: read with the built-in reader, once per path, and no
// image plugin loaded.
#include "desktop/pictures.h"

#include <QApplication>
#include <QImage>
#include <QMenuBar>
#include <QStyle>
#include <QtTest>
#include <fstream>
#include <memory>
#include <string>

#include "desktop/app_style.h"
#include "support/sandbox.h"

using namespace tolbrin;

namespace {

// Whether the process has mapped any of Qt's image plugins.
bool ImagePluginLoaded() {
  // Every mapped file appears in /proc/self/maps with its path, so a loaded image plugin shows as
  // a line naming an imageformats folder.
  std::ifstream maps("/proc/self/maps");
  std::string line;
  while (std::getline(maps, line))
    if (line.find("/imageformats/") != std::string::npos) return true;
  return false;
}

// TOLBRIN_BIN_DIR is pasted in at build time, so the pictures come from the built program's
// Resources folder.
QString Shipped(const char* name) {
  return QStringLiteral(TOLBRIN_BIN_DIR "/Resources/") + QLatin1String(name);
}

}  // namespace

class PicturesTest : public QObject {
  Q_OBJECT

  std::unique_ptr<test::SandboxEnv> env_;

 private slots:
  // init and cleanup run around every test function and data row, so each one gets a fresh
  // sandbox.
  void init() { env_ = std::make_unique<test::SandboxEnv>(); }
  void cleanup() { env_.reset(); }

  // First, while nothing else in this program has read a picture.
  void readsTheShippedPicturesWithoutAnyImagePlugin() {
    // QtTest runs the slots in declared order; checking before and after the reads ties any plugin
    // mapping to these three loads.
    QVERIFY(!ImagePluginLoaded());
    QCOMPARE(LoadPngPicture(Shipped("vmRunning.png")).size(), QSize(24, 24));
    QCOMPARE(LoadPngPicture(Shipped("vmRunning@2x.png")).size(), QSize(48, 48));
    QCOMPARE(LoadPngPicture(Shipped("logo.png")).size(), QSize(256, 256));
    QVERIFY(!ImagePluginLoaded());
  }

  // Every main window has a menu bar, whose overflow button takes its pictures from the style.
  void aMenuBarUnderTheAppStyleLoadsNoImagePlugin() {
    InstallAppStyle();
    QVERIFY(dynamic_cast<TAppStyle*>(QApplication::style()));
    QMenuBar bar;
    bar.addMenu(QStringLiteral("File"));
    QVERIFY(!ImagePluginLoaded());
    for (auto pixmap :
         {QStyle::SP_ToolBarHorizontalExtensionButton, QStyle::SP_ToolBarVerticalExtensionButton}) {
      const QIcon icon = bar.style()->standardIcon(pixmap, nullptr, &bar);
      QVERIFY(!icon.isNull());
      // Asking for a 16 by 16 pixmap makes the icon render its picture, not merely exist.
      QVERIFY(!icon.pixmap(16, 16).isNull());
    }
    QVERIFY(!ImagePluginLoaded());
  }

  void theSamePathSharesOnePicture() {
    const QString path = QString::fromStdString(env_->Path("red.png"));
    QImage red(5, 7, QImage::Format_ARGB32);
    red.fill(Qt::red);
    // Qt's writer makes a 5 by 7 solid red file for the loader to read back.
    QVERIFY(red.save(path, "PNG"));
    const QPixmap first = LoadPngPicture(path);
    QCOMPARE(first.size(), QSize(5, 7));
    QCOMPARE(first.toImage().pixelColor(2, 3), QColor(Qt::red));
    // An equal cacheKey means the second call handed back the first pixmap's data rather than a
    // fresh read.
    QCOMPARE(LoadPngPicture(path).cacheKey(), first.cacheKey());
  }

  void noPictureGivesANullPixmap_data() {
    QTest::addColumn<bool>("present");
    QTest::addColumn<QByteArray>("contents");
    QTest::newRow("missing") << false << QByteArray();
    QTest::newRow("empty") << true << QByteArray();
    QTest::newRow("text") << true << QByteArray("not a picture at all");
    // The length is passed because the constructor without one stops at the first zero byte.
    QTest::newRow("truncated png") << true << QByteArray("\x89PNG\r\n\x1a\n\x00\x00\x00\rIHDR", 16);
    QTest::newRow("gif") << true << QByteArray("GIF89a\x01\x00\x01\x00\x80\x00\x00", 13);
  }
  void noPictureGivesANullPixmap() {
    QFETCH(bool, present);
    QFETCH(QByteArray, contents);
    const std::string name = "bad.png";
    // The missing row writes nothing, so the path names no file.
    if (present) env_->WriteFile(name, contents.toStdString());
    QVERIFY(LoadPngPicture(QString::fromStdString(env_->Path(name))).isNull());
  }
};

QTEST_MAIN(PicturesTest)
#include "pictures_test.moc"
