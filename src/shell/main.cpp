// Tovra's entry point: the object graph, the end of the process and the computer's sleep, then
// the launch sequence (the tray, the main window, a recording when asked for, the timers).
//
// With ORVANE_AUTOSTART=1 it records at once (the computer's audio and the microphone, or the
// sound file named by ORVANE_TESTWAV). On SIGTERM, SIGINT or SIGHUP (or logind's shut-down, or
// a quit) the live session is written to the autosave file; the next start restores it, and when
// that last write failed the process ends with a failure status. Status lines are printed as they
// change.

#include "core/async/mainexecutor.h"
#include "core/records/sessionpersistence.h"
#include "core/settings/applanguage.h"
#include "core/settings/appsettings.h"
#include "core/settings/settingsstore.h"
#include "core/text/catalogue.h"
#include "core/text/systemlog.h"
#include "platform/sleepsignals.h"
#include "platform/terminationsignals.h"
#include "session/historystore.h"
#include "session/transcriptstore.h"
#include "settings_ui/updatercontroller.h"
#include "shell/appearance.h"
#include "shell/applaunch.h"
#include "shell/appstate.h"
#include "shell/appwindows.h"
#include "shell/desktopidentity.h"
#include "shell/displaycheck.h"
#include "shell/mainwindow.h"
#include "shell/testdriver.h"
#include "views/audioplayer.h"

#include <QApplication>
#include <QCoreApplication>
#include <QProcessEnvironment>
#include <QSystemTrayIcon>
#include <QTextStream>

#include <cstdlib>
#include <memory>

using namespace tovra;

namespace {

// What the session store holds, at the start: said once the history has read the saved
// sessions (on the thread pool; the main window asks for that read when it appears).
void reportStore(const TranscriptStore &store, HistoryStore &history, Clock &clock)
{
    const auto report = [&store, &history] {
        QTextStream out(stdout);
        out << "Tovra: " << history.sessions().size() << " saved session(s) in " << SessionPersistence::directory()
            << '\n';
        if (!store.live().segments().isEmpty())
            out << "An autosaved live session is waiting (" << store.live().segments().size() << " line(s)).\n";
        out.flush();
    };
    if (history.loadCount() > 0 && !history.isLoading()) {
        report();
        return;
    }
    auto once = std::make_shared<QMetaObject::Connection>();
    *once = QObject::connect(&history, &HistoryStore::reloaded, &history, [once, report] {
        QObject::disconnect(*once);
        report();
    });
    if (history.loadCount() == 0)
        spawn(history.reload(), clock);
}

} // namespace

int main(int argc, char **argv)
{
    chooseMediaBackend(); // before any media object
    // Without the platform plugin Qt would choose, and no display to fall back to, Qt aborts
    // while it builds the application object: name the missing package instead.
    {
        QStringList arguments;
        for (int i = 0; i < argc; ++i)
            arguments << QString::fromLocal8Bit(argv[i]);
        const QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        const QString package =
            DisplayCheck::missingPackage(environment, arguments, DisplayCheck::pluginFolders(environment));
        if (!package.isEmpty()) {
            // The catalogue needs an application object; this one shows no window.
            QCoreApplication core(argc, argv);
            QCoreApplication::setApplicationName(QStringLiteral("Tovra"));
            Catalogue::setEnglish(AppLanguage::isEnglish(*SettingsStore::openFile(SettingsStore::standardPath())));
            QTextStream(stderr)
                << Tr::tr("Tovra AI のウィンドウを Wayland で表示できません: Qt の Wayland 用プラグインがなく、X11 "
                          "のディスプレイもありません。%1 をインストールしてください。")
                       .arg(package)
                << '\n';
            return EXIT_FAILURE;
        }
    }
    QApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("Tovra"));
    QGuiApplication::setApplicationDisplayName(QStringLiteral("Tovra AI"));
    QGuiApplication::setQuitOnLastWindowClosed(false);
    // Docks, task switchers and the notification area know the windows by the desktop entry.
    DesktopIdentity::apply();

    const auto defaults = SettingsStore::openFile(SettingsStore::standardPath());
    const bool english = AppLanguage::isEnglish(*defaults);
    Catalogue::setEnglish(english);
    // A proportional Japanese font for the interface, whatever fontconfig prefers for the locale.
    applyApplicationFont();
    // Qt's own dialogs and menus speak the interface language too.
    if (!Catalogue::setQtTexts(english))
        SystemLog::write(SystemLog::Level::Info,
                         QStringLiteral("Qt の日本語の翻訳を読み込めません(qt6-translations-l10n がありません)"));

    // Destroyed after the graph: the tasks its end cancels (those waiting for a job of the
    // thread pool among them) finish here rather than being left behind when no event loop turns
    // any more.
    struct FinishCancelledTasks
    {
        ~FinishCancelledTasks() { mainthread::settle(); }
    } finishCancelledTasks;
    AppState::Config config;
    config.defaults = defaults.get();
    AppState state(std::move(config));
    // The saved sessions' rows are read from their index while the windows are built.
    state.history().listEarly();
    TranscriptStore &store = state.store();

    TerminationSignals termination;
    endOnTermination(store, termination);
    SleepSignals sleep;
    pauseCaptureDuringSleep(store.recording(), sleep);

    QObject::connect(&store, &TranscriptStore::changed, &store, [&store](TranscriptStore::Field field) {
        if (field != TranscriptStore::Field::StatusMessage)
            return;
        QTextStream out(stdout);
        out << "Tovra: " << store.statusMessage() << Qt::endl;
    });

    auto windows = std::make_unique<AppWindows>(state);
    AppLauncher::Hooks hooks;
    hooks.makeWindow = [&windows] {
        return windows->mainWindow([] { return QSystemTrayIcon::isSystemTrayAvailable(); },
                                   [] { QCoreApplication::quit(); });
    };
    hooks.windowKeepsFrame = true;
    hooks.startUpdater = [&windows] { windows->updater().start(); };
    auto launcher = std::make_unique<AppLauncher>(state, std::move(hooks));
    if (launcher->run())
        reportStore(store, state.history(), state.clock());
#ifdef TOVRA_TEST_DRIVER
    std::unique_ptr<TestDriver> driver;
    if (qEnvironmentVariable("TOVRA_TEST_DRIVER") == u"1")
        driver = std::make_unique<TestDriver>(state, *windows, launcher->statusItem());
#endif
    const int code = app.exec();
#ifdef TOVRA_TEST_DRIVER
    driver.reset();
#endif
    // The windows end first, and the tasks they cancel (requests on the graph's network) finish
    // while the graph still stands.
    launcher.reset();
    windows.reset();
    mainthread::drain();
    // The live session that could not be written at the end is lost to the next start: say so.
    return store.lastWordFailed() ? EXIT_FAILURE : code;
}
