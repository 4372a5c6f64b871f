// Tovra's entry point. The application's windows and tray icon do not exist yet; the program
// builds what does: the settings, the session store, the live session controller with the speech
// engines, the sound server's capture and the assistance services, and the handling of the
// process's end and of the computer's sleep. It restores an autosaved live session.
//
// With ORVANE_AUTOSTART=1 it records at once (the computer's audio and the microphone, or the
// sound file named by ORVANE_TESTWAV), prints the status line as it changes, autosaves the live
// session as it grows, and on SIGTERM, SIGINT or SIGHUP (or logind's shut-down) writes the live
// session to the autosave file and exits; the next start restores it. Without it the program
// reports what the session store holds and exits.

#include "assist/duckduckgosearch.h"
#include "audio/audiosourceprobe.h"
#include "audio/whispermodelmanager.h"
#include "calendar/googleauth.h"
#include "calendar/googlecalendarservice.h"
#include "core/async/mainexecutor.h"
#include "core/async/task.h"
#include "core/records/sessionpersistence.h"
#include "core/settings/analytics.h"
#include "core/settings/appinfo.h"
#include "core/settings/applanguage.h"
#include "core/settings/appsettings.h"
#include "core/settings/settingsstore.h"
#include "core/text/catalogue.h"
#include "llm/devicebackends.h"
#include "llm/llmproviderfactory.h"
#include "llm/localmodelmanager.h"
#include "models/hubclient.h"
#include "platform/desktopurlopener.h"
#include "platform/pulseoutputapplister.h"
#include "platform/pulsepermissions.h"
#include "platform/secretservicestore.h"
#include "platform/sleepsignals.h"
#include "platform/terminationsignals.h"
#include "platform/unavailablelocalmodelruntime.h"
#include "platform/unavailableondevicemodel.h"
#include "platform/unavailablewhisperruntime.h"
#include "platform/x11windowtitlelister.h"
#include "session/transcriptstore.h"

#include <QCoreApplication>
#include <QNetworkAccessManager>
#include <QTextStream>

#include <memory>

using namespace tovra;

namespace {

// What the session store holds, for a start without recording.
void reportStore(const AppSettings &settings, const TranscriptStore &store, bool restored)
{
    const QList<TranscriptSession> sessions = SessionPersistence::loadAll();
    QTextStream out(stdout);
    out << "Tovra: " << sessions.size() << " saved session(s) in " << SessionPersistence::directory() << '\n';
    out << "Settings: " << SettingsStore::standardPath() << " (engine " << displayName(settings.engine()) << ")\n";
    if (restored)
        out << "An autosaved live session is waiting (" << store.segments().size()
            << " line(s)); ORVANE_AUTOSTART=1 continues it.\n";
    for (const TranscriptSession &s : sessions.mid(0, 10))
        out << "  " << s.startedAt.toLocalTime().toString(Qt::ISODate) << "  " << s.title << '\n';
}

Task<void> record(TranscriptStore &store)
{
    co_await store.start();
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("Tovra"));

    const auto defaults = SettingsStore::openFile(SettingsStore::standardPath());
    Catalogue::setEnglish(AppLanguage::isEnglish(*defaults));
    AppSettings settings(*defaults);

    QNetworkAccessManager network;
    SecretServiceStore secrets;
    LocalModelManager localModels(*defaults, std::make_shared<UnavailableLocalModelRuntime>(), network,
                                  HubClient::defaultBase());
    auto onDevice = std::make_shared<UnavailableOnDeviceModel>();
    DeviceBackends backends(onDevice, localModels);
    const LLMProviderFactory models(secrets, network, backends);
    const DuckDuckGoSearch search(network);
    AudioSourceProbe audioSources(std::make_shared<PulseOutputAppLister>(), std::make_shared<X11WindowTitleLister>());
    PulsePermissions permissions;
    WhisperModelManager whisperModels(network, HubClient::defaultBase());
    Analytics analytics(settings, *defaults, AppInfo::current(), network);
    analytics.startIfEnabled();

    TranscriptStore::Services services;
    services.settings = &settings;
    services.models = &models;
    services.search = &search;
    services.onDeviceModel = onDevice.get();
    services.audioSources = &audioSources;
    services.sendEvent = [&analytics](const QString &name, const AnalyticsParams &params) {
        analytics.send(name, params);
    };
    services.permissions = &permissions;
    services.whisperModels = &whisperModels;
    services.whisperRuntime = std::make_shared<UnavailableWhisperRuntime>();
    // The calendar monitor of recordings bound to events: the sign-in of the build's OAuth
    // client (the refresh token in the keyring) and the queries of the chosen calendar.
    DesktopURLOpener browser;
    GoogleAuth googleAuth(AppInfo::current().googleOAuthClientID(), AppInfo::current().googleOAuthClientSecret(),
                          {&network, &secrets, &browser, {}});
    services.makeCalendarService = [&googleAuth, &network](const AppSettings &current) {
        return std::make_shared<GoogleCalendarService>(googleAuth, current.calendarID(), network);
    };
    // Destroyed after the controller: the tasks its end cancels finish here rather than being
    // left behind when no event loop turns any more.
    struct FinishCancelledTasks
    {
        ~FinishCancelledTasks() { mainthread::drain(); }
    } finishCancelledTasks;
    TranscriptStore store(services);

    TerminationSignals termination;
    endOnTermination(store, termination);
    SleepSignals sleep;
    pauseCaptureDuringSleep(store, sleep);

    const bool restored = store.loadDemoSeedIfPresent() || store.restoreCurrentSessionIfPresent();

    if (qEnvironmentVariable("ORVANE_AUTOSTART") != u"1") {
        reportStore(settings, store, restored);
        return 0;
    }

    QObject::connect(&store, &TranscriptStore::changed, &store, [&store](TranscriptStore::Field field) {
        if (field != TranscriptStore::Field::StatusMessage)
            return;
        QTextStream out(stdout);
        out << "Tovra: " << store.statusMessage() << Qt::endl;
    });
    spawn(record(store));
    return app.exec();
}
