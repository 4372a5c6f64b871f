#pragma once

#include "core/async/clock.h"
#include "core/settings/analytics.h"

#include <QUrl>
#include <QWidget>

#include <functional>
#include <memory>

class QHBoxLayout;
class QNetworkAccessManager;

namespace tovra {

class AppSettings;
class GoogleAuth;
class OllamaPullState;
class Permissions;
class SecretStore;
class URLOpener;

// The first-run flow in five steps (welcome, sound-server permissions, consent, the local AI,
// finish with the optional calendar link), shown by the main window while onboardingCompleted is
// false. Each step is a page of its own (Onboarding*Page) with its layout and tasks; the view
// holds the pages, the dots above them and the buttons below, and turns the pages. Finishing
// writes the completion settings, sends "onboarding_completed" and emits finished(); the
// presenter closes the view then. Main thread.
class OnboardingView final : public QWidget
{
    Q_OBJECT

public:
    static constexpr int lastStep = 4;
    // The preferred frame; the step shown widens it when its texts need more (a longer
    // translation, a larger font). On a lower screen the view goes down to minimumHeight and the
    // step scrolls.
    static constexpr int frameWidth = 540;
    static constexpr int frameHeight = 580;
    static constexpr int minimumHeight = 400;
    // Physical memory from which the local AI becomes the default of the three roles (16 GiB).
    static constexpr quint64 memoryThreshold = quint64(1) << 34;
    // The model the local AI step sets up on the Ollama server.
    static constexpr const char *defaultOllamaModel = "qwen3";

    struct Services
    {
        AppSettings *settings = nullptr;
        SecretStore *secrets = nullptr;
        Permissions *permissions = nullptr;
        URLOpener *browser = nullptr;
        QNetworkAccessManager *network = nullptr;
        OllamaPullState *pull = nullptr;
        // Sends a usage event (Analytics::send in the program).
        std::function<void(const QString &, const AnalyticsParams &)> sendEvent;
        // A new Google sign-in for each attempt; none leaves the calendar link failing.
        std::function<std::unique_ptr<GoogleAuth>()> makeAuth;
        // Starts (or continues) a recording; called after finished() by "録音を始める".
        std::function<void()> startRecording;
        // The locales this system can transcribe (the system speech engine's installed ones
        // unless set).
        std::function<QStringList()> speechLocales;
        // The machine's physical memory in bytes (physicalMemoryBytes() unless set).
        std::function<quint64()> physicalMemory;
        // Whether the desktop has a tray for the item (QSystemTrayIcon::isSystemTrayAvailable()
        // unless set): the first page tells how to record from there, or else from the window.
        std::function<bool()> trayAvailable;
        // The root of the local Ollama server (http://127.0.0.1:11434 unless set).
        QUrl ollamaBase;
        // The maker's web site that serves the terms and the privacy policy; empty: links inert.
        QUrl site;
        Clock *clock = &Clock::system();
    };

    explicit OnboardingView(Services services, QWidget *parent = nullptr);
    ~OnboardingView() override;

    int step() const;
    QSize minimumSizeHint() const override;
    QSize sizeHint() const override;
    // Whether the local AI step may make Ollama the backend of the three roles: no consultation
    // backend was ever stored and no compatible server other than Ollama is set up, or the stored
    // one is already Ollama's. The step checks and pulls only defaultOllamaModel.
    bool ollamaIsDefaultTarget() const;

    static bool isLargeMemory(quint64 bytes) { return bytes >= memoryThreshold; }
    // The physical memory of this machine (sysconf), 0 when unknown.
    static quint64 physicalMemoryBytes();
    static QUrl defaultOllamaBase();

Q_SIGNALS:
    // The flow was completed; the presenter closes the view.
    void finished();

protected:
    void showEvent(QShowEvent *event) override;
    void hideEvent(QHideEvent *event) override;

private:
    void buildSteps();
    void addStep(QWidget *page);
    QHBoxLayout *buildFooter();
    void setStep(int step);
    // After a turn of the page, the focus goes to the new page.
    void focusStep();
    void updateFooter();
    void complete(bool startRecording);

    struct Private;
    std::unique_ptr<Private> d;
};

} // namespace tovra
