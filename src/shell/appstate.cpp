/*
 * Builds the application's object graph in one constructor and takes it down in a fixed order. The
 * basic services come first, borrowed from the Config or supplied here; the model managers,
 * settings and analytics are built on them, then the saved history, the live controller and the
 * live chat. Later parts are handed pointers, references or callbacks into earlier ones, so the
 * constructor's statements and the destructor's resets must both follow those dependencies. The
 * remaining methods feed the live chat, pass on update requests and make the Google sign-in and
 * calendar objects.
 */
#include "shell/appstate.h"

#include "assist/conversationmodel.h"
#include "assist/duckduckgosearch.h"
#include "assist/relatedsessions.h"
#include "audio/audiosourceprobe.h"
#include "audio/whispermodelmanager.h"
#include "calendar/googleauth.h"
#include "calendar/googlecalendarservice.h"
#include "core/settings/analytics.h"
#include "core/settings/appsettings.h"
#include "core/settings/settingsstore.h"
#include "llm/devicebackends.h"
#include "llm/llmproviderfactory.h"
#include "llm/localmodelmanager.h"
#include "llm/ollamapullstate.h"
#include "models/hubclient.h"
#include "platform/desktopurlopener.h"
#include "platform/pulseoutputapplister.h"
#include "platform/pulsepermissions.h"
#include "platform/secretservicestore.h"
#include "platform/unavailablelocalmodelruntime.h"
#include "platform/unavailableondevicemodel.h"
#include "platform/unavailablewhisperruntime.h"
#include "platform/whisperserverruntime.h"
#include "platform/x11windowtitlelister.h"
#include "session/livechat.h"
#include "shell/appearance.h"
#include "shell/versiongate.h"
#include "views/linkopening.h"

#include <QApplication>
#include <QNetworkAccessManager>
#include <QThreadPool>

namespace tovra {

namespace {

// Returns a pointer to use either way: a given object is borrowed and own stays empty, otherwise
// make builds one and own keeps it alive. Callers spell out T because it cannot be deduced from a
// lambda passed as the std::function.
template<class T>
T *ownOrGiven(T *given, std::unique_ptr<T> &own, const std::function<std::unique_ptr<T>()> &make)
{
    if (given)
        return given;
    own = make();
    return own.get();
}

// The Whisper server of the settings, with its key read on the thread pool (the keyring may keep
// the caller waiting).
Task<WhisperServerRuntime::Server> whisperServer(AppSettings *settings, SecretStore *secrets)
{
    WhisperServerRuntime::Server server;
    server.address = settings->whisperServerURL();
    // The job captures the store pointer by value and nothing of the coroutine, so it can still
    // finish after the coroutine is gone. The store itself must live until the job ends, which the
    // wait in ~AppState ensures. A key that is not there becomes an empty string.
    auto read = [secrets] {
        return secrets->get(QString::fromLatin1(AppSettings::whisperServerAccount)).value_or(QString()).trimmed();
    };
    server.key = co_await runInPool(std::move(read));
    co_return server;
}

} // namespace

AppState::AppState(Config config)
    : m_info(config.info)
{
    m_defaults = ownOrGiven<SettingsStore>(config.defaults, m_ownDefaults,
                                           [] { return SettingsStore::openFile(SettingsStore::standardPath()); });
    // The system clock is not owned by the graph, so unlike the services around it the clock has
    // no owning member.
    m_clock = config.clock ? config.clock : &Clock::system();
    m_network = ownOrGiven<QNetworkAccessManager>(config.network, m_ownNetwork,
                                                  [] { return std::make_unique<QNetworkAccessManager>(); });
    m_secrets =
        ownOrGiven<SecretStore>(config.secrets, m_ownSecrets, [] { return std::make_unique<SecretServiceStore>(); });
    m_urlOpener =
        ownOrGiven<URLOpener>(config.urlOpener, m_ownURLOpener, [] { return std::make_unique<DesktopURLOpener>(); });
    m_permissions = ownOrGiven<Permissions>(config.permissions, m_ownPermissions,
                                            [] { return std::make_unique<PulsePermissions>(); });
    // Settled once, so that the Whisper and the local model managers use the same hub.
    const QUrl hubBase = config.hubBase.isEmpty() ? HubClient::defaultBase() : config.hubBase;

    // The graph, in its order.
    m_ollama = std::make_unique<OllamaPullState>(*m_network);
    m_whisperModels = std::make_unique<WhisperModelManager>(*m_network, hubBase, *m_clock);
    m_whisperModels->refreshDisk();
    // The build number is the one the application information names, as the menu and the
    // updater read it.
    m_versionGate = std::make_unique<VersionGate>(*m_defaults, *m_network,
                                                  config.policyURL.value_or(VersionGate::configuredPolicyURL()),
                                                  VersionGate::buildNumber(m_info), config.allowLoopbackHTTP);
    // The appearance is applied to the widgets of a GUI application only.
    AppSettings::AppearanceApplier applier;
    if (qobject_cast<QApplication *>(QCoreApplication::instance()))
        applier = [](AppAppearance appearance) { tovra::applyAppearance(appearance); };
    m_settings = std::make_unique<AppSettings>(*m_defaults, std::move(applier));

    // What the controller and the windows call on.
    m_analytics = std::make_unique<Analytics>(*m_settings, *m_defaults, m_info, *m_network, *m_clock);
    // The callback looks up m_analytics when a link event is sent, not now.
    m_links = std::make_unique<LinkOpening>(*m_urlOpener, [this](const QString &name) { m_analytics->send(name); });
    // Both flags are taken from the config before the unavailable runtimes stand in for empty
    // pointers; afterwards the two cases would look alike. AppWindows reads them to mark models
    // that cannot run.
    m_runsWhisper = config.whisperRuntime != nullptr;
    m_runsLocalModels = config.localModelRuntime != nullptr;
    m_localModels = std::make_unique<LocalModelManager>(
        *m_defaults,
        config.localModelRuntime ? config.localModelRuntime : std::make_shared<UnavailableLocalModelRuntime>(),
        *m_network, hubBase, *m_clock);
    // Kept as a shared member because the history and the controller below receive only the plain
    // pointer.
    m_onDevice = config.onDeviceModel ? config.onDeviceModel : std::make_shared<UnavailableOnDeviceModel>();
    // The provider factory in the next statement takes these backends by reference, and they in
    // turn take the on-device model and the local model manager, so the three are built in this
    // order.
    m_backends = std::make_unique<DeviceBackends>(m_onDevice, *m_localModels);
    m_models = std::make_unique<LLMProviderFactory>(*m_secrets, *m_network, *m_backends);
    m_search = std::make_unique<DuckDuckGoSearch>(*m_network);
    m_audioSources = std::make_unique<AudioSourceProbe>(
        config.outputApps ? config.outputApps : std::make_shared<PulseOutputAppLister>(),
        config.windowTitles ? config.windowTitles : std::make_shared<X11WindowTitleLister>(), *m_clock);
    m_googleAuth = makeGoogleAuth();

    // The history gets plain pointers and owns none of these services; the destructor resets it
    // while they still exist.
    HistoryStore::Services history;
    history.settings = m_settings.get();
    history.clock = m_clock;
    history.models = m_models.get();
    history.onDeviceModel = m_onDevice.get();
    history.sendEvent = [this](const QString &name, const AnalyticsParams &params) { m_analytics->send(name, params); };
    m_history = std::make_unique<HistoryStore>(std::move(history));

    // The controller's services also point at the history, which is why the history is built first
    // and reset after the controller.
    TranscriptStore::Services services;
    services.settings = m_settings.get();
    services.history = m_history.get();
    services.clock = m_clock;
    services.models = m_models.get();
    services.search = m_search.get();
    services.onDeviceModel = m_onDevice.get();
    services.audioSources = m_audioSources.get();
    services.sendEvent = [this](const QString &name, const AnalyticsParams &params) {
        m_analytics->send(name, params);
    };
    services.recording.permissions = m_permissions;
    services.recording.whisperModels = m_whisperModels.get();
    // The Whisper server while one is set; else the in-process runtime, when the build has one.
    AppSettings *settings = m_settings.get();
    // Plain local pointers let the two lambdas below capture the services themselves instead of
    // this. Both services outlast m_store, which the destructor body resets before any member is
    // destroyed.
    SecretStore *secrets = m_secrets;
    // The runtime is given a function, not a ready Server, so each call of it reads the address
    // and the key afresh.
    auto server = std::make_shared<WhisperServerRuntime>(
        *m_network, [settings, secrets] { return whisperServer(settings, secrets); });
    services.recording.whisperRuntime = std::make_shared<SelectedWhisperRuntime>(
        [settings] { return settings->hasWhisperServer(); }, std::move(server),
        config.whisperRuntime ? config.whisperRuntime : std::make_shared<UnavailableWhisperRuntime>());
    // The calendar monitor of recordings bound to events: the sign-in of the build's OAuth
    // client (the refresh token in the keyring) and the queries of the chosen calendar.
    services.makeCalendarService = [this](const AppSettings &current) { return makeCalendarService(current); };
    // Runs after the defaults are filled in, so it can replace any of them, and before the
    // controller takes the services. The history is already built and is not affected by changes
    // made here.
    if (config.adjustStore)
        config.adjustStore(services);
    m_store = std::make_unique<TranscriptStore>(std::move(services));

    // Must exist before the live chat asks for its transcript, because liveTranscript dereferences
    // it without a check.
    m_liveRelated = std::make_unique<RelatedContextBox>();

    // Starts from the callbacks for the live session and replaces three of them. The replacements
    // go through this and reach m_store and m_liveRelated at each call, so the chat must be reset
    // before both.
    ConversationModel::Callbacks callbacks = liveChatCallbacks(m_store->live());
    callbacks.transcript = [this] { return liveTranscript(); };
    callbacks.segments = [this] {
        QStringList texts;
        // These are the bare texts in the session's order; the related context is added only to
        // the full transcript.
        for (const TranscriptSegment &segment : m_store->live().segments())
            texts << segment.text;
        return texts;
    };
    callbacks.subjectProvider = [this] { return liveSubject(); };
    m_liveConversation =
        std::make_unique<ConversationModel>(*m_settings, *m_models, std::move(callbacks), m_ollama.get());
}

AppState::~AppState()
{
    // Thread-pool jobs use the services (the keyring, the settings) through plain pointers while
    // the task that started them may already be cancelled: they end before any service goes.
    QThreadPool::globalInstance()->waitForDone();
    // The chat and the controller go before what they use.
    m_liveConversation.reset();
    // The box goes after the chat that reads it, and the controller goes before the history it
    // points to. The other members follow after this body in reverse order of declaration, so the
    // owned services, declared ahead of the graph, outlast it.
    m_liveRelated.reset();
    m_store.reset();
    m_history.reset();
}

QString AppState::liveTranscript() const
{
    return m_liveRelated->withContext(m_store->live().fullText());
}

QString AppState::liveSubject() const
{
    // A bound event wins even when its title is empty: with a bound event without a title and a
    // current event "Lunch", the subject is empty, not "Lunch".
    if (const std::optional<CalEvent> &bound = m_store->live().sessionEvent())
        return bound->title;
    if (const std::optional<CalEvent> &current = m_store->live().currentEvent())
        return current->title;
    return {};
}

// Runs the handler first and then emits the signal, which goes out even when no handler is
// installed.
void AppState::requestUpdateCheck()
{
    if (m_updateCheck)
        m_updateCheck();
    Q_EMIT updateCheckRequested();
}

// Makes a new service for each call, with the calendar chosen at that moment, while all of them
// share the graph's one sign-in. The constructor must therefore have set m_googleAuth before
// anything asks for a service.
std::shared_ptr<GoogleCalendarService> AppState::makeCalendarService(const AppSettings &settings) const
{
    return std::make_shared<GoogleCalendarService>(*m_googleAuth, settings.calendarID(), *m_network);
}

// Also called by the constructor for m_googleAuth, so the network, secrets and URL opener pointers
// must be set by then. Separate sign-ins still share the same secret store.
std::unique_ptr<GoogleAuth> AppState::makeGoogleAuth() const
{
    return std::make_unique<GoogleAuth>(m_info.googleOAuthClientID(), m_info.googleOAuthClientSecret(),
                                        GoogleAuth::Services{m_network, m_secrets, m_urlOpener, {}});
}

} // namespace tovra
