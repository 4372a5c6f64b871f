#pragma once

#include "assist/dailywrapupservice.h"
#include "audio/recordingpipeline.h"
#include "core/async/clock.h"
#include "core/async/lifetimeguard.h"
#include "core/async/task.h"
#include "core/base/result.h"
#include "core/records/audiobuffer.h"
#include "core/records/calendarrecords.h"
#include "core/records/chatmessage.h"
#include "core/records/transcriptsegment.h"
#include "core/records/transcriptsession.h"
#include "core/records/transcriptupdate.h"
#include "core/records/websuggestion.h"
#include "core/settings/analytics.h"
#include "session/calendarbinding.h"
#include "session/liveassistance.h"

#include <QDateTime>
#include <QHash>
#include <QList>
#include <QObject>
#include <QSet>
#include <QString>
#include <QStringList>
#include <QUuid>

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

namespace tovra {

class AppSettings;
class AudioRecorder;
class Permissions;
class WhisperModelManager;
class WhisperRuntime;
class AudioSourceProbe;
class DuckDuckGoSearch;
class GoogleCalendarService;
class HistoryStore;
class LLMProviderFactory;
class OnDeviceLanguageModel;
class SystemAudioCapture;
class TerminationSignals;
class TranscriptionEngine;

// The live session controller: the one object that holds the session being recorded (its
// transcript, chat and suggestion cards), the state of the recording, and the work that runs
// beside it (corrections, suggestions, the autosave, the summaries of saved sessions). Created
// once at start-up and kept until the process ends; every view of the live session reads it.
//
// Observation: every field has a getter; a change reaches observers as changed(field). A setter
// compares the new value with the old one and emits only when they differ; the engine, the gate,
// the recorder and the calendar service have no equality and notify on every assignment (the
// capture is compared by identity, tasks by identity, two empty handles being equal). An in-place
// change (one segment or one card appended) notifies once.
//
// Content: every assignment to segments, chat or suggestions, also of an equal list, and every
// in-place change of them marks the live session as not in history (currentHistorized false)
// and restarts the autosave timer; contentChanged() is emitted each time. A chat message that
// streams is the exception: each of its changes notifies only that message
// (chatMessageChanged) and marks the session as not in history; the autosave timer and
// contentChanged follow the message's end.
//
// Main thread only. Work that waits runs as tasks on the main thread (core/async/task.h); a task
// that may outlive the controller takes a watch of its LifetimeGuard.
class TranscriptStore : public QObject
{
    Q_OBJECT

public:
    // The silence-pause state of the recording pipeline.
    using VADState = RecordingPipeline::VADState;

    // One value per observed field, named after it.
    enum class Field {
        Segments,
        Chat,
        Suggestions,
        VolatileText,
        PendingVolatile,
        LastVolatileApplyAt,
        VolatileFlushScheduled,
        CurrentHistorized,
        AutoTitle,
        SessionID,
        SessionStart,
        CurrentEngineName,
        IsRunning,
        IsStarting,
        StatusMessage,
        Logs,
        NeedsPermission,
        InputLevel,
        VadState,
        Capture,
        Engine,
        UpdatesTask,
        Gate,
        AudioRecorder,
        CapturePausedForSleep,
        LastAudioActivityAt,
        IsRestartingCapture,
        CaptureRestartCount,
        Vox,
        IdleTask,
        IsFinalizing,
        IsSavingSession,
        Calendar,
        CalendarTask,
        LastEventRefresh,
        EventCandidates,
        CurrentEvent,
        SessionEvent,
        ManualEventID,
        PendingRollover,
        PendingRolloverTarget,
        PendingRolloverDeadlineTask,
        SuppressBoundaryRolloverOnce,
        IsCorrecting,
        CorrectionCooldownUntil,
        AssistNotice,
        SuggestActive,
        IsSuggesting,
        LastSuggestAt,
        SuggestCooldownUntil,
        SeenSuggestURLs,
        LastSuggestSegmentCount,
        RecentSuggestTopics,
        CurrentSaveTask,
        SummarizationInFlight,
        PendingSummarization,
    };
    Q_ENUM(Field)

    // What the controller works with. The program builds the real objects; tests hand in a
    // virtual clock, scripted language models, a probe over fake listers and an event recorder.
    // Everything given must outlive the controller; only settings is required.
    struct Services
    {
        AppSettings *settings = nullptr;
        Clock *clock = nullptr; // the system clock when not given
        // The language models of the assistance services (correction, suggestions, titles,
        // summaries); without a factory none of them runs.
        const LLMProviderFactory *models = nullptr;
        const DuckDuckGoSearch *search = nullptr; // the web search of the suggestions
        OnDeviceLanguageModel *onDeviceModel = nullptr; // the on-device summaries
        AudioSourceProbe *audioSources = nullptr; // the applications playing sound
        // Sends one usage event (Analytics::send in the program); none: events are dropped.
        std::function<void(const QString &name, const AnalyticsParams &params)> sendEvent;
        // The saved history: learns of every session the controller stores (a save to history,
        // a stored correction or summary), asks the controller for a merged session's summary,
        // writes the wrap-ups and says their progress in the status line and the log panel;
        // none: nothing is told.
        HistoryStore *history = nullptr;
        // ---- Recording (the recording pipeline's services) ----
        // Replaces a capture that has delivered only silence for too long (the level watchdog
        // calls it); none: the pipeline's own restart.
        std::function<void()> restartCapture;
        // Builds the engine of a recording from the settings (the kind, locale, model, window
        // and threshold); none: the real engines (RecordingPipeline::makeEngine).
        std::function<std::shared_ptr<TranscriptionEngine>(const AppSettings &settings)> makeEngine;
        // A new, unstarted capture of the computer's audio and the microphone; none: the sound
        // server's (SystemAudioCapture()).
        std::function<std::shared_ptr<SystemAudioCapture>()> makeCapture;
        // The microphone and system-audio checks at start; none: both count as granted.
        Permissions *permissions = nullptr;
        // Downloads a missing Whisper model before the Whisper engines start; none: no wait.
        WhisperModelManager *whisperModels = nullptr;
        // Runs the Whisper models of the real Whisper engines.
        std::shared_ptr<WhisperRuntime> whisperRuntime;
        // The complete local folder of a Whisper model, if any; none:
        // WhisperEngine::localModelFolder.
        std::function<std::optional<QString>(const QString &modelID)> localModelFolder;
        // The test-audio file that replaces the capture; none: ORVANE_TESTWAV of the environment
        // (empty: live capture).
        std::function<QString()> testAudioPath;

        // ---- Calendar (the calendar binding's client) ----
        // The calendar queries of the linked account for the settings' calendar, used by the
        // monitor that a live start begins when event boundaries are on; none: no monitor.
        std::function<std::shared_ptr<GoogleCalendarService>(const AppSettings &settings)> makeCalendarService;
    };

    // The log panel keeps this many lines, the newest.
    static constexpr qsizetype maxLogLines = 500;
    // Quiet time after the last change of the live content before the autosave is written.
    static constexpr double autosaveDelaySeconds = 1.2;
    // A recording file of at most this many bytes is not referenced by a session (nothing
    // playable was written).
    static constexpr qint64 minimumAudioBytes = RecordingPipeline::minimumAudioBytes;

    explicit TranscriptStore(Services services, QObject *parent = nullptr);
    ~TranscriptStore() override;

    TranscriptStore(const TranscriptStore &) = delete;
    TranscriptStore &operator=(const TranscriptStore &) = delete;

    AppSettings &settings() const { return *m_services.settings; }
    Clock &clock() const { return *m_clock; }
    const Services &services() const { return m_services; }
    // The audio path of the recordings: engine, capture, gate, recorder, voice activity.
    RecordingPipeline &recording() { return m_recording; }
    const RecordingPipeline &recording() const { return m_recording; }
    // The calendar monitor, the deferred rollover and the idle close.
    CalendarBinding &calendarBinding() { return *m_calendarBinding; }
    const CalendarBinding &calendarBinding() const { return *m_calendarBinding; }

    // Live transcript and session content
    const QList<TranscriptSegment> &segments() const { return m_segments; } // the finalized lines, oldest first
    const QList<ChatMessage> &chat() const { return m_chat; } // the chat about the live transcript
    const QList<WebSuggestion> &suggestions() const { return m_suggestions; } // the suggestion cards, oldest first
    const QString &volatileText() const { return m_volatileText; } // the not-yet-final text under the transcript
    const std::optional<QString> &pendingVolatile() const
    {
        return m_pendingVolatile;
    } // the newest volatile text not yet shown
    const QDateTime &lastVolatileApplyAt() const { return m_lastVolatileApplyAt; } // when volatile text was last shown
    bool volatileFlushScheduled() const
    {
        return m_volatileFlushScheduled;
    } // a delayed showing of the volatile text is pending
    bool currentHistorized() const { return m_currentHistorized; } // the present content is already saved in history
    const std::optional<QString> &autoTitle() const { return m_autoTitle; } // the title chosen by automatic titling
    const QUuid &sessionID() const { return m_sessionID; } // identity of the live session; names its audio file
    const QDateTime &sessionStart() const { return m_sessionStart; } // start time of the live session
    const QString &currentEngineName() const
    {
        return m_currentEngineName;
    } // display name of the engine producing the segments

    // Recording state and status
    bool isRunning() const { return m_isRunning; }
    bool isStarting() const { return m_isStarting; }
    const QString &statusMessage() const { return m_statusMessage; } // the one-line status of the live view
    bool statusIsWarning() const { return m_statusIsWarning; } // what the status says went wrong
    const QStringList &logs() const { return m_logs; } // the log panel, newest last, at most maxLogLines
    bool needsPermission() const { return m_needsPermission; }
    // The recording pipeline's fields the views and the saving read.
    float inputLevel() const { return m_recording.inputLevel(); } // the level meters; 0 when stopped
    VADState vadState() const { return m_recording.vadState(); }
    const std::shared_ptr<AudioRecorder> &audioRecorder() const { return m_recording.audioRecorder(); }
    const QDateTime &lastAudioActivityAt() const { return m_recording.lastAudioActivityAt(); }
    const QDateTime &lastVadChangeAt() const { return m_recording.vox().lastChangeAt; }
    std::optional<QString> audioPartPath() const { return m_recording.audioPartPath(); }
    double audioPartOffset() const { return m_recording.audioPartOffset(); }

    // A stop is still finishing its session: from the stop until the session is saved (the
    // recording closed, the rest corrected, the title asked for), also when a time limit ended
    // one of those steps.
    bool isSavingSession() const { return m_savingStops > 0; }

    // The events of the live session: the one it is bound to, the one in progress and the one
    // the user picked; and the calendar's candidates, as the calendar binding holds them (its
    // changes reach observers as changed() of the same fields, as do those of its other fields)
    const std::optional<CalEvent> &currentEvent() const { return m_currentEvent; }
    const std::optional<CalEvent> &sessionEvent() const { return m_sessionEvent; }
    const std::optional<QString> &manualEventID() const { return m_manualEventID; }
    const QList<CalEvent> &eventCandidates() const { return m_calendarBinding->eventCandidates(); }

    // Live correction and web suggestions, as the live assistance holds them (LiveAssistance;
    // its changes reach observers as changed() of the same fields)
    bool isCorrecting() const { return m_assistance->isCorrecting(); }
    const std::optional<QDateTime> &correctionCooldownUntil() const { return m_assistance->correctionCooldownUntil(); }
    const QString &assistNotice() const { return m_assistance->assistNotice(); }
    bool suggestActive() const { return m_assistance->suggestActive(); }
    bool isSuggesting() const { return m_assistance->isSuggesting(); }
    const QSet<QString> &seenSuggestURLs() const { return m_assistance->seenSuggestURLs(); }
    int lastSuggestSegmentCount() const { return m_assistance->lastSuggestSegmentCount(); }
    const QStringList &recentSuggestTopics() const { return m_assistance->recentSuggestTopics(); }

    // Autosave and summaries
    const TaskHandle &currentSaveTask() const { return m_currentSaveTask; }
    bool summarizationInFlight() const { return m_summarizationInFlight; }
    const QList<QUuid> &pendingSummarization() const { return m_pendingSummarization; }

    // The fields the views assign: the suggestion switch, the event picker, the status line and
    // the chat.
    void setChat(QList<ChatMessage> value);
    // One chat message's text and streaming flag, changed in place (nothing for an id not in
    // the chat or for values it has already); see "Content" above.
    void updateChatMessage(const QUuid &id, const QString &text, bool streaming);
    // A warning (a start that failed) is shown in the warning colour until the next status.
    void setStatusMessage(QString value, bool warning = false);
    void setCurrentEvent(std::optional<CalEvent> value);
    void setSessionEvent(std::optional<CalEvent> value);
    void setManualEventID(std::optional<QString> value);
    void setSuggestActive(bool value);

    // ---- Live content, saving and restoring (transcriptstore.cpp) ----

    // Appends one line to the log panel (no time stamp), dropping the oldest beyond maxLogLines.
    void appendLog(const QString &line);

    // The texts of the live segments joined with "\n".
    QString fullText() const;

    // A snapshot of the live session as a session record (no side effects): title from the
    // automatic title, else the bound event, else defaultTitle(); no end while recording; the
    // audio file only when it holds more than minimumAudioBytes; the sources the probe counted.
    TranscriptSession currentSession() const;

    // "セッション " and the session's start in the catalogue's form.
    QString defaultTitle() const;
    // "<SESSION-UUID>.m4a" when that file exists in the audio folder and is larger than
    // minimumAudioBytes.
    std::optional<QString> audioFileNameIfExists() const;

    // Empties the live content and begins a new session identity (new id, start now); the log
    // panel, the bound event, the correction cooldown and the flags of runs out stay.
    void resetCurrentSessionContent();

    // (Re)starts the autosave timer: autosaveDelaySeconds after the last call the live session
    // is written to the autosave file (or the file removed when the content is empty).
    void scheduleCurrentSave();
    // Writes (or removes) the autosave file now, cancelling a pending timer.
    void persistCurrentNow();

    // Appends in place, notifying once.
    void appendSegment(TranscriptSegment segment);
    void appendSuggestion(WebSuggestion suggestion);

    // Saves the live session to history, unless segments, chat and suggestions are all empty:
    // writes the snapshot (speakers renumbered from 0) as a new session file (a session saved
    // before and continued updates its stored record, whose title and speaker names stay),
    // resets the tally of audio sources, marks the session as in history, removes the autosave,
    // tells the history (HistoryStore::learn), queues the summary and sends "session_saved" with the trigger
    // ("stop", "calendar", "idle" or "manual"). When the history write fails none of that
    // happens: the session stays unsaved and is written to the autosave file at once, and the
    // failure goes to the debug log, the log panel and the status line. False only for a failed
    // write. `end`: the end the record carries while recording has begun again (a stop that
    // finishes after the next start); without it a stopped session ends now, a running one not.
    bool saveSession(const QString &trigger, std::optional<QDateTime> end = std::nullopt);

    // Discards the live session: its idle timer, its autosave file, its content (a new session
    // identity begins) and its correction cooldown. The recorder's file is closed and the
    // recording deleted unless the session is already saved in history (whose record refers to
    // it); the continuation of a continued session is deleted either way. While recording,
    // recording goes on into the new session's file.
    void clearCurrent();

    // At launch: shows the hand-placed demo seed, when there is one (no event is bound, the
    // session keeps its identity).
    bool loadDemoSeedIfPresent();
    // At launch, when no demo seed was loaded: restores the autosaved live session, refused while
    // recording or when the live session has segments or chat; an autosave without segments and
    // chat is removed. True when a session was restored.
    bool restoreCurrentSessionIfPresent();

    // The time limit of the title request of a session being saved.
    static constexpr double titleTimeLimitSeconds = 60;
    // Sets autoTitle from the transcript when no event is bound, no title is set, there are
    // segments and the title service answers a title for a transcript with content within
    // titleTimeLimitSeconds (after that the session keeps its default name).
    Task<void> autoTitleIfNeeded();

    // Queues a saved session for its automatic summary (once while it waits); summaries are made
    // one at a time, oldest first, when the controller has models.
    void autoSummarize(const QUuid &sessionID);

    // Deletes the recordings older than the retention period, never the live session's, on the
    // thread pool.
    void purgeExpiredAudio();

    // The last word before the process ends (a quit, SIGTERM or SIGINT, the end of the desktop
    // session): tears down a running recording without waiting (a continuation is joined onto
    // the session's file, after the joins still under way) and writes the live session to the
    // autosave file synchronously unless it is empty or already in history. False when that
    // write failed: the failure is in the status line, the log panel and the debug log, and
    // lastWordFailed() says so from then on (the program's exit status).
    bool endForTermination();
    bool lastWordFailed() const { return m_lastWordFailed; }

    // ---- Rollover (transcriptstore_calendar.cpp) ----

    // Saves the live session to history with trigger and goes on in a new session bound to next
    // (the calendar binding asks for it at an event's boundary and for an idle close). The old
    // recording is closed and the next one opened in the same step, so no audio falls between
    // them; the old session's remaining correction then runs on its stored copy. One rollover at
    // a time: a second one while one is under way does nothing.
    Task<void> rollover(std::optional<CalEvent> next, QString trigger);
    // The live view's "save now": while recording, rolls over to the current event with trigger
    // "manual"; otherwise nothing.
    Task<void> saveCurrentAsHistory();
    bool rolloverInProgress() const { return m_rolloverInProgress; }

    // ---- Automatic daily wrap-up (transcriptstore_calendar.cpp) ----

    // After a rollover: once per day and process, when today's last timed event has ended and no
    // event is current, writes today's wrap-up and then sends "daily_wrapup" with auto "true".
    void maybeAutoWrapUp();

    // ---- Engine updates and the volatile-text throttle (transcriptstore_volatile.cpp) ----

    // The shortest time between two showings of the volatile text, in seconds.
    static constexpr double volatileInterval = 0.1;

    // Applies one update of the engine: a volatile text goes through the throttle; a finalized
    // text becomes a segment (placed in the audio file by the recorder's count), empties the
    // volatile text and may start a correction run and a suggestion run; a speaker update labels
    // the newest unlabelled segment with exactly its times; a status text goes to the status line
    // and the log panel; a failure to the log panel.
    void handle(const TranscriptUpdate &update);
    // Shows text now when the last showing is at least volatileInterval old, else once that
    // interval has passed (one delayed showing at a time, which shows the newest text).
    void scheduleVolatile(const QString &text);
    // Shows the pending volatile text, if any, now.
    void flushVolatile();

    // ---- Voice activity and the status line (transcriptstore_recording.cpp) ----

    // The status line of a running session: the failure of the recording file while it takes no
    // audio, else "待機中(無音)…" while waiting, else "録音・録音中(<engine>)".
    QString runningStatus() const { return m_recording.runningStatus(m_currentEngineName); }
    // The reactions to the voice gate: voice came back (Recording; a pending idle close is
    // abandoned), or silence paused it (Waiting; the engine finalizes what it holds, then a
    // rollover waiting for silence goes, or the idle close is armed).
    Task<void> resumeAfterVoice();
    Task<void> pauseOnSilence(std::shared_ptr<TranscriptionEngine> engine);

    // ---- Recording start and stop (transcriptstore_recording.cpp) ----

    // Begins recording. std::nullopt continues the live session when it has segments or chat,
    // true continues it, false begins a new session. Returns when the session runs or starting
    // failed (the reason is in statusMessage); never throws. Does nothing while running or
    // starting. A continued session keeps its earlier audio: the continuation is recorded into
    // a part file that the cut of its recording joins onto the session's file (a clear deletes
    // it). A start while a stop still closes the recording before it waits for that close.
    Task<void> start(std::optional<bool> continueSession = std::nullopt);
    // Ends recording: tears the capture down, lets the engine finalize what it holds, joins a
    // continuation onto the session's file, then corrects and titles the rest and saves the
    // session to history. Nothing when not running. isSavingSession() holds from the stop until
    // the save; once the recording is closed the status line says "保存中…" until the save, then
    // "停止中" (or the failure of the recording file or of the save). A start while the stop
    // corrects and titles goes ahead (one pressed before the recording was closed waits for
    // that); the stop then touches only its own session: it saves it with the stop's time as its
    // end and leaves the new run's recorder and title alone.
    Task<void> stop();
    // The record button: stop() while running, else start(), decided when it runs.
    Task<void> toggle();
    // Copies the threshold setting into the running gate.
    void updateVADThreshold() { m_recording.updateVADThreshold(); }

private:
    Task<void> flushVolatileLater(double seconds, LifetimeGuard::Watch watch);
    // Sends one usage event through Services::sendEvent, when given.
    void sendUsageEvent(const QString &name, const AnalyticsParams &params = {}) const;
    // The live correction and web suggestions over the live content; built by the constructor.
    class AssistedSession;
    void composeAssistance();
    std::unique_ptr<LiveAssistance::Session> m_assistedSession;
    std::unique_ptr<LiveAssistance> m_assistance; // after the content it works on
    // The closing correction of the live lines (LiveAssistance::correctRemaining).
    Task<void> correctRemaining();

    // The calendar monitor, the deferred rollover and the idle close over the live session;
    // built by the constructor.
    class CalendarSession;
    void composeCalendar();
    std::unique_ptr<CalendarBinding::Session> m_calendarSession;
    std::unique_ptr<CalendarBinding> m_calendarBinding;

    // Corrects the uncorrected lines of a stored session in its file.
    Task<void> correctStoredSession(QUuid id, QList<TranscriptSegment> lines);
    bool m_rolloverInProgress = false;

public:
Q_SIGNALS:
    void changed(TranscriptStore::Field field);
    // segments, chat or suggestions were assigned or changed in place (also to an equal value).
    void contentChanged();
    // The chat message at that index changed in place (updateChatMessage); the list's length
    // and order stay.
    void chatMessageChanged(qsizetype index);

private:
    friend class TranscriptStoreTesting;

    // The time the year 1 began: "long ago" for the throttle's first comparison.
    static QDateTime distantPast();

    template<class T>
    void assign(T &slot, T value, Field field)
    {
        if (slot == value)
            return;
        slot = std::move(value);
        Q_EMIT changed(field);
    }
    // After every assignment or in-place change of the live content.
    void contentAssigned();

    Task<void> autosaveAfterDelay(LifetimeGuard::Watch watch);
    void drainSummarizationQueue();
    TaskHandle m_summaryTask; // the summary being made, if any
    Task<void> summarize(QUuid id, LifetimeGuard::Watch watch);
    // The history file of a session exists.
    static bool isInHistory(const QUuid &id);
    // A new record is written whole; one saved before is updated as its file holds it. The
    // record as written; nothing when the write failed.
    static std::optional<TranscriptSession> writeToHistory(const TranscriptSession &session);

    // Setters of the fields only the controller's own operations write.
    void setSegments(QList<TranscriptSegment> value);
    void setSuggestions(QList<WebSuggestion> value);
    void setVolatileText(QString value);
    void setPendingVolatile(std::optional<QString> value);
    void setLastVolatileApplyAt(QDateTime value);
    void setVolatileFlushScheduled(bool value);
    void setCurrentHistorized(bool value);
    void setAutoTitle(std::optional<QString> value);
    void setSessionID(QUuid value);
    void setSessionStart(QDateTime value);
    void setCurrentEngineName(QString value);
    void setIsRunning(bool value);
    void setIsStarting(bool value);
    void setLogs(QStringList value);
    void setNeedsPermission(bool value);
    void setCurrentSaveTask(TaskHandle value);
    void setSummarizationInFlight(bool value);
    void setPendingSummarization(QList<QUuid> value);

    Services m_services;
    Clock *m_clock;

    // Live transcript and session content
    QList<TranscriptSegment> m_segments;
    QList<ChatMessage> m_chat;
    QList<WebSuggestion> m_suggestions;
    QString m_volatileText;
    std::optional<QString> m_pendingVolatile;
    QDateTime m_lastVolatileApplyAt = distantPast();
    bool m_volatileFlushScheduled = false;
    bool m_currentHistorized = false;
    std::optional<QString> m_autoTitle;
    QUuid m_sessionID;
    QDateTime m_sessionStart;
    QString m_currentEngineName;

    // Recording state and status
    bool m_isRunning = false;
    bool m_isStarting = false;
    QString m_statusMessage;
    bool m_statusIsWarning = false;
    QStringList m_logs;
    bool m_needsPermission = false;

    // The events of the live session
    std::optional<CalEvent> m_currentEvent;
    std::optional<CalEvent> m_sessionEvent;
    std::optional<QString> m_manualEventID;

    // The status line before a wrap-up of the saved history began (HistoryStore::wrapUpGenerating).
    QString m_statusBeforeWrapUp;

    // Autosave and summaries
    TaskHandle m_currentSaveTask;
    bool m_summarizationInFlight = false;
    QList<QUuid> m_pendingSummarization;

    // Recording (transcriptstore_recording.cpp)
    // Connects the pipeline's reports to the controller's fields.
    void connectRecording();
    // Connects the saved history's reports (a merge's summary, the wrap-up's log and status).
    void connectHistory();
    // A finalized line becomes a segment; a speaker update labels its segment.
    void addFinalizedLine(const RecordingPipeline::FinalizedLine &line);
    void applySpeaker(const TranscriptUpdate::Speaker &update);
    // After the engine finalized what it held for a silence: a rollover waiting for silence
    // goes now; otherwise the silence may close the session.
    void afterSilence();
    QString sessionAudioPath() const;
    int m_savingStops = 0; // stops that have not saved their session yet (isSavingSession)
    void setSavingStops(int value);
    quint64 m_recordingRuns = 0; // recordings begun: a stop knows whether a new one began
    // An autosave write failed and has been said; a later successful one clears it.
    bool m_autosaveFailing = false;
    void reportAutosave(bool written);
    bool m_lastWordFailed = false;
    // After the services it is made from.
    RecordingPipeline m_recording;

    LifetimeGuard m_guard; // last: ends every watch before the fields go
};

// Ends the live session with the process: when `signals` reports the end (a quit, SIGTERM or
// SIGINT, the computer shutting down, the desktop session ending), the controller's
// endForTermination() runs, and for the sources that do not end the event loop themselves the
// application then quits.
void endOnTermination(TranscriptStore &store, TerminationSignals &signals);

} // namespace tovra
