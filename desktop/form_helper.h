// Window navigation: the desktop's windows replace one another in the same place. The stack of
// (from, next) steps lives in the start-up globals; the windows live for the whole run.
#pragma once

#include <QPointF>

class QWidget;

namespace tolbrin {

void PushFocus(QWidget* from, QWidget* next);
// Shows the current step's `next` where `from` was, with its client size, and hides `from`.
void ShowFocusNext();
QWidget* FocusFrom();
QWidget* FocusNext();
// The caller hides its own window when these give true.
bool FocusBack();
bool FocusForward();

// Grows a client smaller than the minimum. The minimum is also set on the window, so a border
// drag stops there (no mouse event is injected to end the drag).
void EnsureMinimumClientSize(QWidget* window, int min_width, int min_height);
// The pointer in screen coordinates; (0, 0) on a platform without a pointer.
QPointF GetMousePosition();

}  // namespace tolbrin
