// The baselines of the start benchmark: an empty main window (the plain build) or, built with
// TOLBRIN_TEXT_AND_TABLE, a main window with what any window with the main window's content pays
// for: one text label and a table of 20 rows. Shown; with TOLBRIN_SNAPSHOT it is pictured once the
// loop runs, with TOLBRIN_PAINTED a file is made once its first paint is on the screen, then the
// end. Tolbrin does the same with the same variables.
#include <QApplication>
#include <QFile>
#include <QLabel>
#include <QMainWindow>
#include <QTableWidget>
#include <QTimer>
#include <QVBoxLayout>

namespace {

class FirstPaintMark : public QObject {
 public:
  FirstPaintMark(QWidget* window, const QString& file) : window_(window), file_(file) {
    if (!file_.isEmpty()) window_->installEventFilter(this);
  }
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (watched == window_ && event->type() == QEvent::Paint && !done_) {
      done_ = true;
      QTimer::singleShot(0, window_, [this] {
        QFile(file_).open(QIODevice::WriteOnly);
        QApplication::quit();
      });
    }
    return false;
  }

 private:
  QWidget* window_;
  QString file_;
  bool done_ = false;
};

}  // namespace

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  QMainWindow window;
  window.resize(640, 441);
#ifdef TOLBRIN_TEXT_AND_TABLE
  auto* central = new QWidget(&window);
  auto* layout = new QVBoxLayout(central);
  layout->addWidget(new QLabel(QStringLiteral("Autostart of Virtual Machines is Enabled"), central));
  auto* table = new QTableWidget(20, 4, central);
  for (int row = 0; row < 20; ++row) {
    table->setItem(row, 0, new QTableWidgetItem(QStringLiteral("T")));
    table->setItem(row, 1, new QTableWidgetItem(QStringLiteral("Machine %1").arg(row + 1)));
    table->setItem(row, 2, new QTableWidgetItem(QStringLiteral("0")));
    table->setItem(row, 3, new QTableWidgetItem(QStringLiteral("background")));
  }
  layout->addWidget(table);
  window.setCentralWidget(central);
#endif
  FirstPaintMark mark(&window, qEnvironmentVariable("TOLBRIN_PAINTED"));
  window.show();
  const QString snapshot = qEnvironmentVariable("TOLBRIN_SNAPSHOT");
  if (!snapshot.isEmpty()) {
    QTimer::singleShot(0, &window, [&window, snapshot] {
      window.grab().save(snapshot, "PNG", 100);
      QApplication::quit();
    });
  }
  return QApplication::exec();
}
