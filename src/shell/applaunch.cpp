#include "shell/applaunch.h"

#include "core/async/timeout.h"
#include "core/settings/analytics.h"
#include "core/settings/appsettings.h"
#include "core/settings/settingsstore.h"
#include "core/text/catalogue.h"
#include "session/historystore.h"
#include "shell/appstate.h"
#include "shell/mainwindow.h"
#include "shell/statusitem.h"
#include "shell/versiongate.h"
#include "shell/windowplacement.h"

#include <QApplication>
#include <QCloseEvent>
#include <QMessageBox>
#include <QScreen>
#include <QSystemTrayIcon>

namespace tovra {

bool environmentAsksAutoStart(const QProcessEnvironment &env)
{
    return env.contains(QStringLiteral("ORVANE_AUTOSTART")) && env.value(QStringLiteral("ORVANE_AUTOSTART")) == u"1";
}

bool isHostedByTestRunner(const QProcessEnvironment &env)
{
    return env.value(QStringLiteral("TOVRA_TEST_HOST")) == u"1";
}

bool shouldAutoStart(const AutoStartInput &input)
{
    const bool wanted = input.environmentAsks || (input.autoStartOnLaunch && input.onboardingCompleted);
    return wanted && !input.demoSeedLoaded && !input.running && !input.obsolete;
}

// ---- The main window's host ----

const QString MainWindowHost::geometryKey = QStringLiteral("TovraMainWindow");

MainWindowHost::MainWindowHost(AppState &state, Hooks hooks, QObject *parent)
    : QObject(parent)
    , m_state(state)
    , m_hooks(std::move(hooks))
{
    if (QCoreApplication *app = QCoreApplication::instance())
        app->installEventFilter(this);
}

MainWindowHost::~MainWindowHost()
{
    delete m_window;
}

void MainWindowHost::showWindow()
{
    if (!m_window) {
        QWidget *window = m_hooks.makeWindow ? m_hooks.makeWindow() : new QWidget;
        window->setObjectName(QStringLiteral("mainWindow"));
        window->installEventFilter(this);
        // A window that keeps its own frame has placed itself.
        if (!m_hooks.windowKeepsFrame) {
            window->setWindowTitle(QStringLiteral("Tovra AI"));
            window->setMinimumSize(900, 560);
            const std::optional<QString> stored = m_state.defaults().string(geometryKey);
            if (!stored || !window->restoreGeometry(QByteArray::fromBase64(stored->toLatin1()))) {
                window->resize(1040, 680);
                if (QScreen *screen = QGuiApplication::primaryScreen()) {
                    QRect frame(QPoint(), window->size());
                    frame.moveCenter(screen->availableGeometry().center());
                    window->move(frame.topLeft());
                }
            }
        }
        m_window = window;
    }
    m_window->show();
    m_window->raise();
    m_window->activateWindow();
    // A sheet the window holds (the onboarding) stays in front of it.
    WindowPlacement::bringSheetForward(m_window);
}

void MainWindowHost::saveGeometry()
{
    if (m_window)
        m_state.defaults().setString(geometryKey, QString::fromLatin1(m_window->saveGeometry().toBase64()));
}

bool MainWindowHost::askToQuit(QWidget *window)
{
    const QMessageBox::StandardButton answer =
        QMessageBox::question(window, QStringLiteral("Tovra AI"), Tr::tr("Tovra AI を終了しますか?"),
                              QMessageBox::Yes | QMessageBox::No, QMessageBox::No);
    return answer == QMessageBox::Yes;
}

bool MainWindowHost::eventFilter(QObject *watched, QEvent *event)
{
    // The application is ending (a quit, a signal, the session's end): it closes its windows
    // first, and a window that refused would keep the process running.
    if (watched == QCoreApplication::instance()) {
        if (event->type() == QEvent::Quit)
            m_quitting = true;
        return QObject::eventFilter(watched, event);
    }
    if (watched != m_window)
        return QObject::eventFilter(watched, event);
    if (m_quitting && event->type() == QEvent::Close) {
        // Closed for good: the window's own close handler (which only hides) is passed by.
        if (!m_hooks.windowKeepsFrame)
            saveGeometry();
        event->accept();
        return true;
    }
    if (m_hooks.windowKeepsFrame)
        return QObject::eventFilter(watched, event);
    switch (event->type()) {
    case QEvent::Move:
    case QEvent::Resize:
        if (m_window->isVisible())
            saveGeometry();
        break;
    case QEvent::Close: {
        // The window is never closed, only hidden: it keeps its content for the next showing.
        event->ignore();
        saveGeometry();
        const bool tray = m_hooks.trayAvailable && m_hooks.trayAvailable();
        if (tray) {
            m_window->hide();
        } else if (m_hooks.confirmQuit && m_hooks.confirmQuit(m_window)) {
            // Without a tray nothing would bring a hidden window back.
            if (m_hooks.quit)
                m_hooks.quit();
        }
        return true;
    }
    default:
        break;
    }
    return QObject::eventFilter(watched, event);
}

// ---- The launch ----

AppLauncher::AppLauncher(AppState &state, Hooks hooks, QObject *parent)
    : QObject(parent)
    , m_state(state)
    , m_hooks(std::move(hooks))
{
    if (!m_hooks.trayAvailable)
        m_hooks.trayAvailable = [] { return QSystemTrayIcon::isSystemTrayAvailable(); };
    if (!m_hooks.confirmQuit)
        m_hooks.confirmQuit = &MainWindowHost::askToQuit;
    if (!m_hooks.quit)
        m_hooks.quit = [] { QCoreApplication::quit(); };
    if (!m_hooks.startRecording)
        m_hooks.startRecording = [this] { return afterTheList(m_state.store().start()); };
    if (!m_hooks.backfill)
        m_hooks.backfill = [&history = m_state.history()] { return history.backfillWrapUpIfNeeded(); };
    if (!m_hooks.purge)
        m_hooks.purge = [&store = m_state.store()] { store.archive().purgeExpiredAudio(); };
}

namespace {

Task<void> untilListed(HistoryStore *history)
{
    while (!history->isListed())
        co_await nextSignal(history, &HistoryStore::changed);
}

Task<void> untilShown(QPointer<MainWindow> window)
{
    if (window && !window->isListShown())
        co_await nextSignal(window.data(), &MainWindow::listFirstShown);
}

} // namespace

Task<void> AppLauncher::afterTheList(Task<void> work)
{
    // The speech recognizer reads its model as a recording starts, on a thread of its own: at
    // launch it would take the processor from the list being filled and shown. The main window
    // says when it has shown its list; another window, when the history holds its rows.
    const QPointer<MainWindow> window = qobject_cast<MainWindow *>(m_windowHost ? m_windowHost->window() : nullptr);
    try {
        if (window)
            co_await withTimeout(listWaitSeconds, untilShown(window));
        else
            co_await withTimeout(listWaitSeconds, untilListed(&m_state.history()));
    } catch (const TimeoutError &) {
        // A list that takes longer (a folder whose index is being built) waits for no recording.
    } catch (const SignalSourceDestroyed &) {}
    co_await std::move(work);
}

AppLauncher::~AppLauncher()
{
    for (TaskHandle &task : m_tasks)
        task.cancel();
    m_state.clock().cancelTimer(m_iconTimer);
    m_state.clock().cancelTimer(m_purgeTimer);
}

Task<void> AppLauncher::afterDelay(double seconds, std::function<Task<void>()> work)
{
    // Nothing cuts the sleep short but the end of the launcher, after which nothing runs.
    try {
        co_await sleepForSeconds(seconds);
    } catch (const CancellationError &) {
        co_return;
    }
    co_await work();
}

namespace {

Task<void> runNow(std::function<Task<void>()> work)
{
    // Its start is posted: a launcher that ended before it leaves nothing to start.
    const bool cancelled = co_await isCancelled();
    if (cancelled)
        co_return;
    co_await work();
}

} // namespace

bool AppLauncher::run(const QProcessEnvironment &env)
{
    // 1. Hosted by a test runner: nothing at all.
    if (isHostedByTestRunner(env))
        return false;
    // 2. A tray application: closing its last window does not end it.
    if (qApp)
        QGuiApplication::setQuitOnLastWindowClosed(false);

    // 3. The appearance.
    AppSettings &settings = m_state.settings();
    settings.applyAppearance();

    // 4, 5. Usage events: start, "app_open", the snapshot, and "activation" once.
    sendLaunchEvents(m_state.analytics(), settings);

    // 6. The updater's scheduled checks; 7. the policy poll.
    if (m_hooks.startUpdater)
        m_hooks.startUpdater();
    m_state.versionGate().start(m_state.clock());

    // 8. The tray item, drawn once.
    m_windowHost = std::make_unique<MainWindowHost>(m_state,
                                                    MainWindowHost::Hooks{m_hooks.makeWindow, m_hooks.trayAvailable,
                                                                          m_hooks.confirmQuit, m_hooks.quit,
                                                                          m_hooks.windowKeepsFrame});
    StatusItem::Hooks items;
    items.showWindow = [this] { m_windowHost->showWindow(); };
    items.windowVisible = [this] { return m_windowHost->windowVisible(); };
    items.quit = m_hooks.quit;
    m_statusItem = std::make_unique<StatusItem>(m_state, std::move(items));
    m_statusItem->install();

    // 9. The icon timer; 10. the main window at every launch, answering the keys of the menu's
    // commands with shortcuts as the open menu does.
    armIconTimer();
    m_windowHost->showWindow();
    m_windowHost->window()->addActions(m_statusItem->sharedActions());

    // 11. The demo seed, else the autosaved live session.
    TranscriptStore &store = m_state.store();
    m_demoSeedLoaded = store.loadDemoSeedIfPresent();
    if (!m_demoSeedLoaded)
        store.restoreCurrentSessionIfPresent();

    // 12. The recording at launch.
    AutoStartInput input;
    input.environmentAsks = environmentAsksAutoStart(env);
    input.autoStartOnLaunch = settings.autoStartOnLaunch();
    input.onboardingCompleted = settings.onboardingCompleted();
    input.demoSeedLoaded = m_demoSeedLoaded;
    input.running = store.isRunning();
    input.obsolete = m_state.versionGate().isObsolete();
    m_autoStarted = shouldAutoStart(input);
    if (m_autoStarted)
        m_tasks << spawn(runNow(m_hooks.startRecording), m_state.clock());

    // 13. The wrap-up back-fill after 30 s; 14. the audio purge after 60 s; 15. then daily.
    m_tasks << spawn(afterDelay(backfillDelaySeconds, m_hooks.backfill), m_state.clock());
    std::function<void()> purge = m_hooks.purge;
    m_tasks << spawn(afterDelay(purgeDelaySeconds,
                                [purge]() -> Task<void> {
                                    purge();
                                    co_return;
                                }),
                     m_state.clock());
    armDailyPurge();
    return true;
}

void AppLauncher::armIconTimer()
{
    m_iconTimer = m_state.clock().startTimer(secondsToDuration(iconIntervalSeconds), [this] {
        m_iconTimer = 0;
        if (m_statusItem)
            m_statusItem->tick();
        armIconTimer();
    });
}

void AppLauncher::armDailyPurge()
{
    m_purgeTimer = m_state.clock().startTimer(secondsToDuration(purgeIntervalSeconds), [this] {
        m_purgeTimer = 0;
        m_hooks.purge();
        armDailyPurge();
    });
}

} // namespace tovra
