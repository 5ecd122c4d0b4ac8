#include "desktop/form_helper.h"

#include <QCursor>
#include <QGuiApplication>
#include <QWidget>

#include <algorithm>

#include "core/startup_globals.h"

namespace tolbrin {

namespace {
bool HasCurrent() { return FocusIndex >= 0 && FocusIndex < static_cast<int>(FocusStack.size()); }

// Takes the other window's place: the client area where the other's is, at its size. The
// frame position of a window not yet shown is not known (the window manager adds the frame
// later), so the client area, known for both, is what is taken.
void TakePlace(QWidget* window, const QWidget* of) {
  window->setGeometry(QRect(of->geometry().topLeft(), QSize(of->width(), of->height())));
}
}  // namespace

void PushFocus(QWidget* from, QWidget* next) {
  if (FocusIndex >= 0 && FocusIndex + 1 < static_cast<int>(FocusStack.size()))
    FocusStack.resize(static_cast<size_t>(FocusIndex) + 1);
  FocusStack.push_back(tFocus{from, next});
  FocusIndex = static_cast<int>(FocusStack.size()) - 1;
}

void ShowFocusNext() {
  if (!HasCurrent()) return;
  auto* from = static_cast<QWidget*>(FocusStack[FocusIndex].from);
  auto* next = static_cast<QWidget*>(FocusStack[FocusIndex].next);
  if (!from || !next) return;
  TakePlace(next, from);
  next->show();
  from->hide();
}

QWidget* FocusFrom() { return HasCurrent() ? static_cast<QWidget*>(FocusStack[FocusIndex].from) : nullptr; }
QWidget* FocusNext() { return HasCurrent() ? static_cast<QWidget*>(FocusStack[FocusIndex].next) : nullptr; }

bool FocusBack() {
  if (FocusIndex < 0) return false;
  QWidget* from = FocusFrom();
  QWidget* next = FocusNext();
  if (!from || !next) return false;
  TakePlace(from, next);
  from->show();
  --FocusIndex;
  return true;
}

bool FocusForward() {
  if (FocusIndex < 0 || FocusIndex > static_cast<int>(FocusStack.size()) - 2) return false;
  ++FocusIndex;
  QWidget* next = FocusNext();
  if (!next) return false;
  next->show();
  return true;
}

void EnsureMinimumClientSize(QWidget* window, int min_width, int min_height) {
  window->setMinimumSize(min_width, min_height);
  int w = window->width(), h = window->height();
  if (w < min_width || h < min_height) window->resize(std::max(w, min_width), std::max(h, min_height));
}

QPointF GetMousePosition() {
  // A platform without a pointer answers a point on no screen (the largest integers).
  const QPoint p = QCursor::pos();
  if (!QGuiApplication::screenAt(p)) return QPointF(0, 0);
  return QPointF(p);
}

}  // namespace tolbrin
