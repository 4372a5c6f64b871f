#pragma once

#include "assist/duckduckgosearch.h"
#include "audio/vadgate.h"
#include "core/async/clock.h"
#include "core/records/sessionpersistence.h"
#include "core/services/secretstore.h"
#include "core/settings/appsettings.h"
#include "core/settings/settingsstore.h"
#include "llm/llmprovider.h"
#include "llm/llmproviderfactory.h"
#include "llm/localbackends.h"
#include "modelground.h"
#include "platform/unavailableondevicemodel.h"
#include "recordingfakes.h"
#include "scriptedmodels.h"
#include "session/historystore.h"
#include "session/transcriptstore.h"
#include "testsupport.h"
#include "usageevents.h"

#include <QCoreApplication>
#include <QDir>
#include <QList>
#include <QNetworkAccessManager>
#include <QPair>
#include <QSignalSpy>
#include <QString>
#include <QTemporaryDir>
#include <QThreadPool>

#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>

namespace tovra {

namespace test {

// What the live session's objects are built over: a data folder of their own (XDG_DATA_HOME
// points there while the rig lives), the virtual clock, settings in memory, scripted models, the
// saved history, and a recorder of usage events and system-log lines.
struct SessionGround : LiveGround<>
{
    using Event = UsageEvent;
    UnavailableOnDeviceModel onDevice;
    // Titles and summaries go to the scripted local model (the on-device one is unavailable).
    bool consultScripted = [this] {
        settings.setConsultBackend(AIBackend::LocalModel);
        return true;
    }();
    QList<Event> events;
    // Destroyed right after the objects built over the ground: runs what their end left posted
    // (tasks that were spawned or cancelled and now find them gone), so no task frame outlives
    // the test.
    struct Settler
    {
        VirtualClock &clock;
        ~Settler() { clock.settle(); }
    } settler{clock};
    HistoryStore history{historyServices()};

    HistoryStore::Services historyServices()
    {
        HistoryStore::Services s;
        s.settings = &settings;
        s.clock = &clock;
        s.models = &factory;
        s.onDeviceModel = &onDevice;
        s.sendEvent = [this](const QString &name, const AnalyticsParams &params) { events.append({name, params}); };
        return s;
    }

    // The events sent with that name.
    QList<Event> eventsNamed(const QString &name) const { return test::eventsNamed(events, name); }

    // A finalized line as the engine would give it.
    TranscriptSegment line(const QString &text) const
    {
        return TranscriptSegment::make(text, QStringLiteral("SpeechAnalyzer"), 0.0, 1.0, clock.now(), std::nullopt);
    }

    // Writes an autosave file as an earlier run would have left it.
    static bool writeAutosave(const TranscriptSession &record)
    {
        QDir().mkpath(SessionPersistence::rootDirectory());
        return SessionPersistence::saveCurrentSync(record);
    }

    // Waits until the autosave and session writes queued so far have taken effect.
    static void waitForWrites()
    {
        SessionPersistence::waitForCurrentWrites();
        SessionPersistence::waitForSessionWrites();
    }

    // After the rig's parts: a task they cancelled while it waited for the pool ends at the next
    // turn of the main executor, as it does in the program before it exits.
    ~SessionGround()
    {
        QThreadPool::globalInstance()->waitForDone();
        QCoreApplication::sendPostedEvents();
        QCoreApplication::processEvents();
    }
};

// A saved history and a controller over it, wired as the program wires them, with the real
// assistance services over scripted models; its recordings run on the fakes of FakeAudioPath.
struct StoreRig : SessionGround, FakeAudioPath
{
    using Adjust = std::function<void(TranscriptStore::Services &)>;

    // `adjust` changes the services (of this rig's controller and of those a test builds).
    explicit StoreRig(Adjust adjust = {})
        : adjustServices(std::move(adjust))
    {}
    // The data folder goes only once the writes queued for it have ended.
    ~StoreRig() { waitForWrites(); }

    Adjust adjustServices;
    TranscriptStore store{services()};

    TranscriptStore::Services services()
    {
        TranscriptStore::Services s;
        s.history = &history;
        s.settings = &settings;
        s.clock = &clock;
        s.models = &factory;
        s.search = &search;
        s.onDeviceModel = &onDevice;
        s.sendEvent = [this](const QString &name, const AnalyticsParams &params) { events.append({name, params}); };
        fill(s.recording);
        if (adjustServices)
            adjustServices(s);
        return s;
    }

    // Runs a start, stop or rollover to its end (tasks, pool work and the main executor).
    bool run(Task<void> task) { return runToEnd(std::move(task), clock); }
    // A recording started (a new session, or the live one continued: start()'s argument) and
    // running.
    bool startRecording(std::optional<bool> continueSession = std::nullopt)
    {
        return run(store.start(continueSession)) && store.isRunning();
    }
    // `seconds` of the system audio at this level, through the capture in 100 ms buffers.
    void play(double seconds, float level = 0.3f) { FakeAudioPath::play(clock, seconds, level); }

    // The voice gate as the capture reports it: silence paused the recording (the engine has
    // nothing to finalize), or voice came back; what the report starts on the main thread runs.
    void silence() { gate(VadGate::Action::Pause); }
    void voice() { gate(VadGate::Action::Resume); }
    void gate(VadGate::Action action)
    {
        store.recording().handleVad(action, nullptr);
        QCoreApplication::processEvents();
        clock.settle();
    }
};

// A live session and the archive that keeps it, over the saved history, as the controller
// composes them: whether it is being recorded is the rig's to say, and what the archive says
// goes to the rig's status line and log panel.
struct ArchiveRig : SessionGround
{
    bool recording = false;
    QString status;
    QStringList logs;
    LiveSession live{&clock};
    SessionArchive archive{services(), live};
    bool reporting = [this] {
        QObject::connect(&archive, &SessionArchive::status, &archive, [this](const QString &text) { status = text; });
        QObject::connect(&archive, &SessionArchive::logLine, &archive, [this](const QString &line) { logs << line; });
        return true;
    }();

    ~ArchiveRig() { waitForWrites(); }

    SessionArchive::Services services()
    {
        SessionArchive::Services s;
        s.settings = &settings;
        s.clock = &clock;
        s.models = &factory;
        s.onDeviceModel = &onDevice;
        s.history = &history;
        s.isRecording = [this] { return recording; };
        return s;
    }
};

} // namespace test
} // namespace tovra
