#pragma once

// The object graph as the shell's tests build it: an in-memory settings store, a virtual clock,
// the secrets in memory, an opener that opens nothing, and no sound server or X server.

#include "core/async/clock.h"
#include "core/services/outputapplister.h"
#include "core/services/permissions.h"
#include "core/services/secretstore.h"
#include "core/services/urlopener.h"
#include "core/services/windowtitlelister.h"
#include "core/settings/appinfo.h"
#include "core/settings/appsettings.h"
#include "core/settings/settingsstore.h"
#include "recordingfakes.h"
#include "session/transcriptstore.h"
#include "shell/applaunch.h"
#include "shell/appstate.h"
#include "shell/appwindows.h"
#include "shell/mainwindow.h"
#include "testsupport.h"

#include <QCoreApplication>
#include <QJsonObject>
#include <QList>
#include <QNetworkAccessManager>
#include <QUrl>

#include <functional>
#include <memory>

namespace tovra::test {

class RecordingOpener final : public URLOpener
{
public:
    bool open(const QUrl &url) override
    {
        opened.append(url);
        return true;
    }
    QList<QUrl> opened;
};

class GrantingPermissions final : public Permissions
{
public:
    Task<PermissionAnswer> requestMicrophone() override { co_return PermissionAnswer{true, {}}; }
    Task<PermissionAnswer> requestScreenRecording() override { co_return PermissionAnswer{true, {}}; }
};

class NoOutputApps final : public OutputAppLister
{
public:
    Result<QList<OutputApp>> currentOutputApps() override { return QList<OutputApp>(); }
};

class NoWindows final : public WindowTitleLister
{
public:
    std::optional<QString> frontWindowTitle(const QList<qint64> &) override { return std::nullopt; }
};

// One graph with its fakes. The defaults may be handed in so that two "launches" share them.
struct ShellRig
{
    explicit ShellRig(SettingsStore *sharedDefaults = nullptr, std::function<void(AppState::Config &)> adjust = {})
    {
        if (!sharedDefaults) {
            ownDefaults = SettingsStore::inMemory();
            sharedDefaults = ownDefaults.get();
        }
        AppState::Config config;
        config.defaults = sharedDefaults;
        config.clock = &clock;
        config.network = &network;
        config.info = AppInfo::fromJSON({{QStringLiteral("CFBundleShortVersionString"), QStringLiteral("1.2.0")},
                                         {QStringLiteral("CFBundleVersion"), QStringLiteral("45")}});
        config.policyURL = QUrl();
        config.hubBase = QUrl(QStringLiteral("http://127.0.0.1:9/"));
        config.secrets = &secrets;
        config.urlOpener = &opener;
        config.permissions = &permissions;
        config.outputApps = std::make_shared<NoOutputApps>();
        config.windowTitles = std::make_shared<NoWindows>();
        if (adjust)
            adjust(config);
        state = std::make_unique<AppState>(std::move(config));
    }

    std::unique_ptr<SettingsStore> ownDefaults;
    VirtualClock clock;
    QNetworkAccessManager network;
    InMemorySecretStore secrets;
    RecordingOpener opener;
    GrantingPermissions permissions;
    FinishCancelledTasks finishCancelledTasks;
    std::unique_ptr<AppState> state;
};

// The graph whose controller records over the fakes of FakeAudioPath.
struct RecordingShellRig
{
    explicit RecordingShellRig(SettingsStore *sharedDefaults = nullptr)
        : rig(sharedDefaults, [this](AppState::Config &config) {
            config.adjustStore = [this](TranscriptStore::Services &services) { audio.fill(services.recording); };
        })
    {}

    FakeAudioPath audio;
    ShellRig rig;

    TranscriptStore &store() const { return rig.state->store(); }
    // Runs a start or stop of the controller to its end.
    bool run(Task<void> task) { return runToEnd(std::move(task), rig.clock); }
    bool startRecording() { return run(store().start()) && store().isRunning(); }
    bool stopRecording() { return run(store().stop()) && !store().isRunning(); }
    // The level the capture measured, as the pipeline takes it on the main thread.
    void level(float value)
    {
        store().recording().reportLevel(value);
        QCoreApplication::sendPostedEvents();
    }
};

// The program's launch over a graph of fakes: the windows as main() builds them, no tray.
struct TraylessLaunch
{
    explicit TraylessLaunch(bool onboarded)
    {
        rig.state->settings().setOnboardingCompleted(onboarded);
        windows = std::make_unique<AppWindows>(*rig.state);
        AppLauncher::Hooks hooks;
        AppWindows *made = windows.get();
        hooks.makeWindow = [made] { return made->mainWindow([] { return false; }, [] {}); };
        hooks.windowKeepsFrame = true;
        hooks.trayAvailable = [] { return false; };
        hooks.confirmQuit = [](QWidget *) { return false; };
        hooks.quit = [] {};
        hooks.startRecording = []() -> Task<void> { co_return; };
        hooks.backfill = []() -> Task<void> { co_return; };
        hooks.purge = [] {};
        launcher = std::make_unique<AppLauncher>(*rig.state, std::move(hooks));
    }
    ~TraylessLaunch()
    {
        launcher.reset();
        windows.reset();
    }

    MainWindow *mainWindow() const { return windows->mainWindow(); }

    ShellRig rig;
    std::unique_ptr<AppWindows> windows;
    std::unique_ptr<AppLauncher> launcher;
};

} // namespace tovra::test
