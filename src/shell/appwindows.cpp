/*
 * Builds the application's windows and connects them to the object graph of AppState. The
 * constructor prepares what the windows share: the updater, the login item, the file chooser and
 * the two lists of model rows. The main window and the settings window are built on first request
 * and kept in QPointers; they have no parent, so the destructor deletes them while the shared
 * helpers still exist. Windows get references, pointers and factory callbacks into AppState, which
 * must therefore outlive this object.
 */
#include "shell/appwindows.h"

#include "assist/conversationmodel.h"
#include "assist/sessionsummarizer.h"
#include "calendar/googleauth.h"
#include "calendar/googlecalendarservice.h"
#include "core/records/datamigration.h"
#include "core/settings/analytics.h"
#include "core/settings/appinfo.h"
#include "core/settings/apprelaunch.h"
#include "core/settings/appsettings.h"
#include "core/text/catalogue.h"
#include "platform/unavailablelocalmodelruntime.h"
#include "platform/unavailablewhisperruntime.h"
#include "platform/whisperserverruntime.h"
#include "settings_ui/aimodelstab.h"
#include "settings_ui/loginitem.h"
#include "settings_ui/modelpickers.h"
#include "settings_ui/modelrowsource.h"
#include "settings_ui/onboardingview.h"
#include "settings_ui/settingsstate.h"
#include "settings_ui/settingswindow.h"
#include "settings_ui/updatercontroller.h"
#include "shell/appstate.h"
#include "shell/mainwindow.h"
#include "shell/sessiondetailviews.h"
#include "shell/versiongate.h"
#include "shell/windowplacement.h"
#include "views/dialogfilechooser.h"
#include "views/sessionviewdeps.h"
#include "widgets/textscaling.h"
#include "widgets/viewcolors.h"

#include <QCoreApplication>
#include <QLabel>
#include <QVBoxLayout>

namespace tovra {

namespace {

// Wraps start() in a Task<void> that can be handed to spawn; a result of start() would be dropped.
// The coroutine keeps a reference, not a copy, so the store must outlive the recording's start.
Task<void> startRecording(TranscriptStore &store)
{
    co_await store.start();
}

} // namespace

AppWindows::AppWindows(AppState &state, QObject *parent)
    : QObject(parent)
    , m_state(state)
    , m_updater(std::make_unique<UpdaterController>(state.defaults(), state.network(), state.info().build(),
                                                    UpdaterController::configuredFeed(state.info()), state.clock()))
    , m_loginItem(std::make_unique<LoginItem>())
    , m_files(std::make_unique<DialogFileChooser>())
    , m_whisperRows(std::make_unique<WhisperRowSource>(state.whisperModels()))
    , m_localRows(std::make_unique<LocalModelRowSource>(state.localModels()))
{
    // The handler captures this, so the destructor has to take it out again. Through it,
    // AppState::requestUpdateCheck reaches the updater without AppState knowing the class.
    m_state.setUpdateCheckHandler([this] { m_updater->requestUpdateCheck(); });
    // Installed from the package, the package manager updates the program.
    m_updater->setInstallingPackage(UpdaterController::installingPackage(QCoreApplication::applicationFilePath()));
    // Models this build cannot run are not offered for download.
    // With a Whisper server set, the models are the server's.
    auto whisperRows = [this] {
        // The server is checked first, so its message wins even when the build can run the models
        // itself. The last branch matters after a change: it clears a mark set earlier, for
        // example when the server address is removed in a build with a runtime.
        if (m_state.settings().hasWhisperServer())
            m_whisperRows->setCannotRun(WhisperServerRuntime::modelsOnServer());
        else if (!m_state.runsWhisperModels())
            m_whisperRows->setCannotRun(UnavailableWhisperRuntime::message());
        else
            m_whisperRows->setCannotRun(std::nullopt);
    };
    // Called once for the state at start; the subscription hands the same closure to the address
    // setting so that later changes reach the rows too.
    whisperRows();
    state.settings().whisperServerURL.subscribe(this, whisperRows);
    // Needs no subscription, because AppState settles this flag in its constructor and does not
    // change it later.
    if (!state.runsLocalModels())
        m_localRows->setCannotRun(UnavailableLocalModelRuntime::message());
}

AppWindows::~AppWindows()
{
    // Cleared first, since AppState lives on and a later update request would otherwise call into
    // a destroyed object.
    m_state.setUpdateCheckHandler({});
    // The windows use the updater, the file chooser and the row sources through plain pointers, so
    // they must go before those members do. A window that is already gone has left its QPointer
    // null, and deleting null does nothing.
    delete m_settings;
    delete m_main;
}

MainWindow *AppWindows::mainWindow(std::function<bool()> hasTray, std::function<void()> quit)
{
    // Later calls return the same window and ignore their arguments. If the window has been
    // destroyed, the QPointer is null and a new one is built.
    if (m_main)
        return m_main;
    // The lambdas below that capture state refer to the AppState object itself, not to this local
    // name, so they remain valid after the call returns.
    AppState &state = m_state;

    SessionViewDeps deps{.settings = state.settings(),
                         .store = state.store(),
                         .links = state.links(),
                         .pull = state.ollama(),
                         .liveRelated = state.liveRelated(),
                         .history = &state.history(),
                         .files = m_files.get(),
                         .clock = &state.clock(),
                         .liveConversation = &state.liveConversation()};
    // Each call makes a separate chat with its own callbacks, while the settings, the providers
    // and the Ollama pull state are shared. The live chat is not made here: it is the one AppState
    // owns.
    deps.makeConversation = [&state](ConversationModel::Callbacks callbacks) {
        return std::make_unique<ConversationModel>(state.settings(), state.models(), std::move(callbacks),
                                                   &state.ollama());
    };
    deps.summarizer.emplace(state.settings(), state.models(), state.onDeviceModel(), state.history().writer());
    deps.googleClientID = state.info().googleOAuthClientID();
    deps.makeCalendarService = [&state](const AppSettings &settings) { return state.makeCalendarService(settings); };

    MainWindow::Views views = sessionDetailViews(std::move(deps));
    // Copies hasTray into the closure, because the original is moved into the main window further
    // down.
    views.makeOnboarding = [&state, hasTray](std::function<void()> onFinish) -> QWidget * {
        OnboardingView::Services services;
        services.settings = &state.settings();
        services.secrets = &state.secrets();
        services.permissions = &state.permissions();
        services.browser = &state.urlOpener();
        services.network = &state.network();
        services.pull = &state.ollama();
        services.sendEvent = [&state](const QString &name, const AnalyticsParams &params) {
            state.analytics().send(name, params);
        };
        services.makeAuth = [&state] { return state.makeGoogleAuth(); };
        // The callback is an ordinary function and cannot await, so the coroutine is passed to
        // spawn.
        services.startRecording = [&state] { spawn(startRecording(state.store()), state.clock()); };
        services.site = QUrl(state.info().value(QStringLiteral("SiteURL")));
        services.clock = &state.clock();
        services.trayAvailable = hasTray;
        auto *view = new OnboardingView(std::move(services));
        // With the view as context, the connection ends when the view is destroyed. The check is
        // needed because calling an empty std::function throws.
        QObject::connect(view, &OnboardingView::finished, view, [onFinish] {
            if (onFinish)
                onFinish();
        });
        return view;
    };
    // The update button goes through AppState rather than straight to m_updater, so it runs the
    // installed handler and emits updateCheckRequested like any other request.
    views.makeUpdateRequired = [&state]() -> QWidget * {
        return new UpdateRequiredView(state.versionGate(), state.urlOpener(), [&state] { state.requestUpdateCheck(); });
    };

    m_main = new MainWindow({state.settings(), state.store(), state.history(), state.defaults(), state.clock(),
                             std::move(views), [this] { openSettings(); }, std::move(hasTray), std::move(quit)});
    m_updater->setDialogParent(m_main);
    VersionGate &gate = state.versionGate();
    // Set once by hand because the signal reports only later changes; a build already marked
    // obsolete by the cached decision would otherwise open as usual.
    m_main->setObsolete(gate.isObsolete());
    // The window is the context of this connection and the next, so both end when it is deleted
    // and neither lambda runs with a null m_main.
    connect(&gate, &VersionGate::isObsoleteChanged, m_main, [this, &gate] { m_main->setObsolete(gate.isObsolete()); });
    connect(&state, &AppState::openSettingsRequested, m_main, [this] { m_main->requestOpenSettings(); });
    return m_main;
}

void AppWindows::openSettings()
{
    // Built once and then reused, so closing and reopening keeps the same window as long as it is
    // only hidden; a destroyed one is built anew.
    if (!m_settings) {
        AppState &state = m_state;
        SettingsServices services;
        services.settings = &state.settings();
        services.store = &state.store();
        services.history = &state.history();
        services.secrets = &state.secrets();
        services.network = &state.network();
        services.browser = &state.urlOpener();
        services.loginItem = m_loginItem.get();
        services.updater = m_updater.get();
        services.clock = &state.clock();
        services.startAnalytics = [&state] { state.analytics().startIfEnabled(); };
        services.relaunch = [] { AppRelaunch::now(); };
        services.copyImport = [](const QString &root) { return DataMigration::copy(root); };
        // A factory that the settings window calls with the parent for the tab. The tab borrows
        // the row sources from this object, which is one reason the destructor deletes the
        // settings window first.
        services.makeAIModelsTab = [this, &state](QWidget *parent) -> QWidget * {
            AIModelsTab::Services tab;
            tab.settings = &state.settings();
            tab.secrets = &state.secrets();
            tab.network = &state.network();
            tab.pull = &state.ollama();
            tab.whisperModels = m_whisperRows.get();
            tab.localModels = m_localRows.get();
            tab.onDevice = &state.onDeviceModel();
            // Asks the controller at each call, so the tab sees a recording that began after it
            // was built.
            tab.isRecording = [&state] { return state.store().isRunning(); };
            tab.rolePickers = [&state](QWidget *holder) { return rolePickers(state.settings(), holder); };
            tab.clock = &state.clock();
            auto *view = new AIModelsTab(std::move(tab), parent);
            return view;
        };
        services.googleClientID = state.info().googleOAuthClientID();
        services.googleClientSecret = state.info().googleOAuthClientSecret();
        m_settings = new SettingsWindow(std::move(services));
        m_settings->setObjectName(QStringLiteral("settingsWindow"));
        // The first time on the main window, within its screen; afterwards where the user left it.
        if (m_main)
            m_settings->resize(WindowPlacement::fittingClientSize(m_settings, m_main->screen(), m_settings->size()));
        // Comes after the resize, because the centred position depends on the final size.
        WindowPlacement::centreOn(m_settings, m_main);
    }
    // Showing a window that is already visible does not bring it forward, so it is also raised and
    // activated.
    m_settings->show();
    m_settings->raise();
    m_settings->activateWindow();
}

} // namespace tovra
