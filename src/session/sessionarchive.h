#pragma once

#include "core/async/clock.h"
#include "core/async/lifetimeguard.h"
#include "core/async/task.h"
#include "core/records/transcriptsession.h"

#include <QDateTime>
#include <QList>
#include <QObject>
#include <QString>
#include <QUuid>

#include <functional>
#include <optional>

namespace tovra {

class AppSettings;
class AudioSourceProbe;
class HistoryStore;
class LiveSession;
class LLMProviderFactory;
class OnDeviceLanguageModel;

// Where the live session is kept safe and where it goes when it ends: the autosave file (its
// timer after each change of the content, the write now, the restore at launch, the last word
// before the process ends), the write of the session to history, its automatic title, and the
// queue of saved sessions waiting for their automatic summary. Works on the live session it is
// given; its failures reach the status line and the log panel through status() and logLine().
//
// Main thread only; its tasks run on the given clock and end, touching nothing, once it is gone.
class SessionArchive : public QObject
{
    Q_OBJECT

public:
    // What the archive uses; everything given must outlive it; only settings is required.
    struct Services
    {
        AppSettings *settings = nullptr;
        Clock *clock = nullptr; // the system clock when not given
        // The title and summary services; without models (and the on-device model for the
        // summaries) neither runs.
        const LLMProviderFactory *models = nullptr;
        OnDeviceLanguageModel *onDeviceModel = nullptr;
        // Required: every write of a saved session goes through it (the save to history, the
        // summaries), and the summaries are read through it.
        HistoryStore *history = nullptr;
        // The applications that played sound during the session; none: no sources are kept.
        AudioSourceProbe *audioSources = nullptr;
        // The live session is being recorded (its snapshot has no end yet); none: never.
        std::function<bool()> isRecording;
    };

    // Quiet time after the last change of the live content before the autosave is written.
    static constexpr double autosaveDelaySeconds = 1.2;
    // The time limit of the title request of a session being saved.
    static constexpr double titleTimeLimitSeconds = 60;

    // The autosave follows every change of `live`'s content from now on.
    SessionArchive(Services services, LiveSession &live, QObject *parent = nullptr);
    ~SessionArchive() override;

    SessionArchive(const SessionArchive &) = delete;
    SessionArchive &operator=(const SessionArchive &) = delete;

    // ---- The live session as a record ----

    // A snapshot of the live session as a session record (no side effects): title from the
    // automatic title, else the bound event, else the default title; no end while recording;
    // the audio file only when it holds something playable (audioFileNameIfExists); the sources
    // the probe counted.
    TranscriptSession currentSession() const;
    // "<SESSION-UUID>.m4a" when that file exists in the audio folder and is larger than
    // RecordingPipeline::minimumAudioBytes (nothing playable otherwise).
    std::optional<QString> audioFileNameIfExists() const;

    // ---- The autosave file ----

    const TaskHandle &currentSaveTask() const { return m_currentSaveTask; } // the timer, while it runs
    // (Re)starts the autosave timer: autosaveDelaySeconds after the last call the live session
    // is written to the autosave file (or the file removed when the content is empty).
    void scheduleCurrentSave();
    // Writes (or removes) the autosave file now, cancelling a pending timer. A failed write is
    // said once (status line, log panel, debug log) until one is written again.
    void persistCurrentNow();
    // Cancels a pending timer and removes the autosave file.
    void discardAutosave();
    // At launch: restores the autosaved live session, refused while recording or when the live
    // session has segments or chat; an autosave without segments and chat is removed. True when a
    // session was restored (it is not in history; the event it was bound to is its bound and
    // current event, calendar "recovered").
    bool restoreIfPresent();
    // At launch: shows the hand-placed demo seed, when there is one, as the live content (its
    // event, calendar "demo", is the current one; the session keeps its identity).
    bool loadDemoSeedIfPresent();
    // The last word before the process ends: writes the live session to the autosave file
    // synchronously unless it is empty or already in history. False when that write failed: the
    // failure is said, and lastWordFailed() says so from then on.
    bool writeLastWord();
    bool lastWordFailed() const { return m_lastWordFailed; }

    // ---- History ----

    // The history file of a session exists.
    static bool isInHistory(const QUuid &id);
    // Writes the live session to history (speakers renumbered from 0) as a new session file; a
    // session saved before and continued updates its stored record, whose title and speaker
    // names stay and whose chat is merged with the live one. Then the tally of audio sources is
    // reset, the session is marked as in history, the autosave goes and its summary is queued.
    // Both writes go through the history, which holds the record as written. When the write fails none of that happens:
    // the session is written to the autosave file at once and the failure is said (also to the debug log with
    // `trigger`). False only for a failed write; nothing to write (no content) is true. `end`: the end the record
    // carries instead of the snapshot's.
    bool saveToHistory(const QString &trigger, std::optional<QDateTime> end = std::nullopt);
    // Sets the automatic title from the transcript when no event is bound, no title is set, there
    // are segments and the title service answers a title for a transcript with content within
    // titleTimeLimitSeconds (after that the session keeps its default name). A request that fails
    // or runs out of time is told through titleFailed().
    Task<void> autoTitleIfNeeded();
    // Deletes the recordings older than the retention period, never the live session's, on the
    // thread pool.
    void purgeExpiredAudio();

    // ---- The summaries ----

    bool summarizationInFlight() const { return m_summarizationInFlight; }
    const QList<QUuid> &pendingSummarization() const { return m_pendingSummarization; } // oldest first
    // Queues a saved session for its automatic summary (once while it waits); summaries are made
    // one at a time, oldest first, when there are models. A failed request of the model is told
    // through summaryFailed().
    void autoSummarize(const QUuid &sessionID);

Q_SIGNALS:
    // A line for the log panel, and a status line.
    void logLine(const QString &line);
    void status(const QString &text);
    // The title of the live session or the summary of a saved one (`session`) could not be made
    // by a server that was reached (or by none within the title's limit):
    // the failure's description, and whether it names the setting to check
    // (APIError::namesSetting).
    void titleFailed(const QString &description, bool namesSetting);
    void summaryFailed(const QUuid &session, const QString &description, bool namesSetting);

private:
    AppSettings &settings() const { return *m_services.settings; }
    bool recording() const { return m_services.isRecording && m_services.isRecording(); }
    // A new record is written whole; one saved before is updated as its file holds it (both
    // through the history). The record as written; nothing when the write failed.
    std::optional<TranscriptSession> writeToHistory(const TranscriptSession &session);
    // Says a failure: the log panel, then the status line.
    void say(const QString &message);

    Task<void> autosaveAfterDelay(LifetimeGuard::Watch watch);
    void reportAutosave(bool written);
    void drainSummarizationQueue();
    Task<void> summarize(QUuid id, LifetimeGuard::Watch watch);

    Services m_services;
    Clock *m_clock;
    LiveSession &m_live;

    TaskHandle m_currentSaveTask;
    // An autosave write failed and has been said; a later successful one clears it.
    bool m_autosaveFailing = false;
    bool m_lastWordFailed = false;

    bool m_summarizationInFlight = false;
    QList<QUuid> m_pendingSummarization;
    TaskHandle m_summaryTask; // the summary being made, if any

    LifetimeGuard m_guard; // last: ends every watch before the fields go
};

} // namespace tovra
