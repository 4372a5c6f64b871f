#pragma once

#include "core/async/task.h"

#include <QColor>
#include <QIcon>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QRectF>
#include <QSizeF>
#include <QString>
#include <QSystemTrayIcon>

#include <functional>

class QAction;
class QMenu;
class QWidget;

namespace tovra {

class AppState;

// The live level meter of the tray icon: seven rounded bars of the newest input levels, oldest
// (faintest) on the left.
namespace TrayMeter {

constexpr int historyLength = 7;
constexpr double height = 16;
constexpr double barWidth = 1.8;
constexpr double barGap = 1.2;

// One sample of the meter from the controller's input level: level / 0.12, at most 1; a level
// that is not a number counts as 1. Negative levels are kept.
double sample(float inputLevel);
// The image's size for n samples: n × 1.8 + (n − 1) × 1.2 + 2 wide, 16 high.
QSizeF imageSize(qsizetype n);

struct Bar
{
    QRectF rect; // in the image's coordinates (the bars are centred, so either y direction)
    double alpha = 1;
};
// The bars of a history: height max((v × 0.82 + 0.18) × 16, 2), x = i × 3 + 1, centred
// vertically, alpha i / (n − 1) × 0.55 + 0.45.
QList<Bar> bars(const QList<double> &history);
// The meter drawn in colour at the device pixel ratio.
QPixmap image(const QList<double> &history, const QColor &color, qreal dpr);

} // namespace TrayMeter

// One entry of the status menu, as the tray builds it from the state at the moment of a click.
struct StatusMenuEntry
{
    enum class Action {
        None,
        ToggleRecording,
        SaveToHistory,
        OpenWindow,
        ShowSuggestions,
        Settings,
        CheckForUpdates,
        Quit
    };
    QString title;
    bool enabled = false;
    Action action = Action::None;
    QString shortcut; // "Ctrl+,", "Ctrl+Q" or empty
    bool separator = false;
    bool operator==(const StatusMenuEntry &) const = default;
};

// The state the status menu is built from.
struct StatusMenuState
{
    bool running = false;
    bool waiting = false; // the silence pause holds (while running)
    bool hasSegments = false;
    bool obsolete = false;
    QString shortVersion;
    QString build;
};
QList<StatusMenuEntry> statusMenuEntries(const StatusMenuState &state);
// "Tovra AI <short version> (build <build>)".
QString versionLine(const QString &shortVersion, const QString &build);

// The application's item in the desktop's tray: a QSystemTrayIcon whose icon is the live level
// meter while recording and a grey stop symbol while stopped, whose click opens the status menu
// (a right click, a middle click or a Ctrl-click toggles recording), and the suggestion popup
// that opens under it when new web suggestions arrive. On a StatusNotifierItem host (KDE, GNOME's
// AppIndicator extension, XFCE, gtk-sni-tray) the host owns the right click and shows the menu
// the item exports (through DBusMenu): the status menu, kept up to date, with the toggle first.
// An XEmbed tray gets no menu, so its right click stays the toggle. The icon, tool tip, exported
// menu and popup follow the controller through tick(), which the launch calls every 0.1 s.
// Without a tray on the desktop the item keeps its state all the same (and shows it as soon as a
// tray appears). Main thread.
//
// The item holds the application's two commands with shortcuts, "設定…" (Ctrl+,) and
// "Tovra AI を終了" (Ctrl+Q), as one action each: its menu shows them and answers their keys while
// it is open, and the launch adds them to the main window.
class StatusItem final : public QObject
{
    Q_OBJECT

public:
    struct Hooks
    {
        std::function<void()> showWindow; // the main window host's showWindow()
        std::function<bool()> windowVisible; // whether the main window exists and is visible
        std::function<void()> quit; // ends the application
    };

    StatusItem(AppState &state, Hooks hooks, QObject *parent = nullptr);
    ~StatusItem() override;

    // Creates the tray icon and draws it once.
    void install();
    bool installed() const { return m_tray != nullptr; }
    QSystemTrayIcon *tray() const { return m_tray; }

    // What a click does: a right click, a middle click (a StatusNotifierItem host's secondary
    // activation) or a left click with Ctrl held toggles recording; a plain left click opens the
    // status menu.
    void clicked(QSystemTrayIcon::ActivationReason reason, Qt::KeyboardModifiers modifiers);
    // Starts or stops recording; with an obsolete build and no recording it only shows the main
    // window (with its update-required screen).
    void toggleRecording();
    // A new menu from the state now (the caller owns it).
    QMenu *buildMenu(QWidget *parent = nullptr);
    void showStatusMenu();
    // The status menu the item exports to a StatusNotifierItem host; null on other trays and
    // before install().
    QMenu *exportedMenu() const;
    // The menu's two commands with shortcuts ("設定…", "Tovra AI を終了"), for the windows that
    // answer the same keys.
    QList<QAction *> sharedActions() const;

    // Every 0.1 s: the icon, the exported menu, then the popup.
    void tick();
    void updateIcon();
    void checkSuggestionPopover();
    void showSuggestionPopover();

    // What the tray shows now (also without a tray).
    const QIcon &icon() const { return m_icon; }
    const QPixmap &iconPixmap() const { return m_pixmap; }
    const QString &toolTip() const { return m_toolTip; }
    const QList<double> &levelHistory() const { return m_levelHistory; }
    QColor meterColor() const { return m_meterColor; }
    int lastSuggestionCount() const { return m_lastSuggestionCount; }
    // The popup (created at its first showing) and how often it was asked to show.
    QWidget *popover() const { return m_popover; }
    int popoverRequests() const { return m_popoverRequests; }

    // The menu actions.
    void saveToHistory();
    void openWindow();
    void openSettings();
    void checkForUpdates();
    void quit();

    // The stopped icon: the stop symbol in grey with " 停止" as its accessible text.
    static QPixmap stoppedPixmap(qreal dpr);

private:
    void perform(StatusMenuEntry::Action action);
    StatusMenuState menuState() const;
    QAction *sharedAction(StatusMenuEntry::Action action) const;
    // Sets the texts and enabled states of a menu buildMenu() made from the state now.
    void refreshMenu(QMenu &menu);

    AppState &m_state;
    Hooks m_hooks;
    QPointer<QSystemTrayIcon> m_tray;
    QPointer<QMenu> m_exportedMenu;
    QIcon m_icon;
    QPixmap m_pixmap;
    QString m_toolTip;
    QColor m_meterColor;
    QList<double> m_levelHistory;
    bool m_showingStopped = false;
    int m_lastSuggestionCount = 0;
    QPointer<QWidget> m_popover;
    int m_popoverRequests = 0;
    QAction *m_settingsAction;
    QAction *m_quitAction;
};

} // namespace tovra
