#pragma once

#include "core/async/clock.h"
#include "core/async/lifetimeguard.h"
#include "core/async/task.h"

#include <QUrl>
#include <QWidget>

#include <functional>
#include <optional>

class QGroupBox;
class QLabel;
class QNetworkAccessManager;
class QProgressBar;
class QPushButton;
class QVBoxLayout;

namespace tovra {

class AppSettings;
class OllamaPullState;

// The onboarding's local AI step. With enough memory it checks the local Ollama server on each
// visit, makes it the backend of the three roles when that is the user's default (once), and
// shows the default model's state with its download; with less it says how to choose an AI in
// the settings. Main thread.
class OnboardingLocalAIPage final : public QWidget
{
    Q_OBJECT

public:
    struct Services
    {
        AppSettings *settings = nullptr;
        QNetworkAccessManager *network = nullptr; // none: nothing is checked
        OllamaPullState *pull = nullptr; // none: no download
        // The machine's physical memory in bytes.
        std::function<quint64()> physicalMemory;
        // The root of the local Ollama server.
        QUrl ollamaBase;
        Clock *clock = &Clock::system();
    };

    OnboardingLocalAIPage(Services services, QWidget *parent);

    // The step is shown: checks the server again (in the background).
    void visit();
    // OnboardingView::ollamaIsDefaultTarget.
    bool ollamaIsDefaultTarget() const;

private:
    QGroupBox *buildModelRow(QWidget *parent);
    void addSmallMemoryBranch(QVBoxLayout *layout);
    Task<void> setupLocalAI();
    void useOllama(const QUrl &base);
    Task<void> pullModel(QString model);
    void updateModelRow();
    bool compatibleServerIsOllama() const;

    Services m_services;
    LifetimeGuard m_guard;
    bool m_localSetupDone = false;
    bool m_probing = false;
    std::optional<bool> m_ollamaAnswered;
    // The configured compatible server's root, when it answered while Ollama's address did not.
    std::optional<QUrl> m_configuredAnswered;
    std::optional<bool> m_modelInstalled;

    QLabel *m_modelName = nullptr;
    QLabel *m_modelDetail = nullptr;
    QLabel *m_modelError = nullptr;
    QProgressBar *m_modelSpinner = nullptr;
    QProgressBar *m_modelBar = nullptr;
    QLabel *m_modelProgress = nullptr;
    QLabel *m_modelInstalledLabel = nullptr;
    QPushButton *m_modelDownload = nullptr;
    QPushButton *m_modelRecheck = nullptr;
    QLabel *m_ollamaMissing = nullptr;
    QLabel *m_configuredServer = nullptr;
    QLabel *m_waitNote = nullptr;
};

} // namespace tovra
