/*
 * Builds a daily wrap-up from the sessions of one local day and stores it in place of that day's
 * earlier one. makeWrapUp loads the stored sessions on the pool, picks out the day's, has the
 * service write notes with recent wrap-ups as context, and saves the result as a session of its
 * own. The backfill looks back over three days and sends the newest day lacking a wrap-up down the
 * same path. A flag keeps two runs from overlapping, and the coroutines stop after a wait if the
 * store is gone.
 */
#include "assist/dailywrapupservice.h"
#include "core/records/sessionpersistence.h"
#include "core/settings/applanguage.h"
#include "core/settings/appsettings.h"
#include "core/text/catalogue.h"
#include "core/text/dateformatters.h"
#include "core/text/debuglog.h"
#include "session/transcriptstore.h"

#include <algorithm>

namespace tovra {

namespace {

Task<QList<TranscriptSession>> loadAllInPool()
{
    auto job = [] { return SessionPersistence::loadAll(); };
    co_return co_await runInPool(std::move(job));
}

// Days are counted on the local clock: Monday 23:30 UTC is already Tuesday at UTC+9.
bool onDay(const QDateTime &instant, const QDate &day)
{
    return instant.toLocalTime().date() == day;
}

bool isWrapUp(const TranscriptSession &session)
{
    return session.isWrapUp.value_or(false);
}

} // namespace

QString TranscriptStore::dayKey(const QDateTime &date)
{
    const QDateTime start = date.toLocalTime().date().startOfDay();
    return DateFormatters::iso8601().format(start);
}

// The last second of the local day normally keeps the wrap-up on its own date, where onDay finds
// it again, and sorts it after the sessions it covers.
QDateTime TranscriptStore::wrapUpTimestamp(const QDateTime &date)
{
    const QDate day = date.toLocalTime().date();
    const QDateTime last(day, QTime(23, 59, 59));
    if (last.isValid() && last.date() == day)
        return last;
    // The local clock skips that second: the next time that exists, the start of the next day.
    const QDateTime next = day.addDays(1).startOfDay();
    return next.isValid() ? next : date;
}

QList<DailyWrapUpService::PriorWrapUp> TranscriptStore::priorWrapUps(const QList<TranscriptSession> &sessions,
                                                                     const QDateTime &forDay)
{
    QList<TranscriptSession> earlier;
    for (const TranscriptSession &session : sessions)
        if (isWrapUp(session) && session.startedAt < forDay)
            earlier.append(session);
    std::stable_sort(earlier.begin(), earlier.end(),
                     [](const TranscriptSession &a, const TranscriptSession &b) { return a.startedAt > b.startedAt; });
    QList<DailyWrapUpService::PriorWrapUp> prior;
    // The limit counts wrap-ups before empty summaries are dropped, so if the second of the newest
    // three has no summary, two are returned and a fourth is not fetched.
    for (qsizetype i = 0; i < std::min<qsizetype>(3, earlier.size()); ++i) {
        const TranscriptSession &session = earlier[i];
        if (session.summary && !session.summary->isEmpty())
            prior.append(DailyWrapUpService::PriorWrapUp{session.startedAt, *session.summary});
    }
    return prior;
}

Task<void> TranscriptStore::generateWrapUp(QDateTime forDay)
{
    co_await makeWrapUp(forDay, true);
}

Task<void> TranscriptStore::makeWrapUp(QDateTime forDay, bool reportStored)
{
    if (m_isWrappingUp)
        co_return;
    // Raised before the first wait, so that a second call made meanwhile turns back at the test
    // above.
    setIsWrappingUp(true);
    setWrappingUpDayKey(dayKey(forDay));
    const LifetimeGuard::Watch watch = m_guard.watch();
    // Taken before the progress message replaces it, for restoreStatus to put back.
    const QString statusBefore = m_statusMessage;
    const QList<TranscriptSession> all = co_await loadAllInPool();
    if (!watch.alive())
        co_return;
    const QDate day = forDay.toLocalTime().date();

    QList<TranscriptSession> daySessions;
    QList<TranscriptSession> oldWrapUps; // the day's own, replaced by the new one
    for (const TranscriptSession &session : all) {
        if (!isWrapUp(session)) {
            if (onDay(session.startedAt, day))
                daySessions.append(session);
            continue;
        }
        if (onDay(session.startedAt, day))
            oldWrapUps.append(session);
    }
    // Each exit that still has a live store must go through this, or the flag would stay up and
    // block later runs.
    const auto endRun = [this] {
        setIsWrappingUp(false);
        setWrappingUpDayKey(std::nullopt);
    };
    if (daySessions.isEmpty()) {
        appendLog(Tr::tr("まとめ対象のセッションがありません"));
        endRun();
        co_return;
    }
    const QList<DailyWrapUpService::PriorWrapUp> prior = priorWrapUps(all, forDay);

    setStatusMessage(Tr::tr("まとめを作成中…"));
    std::optional<QString> notes;
    if (m_services.models && m_services.onDeviceModel) {
        const DailyWrapUpService service(settings(), *m_services.models, *m_services.onDeviceModel);
        notes = co_await service.generate(daySessions, prior);
        if (!watch.alive())
            co_return;
    }
    // While recording the status line shows the recording again; otherwise what it showed before.
    const auto restoreStatus = [this, &statusBefore] {
        // The running status is worked out afresh, since recording may have started, stopped or
        // paused while the notes were written.
        setStatusMessage(m_isRunning ? runningStatus() : statusBefore);
    };
    // No service and an empty answer end the same way: nothing is saved and the day's earlier
    // wrap-up stays.
    if (!notes || notes->isEmpty()) {
        appendLog(Tr::tr("まとめの生成に失敗しました"));
        restoreStatus();
        endRun();
        co_return;
    }

    TranscriptSession wrapUp;
    wrapUp.id = QUuid::createUuid();
    wrapUp.title = DateFormatters::dayWithWeekday().format(forDay)
        + (AppLanguage::isEnglish(settings().defaults()) ? QStringLiteral(" Wrap-up") : QStringLiteral(" のまとめ"));
    wrapUp.startedAt = wrapUpTimestamp(forDay);
    // A wrap-up marks a moment, so it starts and ends at the same time.
    wrapUp.endedAt = wrapUp.startedAt;
    wrapUp.engine = QStringLiteral("wrapup");
    wrapUp.summary = *notes;
    wrapUp.isWrapUp = true;
    // The new wrap-up is stored before the old one goes, so a failed write keeps the old one.
    if (SessionPersistence::save(wrapUp)) {
        for (const TranscriptSession &old : oldWrapUps)
            SessionPersistence::remove(old);
        // Raised once the save and the removals are done, so whoever reloads the history on this
        // change finds the final set.
        setHistoryRevision(m_historyRevision + 1);
        if (reportStored)
            sendUsageEvent(QStringLiteral("daily_wrapup"),
                           {{QStringLiteral("sessions"), qint64(daySessions.size())},
                            {QStringLiteral("auto"), QStringLiteral("false")}});
    } else {
        appendLog(Tr::tr("まとめの生成に失敗しました"));
        DebugLog::log(QStringLiteral("generateWrapUp: the wrap-up could not be saved; the earlier one is kept"));
    }
    restoreStatus();
    endRun();
}

Task<void> TranscriptStore::backfillWrapUpIfNeeded()
{
    if (m_isWrappingUp)
        co_return;
    const LifetimeGuard::Watch watch = m_guard.watch();
    const QList<TranscriptSession> all = co_await loadAllInPool();
    if (!watch.alive())
        co_return;
    const QDate today = m_clock->now().toLocalTime().date();
    // Yesterday comes first, then two days further back. A day without sessions, or with a
    // wrap-up, is passed over; today is left out because it is not finished.
    for (int n = 1; n <= 3; ++n) {
        const QDate day = today.addDays(-n);
        const QDateTime dayStart = day.startOfDay();
        if (!dayStart.isValid())
            continue;
        bool hasSessions = false;
        bool hasWrapUp = false;
        for (const TranscriptSession &session : all) {
            if (!onDay(session.startedAt, day))
                continue;
            if (isWrapUp(session))
                hasWrapUp = true;
            else
                hasSessions = true;
        }
        if (!hasSessions || hasWrapUp)
            continue;
        appendLog(Tr::tr("未作成の日次まとめを補完します: %1").arg(DateFormatters::dayWithWeekday().format(dayStart)));
        co_await generateWrapUp(dayStart);
        if (!watch.alive())
            co_return;
        sendUsageEvent(QStringLiteral("daily_wrapup"), {{QStringLiteral("auto"), QStringLiteral("backfill")}});
        // One day is handled per call; an older gap is left for a later call.
        co_return;
    }
}

} // namespace tovra
