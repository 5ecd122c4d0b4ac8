/*
 * Shows each core message as a modal message box, and turns a request to end into a loop quit plus
 * a flag for when no loop runs yet.
 */
#include "desktop/qt_dialogs.h"

#include <QApplication>
#include <QMessageBox>

namespace tolbrin {

namespace {
QString Text(const std::string& text) { return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())); }
// An application with no name set gets "Tolbrin" as the box title.
QString Title() { return QApplication::applicationName().isEmpty() ? QStringLiteral("Tolbrin") : QApplication::applicationName(); }
}  // namespace

void QtDialogs::ConfirmOK(const std::string& text) {
  QMessageBox box(QMessageBox::Information, Title(), Text(text), QMessageBox::Ok);
  box.exec();
}

void QtDialogs::ShowMessage(const std::string& text) {
  QMessageBox box(QMessageBox::NoIcon, Title(), Text(text), QMessageBox::Ok);
  box.exec();
}

bool QtDialogs::AskYesNo(const std::string& text) {
  QMessageBox box(QMessageBox::Question, Title(), Text(text), QMessageBox::Yes | QMessageBox::No);
  box.setDefaultButton(QMessageBox::Yes);
  // Any result other than Yes, such as a box closed without a choice, counts as no.
  return box.exec() == QMessageBox::Yes;
}

void QtDialogs::RequestTerminate() {
  terminate_requested_ = true;
  QCoreApplication::quit();
}

}  // namespace tolbrin
