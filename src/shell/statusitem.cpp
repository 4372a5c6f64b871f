/*
 * Runs the tray item: a level meter or stop symbol as its icon, a status menu, and a popup for web
 * suggestions. A periodic tick() reads the store, redraws the icon, refreshes the exported menu
 * and opens the popup when the number of suggestions has grown. Menus are built from a list of
 * entries computed from a state snapshot, and their choices go through perform() to the store, the
 * application state or the hooks. The Settings and Quit actions are shared by the menus, while the
 * other actions belong to the menu that shows them. install() creates the tray icon, but icon,
 * tool tip and popup also work without it.
 */
#include "shell/statusitem.h"

#include "core/settings/analytics.h"
#include "core/settings/appsettings.h"
#include "core/text/catalogue.h"
#include "shell/appstate.h"
#include "shell/versiongate.h"
#include "views/suggestionbubble.h"
#include "widgets/symbolicons.h"
#include "widgets/viewcolors.h"

#include <QAction>
#include <QApplication>
#include <QCursor>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusVariant>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QKeySequence>
#include <QMenu>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QScreen>
#include <QTimer>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>

namespace tovra {

// ---- The meter ----

double TrayMeter::sample(float inputLevel)
{
    const double ratio = static_cast<double>(inputLevel) / 0.12;
    // std::min would pass a NaN through; a level that is not a number shows as full.
    if (std::isnan(ratio))
        return 1.0;
    return std::min(ratio, 1.0);
}

QSizeF TrayMeter::imageSize(qsizetype n)
{
    const double count = static_cast<double>(n);
    return {count * barWidth + std::max(count - 1, 0.0) * barGap + 2, height};
}

QList<TrayMeter::Bar> TrayMeter::bars(const QList<double> &history)
{
    QList<Bar> out;
    const qsizetype n = history.size();
    // A single bar would otherwise divide 0 by 0 in the alpha below; with 1 it gets alpha 0.45.
    const double divisor = n > 1 ? static_cast<double>(n - 1) : 1.0;
    for (qsizetype i = 0; i < n; ++i) {
        const double v = history[i];
        // Silence still shows a bar: v = 0 gives 2.88, v = 0.5 gives 9.44 and v = 1 fills the
        // height of 16.
        double h = (v * 0.82 + 0.18) * height;
        // Written as a negation so that a NaN also becomes 2. Otherwise the minimum takes effect
        // only for negative samples below about -0.067.
        if (!(h >= 2))
            h = 2;
        Bar bar;
        // The step of 3 is barWidth plus barGap and the 1 is the left margin, so a change to
        // either constant needs this number changed too.
        bar.rect = QRectF(static_cast<double>(i) * 3 + 1, (height - h) * 0.5, barWidth, h);
        bar.alpha = static_cast<double>(i) / divisor * 0.55 + 0.45;
        out << bar;
    }
    return out;
}

QPixmap TrayMeter::image(const QList<double> &history, const QColor &color, qreal dpr)
{
    const QSizeF size = imageSize(history.size());
    // Rounded up so that no fraction of a bar is cut off: 21.8 by 16 becomes 22 by 16 at ratio 1
    // and 44 by 32 at ratio 2.
    QPixmap pixmap(qCeil(size.width() * dpr), qCeil(size.height() * dpr));
    pixmap.setDevicePixelRatio(dpr);
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    for (const Bar &bar : bars(history)) {
        QColor fill = color;
        // Multiplied into the colour's own alpha, so a translucent colour stays translucent and
        // the newest bar has exactly the colour passed in.
        fill.setAlphaF(static_cast<float>(fill.alphaF() * bar.alpha));
        painter.setBrush(fill);
        painter.drawRoundedRect(bar.rect, 0.9, 0.9);
    }
    return pixmap;
}

// ---- The menu ----

QString versionLine(const QString &shortVersion, const QString &build)
{
    return QStringLiteral("Tovra AI ") + shortVersion + QStringLiteral(" (build ") + build + QStringLiteral(")");
}

// The number and order of entries are the same for every state; only titles and enabled flags
// change. refreshMenu() depends on this, since it pairs entries with a menu's actions by position.
QList<StatusMenuEntry> statusMenuEntries(const StatusMenuState &state)
{
    using Action = StatusMenuEntry::Action;
    QString line;
    // An obsolete build takes precedence over running, and waiting is looked at only while
    // running, so a stale waiting flag cannot show after a stop.
    if (state.obsolete)
        line = Tr::tr("状態: 更新が必要です");
    else if (state.running)
        line = state.waiting ? Tr::tr("状態: 待機中(無音)") : Tr::tr("状態: 録音中");
    else
        line = Tr::tr("状態: 停止中");
    const StatusMenuEntry separator{{}, false, Action::None, {}, true};
    return {
        {state.running ? Tr::tr("録音を停止") : Tr::tr("録音を開始"),
         !state.obsolete,
         Action::ToggleRecording,
         {},
         false},
        {line, false, Action::None, {}, false},
        {Tr::tr("ここまでを履歴に保存(録音は継続)"),
         !state.obsolete && state.running && state.hasSegments,
         Action::SaveToHistory,
         {},
         false},
        separator,
        {Tr::tr("ウィンドウを開く"), !state.obsolete, Action::OpenWindow, {}, false},
        {Tr::tr("関連情報を表示"), true, Action::ShowSuggestions, {}, false},
        {Tr::tr("設定…"), true, Action::Settings, QStringLiteral("Ctrl+,"), false},
        {Tr::tr("アップデートを確認…"), true, Action::CheckForUpdates, {}, false},
        separator,
        {versionLine(state.shortVersion, state.build), false, Action::None, {}, false},
        {Tr::tr("Tovra AI を終了"), true, Action::Quit, QStringLiteral("Ctrl+Q"), false},
    };
}

// ---- The suggestion popup ----

namespace {

// The popup's window: frameless, above the other windows, shown without taking the focus from
// the application in front; a click elsewhere in the application or Escape closes it. It is as
// large as the bubble it holds, growing and shrinking with it when its grip is dragged.
class SuggestionPopup final : public QWidget
{
public:
    explicit SuggestionPopup(QWidget *parent = nullptr)
        : QWidget(parent, Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint)
    {
        // Showing the popup must not pull the keyboard focus away from the application the user is
        // working in.
        setAttribute(Qt::WA_ShowWithoutActivating);
        setObjectName(QStringLiteral("suggestionPopup"));
        auto *layout = new QVBoxLayout(this);
        layout->setContentsMargins(0, 0, 0, 0);
        // Ties the window to the layout's size hint, which is how it grows and shrinks with the
        // bubble.
        layout->setSizeConstraint(QLayout::SetFixedSize);
        // A filter on the application object sees the events of the other windows too, which the
        // popup's own handlers would not get.
        qApp->installEventFilter(this);
    }

protected:
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        // Called for the application's events of every type, so visibility and event type are
        // tested before the cast.
        if (isVisible() && event->type() == QEvent::MouseButtonPress) {
            auto *widget = qobject_cast<QWidget *>(watched);
            // Presses are also delivered to QWindow objects, which fail the cast and are ignored.
            // A press in another of the application's windows hides the popup but is not consumed,
            // so it still reaches its target.
            if (widget && widget->window() != this)
                hide();
        }
        return QWidget::eventFilter(watched, event);
    }
};

} // namespace

// ---- The item ----

namespace {

// The status menu. An open popup menu holds the keyboard, and Qt's shortcut map does not look at
// actions that only a popup shows, so the menu answers the shortcuts it shows itself: the key of
// an enabled entry closes the menu and chooses that entry.
class StatusMenu final : public QMenu
{
public:
    explicit StatusMenu(QWidget *parent)
        : QMenu(parent)
    {}

protected:
    void keyPressEvent(QKeyEvent *event) override
    {
        // The keypad flag is dropped so that a key on the numeric pad matches the same shortcut as
        // its twin on the main keyboard.
        const QKeySequence pressed(QKeyCombination(event->modifiers() & ~Qt::KeypadModifier, Qt::Key(event->key())));
        for (QAction *action : actions()) {
            if (action->isEnabled() && !action->shortcut().isEmpty()
                && action->shortcut().matches(pressed) == QKeySequence::ExactMatch) {
                event->accept();
                // Closed before the action runs, so that whatever it opens does not meet a popup
                // still holding the keyboard. With WA_DeleteOnClose, close() only schedules the
                // deletion, so the action is still there to be triggered.
                close();
                action->trigger();
                return;
            }
        }
        QMenu::keyPressEvent(event);
    }
};

} // namespace

// The history starts with its full seven zeros, and updateIcon() relies on that length. The shared
// actions are connected once here; buildMenu() only updates and adds them, so a choice is not
// performed once per menu built.
StatusItem::StatusItem(AppState &state, Hooks hooks, QObject *parent)
    : QObject(parent)
    , m_state(state)
    , m_hooks(std::move(hooks))
    , m_levelHistory(TrayMeter::historyLength, 0.0)
    , m_settingsAction(new QAction(this))
    , m_quitAction(new QAction(this))
{
    // The two commands with shortcuts, from the menu's own entries.
    for (const StatusMenuEntry &entry : statusMenuEntries(menuState())) {
        QAction *action = sharedAction(entry.action);
        if (!action)
            continue;
        action->setText(entry.title);
        action->setShortcut(QKeySequence(entry.shortcut));
        action->setShortcutVisibleInContextMenu(true);
        // Copied because entry refers into a temporary list that is gone when the action fires.
        const StatusMenuEntry::Action what = entry.action;
        connect(action, &QAction::triggered, this, [this, what] { perform(what); });
    }
}

// The popup and the exported menu have no parent, so nothing else deletes them. The tray icon goes
// before the menu it shows, and the QPointers make this harmless for objects never created or
// already gone.
StatusItem::~StatusItem()
{
    delete m_popover;
    delete m_tray;
    delete m_exportedMenu;
}

namespace {

// Whether the session bus has a StatusNotifierItem host, the test by which Qt's platform theme
// chooses its D-Bus tray icon (with a menu exported through DBusMenu) over an XEmbed one.
bool statusNotifierHostRegistered()
{
    const QString watcher = QStringLiteral("org.kde.StatusNotifierWatcher");
    QDBusConnection bus = QDBusConnection::sessionBus();
    // Without a bus or a registered watcher the answer is no, and the property call below is not
    // made.
    if (!bus.isConnected() || !bus.interface() || !bus.interface()->isServiceRegistered(watcher).value())
        return false;
    QDBusMessage get =
        QDBusMessage::createMethodCall(watcher, QStringLiteral("/StatusNotifierWatcher"),
                                       QStringLiteral("org.freedesktop.DBus.Properties"), QStringLiteral("Get"));
    get << watcher << QStringLiteral("IsStatusNotifierHostRegistered");
    // Blocks the calling thread for up to 2 seconds; an error or a timeout gives a reply of
    // another type and counts as no host.
    const QDBusMessage reply = bus.call(get, QDBus::Block, 2000);
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty())
        return false;
    // Properties.Get wraps its value in a variant, which has to be unpacked before the boolean can
    // be read.
    return reply.arguments().constFirst().value<QDBusVariant>().variant().toBool();
}

} // namespace

// Can be called again: the tray icon, its connection and the menu are made only once, and later
// calls just redraw and show. The host test is therefore made once, when the tray icon is created.
void StatusItem::install()
{
    if (!m_tray) {
        m_tray = new QSystemTrayIcon(this);
        // The activation signal carries no modifiers, so the keyboard is asked at that moment
        // whether Ctrl is held.
        connect(m_tray, &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason reason) {
            clicked(reason, QGuiApplication::queryKeyboardModifiers());
        });
        // An XEmbed tray would pop a context menu up on the right click, which stays the toggle
        // there; only a StatusNotifierItem host gets the menu.
        if (statusNotifierHostRegistered()) {
            m_exportedMenu = buildMenu();
            m_exportedMenu->setObjectName(QStringLiteral("exportedStatusMenu"));
            connect(m_exportedMenu, &QMenu::aboutToShow, this, [this] {
                if (m_exportedMenu)
                    refreshMenu(*m_exportedMenu);
            });
            // setContextMenu() does not take ownership, so the destructor deletes the menu.
            m_tray->setContextMenu(m_exportedMenu);
        }
    }
    // The icon is set before show(), because Qt warns about a tray icon shown without one.
    updateIcon();
    m_tray->show();
}

// Other reasons, such as a double click, do nothing.
void StatusItem::clicked(QSystemTrayIcon::ActivationReason reason, Qt::KeyboardModifiers modifiers)
{
    if (reason == QSystemTrayIcon::Context || reason == QSystemTrayIcon::MiddleClick
        || (reason == QSystemTrayIcon::Trigger && (modifiers & Qt::ControlModifier)))
        toggleRecording();
    else if (reason == QSystemTrayIcon::Trigger)
        showStatusMenu();
}

namespace {

// A coroutine keeps a reference parameter as a reference, so the store has to outlive the task.
Task<void> saveNow(TranscriptStore &store)
{
    co_await store.saveCurrentAsHistory();
}

} // namespace

void StatusItem::toggleRecording()
{
    TranscriptStore &store = m_state.store();
    // Only a start is refused: a recording already running with an obsolete build can still be
    // stopped.
    if (m_state.versionGate().isObsolete() && !store.isRunning()) {
        if (m_hooks.showWindow)
            m_hooks.showWindow();
        return;
    }
    spawn(store.toggle(), m_state.clock());
}

StatusMenuState StatusItem::menuState() const
{
    const TranscriptStore &store = m_state.store();
    StatusMenuState state;
    state.running = store.isRunning();
    state.waiting = store.recording().vadState() == TranscriptStore::VadState::Waiting;
    state.hasSegments = !store.live().segments().isEmpty();
    state.obsolete = m_state.versionGate().isObsolete();
    state.shortVersion = m_state.info().shortVersion();
    state.build = m_state.info().build();
    return state;
}

// A null result tells the callers that the entry has no shared action: buildMenu() then makes one
// owned by the menu, and the constructor skips the entry.
QAction *StatusItem::sharedAction(StatusMenuEntry::Action action) const
{
    switch (action) {
    case StatusMenuEntry::Action::Settings:
        return m_settingsAction;
    case StatusMenuEntry::Action::Quit:
        return m_quitAction;
    default:
        return nullptr;
    }
}

QList<QAction *> StatusItem::sharedActions() const
{
    return {m_settingsAction, m_quitAction};
}

// Adds exactly one action per entry, separators included, so that positions in the menu match
// those in the entry list when refreshMenu() updates it.
QMenu *StatusItem::buildMenu(QWidget *parent)
{
    auto *menu = new StatusMenu(parent);
    menu->setObjectName(QStringLiteral("statusMenu"));
    for (const StatusMenuEntry &entry : statusMenuEntries(menuState())) {
        if (entry.separator) {
            menu->addSeparator();
            continue;
        }
        if (QAction *shared = sharedAction(entry.action)) {
            shared->setText(entry.title);
            shared->setEnabled(entry.enabled);
            // addAction() leaves ownership with the item, so the action survives the deletion of a
            // menu. Its text and enabled state are common to every place that shows it.
            menu->addAction(shared);
            continue;
        }
        QAction *action = menu->addAction(entry.title);
        action->setEnabled(entry.enabled);
        if (!entry.shortcut.isEmpty()) {
            action->setShortcut(QKeySequence(entry.shortcut));
            action->setShortcutVisibleInContextMenu(true);
        }
        // The status and version lines have no command and stay unconnected.
        if (entry.action != StatusMenuEntry::Action::None) {
            const StatusMenuEntry::Action what = entry.action;
            connect(action, &QAction::triggered, this, [this, what] { perform(what); });
        }
    }
    return menu;
}

QMenu *StatusItem::exportedMenu() const
{
    return m_exportedMenu;
}

void StatusItem::refreshMenu(QMenu &menu)
{
    const QList<StatusMenuEntry> entries = statusMenuEntries(menuState());
    const QList<QAction *> actions = menu.actions();
    // Separators are skipped but still counted, which keeps both lists in step.
    for (qsizetype i = 0; i < entries.size() && i < actions.size(); ++i) {
        if (entries[i].separator)
            continue;
        // Unchanged texts and states send nothing to the host.
        actions[i]->setText(entries[i].title);
        actions[i]->setEnabled(entries[i].enabled);
    }
}

void StatusItem::showStatusMenu()
{
    QMenu *menu = buildMenu();
    // The menu has no parent and popup() returns at once, so closing is what frees it.
    menu->setAttribute(Qt::WA_DeleteOnClose);
    const QRect area = m_tray ? m_tray->geometry() : QRect();
    // A tray that does not report its position gives an invalid rectangle, and the menu then opens
    // at the mouse pointer.
    menu->popup(area.isValid() ? area.bottomLeft() : QCursor::pos());
}

void StatusItem::perform(StatusMenuEntry::Action action)
{
    using Action = StatusMenuEntry::Action;
    switch (action) {
    case Action::None:
        break;
    case Action::ToggleRecording:
        toggleRecording();
        break;
    case Action::SaveToHistory:
        saveToHistory();
        break;
    case Action::OpenWindow:
        openWindow();
        break;
    case Action::ShowSuggestions:
        showSuggestionPopover();
        break;
    case Action::Settings:
        openSettings();
        break;
    case Action::CheckForUpdates:
        checkForUpdates();
        break;
    case Action::Quit:
        quit();
        break;
    }
}

// Does not check for a running recording or for segments itself; the menu entry is enabled only
// when both are there.
void StatusItem::saveToHistory()
{
    spawn(saveNow(m_state.store()), m_state.clock());
}

void StatusItem::openWindow()
{
    if (m_hooks.showWindow)
        m_hooks.showWindow();
}

void StatusItem::openSettings()
{
    m_state.analytics().send(QStringLiteral("settings_opened"));
    // A missing windowVisible hook counts as a hidden window, so showWindow is called if it is
    // set. The delayed request below captures only the application state, so it does not depend on
    // this item still existing.
    if (!(m_hooks.windowVisible && m_hooks.windowVisible()) && m_hooks.showWindow)
        m_hooks.showWindow();
    // On the next turn, once the window's content exists to answer it.
    QTimer::singleShot(0, &m_state, [state = &m_state] { state->requestSettings(); });
}

void StatusItem::checkForUpdates()
{
    m_state.analytics().send(QStringLiteral("update_check"), {{QStringLiteral("source"), QStringLiteral("menu")}});
    m_state.requestUpdateCheck();
}

void StatusItem::quit()
{
    if (m_hooks.quit)
        m_hooks.quit();
}

// ---- The icon ----

QPixmap StatusItem::stoppedPixmap(qreal dpr)
{
    return SymbolIcons::pixmap(Symbol::StopCircle, 16, QColor(0x8e, 0x8e, 0x93), dpr);
}

void StatusItem::tick()
{
    updateIcon();
    if (m_exportedMenu)
        refreshMenu(*m_exportedMenu);
    checkSuggestionPopover();
}

// While running, each call pushes one sample, so at a tick every 0.1 s the seven bars cover about
// 0.7 s. An extra call moves the meter one step further.
void StatusItem::updateIcon()
{
    const TranscriptStore &store = m_state.store();
    const qreal dpr = qApp ? qGuiApp->devicePixelRatio() : 1.0;
    if (store.isRunning()) {
        const bool waiting = store.recording().vadState() == TranscriptStore::VadState::Waiting;
        // The desktop's panel follows its appearance, as the application's palette does.
        m_meterColor = ViewColors::named(waiting ? NamedColor::Blue : NamedColor::Red, QGuiApplication::palette());
        // Dropping one and appending one keeps the length constant; removeFirst() needs a list
        // that is not empty.
        m_levelHistory.removeFirst();
        m_levelHistory.append(TrayMeter::sample(store.recording().inputLevel()));
        m_pixmap = TrayMeter::image(m_levelHistory, m_meterColor, dpr);
        // Trays draw square icons: the meter sits in the middle of a square of its width.
        const QSizeF meter = TrayMeter::imageSize(m_levelHistory.size());
        // The meter of 21.8 by 16 gets a square of 22, and is drawn 3 below its top edge.
        const int side = qCeil(meter.width());
        QPixmap square(qCeil(side * dpr), qCeil(side * dpr));
        square.setDevicePixelRatio(dpr);
        square.fill(Qt::transparent);
        {
            QPainter painter(&square);
            painter.drawPixmap(QPointF(0, (side - meter.height()) / 2), m_pixmap);
        }
        // The block above has ended the painter, so the icon takes a pixmap that is no longer
        // being painted on.
        m_icon = QIcon(square);
        m_toolTip = QStringLiteral("Tovra AI — ") + (waiting ? Tr::tr("待機中(無音)") : Tr::tr("録音中"));
        m_showingStopped = false;
    } else {
        // Zeroed at its full length, so the next recording starts from a flat meter and not from
        // old levels.
        m_levelHistory.fill(0.0);
        // Skips the redraw when the tray already holds this very icon; copies of a QIcon share
        // their cache key. A tray created after the stop symbol was drawn has another key, so it
        // still gets icon and tool tip.
        if (m_showingStopped && m_tray && m_tray->icon().cacheKey() == m_icon.cacheKey())
            return;
        m_pixmap = stoppedPixmap(dpr);
        m_icon = QIcon(m_pixmap);
        m_toolTip = Tr::tr("Tovra AI — 停止中");
        m_showingStopped = true;
    }
    if (m_tray) {
        m_tray->setIcon(m_icon);
        m_tray->setToolTip(m_toolTip);
    }
}

// Compares the total number of items with the last one seen. Growth opens the popup, while a drop
// only lowers the mark: after 5, then 0, a total of 2 counts as new again.
void StatusItem::checkSuggestionPopover()
{
    int total = 0;
    for (const WebSuggestion &suggestion : m_state.store().live().suggestions())
        total += static_cast<int>(suggestion.items.size());
    if (m_lastSuggestionCount < total) {
        // Recorded even when the popup is turned off, so turning it on later does not open it for
        // suggestions already counted.
        m_lastSuggestionCount = total;
        if (m_state.settings().suggestPopupEnabled())
            showSuggestionPopover();
    } else if (total < m_lastSuggestionCount) {
        m_lastSuggestionCount = total;
    }
}

void StatusItem::showSuggestionPopover()
{
    ++m_popoverRequests;
    // Built at the first request and kept; closing only hides it, so later requests show the same
    // view, still following the live session.
    if (!m_popover) {
        auto *popup = new SuggestionPopup;
        auto *view = new SuggestionBubbleView(m_state.settings(), m_state.defaults(), m_state.links(),
                                              [popup = QPointer<QWidget>(popup)] {
                                                  if (popup)
                                                      popup->hide();
                                              });
        view->follow(m_state.store().live());
        popup->layout()->addWidget(view);
        m_popover = popup;
    }
    // A popup already open is not moved, though the request has been counted.
    if (m_popover->isVisible())
        return;
    // The position below uses the popup's width and height, so the size has to be settled first.
    m_popover->adjustSize();
    // Under the tray icon where the tray says where it is, else at the top right of the screen.
    const QRect icon = m_tray ? m_tray->geometry() : QRect();
    // screenAt() gives null for a point on no screen; a plain 1280 by 800 area then stands in.
    QScreen *screen = icon.isValid() ? QGuiApplication::screenAt(icon.center()) : QGuiApplication::primaryScreen();
    const QRect area = screen ? screen->availableGeometry() : QRect(0, 0, 1280, 800);
    // With the icon's centre at x 1010, its bottom at 23 and a popup 300 wide, the corner lands at
    // 860, 27.
    QPoint at = icon.isValid() ? QPoint(icon.center().x() - m_popover->width() / 2, icon.bottom() + 4)
                               : QPoint(area.right() - m_popover->width() - 8, area.top() + 8);
    // Keeps the popup inside the available area, for example above a panel at the bottom. The
    // inner max keeps the upper bound from falling below the lower one, which std::clamp does not
    // allow; a popup wider than the screen is aligned to the left edge.
    at.setX(std::clamp(at.x(), area.left(), std::max(area.left(), area.right() - m_popover->width())));
    at.setY(std::clamp(at.y(), area.top(), std::max(area.top(), area.bottom() - m_popover->height())));
    m_popover->move(at);
    m_popover->show();
}

} // namespace tovra
