// The baseline of the start benchmark: an empty main window, shown; with TOLBRIN_SNAPSHOT it is
// pictured once the loop runs, with TOLBRIN_PAINTED a file is made once its first paint is on the
// screen, then the end. Tolbrin does the same with the same variables.
#include <QApplication>
#include <QFile>
#include <QMainWindow>
#include <QTimer>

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
