/*
 * Polls the linked calendar during a recording and decides when the live session is cut: at a
 * calendar boundary, or after a long silence outside timed events. Each poll narrows the events to
 * candidates, picks one as current and compares its id with that of the session's bound event; a
 * difference is adopted, deferred or turned into a rollover. The idle path reads the current event
 * that the poll writes, and closes the session by rollover or discard. These coroutines can
 * outlive the binding, so a LifetimeGuard watch is tested after the longer waits before members
 * are touched.
 */
#include "session/calendarbinding.h"

#include "assist/sessiontitleservice.h"
#include "calendar/googlecalendarservice.h"
#include "core/base/messageerror.h"
#include "core/base/observedfield.h"
#include "core/settings/appsettings.h"
#include "core/text/catalogue.h"
#include "core/text/debuglog.h"

#include <algorithm>
#include <cmath>
#include <exception>

namespace tovra {

namespace {

// Stands for the absence of an event in id comparisons: two absences are equal, and a real event
// differs from none.
const QString noEventID = QStringLiteral("__none__");

// For log lines; boundaries are decided by id, so two events with the same title still count as
// different.
QString titleOrNone(const std::optional<CalEvent> &event)
{
    return event ? event->title : QStringLiteral("なし");
}

QString idOrNone(const std::optional<CalEvent> &event)
{
    return event ? event->id : noEventID;
}

} // namespace

// m_clock is chosen from m_services, not from the moved-from parameter, which relies on m_services
// being declared before it.
CalendarBinding::CalendarBinding(Services services, Session &session, QObject *parent)
    : QObject(parent)
    , m_services(std::move(services))
    , m_clock(m_services.clock ? m_services.clock : &Clock::system())
    , m_session(session)
{
    Q_ASSERT(m_services.settings);
}

CalendarBinding::~CalendarBinding()
{
    // Tasks left waiting could never touch the binding again (their watches end with it);
    // cancelled, each ends at the next turn of the main executor instead of waiting for ever.
    for (const TaskHandle *task : {&m_idleTask, &m_calendarTask, &m_pendingRolloverDeadlineTask})
        task->cancel();
}

void CalendarBinding::sendUsageEvent(const QString &name, const AnalyticsParams &params) const
{
    if (m_services.sendEvent)
        m_services.sendEvent(name, params);
}

// ---- Recording start and end ----

void CalendarBinding::beginRecording()
{
    setEventCandidates({});
    m_session.setManualEventID(std::nullopt);
    m_pendingRollover = false;
    m_pendingRolloverTarget = std::nullopt;
}

void CalendarBinding::endRecording()
{
    cancelIdleClose();
    m_pendingRolloverDeadlineTask.cancel();
    m_pendingRolloverDeadlineTask = TaskHandle();
    m_pendingRollover = false;
    m_pendingRolloverTarget = std::nullopt;
    m_calendarTask.cancel();
    m_calendarTask = TaskHandle();
    m_calendar = nullptr;
}

void CalendarBinding::endNow()
{
    cancelIdleClose();
    m_calendarTask.cancel();
    m_calendarTask = TaskHandle();
    m_calendar = nullptr;
}

// ---- Calendar monitor ----

void CalendarBinding::startMonitor(std::shared_ptr<GoogleCalendarService> service)
{
    // Ends a loop already running, so that two never poll side by side. With a null service the
    // call is just a stop.
    stopMonitor();
    if (!service)
        return;
    m_calendar = service;
    // With no refresh on record the first tick fetches from the new client at once, however recent
    // the last fetch was.
    m_lastEventRefresh = std::nullopt;
    m_calendarTask = spawn(calendarLoop(service, m_guard.watch()), *m_clock);
}

void CalendarBinding::stopMonitor()
{
    m_calendarTask.cancel();
    m_calendarTask = TaskHandle();
    m_pendingRolloverDeadlineTask.cancel();
    m_pendingRolloverDeadlineTask = TaskHandle();
    m_pendingRollover = false;
    m_pendingRolloverTarget = std::nullopt;
    m_calendar = nullptr;
}

// The frame holds its own reference to the service, so the client stays valid through a tick even
// when stopMonitor() drops m_calendar during the fetch.
Task<void> CalendarBinding::calendarLoop(std::shared_ptr<GoogleCalendarService> service, LifetimeGuard::Watch watch)
{
    for (;;) {
        // The watch is tested first: m_session may be read only while the binding exists.
        if (!watch.alive() || !m_session.isRunning())
            co_return;
        const bool cancelled = co_await isCancelled();
        if (cancelled)
            co_return;
        co_await tick(*service);
        if (!watch.alive())
            co_return;
        co_await sleepForSeconds(calendarPollSeconds);
    }
}

Task<void> CalendarBinding::tick(GoogleCalendarService &service)
{
    const LifetimeGuard::Watch watch = m_guard.watch();
    // Taken once, before the fetch: the candidates and the boundary are judged by the time the
    // poll began, however long the fetch takes.
    const QDateTime now = m_clock->now();
    if (!m_lastEventRefresh || m_lastEventRefresh->msecsTo(now) > eventRefreshAgeSeconds * 1000) {
        // The failure is carried out of the handler because a coroutine cannot await inside a
        // catch block, and the checks below come before it is reported.
        std::exception_ptr failure;
        try {
            co_await service.refresh(now);
        } catch (...) {
            failure = std::current_exception();
        }
        if (!watch.alive())
            co_return;
        const bool cancelled = co_await isCancelled();
        if (cancelled)
            co_return; // the monitor was stopped during the fetch
        if (failure) {
            const QString description = messageOf(failure);
            Q_EMIT logLine(Tr::tr("カレンダー取得エラー(後で再試行): %1").arg(description));
            DebugLog::log(QStringLiteral("カレンダー取得エラー(継続・再試行): ") + description);
            // Backdating by 240 s makes the next fetch due once more than 60 s have passed, since
            // 240 + 60 reaches the limit of 300. This poll ends here, leaving the candidates, the
            // current event and the boundary as they were.
            m_lastEventRefresh = now.addSecs(-eventRetryOffsetSeconds);
            co_return;
        }
        m_lastEventRefresh = now;
    }

    QList<CalEvent> candidates;
    for (const CalEvent &e : service.events()) {
        if (e.start.secsTo(e.end) >= allDaySeconds)
            continue;
        // The end is exclusive: an event from 10:00 to 11:00 is a candidate from 9:55:00 until
        // just before 11:05:00.
        if (now >= e.start.addSecs(-eventMarginSeconds) && now < e.end.addSecs(eventMarginSeconds))
            candidates.append(e);
    }
    std::stable_sort(candidates.begin(), candidates.end(),
                     [](const CalEvent &a, const CalEvent &b) { return a.start < b.start; });
    setEventCandidates(candidates);

    std::optional<CalEvent> chosen;
    // The user's pick wins while its event is a candidate, even before that event starts. Once it
    // drops out of the candidates the pick is forgotten and the choice below takes over.
    if (const std::optional<QString> manual = m_session.manualEventID()) {
        for (const CalEvent &e : candidates)
            if (e.id == *manual) {
                chosen = e;
                break;
            }
    }
    if (!chosen) {
        m_session.setManualEventID(std::nullopt);
        // The latest start not after now wins, and the first listed among equal starts. At 10:40,
        // of events starting at 10:00, 10:30 and 10:43, the 10:30 one is chosen.
        for (const CalEvent &e : candidates)
            if (e.start <= now && (!chosen || e.start > chosen->start))
                chosen = e;
    }
    m_session.setCurrentEvent(chosen);

    const std::optional<CalEvent> bound = m_session.sessionEvent();
    if (idOrNone(chosen) == idOrNone(bound))
        co_return;
    // The flag is used up by a real difference of events; the restored session keeps its lines and
    // is merely bound to the chosen event.
    if (m_suppressBoundaryRolloverOnce) {
        m_suppressBoundaryRolloverOnce = false;
        m_session.setSessionEvent(chosen);
        DebugLog::log(QStringLiteral("復元セッション: 初回境界は履歴化せず予定を引き継ぎ(") + titleOrNone(chosen)
                      + QStringLiteral(")"));
        co_return;
    }
    // Deferral needs an event that has ended. If a later event starts while the bound one still
    // runs, or the bound event is none, the session is cut at once.
    if (bound && now >= bound->end && settings().vadAutoPause()) {
        if (!m_pendingRollover) {
            DebugLog::log(QStringLiteral("予定終了。次の待機で履歴化を予約: ") + titleOrNone(bound)
                          + QStringLiteral(" -> ") + titleOrNone(chosen));
            // Armed on the first poll past the end only; rearming on later polls would keep
            // pushing the 60 s grace back.
            armPendingRolloverDeadline();
            m_pendingRollover = true;
        }
        // Updated on each such poll, so the rollover binds the newest choice, which may be no
        // event.
        m_pendingRolloverTarget = chosen;
        if (m_session.isSilent())
            co_await flushPendingRollover();
        co_return;
    }
    DebugLog::log(QStringLiteral("calendar boundary(即): ") + titleOrNone(bound) + QStringLiteral(" -> ")
                  + titleOrNone(chosen));
    const QString trigger = QStringLiteral("calendar");
    co_await m_session.rollover(chosen, trigger);
}

// ---- The deferred rollover ----

void CalendarBinding::armPendingRolloverDeadline()
{
    m_pendingRolloverDeadlineTask.cancel();
    m_pendingRolloverDeadlineTask = spawn(pendingRolloverDeadline(m_guard.watch()), *m_clock);
}

Task<void> CalendarBinding::pendingRolloverDeadline(LifetimeGuard::Watch watch)
{
    co_await sleepForSeconds(pendingRolloverGraceSeconds);
    if (!watch.alive())
        co_return;
    const bool cancelled = co_await isCancelled();
    if (cancelled)
        co_return;
    // Runs apart: the flush cancels this timer.
    spawn(flushPendingRolloverOnDeadline(), *m_clock, m_guard.watch());
}

Task<void> CalendarBinding::flushPendingRolloverOnDeadline()
{
    // A silence may have flushed the rollover, or the recording ended, between the timer firing
    // and this task running.
    if (!m_pendingRollover || !m_session.isRunning())
        co_return;
    DebugLog::log(
        QStringLiteral("予定終了の猶予(%1秒)超過 → 無音を待たず強制履歴化").arg(qint64(pendingRolloverGraceSeconds)));
    const LifetimeGuard::Watch watch = m_guard.watch();
    // Speech still held by the engine is finalized first, so that it goes into the session being
    // closed. The waiting flag is tested again afterwards, as another flush may have run
    // meanwhile.
    co_await m_session.flushEngine();
    if (!watch.alive())
        co_return;
    co_await flushPendingRollover();
}

Task<void> CalendarBinding::flushPendingRollover()
{
    if (!m_pendingRollover)
        co_return;
    m_pendingRolloverDeadlineTask.cancel();
    m_pendingRolloverDeadlineTask = TaskHandle();
    // The target is copied and the waiting state cleared before the await, so a second flush
    // during the rollover finds nothing to do.
    const std::optional<CalEvent> target = m_pendingRolloverTarget;
    m_pendingRollover = false;
    m_pendingRolloverTarget = std::nullopt;
    DebugLog::log(QStringLiteral("待機検知 → 予定終了でセッションを履歴化"));
    const QString trigger = QStringLiteral("calendar");
    co_await m_session.rollover(target, trigger);
}

// ---- Idle close ----

double CalendarBinding::idleWaitSeconds(double setting)
{
    // Not a number, or below the floor: the floor.
    return setting >= minimumIdleSeconds ? setting : minimumIdleSeconds;
}

// The current event can be one that has just ended: with no later event started, one ending at
// 11:00 goes on blocking until a poll at 11:05 or after.
bool CalendarBinding::blockingEventIsCurrent() const
{
    const std::optional<CalEvent> current = m_session.currentEvent();
    return current && current->start.secsTo(current->end) < allDaySeconds;
}

void CalendarBinding::scheduleIdleFinalize()
{
    // Cancelled before the conditions are read, so each call restarts the silence from zero, and a
    // call made after the setting was turned off leaves no timer running.
    m_idleTask.cancel();
    if (!settings().idleAutoHistoryEnabled() || !settings().vadAutoPause())
        return;
    if (blockingEventIsCurrent() || m_session.segments().isEmpty() || m_isFinalizing)
        return;
    // A setting of 5 waits 10 s, one of 45 waits 45 s.
    m_idleTask = spawn(idleTimer(idleWaitSeconds(settings().idleSegmentSeconds()), m_guard.watch()), *m_clock);
}

// Stops the timer only. A close already under way is a separate task and gives up through its own
// checks in idleFinalize().
void CalendarBinding::cancelIdleClose()
{
    m_idleTask.cancel();
    m_idleTask = TaskHandle();
}

Task<void> CalendarBinding::idleTimer(double seconds, LifetimeGuard::Watch watch)
{
    co_await sleepForSeconds(seconds); // a cancelled timer ends here
    if (!watch.alive())
        co_return;
    const bool cancelled = co_await isCancelled();
    if (cancelled)
        co_return;
    // The close runs as a task of its own: the rollover it may start cancels this timer.
    spawn(idleFinalizeIfStillIdle(), *m_clock, m_guard.watch());
}

Task<void> CalendarBinding::idleFinalizeIfStillIdle()
{
    // The conditions of the scheduling are tested again, since a timed event may have become
    // current during the wait.
    if (!m_session.isRunning() || !m_session.isSilent())
        co_return;
    if (blockingEventIsCurrent() || m_session.segments().isEmpty() || m_isFinalizing)
        co_return;
    co_await idleFinalize();
}

Task<void> CalendarBinding::idleFinalize()
{
    if (m_isFinalizing || m_session.segments().isEmpty())
        co_return;
    // Set before the first await to keep out a second close and new idle timers. Each later exit
    // with the binding alive must clear it, or idle closing stays off.
    m_isFinalizing = true;
    const LifetimeGuard::Watch watch = m_guard.watch();
    // The close is for this session: a manual save or a rollover during the awaits replaces it.
    const QUuid session = m_session.sessionID();
    co_await m_session.correctRemaining();
    if (!watch.alive())
        co_return;
    SessionTitleService::Result result;
    result.hasContent = true; // without models nothing judges the content: it is kept
    if (m_services.models) {
        const SessionTitleService service(settings(), *m_services.models);
        result = co_await service.evaluate(m_session.fullText());
        if (!watch.alive())
            co_return;
    }
    // Identity is tested before silence: after a replacement, the silent and running states would
    // describe another session.
    if (m_session.sessionID() != session) {
        DebugLog::log(QStringLiteral("アイドル履歴化: セッションが入れ替わったため中止"));
        m_isFinalizing = false;
        co_return;
    }
    if (!m_session.isSilent() || !m_session.isRunning()) {
        DebugLog::log(QStringLiteral("アイドル履歴化: 発話再開のため中止"));
        m_isFinalizing = false;
        co_return;
    }
    const qint64 reportedWait = qint64(std::trunc(idleWaitSeconds(settings().idleSegmentSeconds())));
    // Counted before the rollover or discard, after which the live session no longer holds these
    // lines.
    const qint64 count = m_session.segments().size();
    if (result.hasContent) {
        // In place before the rollover saves the session, and cleared after it so that the new
        // session does not inherit the title.
        m_session.setAutoTitle(result.title);
        DebugLog::log(QStringLiteral("アイドル履歴化: 件名=")
                      + m_session.autoTitle().value_or(QStringLiteral("(既定)")));
        sendUsageEvent(QStringLiteral("idle_finalize"),
                       {{QStringLiteral("result"), QStringLiteral("saved")},
                        {QStringLiteral("segment_count"), count},
                        {QStringLiteral("idle_wait_sec"), reportedWait}});
        // Read after the awaits, since a poll may have changed the current event meanwhile.
        const std::optional<CalEvent> next = m_session.currentEvent();
        const QString trigger = QStringLiteral("idle");
        co_await m_session.rollover(next, trigger);
        if (!watch.alive())
            co_return;
        m_session.setAutoTitle(std::nullopt);
        m_isFinalizing = false;
        co_return;
    }
    DebugLog::log(QStringLiteral("アイドル: 実質内容なし → 破棄"));
    sendUsageEvent(QStringLiteral("idle_finalize"),
                   {{QStringLiteral("result"), QStringLiteral("discarded")},
                    {QStringLiteral("segment_count"), count},
                    {QStringLiteral("idle_wait_sec"), reportedWait}});
    sendUsageEvent(
        QStringLiteral("session_discarded"),
        {{QStringLiteral("reason"), QStringLiteral("idle_no_content")}, {QStringLiteral("segment_count"), count}});
    m_session.discard();
    m_isFinalizing = false;
}

// ---- Setters ----

void CalendarBinding::setCalendar(std::shared_ptr<GoogleCalendarService> value)
{
    // A running loop is not redirected; it keeps polling the service it was started with.
    m_calendar = std::move(value);
}

void CalendarBinding::setEventCandidates(QList<CalEvent> value)
{
    assignObserved(*this, m_eventCandidates, std::move(value), Field::EventCandidates);
}

void CalendarBinding::setSuppressBoundaryRolloverOnce(bool value)
{
    // Polls whose chosen event matches the bound one leave the flag set; it waits for the first
    // that differs.
    m_suppressBoundaryRolloverOnce = value;
}

} // namespace tovra
