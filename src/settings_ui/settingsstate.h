#pragma once

#include "calendar/googleendpoints.h"
#include "core/async/lifetimeguard.h"
#include "core/async/task.h"
#include "core/records/datamigration.h"
#include "core/settings/options.h"

#include <QDateTime>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>

#include <functional>
#include <optional>

class QNetworkAccessManager;
class QWidget;

namespace tovra {

class AppSettings;
class Clock;
class LoginItem;
class ModelRowSource;
class OllamaPullState;
class OnDeviceLanguageModel;
class SecretStore;
class HistoryStore;
class TranscriptStore;
class UpdaterController;
class URLOpener;

// What the settings window is built from: the shared objects of the program (all must outlive
// the window) and the few steps tests replace. Only settings and store are required.
struct SettingsServices
{
    AppSettings *settings = nullptr;
    TranscriptStore *store = nullptr;
    // The saved sessions: a completed import has them read again; none: nobody is told.
    HistoryStore *history = nullptr;
    SecretStore *secrets = nullptr; // the API-key fields and the calendar link; none: empty fields
    QNetworkAccessManager *network = nullptr; // the Ollama probe and the calendar; none: no probe
    URLOpener *browser = nullptr; // the calendar sign-in opens the consent page with it
    LoginItem *loginItem = nullptr; // the launch-at-login switch; none: the switch stays off
    UpdaterController *updater = nullptr; // the update section; none: the section is disabled
    Clock *clock = nullptr; // the clock of the window's tasks; none: the system clock
    // Starts the usage analytics when allowed (Analytics::startIfEnabled in the program).
    std::function<void()> startAnalytics;
    // Relaunches the application (AppRelaunch::now in the program).
    std::function<void()> relaunch;
    // The folder of the session recordings; none: SessionPersistence::audioDirectory().
    std::function<QString()> audioDirectory;
    // Asks for the folder to import from; none: the folder dialog. Nothing when cancelled.
    std::function<std::optional<QString>(QWidget *parent)> chooseImportFolder;
    // The copy of an import (DataMigration::copy in the program); it runs on the thread pool.
    std::function<DataMigration::Outcome(const QString &root)> copyImport;
    // Hands a changed volume threshold to the running recording; none:
    // TranscriptStore::updateVADThreshold.
    std::function<void()> pushVADThreshold;
    // The locales this system can transcribe; none: the system speech engine's installed ones.
    std::function<QStringList()> speechLocales;
    // What the AI models tab shows besides the settings: the Ollama pull, the speech and the
    // local language models, the on-device model (each may be absent).
    OllamaPullState *pull = nullptr;
    ModelRowSource *whisperModels = nullptr;
    ModelRowSource *localModels = nullptr;
    const OnDeviceLanguageModel *onDevice = nullptr;
    // Builds the AI models tab in place of the standard one (tests).
    std::function<QWidget *(QWidget *parent)> makeAIModelsTab;
    // The Google sign-in's client and endpoints (the application information in the program).
    QString googleClientID;
    QString googleClientSecret;
    GoogleEndpoints googleEndpoints;
};

// The state that the tabs of the settings window share, and the operations they call. Every
// result stays until the next run of its operation replaces it. Main thread.
class SettingsState final : public QObject
{
    Q_OBJECT

public:
    explicit SettingsState(SettingsServices services, QObject *parent = nullptr);
    ~SettingsState() override;

    const SettingsServices &services() const { return m_services; }
    AppSettings &settings() const { return *m_services.settings; }
    TranscriptStore &store() const { return *m_services.store; }
    Clock &clock() const;

    // ---- The Ollama probe ----
    bool ollamaRunning() const { return m_ollamaRunning; }
    QStringList ollamaModels() const { return m_ollamaModels; }
    // Probes the server of the OpenAI-compatible base (settings.apiBaseURL): whether it answers
    // and the names of its models. An empty or malformed base: not running, no models, no request.
    Task<void> refreshOllama();

    // ---- Launch at login ----
    bool launchAtLogin() const { return m_launchAtLogin; }
    // Reads the login item's state into launchAtLogin.
    void readLaunchAtLogin();
    // Asks for the login item in that state, then shows the state it is really in.
    void changeLaunchAtLogin(bool enabled);

    // ---- Data import ----
    std::optional<QString> importResult() const { return m_importResult; }
    bool isImporting() const { return m_importing; }
    // Asks for a folder (at once, in the caller's turn: the dialog is modal), then the task copies
    // its data on the thread pool behind a modal progress dialog and sets importResult; a copy that copied something
    // and failed nowhere tells the saved history (HistoryStore::noteFilesImported). A cancelled dialog changes nothing.
    // One import at a time.
    Task<void> runDataImport(QWidget *parent);

    // ---- Recorded audio ----
    std::optional<QString> audioTotalText() const { return m_audioTotalText; }
    std::optional<QString> purgeResult() const { return m_purgeResult; }
    // Sums the audio folder on the thread pool and sets audioTotalText.
    Task<void> refreshAudioTotal();
    // Deletes the recordings older than the retention period (never the live session's, named
    // by its upper-case identifier), sets purgeResult and refreshes the total. Nothing below 1 day.
    Task<void> runAudioPurge();
    // The name of the live session's recording, which the purge leaves alone.
    QString liveRecordingName() const;

    // ---- Models awaiting a delete confirmation (the AI models tab) ----
    std::optional<LocalModelOption> pendingModelDelete() const { return m_pendingModelDelete; }
    void setPendingModelDelete(std::optional<LocalModelOption> value);
    std::optional<WhisperModelOption> pendingWhisperDelete() const { return m_pendingWhisperDelete; }
    void setPendingWhisperDelete(std::optional<WhisperModelOption> value);

    // A byte count as the windows show sizes (decimal units, "12.3 MB").
    static QString formatBytes(qint64 bytes);

Q_SIGNALS:
    void ollamaChanged();
    void launchAtLoginChanged();
    void importChanged();
    void audioTotalChanged();
    void purgeResultChanged();
    void pendingDeletesChanged();

private:
    // The tasks behind the operations, given a watch taken when the operation was called (a task
    // starts later; the state may be gone by then).
    Task<void> refreshOllamaRun(LifetimeGuard::Watch watch);
    Task<void> runDataImportRun(std::optional<QString> root, QPointer<QWidget> parent, LifetimeGuard::Watch watch);
    Task<void> refreshAudioTotalRun(LifetimeGuard::Watch watch);
    Task<void> runAudioPurgeRun(LifetimeGuard::Watch watch);
    QString audioDirectory() const;

    SettingsServices m_services;
    bool m_ollamaRunning = false;
    QStringList m_ollamaModels;
    bool m_launchAtLogin = false;
    std::optional<QString> m_importResult;
    bool m_importing = false;
    std::optional<QString> m_audioTotalText;
    std::optional<QString> m_purgeResult;
    std::optional<LocalModelOption> m_pendingModelDelete;
    std::optional<WhisperModelOption> m_pendingWhisperDelete;
    // Tasks still out when the state goes touch nothing of it.
    LifetimeGuard m_guard;
};

} // namespace tovra
