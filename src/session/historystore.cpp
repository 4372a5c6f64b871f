#include "session/historystore.h"

#include "assist/dailywrapupservice.h"
#include "audio/audioconcat.h"
#include "core/base/observedfield.h"
#include "core/base/uuidtext.h"
#include "core/records/sessionpersistence.h"
#include "core/settings/applanguage.h"
#include "core/settings/appsettings.h"
#include "core/text/catalogue.h"
#include "core/text/dateformatters.h"
#include "core/text/debuglog.h"

#include <QDir>
#include <QFile>
#include <QUrl>

#include <algorithm>
#include <filesystem>
#include <system_error>

namespace tovra {

namespace {

std::optional<QString> recordingPath(const TranscriptSession &session)
{
    const std::optional<QUrl> url = SessionPersistence::audioURL(session);
    if (!url)
        return std::nullopt;
    return url->toLocalFile();
}

void removeQuietly(const QString &path)
{
    QFile::remove(path);
}

Task<std::optional<TranscriptSession>> loadInPool(QUuid id)
{
    auto job = [id] { return SessionPersistence::load(id); };
    co_return co_await runInPool(std::move(job));
}

Task<QList<TranscriptSession>> loadAllInPool()
{
    auto job = [] { return SessionPersistence::loadAll(); };
    co_return co_await runInPool(std::move(job));
}

bool onDay(const QDateTime &instant, const QDate &day)
{
    return instant.toLocalTime().date() == day;
}

bool isWrapUp(const TranscriptSession &session)
{
    return session.isWrapUp.value_or(false);
}

} // namespace

HistoryStore::HistoryStore(Services services, QObject *parent)
    : QObject(parent)
    , m_services(std::move(services))
    , m_clock(m_services.clock ? m_services.clock : &Clock::system())
{
    Q_ASSERT(m_services.settings);
}

HistoryStore::~HistoryStore() = default;

void HistoryStore::sendUsageEvent(const QString &name, const AnalyticsParams &params) const
{
    if (m_services.sendEvent)
        m_services.sendEvent(name, params);
}

// ---- The saved sessions in memory ----

const TranscriptSession *HistoryStore::session(const QUuid &id) const
{
    for (const TranscriptSession &held : m_sessions) {
        if (held.id == id)
            return &held;
    }
    return nullptr;
}

bool HistoryStore::hold(const TranscriptSession &record)
{
    if (m_loads > 0)
        m_changedDuringLoad.insert(record.id, record);
    const auto same = [&record](const TranscriptSession &held) { return held.id == record.id; };
    const auto found = std::find_if(m_sessions.begin(), m_sessions.end(), same);
    if (found != m_sessions.end() && found->startedAt == record.startedAt) {
        *found = record;
        return true;
    }
    const bool known = found != m_sessions.end();
    if (known)
        m_sessions.erase(found);
    // Newest first; a record new to its start goes before the equal ones.
    const auto place = std::find_if(m_sessions.begin(), m_sessions.end(), [&record](const TranscriptSession &held) {
        return held.startedAt <= record.startedAt;
    });
    m_sessions.insert(place, record);
    return known;
}

bool HistoryStore::drop(const QUuid &id)
{
    if (m_loads > 0)
        m_changedDuringLoad.insert(id, std::nullopt);
    return m_sessions.removeIf([&id](const TranscriptSession &held) { return held.id == id; }) > 0;
}

void HistoryStore::raiseRevision()
{
    assignObserved(*this, m_revision, m_revision + 1, Field::Revision);
}

void HistoryStore::setLoads(int value)
{
    const bool before = m_loads > 0;
    m_loads = value;
    if (before != (m_loads > 0))
        Q_EMIT changed(Field::IsLoading);
}

Task<void> HistoryStore::reload()
{
    // Counted at once: isLoading() holds from the call, before the task's first step.
    ++m_loadCount;
    setLoads(m_loads + 1);
    return readAll(m_guard.watch());
}

Task<void> HistoryStore::readAll(LifetimeGuard::Watch watch)
{
    // The read ends here however the task ends (also cancelled).
    struct Ending
    {
        Ending(HistoryStore *owner, const LifetimeGuard::Watch &alive)
            : history(owner)
            , watch(alive)
        {}
        Ending(const Ending &) = delete;
        Ending &operator=(const Ending &) = delete;
        HistoryStore *history;
        const LifetimeGuard::Watch &watch;
        ~Ending()
        {
            if (watch.alive())
                history->setLoads(history->m_loads - 1);
        }
    };
    std::optional<Ending> ending;
    ending.emplace(this, watch);
    QList<TranscriptSession> read = co_await loadAllInPool();
    if (!watch.alive())
        co_return;
    ending.reset();
    // What was written here while the files were read wins over what the read found.
    const QHash<QUuid, std::optional<TranscriptSession>> changes = m_changedDuringLoad;
    if (m_loads == 0)
        m_changedDuringLoad.clear();
    m_sessions = std::move(read);
    for (auto it = changes.begin(); it != changes.end(); ++it) {
        if (it.value())
            hold(*it.value());
        else
            drop(it.key());
    }
    Q_EMIT reloaded();
}

std::optional<TranscriptSession> HistoryStore::update(const QUuid &id, SessionPersistence::Change change)
{
    std::optional<TranscriptSession> written = SessionPersistence::updateSync(id, std::move(change));
    if (written)
        learn(*written);
    return written;
}

Task<std::optional<TranscriptSession>> HistoryStore::updateLater(QUuid id, SessionPersistence::Change change)
{
    // The watch is taken now: the write goes ahead however long the task waits to start, and
    // the copy takes it only while the history is there.
    return writeLater(this, m_guard.watch(), id, std::move(change));
}

Task<std::optional<TranscriptSession>> HistoryStore::writeLater(HistoryStore *history, LifetimeGuard::Watch watch,
                                                                QUuid id, SessionPersistence::Change change)
{
    std::optional<TranscriptSession> written = co_await SessionPersistence::update(id, std::move(change));
    if (written && watch.alive())
        history->learn(*written);
    co_return written;
}

bool HistoryStore::add(const TranscriptSession &session)
{
    if (!SessionPersistence::save(session))
        return false;
    learn(session);
    return true;
}

void HistoryStore::learn(const TranscriptSession &stored)
{
    const bool known = hold(stored);
    raiseRevision();
    if (known)
        Q_EMIT sessionChanged(stored.id);
    else
        Q_EMIT sessionAdded(stored.id);
}

void HistoryStore::remove(const TranscriptSession &session)
{
    SessionPersistence::remove(session);
    drop(session.id);
    raiseRevision();
    Q_EMIT sessionRemoved(session.id);
}

Task<void> HistoryStore::reread(QList<QUuid> ids)
{
    const LifetimeGuard::Watch watch = m_guard.watch();
    for (const QUuid &id : ids) {
        const std::optional<TranscriptSession> stored = co_await loadInPool(id);
        if (!watch.alive())
            co_return;
        if (stored) {
            learn(*stored);
        } else if (drop(id)) {
            raiseRevision();
            Q_EMIT sessionRemoved(id);
        }
    }
}

void HistoryStore::noteFilesImported()
{
    raiseRevision();
    spawn(reload(), clock());
}

// ---- Merging saved sessions ----

Task<bool> HistoryStore::merge(TranscriptSession source, TranscriptSession target)
{
    if (source.id == target.id) {
        DebugLog::log(QStringLiteral("mergeHistory: refused, a session cannot be merged into itself (%1)")
                          .arg(uuidText(source.id)));
        co_return false;
    }
    const LifetimeGuard::Watch watch = m_guard.watch();
    // Both sides as their files hold them now: a rename or a chat made since the caller read
    // them is kept, and a session deleted meanwhile is not brought back.
    const std::optional<TranscriptSession> storedSource = co_await loadInPool(source.id);
    if (!watch.alive())
        co_return false;
    const std::optional<TranscriptSession> storedTarget = co_await loadInPool(target.id);
    if (!watch.alive())
        co_return false;
    if (!storedSource || !storedTarget) {
        DebugLog::log(QStringLiteral("mergeHistory: refused, the session file of %1 cannot be read")
                          .arg(uuidText(storedSource ? target.id : source.id)));
        co_return false;
    }
    source = *storedSource;
    target = *storedTarget;
    if (source.audioFileName && target.audioFileName && *source.audioFileName == *target.audioFileName) {
        // Deleting the source would delete the one recording both rely on.
        DebugLog::log(
            QStringLiteral("mergeHistory: refused, both sessions name the recording %1").arg(*source.audioFileName));
        co_return false;
    }

    const std::optional<QString> targetAudio = recordingPath(target);
    const std::optional<QString> sourceAudio = recordingPath(source);
    bool audioMerged = false;
    double offset = 0;
    if (targetAudio && sourceAudio) {
        offset = co_await AudioConcat::duration(*targetAudio);
        if (!watch.alive())
            co_return false;
        const QString joined =
            QDir(SessionPersistence::audioDirectory())
                .filePath(QStringLiteral("merge-") + uuidText(QUuid::createUuid()) + QStringLiteral(".m4a"));
        QStringList inputs{*targetAudio, *sourceAudio};
        const Result<void> joinedOK = co_await AudioConcat::concatenate(std::move(inputs), joined);
        if (!watch.alive()) {
            removeQuietly(joined);
            co_return false;
        }
        if (joinedOK) {
            std::error_code error;
            std::filesystem::rename(joined.toStdString(), targetAudio->toStdString(), error);
            if (!error) {
                audioMerged = true;
            } else {
                DebugLog::log(QStringLiteral("mergeHistory: 連結音声の置換に失敗(dst の音声は維持): ")
                              + QString::fromStdString(error.message()));
                removeQuietly(joined);
            }
        } else {
            DebugLog::log(QStringLiteral("mergeHistory: 音声の連結に失敗(統合後の音声シークは無効化)"));
            removeQuietly(joined);
        }
    }

    QList<TranscriptSegment> appended = source.segments;
    for (TranscriptSegment &segment : appended) {
        if (!audioMerged)
            segment.audioStart.reset();
        else if (segment.audioStart)
            *segment.audioStart += offset;
    }
    const QList<ChatMessage> appendedChat = source.chat;
    const QList<WebSuggestion> appendedSuggestions = source.suggestions.value_or(QList<WebSuggestion>());
    const std::optional<QDateTime> sourceEnd = source.endedAt;
    SessionPersistence::Change change = [appended, appendedChat, appendedSuggestions,
                                         sourceEnd](TranscriptSession &record) {
        record.segments.append(appended);
        record.chat.append(appendedChat);
        QList<WebSuggestion> suggestions = record.suggestions.value_or(QList<WebSuggestion>());
        suggestions.append(appendedSuggestions);
        if (suggestions.isEmpty())
            record.suggestions.reset();
        else
            record.suggestions = std::move(suggestions);
        if (sourceEnd)
            record.endedAt = sourceEnd;
        record.summary.reset();
    };
    const std::optional<TranscriptSession> written = co_await SessionPersistence::update(target.id, std::move(change));
    if (!watch.alive())
        co_return false;
    if (!written) {
        // The source stays whole (with its recording); the target keeps what its file holds.
        DebugLog::log(QStringLiteral("mergeHistory: the merged session %1 could not be saved; %2 is kept")
                          .arg(uuidText(target.id), uuidText(source.id)));
        co_return false;
    }
    SessionPersistence::remove(source);
    const bool targetHeld = hold(*written);
    const bool sourceHeld = drop(source.id);
    raiseRevision();
    if (targetHeld)
        Q_EMIT sessionChanged(target.id);
    else
        Q_EMIT sessionAdded(target.id);
    if (sourceHeld)
        Q_EMIT sessionRemoved(source.id);
    Q_EMIT merged(target.id);
    sendUsageEvent(QStringLiteral("history_merged"),
                   {{QStringLiteral("audio_merged"), audioMerged ? QStringLiteral("true") : QStringLiteral("false")}});
    co_return true;
}

// ---- Daily wrap-ups ----

QString HistoryStore::dayKey(const QDateTime &date)
{
    const QDateTime start = date.toLocalTime().date().startOfDay();
    return DateFormatters::iso8601().format(start);
}

QDateTime HistoryStore::wrapUpTimestamp(const QDateTime &date)
{
    const QDate day = date.toLocalTime().date();
    const QDateTime last(day, QTime(23, 59, 59));
    if (last.isValid() && last.date() == day)
        return last;
    // The local clock skips that second: the next time that exists, the start of the next day.
    const QDateTime next = day.addDays(1).startOfDay();
    return next.isValid() ? next : date;
}

QList<DailyWrapUpService::PriorWrapUp> HistoryStore::priorWrapUps(const QList<TranscriptSession> &sessions,
                                                                  const QDateTime &forDay)
{
    QList<TranscriptSession> earlier;
    for (const TranscriptSession &session : sessions)
        if (isWrapUp(session) && session.startedAt < forDay)
            earlier.append(session);
    std::stable_sort(earlier.begin(), earlier.end(),
                     [](const TranscriptSession &a, const TranscriptSession &b) { return a.startedAt > b.startedAt; });
    QList<DailyWrapUpService::PriorWrapUp> prior;
    for (qsizetype i = 0; i < std::min<qsizetype>(3, earlier.size()); ++i) {
        const TranscriptSession &session = earlier[i];
        if (session.summary && !session.summary->isEmpty())
            prior.append(DailyWrapUpService::PriorWrapUp{session.startedAt, *session.summary});
    }
    return prior;
}

Task<void> HistoryStore::generateWrapUp(QDateTime forDay)
{
    co_await makeWrapUp(forDay, true);
}

Task<void> HistoryStore::makeWrapUp(QDateTime forDay, bool reportStored)
{
    if (m_isWrappingUp)
        co_return;
    setIsWrappingUp(true);
    setWrappingUpDayKey(dayKey(forDay));
    const LifetimeGuard::Watch watch = m_guard.watch();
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
    const auto endRun = [this] {
        setIsWrappingUp(false);
        setWrappingUpDayKey(std::nullopt);
    };
    if (daySessions.isEmpty()) {
        Q_EMIT logLine(Tr::tr("まとめ対象のセッションがありません"));
        endRun();
        co_return;
    }
    const QList<DailyWrapUpService::PriorWrapUp> prior = priorWrapUps(all, forDay);

    Q_EMIT wrapUpGenerating(true);
    std::optional<QString> notes;
    if (m_services.models && m_services.onDeviceModel) {
        const DailyWrapUpService service(settings(), *m_services.models, *m_services.onDeviceModel);
        notes = co_await service.generate(daySessions, prior);
        if (!watch.alive())
            co_return;
    }
    const auto restoreStatus = [this] { Q_EMIT wrapUpGenerating(false); };
    if (!notes || notes->isEmpty()) {
        Q_EMIT logLine(Tr::tr("まとめの生成に失敗しました"));
        restoreStatus();
        endRun();
        co_return;
    }

    TranscriptSession wrapUp;
    wrapUp.id = QUuid::createUuid();
    wrapUp.title = DateFormatters::dayWithWeekday().format(forDay)
        + (AppLanguage::isEnglish(settings().defaults()) ? QStringLiteral(" Wrap-up") : QStringLiteral(" のまとめ"));
    wrapUp.startedAt = wrapUpTimestamp(forDay);
    wrapUp.endedAt = wrapUp.startedAt;
    wrapUp.engine = QStringLiteral("wrapup");
    wrapUp.summary = *notes;
    wrapUp.isWrapUp = true;
    // The new wrap-up is stored before the old one goes, so a failed write keeps the old one.
    if (SessionPersistence::save(wrapUp)) {
        for (const TranscriptSession &old : oldWrapUps)
            SessionPersistence::remove(old);
        const bool known = hold(wrapUp);
        QList<QUuid> dropped;
        for (const TranscriptSession &old : oldWrapUps)
            if (drop(old.id))
                dropped.append(old.id);
        raiseRevision();
        if (known)
            Q_EMIT sessionChanged(wrapUp.id);
        else
            Q_EMIT sessionAdded(wrapUp.id);
        for (const QUuid &id : dropped)
            Q_EMIT sessionRemoved(id);
        if (reportStored)
            sendUsageEvent(QStringLiteral("daily_wrapup"),
                           {{QStringLiteral("sessions"), qint64(daySessions.size())},
                            {QStringLiteral("auto"), QStringLiteral("false")}});
    } else {
        Q_EMIT logLine(Tr::tr("まとめの生成に失敗しました"));
        DebugLog::log(QStringLiteral("generateWrapUp: the wrap-up could not be saved; the earlier one is kept"));
    }
    restoreStatus();
    endRun();
}

Task<void> HistoryStore::backfillWrapUpIfNeeded()
{
    if (m_isWrappingUp)
        co_return;
    const LifetimeGuard::Watch watch = m_guard.watch();
    const QList<TranscriptSession> all = co_await loadAllInPool();
    if (!watch.alive())
        co_return;
    const QDate today = clock().now().toLocalTime().date();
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
        Q_EMIT logLine(
            Tr::tr("未作成の日次まとめを補完します: %1").arg(DateFormatters::dayWithWeekday().format(dayStart)));
        co_await generateWrapUp(dayStart);
        if (!watch.alive())
            co_return;
        sendUsageEvent(QStringLiteral("daily_wrapup"), {{QStringLiteral("auto"), QStringLiteral("backfill")}});
        co_return;
    }
}

bool HistoryStore::wrapUpAutomatically(const QDateTime &day)
{
    const QString key = dayKey(day);
    if (m_autoWrappedDays.contains(key))
        return false;
    QSet<QString> days = m_autoWrappedDays;
    days.insert(key);
    setAutoWrappedDays(std::move(days));
    spawn(autoWrapUp(day.toLocalTime().date().startOfDay(), m_guard.watch()), clock());
    return true;
}

Task<void> HistoryStore::autoWrapUp(QDateTime day, LifetimeGuard::Watch watch)
{
    co_await makeWrapUp(day, false);
    if (!watch.alive())
        co_return;
    sendUsageEvent(QStringLiteral("daily_wrapup"), {{QStringLiteral("auto"), QStringLiteral("true")}});
}

void HistoryStore::setIsWrappingUp(bool value)
{
    assignObserved(*this, m_isWrappingUp, std::move(value), Field::IsWrappingUp);
}

void HistoryStore::setWrappingUpDayKey(std::optional<QString> value)
{
    assignObserved(*this, m_wrappingUpDayKey, std::move(value), Field::WrappingUpDayKey);
}

void HistoryStore::setAutoWrappedDays(QSet<QString> value)
{
    assignObserved(*this, m_autoWrappedDays, std::move(value), Field::AutoWrappedDays);
}

} // namespace tovra
