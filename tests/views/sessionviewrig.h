#pragma once

#include "assist/relatedsessions.h"
#include "core/async/clock.h"
#include "core/base/uuidtext.h"
#include "core/records/sessionpersistence.h"
#include "core/services/filechooser.h"
#include "core/settings/appsettings.h"
#include "core/settings/settingsstore.h"
#include "fakeaudiobackend.h"
#include "llm/ollamapullstate.h"
#include "recordingfakes.h"
#include "session/historystore.h"
#include "session/transcriptstore.h"
#include "sessionviewservices.h"
#include "testsupport.h"
#include "views/linkopening.h"
#include "views/sessionviewdeps.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QTimeZone>

#include <memory>
#include <optional>

namespace tovra::test {

inline QUuid uuidOf(int n)
{
    return QUuid(QStringLiteral("{00000000-0000-4000-8000-%1}").arg(n, 12, 10, QLatin1Char('0')));
}

inline QDateTime tokyo(int year, int month, int day, int hour, int minute = 0, int second = 0)
{
    return QDateTime(QDate(year, month, day), QTime(hour, minute, second), QTimeZone("Asia/Tokyo"));
}

inline TranscriptSegment line(int n, const QString &text, std::optional<qint64> speaker = std::nullopt,
                              const QDateTime &at = tokyo(2026, 12, 14, 10))
{
    TranscriptSegment segment;
    segment.id = uuidOf(1000 + n);
    segment.text = text;
    segment.start = n * 4.0;
    segment.createdAt = at.addSecs(n * 4);
    segment.speakerID = speaker;
    return segment;
}

inline TranscriptSession sessionAt(int n, const QString &title, const QDateTime &start)
{
    TranscriptSession session;
    session.id = uuidOf(n);
    session.title = title;
    session.startedAt = start;
    session.endedAt = start.addSecs(1800);
    session.engine = QStringLiteral("PocketSphinx");
    return session;
}

// The path of a session's file in the data folder of the test.
inline QString sessionFile(const QUuid &id)
{
    return QDir(SessionPersistence::directory()).filePath(uuidText(id) + QStringLiteral(".json"));
}

// The stored JSON object of a session, as the file holds it.
inline QJsonObject storedJSON(const QUuid &id)
{
    QFile file(sessionFile(id));
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return QJsonDocument::fromJson(file.readAll()).object();
}

// The settings, the history and the controller of a session views' test, over a virtual clock;
// the controller's recordings run on the fakes of FakeAudioPath.
struct SessionViewParts
{
    std::unique_ptr<SettingsStore> defaults = SettingsStore::inMemory();
    AppSettings settings{*defaults};
    VirtualClock clock;
    FinishCancelledTasks finishCancelledTasks;
    HistoryStore history{[this] {
        HistoryStore::Services services;
        services.settings = &settings;
        services.clock = &clock;
        return services;
    }()};
    FakeAudioPath audioPath;
    TranscriptStore store{[this] {
        TranscriptStore::Services services;
        services.settings = &settings;
        services.clock = &clock;
        services.history = &history;
        audioPath.fill(services.recording);
        return services;
    }()};
};

// Everything the session views are built on: the parts above, then the views' services over them
// and a player over FakeAudioBackend.
struct SessionViewRig : SessionViewParts, SessionViewServices
{
    SessionViewRig()
        : SessionViewServices(settings, store, history, clock)
    {}

    FakeAudioBackend::State audio;

    // Runs a start or stop of the controller to its end.
    bool run(Task<void> task) { return runToEnd(std::move(task), clock); }
    // A recording that runs, or a start that the microphone permission refuses (the controller
    // then asks for the permission).
    bool startRecording() { return run(store.start()) && store.isRunning(); }
    bool startRefused()
    {
        audioPath.permissions.microphone = false;
        const bool refused = run(store.start()) && store.needsPermission() && !store.isRunning();
        audioPath.permissions.microphone = true;
        return refused;
    }
    // A stop that is still saving its session: it waits while the engine finalizes what it holds,
    // which takes audioPath.engineFinishSeconds (set before the recording began); the clock moving on
    // that far lets it end.
    std::shared_ptr<Probe<void>> stopHeld()
    {
        auto stopping = startTask(store.stop(), clock);
        clock.settle();
        return stopping;
    }
    // The level the capture measured, as the pipeline takes it on the main thread.
    void level(float value)
    {
        store.recording().reportLevel(value);
        QCoreApplication::sendPostedEvents();
    }

    SessionViewDeps deps()
    {
        SessionViewDeps d = SessionViewServices::deps();
        d.makeAudioBackend = [this] { return std::make_unique<FakeAudioBackend>(audio); };
        return d;
    }
};

} // namespace tovra::test
