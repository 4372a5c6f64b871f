#pragma once

#include <QSize>

class QDialog;
class QScreen;
class QWidget;

namespace tovra {

// Where the program's windows go and which of them is in front, the same under any window
// manager (or none).
namespace WindowPlacement {

// Keeps a window-modal sheet in front of the window it blocks for as long as it is shown: each
// time that window is exposed or activated (the launch's own raise, a click on it, the task bar),
// and when the sheet itself appears, the sheet is raised and activated after it. A window manager
// that does not link the two (the sheet came up before the window it belongs to was managed) then
// still never leaves a blocked window in front with nothing to say why.
void keepSheetInFront(QWidget *sheet);

// Opens the window-modal sheet once the window it belongs to is exposed, at once when it is
// already. A compositor stacks a dialog over its transient parent only when that parent is
// mapped when the dialog is, and on Wayland no window can raise itself later.
void openOnceExposed(QDialog *sheet);

// Raises and activates the shown window-modal sheet of the window, if it has one; true when it
// did. For callers that raise the window itself.
bool bringSheetForward(QWidget *window);

// Places a window that has not been shown yet so that its frame is centred on the anchor's frame,
// within the available area of the anchor's screen. Nothing when the anchor is not shown.
void centreOn(QWidget *window, const QWidget *anchor);

// The largest size of the window's client area whose frame fits the available area of the
// screen: with the window's own decoration once it is shown, a title bar's and borders' room
// before. An invalid size without a screen.
QSize largestClientSize(const QWidget *window, const QScreen *screen);

// The wanted client size, no larger than fits the screen (largestClientSize) and no smaller than
// the window's minimum.
QSize fittingClientSize(const QWidget *window, const QScreen *screen, QSize wanted);

} // namespace WindowPlacement

} // namespace tovra
