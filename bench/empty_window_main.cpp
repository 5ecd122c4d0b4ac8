// The baseline of the start benchmark: an empty main window, shown, pictured once the loop runs,
// then the end. Tolbrin does the same with TOLBRIN_SNAPSHOT.
#include <QApplication>
#include <QMainWindow>
#include <QTimer>

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  QMainWindow window;
  window.resize(640, 441);
  window.show();
  const QString snapshot = qEnvironmentVariable("TOLBRIN_SNAPSHOT");
  QTimer::singleShot(0, &window, [&window, snapshot] {
    if (!snapshot.isEmpty()) window.grab().save(snapshot, "PNG", 100);
    QApplication::quit();
  });
  return QApplication::exec();
}
