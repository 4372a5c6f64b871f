#pragma once

#include "core/async/clock.h"
#include "core/settings/appinfo.h"
#include "session/historystore.h"
#include "session/transcriptstore.h"

#include <QObject>
#include <QString>
#include <QStringList>
#include <QUrl>

#include <functional>
#include <memory>
#include <optional>

class QNetworkAccessManager;

namespace tovra {

class Analytics;
class AppSettings;
class AudioSourceProbe;
class ConversationModel;
class DeviceBackends;
class DuckDuckGoSearch;
class GoogleAuth;
class GoogleCalendarService;
class LinkOpening;
class LLMProviderFactory;
class LocalModelManager;
class LocalModelRuntime;
class OllamaPullState;
class OnDeviceLanguageModel;
class OutputAppLister;
class Permissions;
class RelatedContextBox;
class SecretStore;
class SettingsStore;
class URLOpener;
class VersionGate;
class WhisperModelManager;
class WhisperRuntime;
class WindowTitleLister;

// The one object graph of the application: the settings, the live session controller, the chat
// about the live transcript and its related-context box, the version gate, the model managers,
// analytics, and the services they run on. Built once by the program (or by a test, with fakes
// of what cannot run there) and kept until the process ends; every window takes its objects from
// here. Main thread.
//
// Construction order: the Ollama pull state, the Whisper model manager (its disk use measured at
// once), the version gate (its cached decision applied), the settings, the saved history (read
// when the main window first appears), the controller over the settings and the history, the related-context box, the
// live chat wired to the controller and the box.
class AppState final : public QObject
{
    Q_OBJECT

public:
    // What the graph is built on. Every pointer left empty is built here with the real Linux
    // service (the Secret Service, the desktop's URL handlers, the sound server, X11, the
    // unavailable model runtimes); tests hand in fakes. What is handed in must outlive the graph.
    struct Config
    {
        SettingsStore *defaults = nullptr; // the settings file at SettingsStore::standardPath() when empty
        Clock *clock = nullptr; // the system clock when empty
        QNetworkAccessManager *network = nullptr;
        AppInfo info = AppInfo::current();
        std::optional<QUrl> policyURL; // VersionGate::configuredPolicyURL() when not given
        bool allowLoopbackHTTP = false; // tests: a policy host on a loopback address over plain http
        QUrl hubBase; // the model hub; HubClient::defaultBase() when empty
        SecretStore *secrets = nullptr;
        URLOpener *urlOpener = nullptr;
        Permissions *permissions = nullptr;
        std::shared_ptr<OutputAppLister> outputApps;
        std::shared_ptr<WindowTitleLister> windowTitles;
        std::shared_ptr<OnDeviceLanguageModel> onDeviceModel;
        std::shared_ptr<LocalModelRuntime> localModelRuntime;
        std::shared_ptr<WhisperRuntime> whisperRuntime;
        // Last changes to the controller's services before it is built (engines, capture, test
        // audio).
        std::function<void(TranscriptStore::Services &)> adjustStore;
    };

    explicit AppState(Config config);
    ~AppState() override;

    AppState(const AppState &) = delete;
    AppState &operator=(const AppState &) = delete;

    // The graph's parts, in construction order.
    OllamaPullState &ollama() const { return *m_ollama; }
    WhisperModelManager &whisperModels() const { return *m_whisperModels; }
    VersionGate &versionGate() const { return *m_versionGate; }
    AppSettings &settings() const { return *m_settings; }
    HistoryStore &history() const { return *m_history; }
    TranscriptStore &store() const { return *m_store; }
    RelatedContextBox &liveRelated() const { return *m_liveRelated; }
    ConversationModel &liveConversation() const { return *m_liveConversation; }

    // The services beneath them.
    SettingsStore &defaults() const { return *m_defaults; }
    Clock &clock() const { return *m_clock; }
    QNetworkAccessManager &network() const { return *m_network; }
    const AppInfo &info() const { return m_info; }
    SecretStore &secrets() const { return *m_secrets; }
    URLOpener &urlOpener() const { return *m_urlOpener; }
    LinkOpening &links() const { return *m_links; }
    Permissions &permissions() const { return *m_permissions; }
    Analytics &analytics() const { return *m_analytics; }
    LocalModelManager &localModels() const { return *m_localModels; }
    const LLMProviderFactory &models() const { return *m_models; }
    const DuckDuckGoSearch &search() const { return *m_search; }
    OnDeviceLanguageModel &onDeviceModel() const { return *m_onDevice; }
    // Whether the graph was given a runtime that runs the Whisper models, and the local language
    // models (without one they are downloaded but cannot run).
    bool runsWhisperModels() const { return m_runsWhisper; }
    bool runsLocalModels() const { return m_runsLocalModels; }
    AudioSourceProbe &audioSources() const { return *m_audioSources; }
    GoogleAuth &googleAuth() const { return *m_googleAuth; }
    // The queries of the calendar chosen in settings, over the graph's sign-in.
    std::shared_ptr<GoogleCalendarService> makeCalendarService(const AppSettings &settings) const;
    // A sign-in of its own for a window that links the account (the onboarding).
    std::unique_ptr<GoogleAuth> makeGoogleAuth() const;

    // The live chat's providers, read at each call: the transcript (with the related context
    // under its heading while the box is on and has text) and the subject (the bound event's
    // title, else the current event's, else empty).
    QString liveTranscript() const;
    QString liveSubject() const;

    // Asks the main window to open the settings window (the status menu's "設定…").
    void requestSettings() { Q_EMIT openSettingsRequested(); }
    // An immediate, user-visible update check (the status menu, the update-required screen);
    // the updater installs its handler here.
    void requestUpdateCheck();
    void setUpdateCheckHandler(std::function<void()> handler) { m_updateCheck = std::move(handler); }

Q_SIGNALS:
    // The "openTovraSettings" notification: the main window answers by opening the settings.
    void openSettingsRequested();
    // The update check was asked for (after the handler ran).
    void updateCheckRequested();

private:
    const AppInfo m_info;
    // Owned services, built when the config left them empty.
    std::unique_ptr<SettingsStore> m_ownDefaults;
    std::unique_ptr<QNetworkAccessManager> m_ownNetwork;
    std::unique_ptr<SecretStore> m_ownSecrets;
    std::unique_ptr<URLOpener> m_ownURLOpener;
    std::unique_ptr<Permissions> m_ownPermissions;

    SettingsStore *m_defaults;
    Clock *m_clock;
    QNetworkAccessManager *m_network;
    SecretStore *m_secrets;
    URLOpener *m_urlOpener;
    Permissions *m_permissions;
    std::unique_ptr<LinkOpening> m_links;

    // The graph, in construction order.
    std::unique_ptr<OllamaPullState> m_ollama;
    std::unique_ptr<WhisperModelManager> m_whisperModels;
    std::unique_ptr<VersionGate> m_versionGate;
    std::unique_ptr<AppSettings> m_settings;
    std::unique_ptr<Analytics> m_analytics;
    std::unique_ptr<LocalModelManager> m_localModels;
    std::shared_ptr<OnDeviceLanguageModel> m_onDevice;
    std::unique_ptr<DeviceBackends> m_backends;
    std::unique_ptr<LLMProviderFactory> m_models;
    std::unique_ptr<DuckDuckGoSearch> m_search;
    std::unique_ptr<AudioSourceProbe> m_audioSources;
    std::unique_ptr<GoogleAuth> m_googleAuth;
    std::unique_ptr<HistoryStore> m_history;
    std::unique_ptr<TranscriptStore> m_store;
    std::unique_ptr<RelatedContextBox> m_liveRelated;
    std::unique_ptr<ConversationModel> m_liveConversation;

    std::function<void()> m_updateCheck;
    bool m_runsWhisper = false;
    bool m_runsLocalModels = false;
};

} // namespace tovra
