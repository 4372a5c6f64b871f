#pragma once

#include "core/async/clock.h"
#include "core/async/lifetimeguard.h"
#include "core/async/task.h"
#include "core/records/calendarrecords.h"
#include "core/records/transcriptsegment.h"
#include "core/settings/analytics.h"

#include <QDateTime>
#include <QList>
#include <QObject>
#include <QString>
#include <QUuid>

#include <functional>
#include <memory>
#include <optional>

namespace tovra {

class AppSettings;
class GoogleCalendarService;
class LLMProviderFactory;

// What ties the live session to the calendar and to silence: the monitor that polls the linked
// calendar while recording (the client, its task, the last refresh, the events that may be
// current), the boundary of the bound event (at once, or deferred to the next silence with a
// grace timer), the adoption of a restored session's event once, and the idle close of a silent
// session. Cutting the session is not its own: it asks the live session for a rollover (Session),
// which saves it and goes on in a new one. Writes its log lines through logLine().
//
// Observation: one getter per field; the candidates (the live view's event picker) are observed,
// as changed(field), emitted only when they differ.
//
// Main thread only; its tasks run on the given clock and end, touching nothing, once it is gone.
class CalendarBinding : public QObject
{
    Q_OBJECT

public:
    // One value per observed field, named after it.
    enum class Field {
        EventCandidates,
    };
    Q_ENUM(Field)

    // The live session the binding works on and the operations it asks of it. Its owner keeps
    // it for the life of the binding.
    class Session
    {
    public:
        virtual ~Session() = default;
        virtual bool isRunning() const = 0; // recording
        virtual bool isSilent() const = 0; // the silence pause holds the engine (waiting for voice)
        virtual const QList<TranscriptSegment> &segments() const = 0; // the finalized lines
        virtual QString fullText() const = 0; // the lines' texts joined with "\n"
        virtual QUuid sessionID() const = 0;
        // The event the session is bound to, the event in progress and the one the user picked.
        virtual std::optional<CalEvent> sessionEvent() const = 0;
        virtual void setSessionEvent(std::optional<CalEvent> event) = 0;
        virtual std::optional<CalEvent> currentEvent() const = 0;
        virtual void setCurrentEvent(std::optional<CalEvent> event) = 0;
        virtual std::optional<QString> manualEventID() const = 0;
        virtual void setManualEventID(std::optional<QString> id) = 0;
        // The title the idle close found for the session.
        virtual std::optional<QString> autoTitle() const = 0;
        virtual void setAutoTitle(std::optional<QString> title) = 0;
        // The closing correction of the lines still uncorrected.
        virtual Task<void> correctRemaining() = 0;
        // The engine finalizes what it holds.
        virtual Task<void> flushEngine() = 0;
        // Saves the session to history with trigger and goes on in a new one bound to next.
        virtual Task<void> rollover(std::optional<CalEvent> next, QString trigger) = 0;
        // Discards the session (a close of one without content).
        virtual void discard() = 0;
    };

    // What the binding uses; everything given must outlive it. Without models the idle close
    // keeps every session (nothing judges its content).
    struct Services
    {
        AppSettings *settings = nullptr; // required
        Clock *clock = nullptr; // the system clock when not given
        const LLMProviderFactory *models = nullptr; // the title service of the idle close
        // Sends one usage event; none: events are dropped.
        std::function<void(const QString &name, const AnalyticsParams &params)> sendEvent;
    };

    // Seconds between polls, the age at which events are fetched again, how far a failed fetch
    // sets the last refresh back, and the margin around an event in which it is a candidate.
    static constexpr double calendarPollSeconds = 15;
    static constexpr qint64 eventRefreshAgeSeconds = 300;
    static constexpr qint64 eventRetryOffsetSeconds = 240;
    static constexpr qint64 eventMarginSeconds = 300;
    // The grace period of a rollover that waits for silence, in seconds.
    static constexpr double pendingRolloverGraceSeconds = 60;
    // The shortest silence before an idle close, in seconds; events at least allDaySeconds long
    // (all-day entries) neither block the idle close nor become calendar candidates.
    static constexpr double minimumIdleSeconds = 10;
    static constexpr qint64 allDaySeconds = 82800;

    CalendarBinding(Services services, Session &session, QObject *parent = nullptr);
    ~CalendarBinding() override;

    CalendarBinding(const CalendarBinding &) = delete;
    CalendarBinding &operator=(const CalendarBinding &) = delete;

    // Calendar monitor and the deferred rollover
    const std::shared_ptr<GoogleCalendarService> &calendar() const { return m_calendar; } // the client polled
    const std::optional<QDateTime> &lastEventRefresh() const { return m_lastEventRefresh; }
    // The timed events around now (within eventMarginSeconds), by start.
    const QList<CalEvent> &eventCandidates() const { return m_eventCandidates; }
    bool pendingRollover() const { return m_pendingRollover; } // a boundary waits for silence
    // The next boundary adopts the chosen event without a rollover (a restored session).
    bool suppressBoundaryRolloverOnce() const { return m_suppressBoundaryRolloverOnce; }

    // Idle close
    const TaskHandle &idleTask() const { return m_idleTask; }
    bool isFinalizing() const { return m_isFinalizing; } // a close is under way

    // The calendar client whose events the polls and the automatic wrap-up read, without a poll
    // (startMonitor sets it and polls).
    void setCalendar(std::shared_ptr<GoogleCalendarService> value);
    void setSuppressBoundaryRolloverOnce(bool value);

    // A recording begins: no candidate, no picked event, no rollover waiting.
    void beginRecording();
    // A recording stops: the idle timer, the grace timer and a waiting rollover go, the monitor
    // ends and forgets the client.
    void endRecording();
    // The process ends while recording: the idle timer and the monitor end, the client goes.
    void endNow();

    // Starts polling the calendar through service (the recording start calls it when event
    // boundaries are on), the first poll at once; stopMonitor() ends the loop and the grace
    // timer and forgets a waiting rollover and the client.
    void startMonitor(std::shared_ptr<GoogleCalendarService> service);
    void stopMonitor();
    // One poll: refresh when due, the candidates, the current event, and the boundary (adopted
    // once after a restore, deferred to the next silence when the bound event has ended and the
    // silence pause is on, else immediate).
    Task<void> tick(GoogleCalendarService &service);
    // The deferred rollover, now (the silence it waited for has come).
    Task<void> flushPendingRollover();

    // (Re)arms the idle timer when idle closing and the silence pause are on, no timed event is
    // current, there are segments and no close is under way; a pending timer is cancelled first.
    void scheduleIdleFinalize();
    // Voice came back or the session is cut: a pending idle timer is abandoned.
    void cancelIdleClose();
    // The close: corrects, asks the title service whether the transcript has content, then
    // rolls over into history (trigger "idle") or discards the session. Gives up when voice came
    // back, recording stopped or the live session was replaced during those awaits.
    Task<void> idleFinalize();

Q_SIGNALS:
    void changed(CalendarBinding::Field field);
    // One line for the log panel.
    void logLine(const QString &line);

private:
    AppSettings &settings() const { return *m_services.settings; }
    void sendUsageEvent(const QString &name, const AnalyticsParams &params = {}) const;

    Task<void> calendarLoop(std::shared_ptr<GoogleCalendarService> service, LifetimeGuard::Watch watch);
    // The grace timer of a deferred rollover, and the rollover forced when it runs out.
    void armPendingRolloverDeadline();
    Task<void> pendingRolloverDeadline(LifetimeGuard::Watch watch);
    Task<void> flushPendingRolloverOnDeadline();
    // The silence before the close for a setting: the setting, at least minimumIdleSeconds (a
    // value that is not a number gives the floor).
    static double idleWaitSeconds(double setting);
    // A timed calendar event (shorter than allDaySeconds) is current.
    bool blockingEventIsCurrent() const;
    Task<void> idleTimer(double seconds, LifetimeGuard::Watch watch);
    // When the timer fires: closes the session if it is still silent and the conditions hold.
    Task<void> idleFinalizeIfStillIdle();

    void setEventCandidates(QList<CalEvent> value);

    Services m_services;
    Clock *m_clock;
    Session &m_session;

    // Calendar monitor and the deferred rollover
    std::shared_ptr<GoogleCalendarService> m_calendar;
    TaskHandle m_calendarTask; // the poll loop
    std::optional<QDateTime> m_lastEventRefresh;
    QList<CalEvent> m_eventCandidates;
    bool m_pendingRollover = false;
    std::optional<CalEvent> m_pendingRolloverTarget;
    TaskHandle m_pendingRolloverDeadlineTask;
    bool m_suppressBoundaryRolloverOnce = false;

    // Idle close
    TaskHandle m_idleTask;
    bool m_isFinalizing = false;

    LifetimeGuard m_guard; // last: ends every watch before the fields go
};

} // namespace tovra
