#include "shell/windowplacement.h"

#include <QDialog>
#include <QEvent>
#include <QPointer>
#include <QScreen>
#include <QTimer>
#include <QWidget>
#include <QWindow>

#include <algorithm>

namespace tovra::WindowPlacement {

namespace {

bool isShownSheet(const QWidget *widget)
{
    return widget && widget->isWindow() && widget->isVisible() && widget->windowModality() != Qt::NonModal;
}

void raiseAndActivate(QWidget *sheet)
{
    sheet->raise();
    sheet->activateWindow();
}

// Watches the blocked window (the widget and its native window) and the sheet, and brings the
// sheet forward once the event that may have covered it has been handled.
class SheetKeeper final : public QObject
{
public:
    explicit SheetKeeper(QWidget *sheet)
        : QObject(sheet)
        , m_sheet(sheet)
        , m_blocked(sheet->parentWidget() ? sheet->parentWidget()->window() : nullptr)
    {
        sheet->installEventFilter(this);
        if (m_blocked)
            m_blocked->installEventFilter(this);
        watchNativeWindow();
    }

protected:
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        switch (event->type()) {
        case QEvent::Show:
            watchNativeWindow();
            schedule();
            break;
        case QEvent::WindowActivate:
            if (watched == m_blocked)
                schedule();
            break;
        case QEvent::Expose:
            if (watched == m_blockedWindow && m_blockedWindow->isExposed())
                schedule();
            break;
        default:
            break;
        }
        return false;
    }

private:
    void watchNativeWindow()
    {
        QWindow *native = m_blocked ? m_blocked->windowHandle() : nullptr;
        if (!native || native == m_blockedWindow)
            return;
        m_blockedWindow = native;
        native->installEventFilter(this);
    }

    // Once per turn of the event loop, after the window manager's and Qt's handling of what
    // happened: a raise inside the activation itself would be undone by its end.
    void schedule()
    {
        if (m_scheduled)
            return;
        m_scheduled = true;
        QTimer::singleShot(0, this, [this] {
            m_scheduled = false;
            if (isShownSheet(m_sheet))
                raiseAndActivate(m_sheet);
        });
    }

    QPointer<QWidget> m_sheet;
    QPointer<QWidget> m_blocked;
    QPointer<QWindow> m_blockedWindow;
    bool m_scheduled = false;
};

// Opens the sheet at the first exposure of the blocked window's native window, then goes.
class OpenOnExpose final : public QObject
{
public:
    OpenOnExpose(QDialog *sheet, QWindow *blocked)
        : QObject(sheet)
        , m_sheet(sheet)
    {
        blocked->installEventFilter(this);
    }

protected:
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        if (event->type() == QEvent::Expose && static_cast<QWindow *>(watched)->isExposed() && !m_done) {
            m_done = true;
            watched->removeEventFilter(this);
            // After the exposure's own handling, as a user's action would come.
            QTimer::singleShot(0, this, [this] {
                if (m_sheet)
                    m_sheet->open();
                deleteLater();
            });
        }
        return false;
    }

private:
    QPointer<QDialog> m_sheet;
    bool m_done = false;
};

} // namespace

void openOnceExposed(QDialog *sheet)
{
    if (!sheet)
        return;
    const QWidget *blocked = sheet->parentWidget() ? sheet->parentWidget()->window() : nullptr;
    QWindow *native = blocked ? blocked->windowHandle() : nullptr;
    if (!native || native->isExposed()) {
        sheet->open();
        return;
    }
    new OpenOnExpose(sheet, native);
}

void keepSheetInFront(QWidget *sheet)
{
    // Found by name: the keeper has no meta-object of its own for findChild to tell it apart.
    const QString name = QStringLiteral("sheetKeeper");
    if (!sheet || sheet->findChild<QObject *>(name, Qt::FindDirectChildrenOnly))
        return;
    (new SheetKeeper(sheet))->setObjectName(name);
}

bool bringSheetForward(QWidget *window)
{
    if (!window)
        return false;
    for (QWidget *child : window->findChildren<QWidget *>(QString(), Qt::FindDirectChildrenOnly)) {
        if (isShownSheet(child)) {
            raiseAndActivate(child);
            return true;
        }
    }
    return false;
}

QSize largestClientSize(const QWidget *window, const QScreen *screen)
{
    if (!screen)
        return {};
    // Before the window manager has framed the window: room for a title bar and thin borders.
    QMargins decoration(4, 36, 4, 4);
    if (window && window->isVisible()) {
        const QRect frame = window->frameGeometry();
        const QRect client = window->geometry();
        if (frame != client)
            decoration = QMargins(client.left() - frame.left(), client.top() - frame.top(),
                                  frame.right() - client.right(), frame.bottom() - client.bottom());
    }
    return screen->availableGeometry().size().shrunkBy(decoration);
}

QSize fittingClientSize(const QWidget *window, const QScreen *screen, QSize wanted)
{
    const QSize largest = largestClientSize(window, screen);
    if (largest.isValid())
        wanted = wanted.boundedTo(largest);
    return window ? wanted.expandedTo(window->minimumSize()) : wanted;
}

void centreOn(QWidget *window, const QWidget *anchor)
{
    if (!window || !anchor || !anchor->isVisible())
        return;
    // The window's frame is not known before it is shown: it gets the anchor's decoration.
    const QRect anchorFrame = anchor->frameGeometry();
    const QRect anchorClient = anchor->geometry();
    const QMargins decoration(anchorClient.left() - anchorFrame.left(), anchorClient.top() - anchorFrame.top(),
                              anchorFrame.right() - anchorClient.right(), anchorFrame.bottom() - anchorClient.bottom());
    QRect frame(QPoint(), window->size().grownBy(decoration));
    frame.moveCenter(anchorFrame.center());
    if (const QScreen *screen = anchor->screen()) {
        const QRect area = screen->availableGeometry();
        frame.moveLeft(std::clamp(frame.left(), area.left(), std::max(area.left(), area.right() - frame.width() + 1)));
        frame.moveTop(std::clamp(frame.top(), area.top(), std::max(area.top(), area.bottom() - frame.height() + 1)));
    }
    // A window's position is that of its frame.
    window->move(frame.topLeft());
}

} // namespace tovra::WindowPlacement
