// Window navigation: the stack of steps and where the windows land.
#include <QCursor>
#include <QGuiApplication>
#include <QProcess>
#include <QScreen>
#include <QWidget>
#include <QtTest>

#include "core/startup_globals.h"
#include "desktop/form_helper.h"
#include "support/sandbox.h"

using namespace tolbrin;

class FormHelperTest : public QObject {
  Q_OBJECT

 private slots:
  void init() {
    env_ = std::make_unique<test::SandboxEnv>();
    FocusStack.clear();
    FocusIndex = -1;
  }
  void cleanup() { env_.reset(); }

  void emptyStackGoesNowhere() {
    QVERIFY(!FocusBack());
    QVERIFY(!FocusForward());
    QCOMPARE(FocusFrom(), nullptr);
    QCOMPARE(FocusNext(), nullptr);
    // A step that is in the stack but behind the index (after going back) is not shown again.
    QWidget a, b;
    a.show();
    PushFocus(&a, &b);
    QVERIFY(FocusBack());
    QCOMPARE(FocusIndex, -1);
    ShowFocusNext();
    QVERIFY(!b.isVisible());
    QVERIFY(a.isVisible());
    QVERIFY(!FocusBack());
    QVERIFY(!b.isVisible());
    // Nor is a step past the stack's end.
    QWidget c;
    PushFocus(&b, &c);
    FocusStack.resize(1);
    QCOMPARE(FocusIndex, 1);
    ShowFocusNext();
    QVERIFY(!c.isVisible());
    QCOMPARE(FocusNext(), nullptr);
  }

  void aStepWithoutItsWindowShowsNothing() {
    QWidget a;
    a.show();
    PushFocus(&a, nullptr);
    ShowFocusNext();
    QVERIFY(a.isVisible());
    QVERIFY(!FocusBack());
    QCOMPARE(FocusIndex, 0);
  }

  // Offscreen has a pointer; the minimal platform has none, where Qt answers a point on no
  // screen. The test runs itself again there.
  void mousePositionWithoutAPointerIsTheOrigin() {
    if (QGuiApplication::platformName() == QLatin1String("minimal")) {
      QVERIFY(!QGuiApplication::screenAt(QCursor::pos()));
      QCOMPARE(GetMousePosition(), QPointF(0, 0));
      return;
    }
    QCursor::setPos(120, 90);
    QCOMPARE(GetMousePosition(), QPointF(120, 90));
    QProcess self;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert("QT_QPA_PLATFORM", "minimal");
    self.setProcessEnvironment(environment);
    self.setProcessChannelMode(QProcess::MergedChannels);
    self.start(QCoreApplication::applicationFilePath(),
               {"mousePositionWithoutAPointerIsTheOrigin"});
    QVERIFY(self.waitForFinished(60000));
    QVERIFY2(self.exitStatus() == QProcess::NormalExit && self.exitCode() == 0,
             self.readAll().constData());
  }

  void plusThenCancelKeepsPlaceAndSize() {
    QWidget main, selection;
    main.move(100, 80);
    main.resize(800, 600);
    main.show();
    PushFocus(&main, &selection);
    ShowFocusNext();
    QVERIFY(selection.isVisible());
    QVERIFY(!main.isVisible());
    QCOMPARE(selection.pos(), QPoint(100, 80));
    QCOMPARE(selection.size(), QSize(800, 600));

    selection.move(300, 200);
    selection.resize(900, 650);
    QVERIFY(FocusBack());
    selection.hide();
    QVERIFY(main.isVisible());
    QCOMPARE(main.pos(), QPoint(300, 200));
    QCOMPARE(main.size(), QSize(900, 650));
    QCOMPARE(FocusIndex, -1);

    // Forward from the emptied index is no step; the history stays for the next push.
    QVERIFY(!FocusForward());
  }

  void pushCutsForwardHistoryOnlyFromAnEntry() {
    QWidget a, b, c;
    PushFocus(&a, &b);
    QVERIFY(FocusBack());
    PushFocus(&a, &c);  // from -1 nothing is cut
    QCOMPARE(FocusStack.size(), size_t{2});
    QCOMPARE(FocusIndex, 1);
    QVERIFY(FocusBack());
    QCOMPARE(FocusIndex, 0);
    QVERIFY(FocusForward());
    QCOMPARE(FocusIndex, 1);
    QVERIFY(c.isVisible());
    QVERIFY(FocusBack());
    PushFocus(&b, &c);  // from 0 the entry after it is dropped
    QCOMPARE(FocusStack.size(), size_t{2});
    QCOMPARE(FocusIndex, 1);
    QCOMPARE(FocusFrom(), &b);
  }

  void forwardToAMissingWindowKeepsTheIndexAdvanced() {
    QWidget a;
    PushFocus(&a, &a);
    PushFocus(&a, nullptr);
    FocusIndex = 0;
    QVERIFY(!FocusForward());
    QCOMPARE(FocusIndex, 1);
  }

  void minimumClientSize_data() {
    QTest::addColumn<QSize>("before");
    QTest::addColumn<QSize>("after");
    QTest::newRow("one pixel narrow") << QSize(639, 501) << QSize(640, 501);
    QTest::newRow("much too narrow") << QSize(600, 501) << QSize(640, 501);
    QTest::newRow("too low") << QSize(700, 300) << QSize(700, 501);
    QTest::newRow("large enough") << QSize(700, 520) << QSize(700, 520);
  }
  void minimumClientSize() {
    QFETCH(QSize, before);
    QFETCH(QSize, after);
    QWidget w;
    w.resize(before);
    EnsureMinimumClientSize(&w, 640, 501);
    QCOMPARE(w.size(), after);
    // A border drag stops at the minimum.
    w.resize(100, 100);
    QCOMPARE(w.size(), QSize(640, 501));
  }

 private:
  std::unique_ptr<test::SandboxEnv> env_;
};

QTEST_MAIN(FormHelperTest)
#include "form_helper_test.moc"
