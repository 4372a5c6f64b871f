#pragma once

#include "core/async/clock.h"
#include "core/async/task.h"

#include <QList>
#include <QObject>
#include <QPointer>
#include <QProcessEnvironment>
#include <QWidget>

#include <functional>
#include <memory>

namespace tovra {

class AppState;
class StatusItem;

// The environment asks for a recording at launch: ORVANE_AUTOSTART is exactly "1".
bool environmentAsksAutoStart(const QProcessEnvironment &env);
// A test harness hosts the process (TOVRA_TEST_HOST is exactly "1"): the launch then builds no
// window, no tray and no timer.
bool isHostedByTestRunner(const QProcessEnvironment &env);

// Whether the launch starts a recording.
struct AutoStartInput
{
    bool environmentAsks = false;
    bool autoStartOnLaunch = false;
    bool onboardingCompleted = false;
    bool demoSeedLoaded = false;
    bool running = false;
    bool obsolete = false;
};
bool shouldAutoStart(const AutoStartInput &input);

// The host of the main window: creates it once (from the factory), at least 900 × 560, first
// 1040 × 680 and centred, later where it was left (its geometry kept in the settings store under
// "TovraMainWindow"), and shows and raises it. Closing the window hides it while the desktop has
// a tray to bring it back from; without one, closing asks whether to quit. Main thread.
class MainWindowHost final : public QObject
{
    Q_OBJECT

public:
    static const QString geometryKey; // "TovraMainWindow"

    struct Hooks
    {
        std::function<QWidget *()> makeWindow; // the main window's content (owned by the host)
        std::function<bool()> trayAvailable; // a tray exists to bring the window back from
        // Asked when the window closes without a tray: true to quit.
        std::function<bool(QWidget *window)> confirmQuit;
        std::function<void()> quit;
        // The window keeps its own frame and answers its own close (the main window does).
        bool windowKeepsFrame = false;
    };

    MainWindowHost(AppState &state, Hooks hooks, QObject *parent = nullptr);
    ~MainWindowHost() override;

    // Creates the window the first time; then shows it, raises it and gives it focus.
    void showWindow();
    QWidget *window() const { return m_window; }
    bool windowVisible() const { return m_window && m_window->isVisible(); }

    // Asks "Tovra AI を終了しますか?" in a dialog over the window.
    static bool askToQuit(QWidget *window);

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    void saveGeometry();

    AppState &m_state;
    Hooks m_hooks;
    QPointer<QWidget> m_window;
    bool m_quitting = false;
};

// The launch sequence and what the process holds afterwards: the tray item, the main window's
// host, the icon timer and the purge timer. Main thread.
class AppLauncher final : public QObject
{
    Q_OBJECT

public:
    static constexpr double iconIntervalSeconds = 0.1;
    static constexpr double backfillDelaySeconds = 30;
    static constexpr double purgeDelaySeconds = 60;
    static constexpr double purgeIntervalSeconds = 86400;
    // How long the recording asked for at launch waits at most for the history's list.
    static constexpr double listWaitSeconds = 3;

    struct Hooks
    {
        std::function<QWidget *()> makeWindow; // the main window's content; an empty window when not given
        bool windowKeepsFrame = false; // the made window keeps its own frame and answers its close
        std::function<bool()> trayAvailable; // QSystemTrayIcon::isSystemTrayAvailable() when not given
        std::function<bool(QWidget *window)> confirmQuit; // MainWindowHost::askToQuit when not given
        std::function<void()> quit; // QCoreApplication::quit when not given
        // The controller's calls of the launch (its own when not given): a recording start (its
        // own once the main window has shown its list, at most listWaitSeconds later), the
        // wrap-up back-fill, the audio purge.
        std::function<Task<void>()> startRecording;
        std::function<Task<void>()> backfill;
        std::function<void()> purge;
        // Whether the updater exists, accessed at launch so that its scheduled checks begin.
        std::function<void()> startUpdater;
    };

    AppLauncher(AppState &state, Hooks hooks, QObject *parent = nullptr);
    ~AppLauncher() override;

    // The launch sequence; false when a test runner hosts the process (nothing was built). In
    // order: closing the last window no longer quits; the appearance; the launch's usage events
    // ("activation" once per settings store); the updater's scheduled checks and the version
    // gate's poll; the tray item; the icon timer (every iconIntervalSeconds); the main window,
    // answering the keys of the tray menu's commands; the demo seed, else the autosaved live
    // session; a recording when shouldAutoStart() says so; the wrap-up back-fill after
    // backfillDelaySeconds and the audio purge after purgeDelaySeconds, then every
    // purgeIntervalSeconds, all on the graph's clock.
    bool run(const QProcessEnvironment &env = QProcessEnvironment::systemEnvironment());

    bool demoSeedLoaded() const { return m_demoSeedLoaded; }
    bool autoStarted() const { return m_autoStarted; }
    StatusItem *statusItem() const { return m_statusItem.get(); }
    MainWindowHost *windowHost() const { return m_windowHost.get(); }

private:
    void armIconTimer();
    void armDailyPurge();
    static Task<void> afterDelay(double seconds, std::function<Task<void>()> work);
    // work once the main window has shown its list (MainWindow::listFirstShown), with another
    // window once the history holds its rows (HistoryStore::isListed); listWaitSeconds later at
    // the latest.
    Task<void> afterTheList(Task<void> work);

    AppState &m_state;
    Hooks m_hooks;
    std::unique_ptr<MainWindowHost> m_windowHost;
    std::unique_ptr<StatusItem> m_statusItem;
    bool m_demoSeedLoaded = false;
    bool m_autoStarted = false;
    // The launch's tasks, ended with the launcher (at the end of the process) so that none of
    // them runs on after what it calls on.
    QList<TaskHandle> m_tasks;
    Clock::TimerID m_iconTimer = 0;
    Clock::TimerID m_purgeTimer = 0;
};

} // namespace tovra
