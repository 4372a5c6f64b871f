#pragma once

#include "core/async/clock.h"
#include "core/async/lifetimeguard.h"
#include "core/async/task.h"
#include "core/settings/options.h"

#include <QStringList>
#include <QUrl>
#include <QWidget>

#include <functional>
#include <memory>

class QGroupBox;
class QNetworkAccessManager;

namespace tovra {

class AppSettings;
class ModelRowSource;
class OllamaPullState;
class OnDeviceLanguageModel;
class SecretStore;

// The "AI モデル" tab of the settings window: the model of each role, the on-device model's
// availability, the keys and default models of the hosted APIs, the OpenAI-compatible server with
// its Ollama models and pulls, and the local speech and language models with download, cancel,
// resume and delete. Every hosted API of BackendTable has a section of its own. Every control
// writes its setting at once; keys go to the secret store only.
// Main thread.
class AIModelsTab final : public QWidget
{
    Q_OBJECT

public:
    struct Services
    {
        AppSettings *settings = nullptr;
        SecretStore *secrets = nullptr;
        QNetworkAccessManager *network = nullptr;
        OllamaPullState *pull = nullptr;
        ModelRowSource *whisperModels = nullptr;
        ModelRowSource *localModels = nullptr;
        // Asked for its availability each time the tab is shown; none reads as unavailable.
        const OnDeviceLanguageModel *onDevice = nullptr;
        // Whether the live session is recording (the in-use rule of the speech models).
        std::function<bool()> isRecording;
        // Builds the rows of the role section (the speech engine and the three roles) into the
        // given parent; without it the section shows its help text only.
        std::function<QWidget *(QWidget *parent)> rolePickers;
        // The suggested model identifiers of a hosted backend, for the model menus; none: those of
        // its row of BackendTable.
        std::function<QStringList(AIBackend)> presets;
        Clock *clock = &Clock::system();
    };

    explicit AIModelsTab(Services services, QWidget *parent = nullptr);
    ~AIModelsTab() override;

    // The settings window appeared: reads each backend's key from the secret store once, off the
    // main thread (writing nothing), rescans the model folders and probes the OpenAI-compatible
    // server.
    void windowAppeared();
    // Probes the server of the OpenAI-compatible base for Ollama and its installed models.
    Task<void> refreshOllama();
    // The recording state changed (the window forwards the controller's isRunning).
    void recordingChanged();

    // Checks the Whisper server of the settings (its model list, or a short silent clip).
    Task<void> refreshWhisperServer();
    // Only when the server's own API answered the last check.
    bool whisperServerRunning() const;
    bool isCheckingWhisperServer() const;

    bool ollamaRunning() const;
    // Whether a probe of the server is still out.
    bool isCheckingOllama() const;
    QStringList ollamaModels() const;

private:
    // A section under the last one.
    QGroupBox *addSection(const QString &title);
    // The sections: the model of each role, the on-device model (none here, so it says which
    // choices work), a section per hosted API, the OpenAI-compatible server, Ollama's models and
    // the local models (Whisper's and the general ones).
    void addRolesSection();
    void addOnDeviceSection();
    void addHostedSections();
    void addCompatibleSection();
    void addOllamaSection();
    void addWhisperServerSection();
    void addLocalModelSections();
    // The sections follow the settings they show.
    void followSettings();
    // The tasks behind the operations, given a watch taken when the operation was called (a task
    // starts later; the tab may be gone by then).
    Task<void> refreshOllamaRun(LifetimeGuard::Watch watch);
    Task<void> refreshWhisperServerRun(LifetimeGuard::Watch watch);
    void updateWhisperServer();
    Task<void> pullThenRefresh(QString model, QUrl base);
    Task<void> pullThenRefreshRun(QString model, QUrl base, LifetimeGuard::Watch watch);
    bool whisperInUse(const QString &id) const;
    void updateOnDevice();
    void updateOllama();

    struct Private;
    std::unique_ptr<Private> d;
};

} // namespace tovra
