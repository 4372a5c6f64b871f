#pragma once

#include "audio/recordingpipeline.h"
#include "core/async/clock.h"
#include "core/async/lifetimeguard.h"
#include "core/async/task.h"
#include "core/records/calendarrecords.h"
#include "core/records/transcriptsegment.h"
#include "core/settings/analytics.h"
#include "session/calendarbinding.h"
#include "session/liveassistance.h"
#include "session/liveservicestate.h"
#include "session/livesession.h"
#include "session/sessionarchive.h"

#include <QDateTime>
#include <QList>
#include <QObject>
#include <QString>
#include <QStringList>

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

// The live session controller: starts and stops the recordings of the live session and cuts it
// at a rollover. It owns whether a recording runs or starts, the status line, the log panel and
// whether a permission is missing, and composes the objects that own the rest: the recording
// pipeline (the audio path), the live session (its content, identity and events), the live
// assistance (corrections and suggestions), the session archive (the autosave, the save to
// history, the summaries) and the calendar binding (the calendar monitor, the deferred rollover,
// the idle close). Created once at start-up and kept until the process ends; every view of the
// live session reads it and its parts.
//
// Observation: the controller notifies its own fields as changed(field), emitted only when a
// value differs; each part notifies its own, and a view connects to the part that owns the value
// it shows.
//
// Main thread only. Work that waits runs as tasks on the main thread (core/async/task.h); a task
// that may outlive the controller takes a watch of its LifetimeGuard.
class TranscriptStore : public QObject
{
    Q_OBJECT

public:
    // The silence-pause state of the recording pipeline.
    using VadState = RecordingPipeline::VadState;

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
        // The saved history (required): every session the controller stores is written through
        // it (a save to history, a stored correction or summary); it asks the controller for a
        // merged session's summary, writes the wrap-ups and says their progress in the status
        // line and the log panel.
        HistoryStore *history = nullptr;
        // What the recording pipeline works with (the engines, the captures, the permissions,
        // the Whisper models, the test audio); its settings and clock are the controller's.
        RecordingPipeline::Services recording;

        // ---- Calendar (the calendar binding's client) ----
        // The calendar queries of the linked account for the settings' calendar, used by the
        // monitor that a live start begins when event boundaries are on; none: no monitor.
        std::function<std::shared_ptr<GoogleCalendarService>(const AppSettings &settings)> makeCalendarService;
    };

    // The log panel keeps this many lines, the newest.
    static constexpr qsizetype maxLogLines = 500;

    explicit TranscriptStore(Services services, QObject *parent = nullptr);
    ~TranscriptStore() override;

    TranscriptStore(const TranscriptStore &) = delete;
    TranscriptStore &operator=(const TranscriptStore &) = delete;

    // ---- The parts ----

    // The session being recorded: its lines, chat, cards, volatile text, identity and events.
    LiveSession &live() { return m_live; }
    const LiveSession &live() const { return m_live; }
    // The audio path of the recordings: engine, capture, gate, recorder, voice activity.
    RecordingPipeline &recording() { return m_recording; }
    const RecordingPipeline &recording() const { return m_recording; }
    // The live correction and web suggestions.
    LiveAssistance &assistance() { return *m_assistance; }
    const LiveAssistance &assistance() const { return *m_assistance; }
    // The autosave, the save to history and the summaries.
    SessionArchive &archive() { return m_archive; }
    const SessionArchive &archive() const { return m_archive; }
    // The calendar monitor, the deferred rollover and the idle close.
    CalendarBinding &calendarBinding() { return *m_calendarBinding; }
    const CalendarBinding &calendarBinding() const { return *m_calendarBinding; }
    // What the live view shows of the assistance and the calendar, read from those two parts.
    const LiveServiceState &serviceState() const { return *m_serviceState; }

    // ---- Recording state, the status line and the log panel ----

    // One value per observed field of the controller's own, named after it. The parts' fields
    // are observed at the part that owns them (live().changed, recording().changed, ...).
    enum class Field {
        IsRunning,
        StatusMessage,
        Logs,
        NeedsPermission,
        IsSavingSession,
    };
    Q_ENUM(Field)

    bool isRunning() const { return m_isRunning; }
    bool isStarting() const { return m_isStarting; }
    const QString &statusMessage() const { return m_statusMessage; } // the one-line status of the live view
    bool statusIsWarning() const { return m_statusIsWarning; } // what the status says went wrong
    const QStringList &logs() const { return m_logs; } // the log panel, newest last, at most maxLogLines
    bool needsPermission() const { return m_needsPermission; }
    // A stop is still finishing its session: from the stop until the session is saved (the
    // recording closed, the rest corrected, the title asked for), also when a time limit ended
    // one of those steps.
    bool isSavingSession() const { return m_savingStops > 0; }

    // A warning (a start that failed) is shown in the warning colour until the next status.
    void setStatusMessage(QString value, bool warning = false);
    // Appends one line to the log panel (no time stamp), dropping the oldest beyond maxLogLines.
    void appendLog(const QString &line);
    // The status line of a running session: the failure of the recording file while it takes no
    // audio, else "待機中(無音)…" while waiting, else "録音・録音中(<engine>)".
    QString runningStatus() const { return m_recording.runningStatus(m_live.currentEngineName()); }

    // ---- Recording start and stop ----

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

    // ---- Saving, discarding and rolling over ----

    // Saves the live session to history (SessionArchive::saveToHistory; nothing without content)
    // and sends "session_saved" with the trigger ("stop", "calendar", "idle" or "manual"). False
    // only for a failed write. `end`: the end the record carries while recording has begun again
    // (a stop that finishes after the next start); without it a stopped session ends now, a
    // running one not.
    bool saveSession(const QString &trigger, std::optional<QDateTime> end = std::nullopt);
    // Discards the live session: its idle timer, its autosave file, its content (a new session
    // identity begins) and its correction cooldown. The recorder's file is closed and the
    // recording deleted unless the session is already saved in history (whose record refers to
    // it); the continuation of a continued session is deleted either way. While recording,
    // recording goes on into the new session's file.
    void clearCurrent();
    // Saves the live session to history with trigger and goes on in a new session bound to next
    // (the calendar binding asks for it at an event's boundary and for an idle close). The old
    // recording is closed and the next one opened in the same step, so no audio falls between
    // them; the old session's remaining correction then runs on its stored copy. One rollover at
    // a time: a second one while one is under way does nothing.
    Task<void> rollover(std::optional<CalEvent> next, QString trigger);
    // The live view's "save now": while recording, rolls over to the current event with trigger
    // "manual"; otherwise nothing.
    Task<void> saveCurrentAsHistory();

    // ---- Launch and the end of the process ----

    // At launch: shows the hand-placed demo seed, when there is one (no event is bound, the
    // session keeps its identity); the status line says "停止中".
    bool loadDemoSeedIfPresent();
    // At launch, when no demo seed was loaded: restores the autosaved live session
    // (SessionArchive::restoreIfPresent); its next calendar boundary adopts the event without a
    // rollover and the status line says so. True when a session was restored.
    bool restoreCurrentSessionIfPresent();
    // The last word before the process ends (a quit, SIGTERM or SIGINT, the end of the desktop
    // session): tears down a running recording without waiting (a continuation is joined onto
    // the session's file, after the joins still under way) and writes the live session to the
    // autosave file synchronously unless it is empty or already in history. False when that
    // write failed: the failure is in the status line, the log panel and the debug log, and
    // lastWordFailed() says so from then on (the program's exit status).
    bool endForTermination();
    bool lastWordFailed() const { return m_archive.lastWordFailed(); }

Q_SIGNALS:
    void changed(TranscriptStore::Field field);

private:
    AppSettings &settings() const { return *m_services.settings; }

    // Sends one usage event through Services::sendEvent, when given.
    void sendUsageEvent(const QString &name, const AnalyticsParams &params = {}) const;
    // Connects the archive's reports (log, status, failures) to the controller's.
    void connectArchive();
    // Connects the pipeline's reports to the controller's fields.
    void connectRecording();
    // Connects the saved history's reports (the wrap-up's log and status).
    void connectHistory();

    // The live correction and web suggestions over the live content.
    class AssistedSession;
    void composeAssistance();
    // The calendar monitor, the deferred rollover and the idle close over the live session.
    class CalendarSession;
    void composeCalendar();
    // What the live view shows of the two, following their changes.
    class PartsServiceState;

    // Empties the live content and begins a new session identity; the suggestions start over.
    void beginNewSession();
    // The pipeline's reports of the engine's updates: a finalized line becomes a segment (with
    // its place in the audio file), empties the volatile text and may start a correction run and
    // a suggestion run; the volatile text goes through the live session's throttle, a speaker
    // update labels its segment, a status text goes to the status line and the log panel, a
    // failure to the log panel.
    void addFinalizedLine(const RecordingPipeline::FinalizedLine &line);
    // After the engine finalized what it held for a silence: a rollover waiting for silence
    // goes now; otherwise the silence may close the session.
    void afterSilence();
    // The closing correction of the live lines (LiveAssistance::correctRemaining).
    Task<void> correctRemaining();
    // Corrects the uncorrected lines of a stored session in its file.
    Task<void> correctStoredSession(QUuid id, QList<TranscriptSegment> lines);
    // After a rollover: once per day and process, when today's last timed event has ended and no
    // event is current, writes today's wrap-up.
    void maybeAutoWrapUp();
    QString sessionAudioPath() const;

    void setIsRunning(bool value);
    void setLogs(QStringList value);
    void setNeedsPermission(bool value);
    void setSavingStops(int value);

    Services m_services;
    Clock *m_clock;

    bool m_isRunning = false;
    bool m_isStarting = false;
    QString m_statusMessage;
    bool m_statusIsWarning = false;
    QStringList m_logs;
    bool m_needsPermission = false;
    int m_savingStops = 0; // stops that have not saved their session yet (isSavingSession)
    quint64 m_recordingRuns = 0; // recordings begun: a stop knows whether a new one began
    bool m_rolloverInProgress = false;
    // The status line before a wrap-up of the saved history began (HistoryStore::wrapUpGenerating).
    QString m_statusBeforeWrapUp;

    // The parts, each after what it works on.
    RecordingPipeline m_recording;
    LiveSession m_live;
    SessionArchive m_archive;
    std::unique_ptr<LiveAssistance::Session> m_assistedSession;
    std::unique_ptr<LiveAssistance> m_assistance;
    std::unique_ptr<CalendarBinding::Session> m_calendarSession;
    std::unique_ptr<CalendarBinding> m_calendarBinding;
    std::unique_ptr<LiveServiceState> m_serviceState;

    LifetimeGuard m_guard; // last: ends every watch before the fields go
};

// Ends the live session with the process: when `signals` reports the end (a quit, SIGTERM or
// SIGINT, the computer shutting down, the desktop session ending), the controller's
// endForTermination() runs, and for the sources that do not end the event loop themselves the
// application then quits.
void endOnTermination(TranscriptStore &store, TerminationSignals &signals);

} // namespace tovra
