#include "session/liveassistance.h"

#include "assist/correctionservice.h"
#include "assist/suggestionservice.h"
#include "core/async/timeout.h"
#include "core/base/observedfield.h"
#include "core/settings/appsettings.h"
#include "core/settings/backendtable.h"
#include "core/settings/options.h"
#include "core/text/catalogue.h"
#include "core/text/debuglog.h"
#include "core/text/graphemes.h"
#include "llm/apierror.h"
#include "llm/llmerror.h"
#include "llm/llmproviderfactory.h"

namespace tovra {

namespace {

// The first `limit` lines not yet through a successful correction run, in transcript order.
QList<TranscriptSegment> uncorrected(const LiveAssistance::Session &session, qsizetype limit)
{
    const QList<TranscriptSegment> &segments = session.segments();
    QList<TranscriptSegment> lines;
    for (qsizetype i = session.firstUncorrected(); i < segments.size() && lines.size() < limit; ++i) {
        if (!segments.at(i).corrected)
            lines.append(segments.at(i));
    }
    return lines;
}

// The texts of segments [from, to) joined with "\n", white space trimmed at both ends.
QString joinedText(const QList<TranscriptSegment> &segments, qsizetype from, qsizetype to)
{
    QString text;
    for (qsizetype i = from; i < to; ++i) {
        if (i > from)
            text += QLatin1Char('\n');
        text += segments.at(i).text;
    }
    return text.trimmed();
}

// The texts of segments [0, to) joined with "\n", white space trimmed at both ends, made of the
// newest lines only, as far back as they hold the join's last `characters` characters and one line
// more that is not all white space (so the trim at the start stops before them): the same last
// characters as the whole join's, without joining a long session's whole transcript. A line break
// always ends a character, so each line's characters are counted on their own (the newest lines'
// white space at the end, which the trim drops, not counted).
QString joinedTail(const QList<TranscriptSegment> &segments, qsizetype to, qsizetype characters)
{
    qsizetype from = to;
    qsizetype held = 0;
    while (from > 0 && held < characters) {
        const QString &text = segments.at(--from).text;
        held += Graphemes::count(held == 0 ? text.trimmed() : text);
    }
    while (from > 0) {
        if (!segments.at(--from).text.trimmed().isEmpty())
            break;
    }
    return joinedText(segments, from, to);
}

// A link is known by its address, or by its title when it has none.
QString linkKey(const WebSuggestion::Item &item)
{
    return item.url.isEmpty() ? item.title : item.url;
}

} // namespace

LiveAssistance::LiveAssistance(Services services, Session &session, QObject *parent)
    : QObject(parent)
    , m_services(std::move(services))
    , m_clock(m_services.clock ? m_services.clock : &Clock::system())
    , m_session(session)
{
    Q_ASSERT(m_services.settings);
}

LiveAssistance::~LiveAssistance()
{
    // Runs left waiting could never touch the assistance again (their watches end with it);
    // cancelled, each ends at the next turn of the main executor instead of waiting for ever.
    m_correctionRun.cancel();
    for (const TaskHandle &read : m_keyReads)
        read.cancel();
}

void LiveAssistance::sendUsageEvent(const QString &name, const AnalyticsParams &params) const
{
    if (m_services.sendEvent)
        m_services.sendEvent(name, params);
}

// ---- Fields ----

void LiveAssistance::setIsCorrecting(bool value)
{
    assignObserved(*this, m_isCorrecting, value, Field::IsCorrecting);
}

void LiveAssistance::setCorrectionCooldownUntil(std::optional<QDateTime> value)
{
    m_correctionCooldownUntil = std::move(value);
}

void LiveAssistance::setAssistNotice(QString value)
{
    assignObserved(*this, m_assistNotice, std::move(value), Field::AssistNotice);
}

void LiveAssistance::setSuggestActive(bool value)
{
    assignObserved(*this, m_suggestActive, value, Field::SuggestActive);
}

void LiveAssistance::setIsSuggesting(bool value)
{
    m_isSuggesting = value;
}

void LiveAssistance::setLastSuggestAt(std::optional<QDateTime> value)
{
    m_lastSuggestAt = std::move(value);
}

void LiveAssistance::setSuggestCooldownUntil(std::optional<QDateTime> value)
{
    m_suggestCooldownUntil = std::move(value);
}

void LiveAssistance::setSeenSuggestURLs(QSet<QString> value)
{
    m_seenSuggestURLs = std::move(value);
}

void LiveAssistance::setLastSuggestSegmentCount(int value)
{
    m_lastSuggestSegmentCount = value;
}

void LiveAssistance::setRecentSuggestTopics(QStringList value)
{
    m_recentSuggestTopics = std::move(value);
}

// ---- The session's course ----

void LiveAssistance::lineAdded()
{
    maybeTriggerCorrection();
    maybeSuggest();
}

void LiveAssistance::beginRecording()
{
    m_heldBack = {};
    m_heldBackSaid = {};
    m_failures = {};
    m_failuresSaid = {};
    setAssistNotice(QString());
}

void LiveAssistance::reportFailure(ModelTask task, const QString &description, bool namesSetting)
{
    const std::size_t at = std::size_t(task);
    if (m_failuresSaid.at(at))
        return;
    m_failuresSaid.at(at) = true;
    AIBackend backend = settings().consultBackend();
    const char *role = QT_TRANSLATE_NOOP("Tovra", "相談");
    QString pattern;
    switch (task) {
    case ModelTask::Correction:
        backend = settings().correctionBackend();
        role = QT_TRANSLATE_NOOP("Tovra", "補正");
        pattern = Tr::tr("AI 補正に失敗しました(%1): %2");
        break;
    case ModelTask::Suggestions:
        backend = settings().suggestBackend();
        role = QT_TRANSLATE_NOOP("Tovra", "サジェスト");
        pattern = Tr::tr("関連情報(Web サジェスト)を取得できませんでした(%1): %2");
        break;
    case ModelTask::Title:
        pattern = Tr::tr("件名を作れませんでした。既定の名前で保存します(%1): %2");
        break;
    case ModelTask::Summary:
        pattern = Tr::tr("要約を作れませんでした(%1): %2");
        break;
    }
    // One pass over the pattern, so that a server's message holding "%1" is written as it is.
    QString line = pattern.arg(BackendTable::of(backend).label(), description);
    if (!namesSetting)
        line += u' '
            + Tr::tr("設定 → AI モデル → 役割ごとのモデル の「%1」で、バックエンドとモデルを確認してください。")
                  .arg(Tr::tr(role));
    m_failures.at(at) = line;
    setAssistNotice(heldBackNotice());
    // The correction logs each of its failures itself.
    if (task != ModelTask::Correction)
        Q_EMIT logLine(line);
}

void LiveAssistance::clearFailure(ModelTask task)
{
    std::optional<QString> &failure = m_failures.at(std::size_t(task));
    if (!failure)
        return;
    failure.reset();
    setAssistNotice(heldBackNotice());
}

void LiveAssistance::beginSession()
{
    setSeenSuggestURLs({});
    setLastSuggestAt(std::nullopt);
    setSuggestCooldownUntil(std::nullopt);
    setLastSuggestSegmentCount(0);
    setRecentSuggestTopics({});
}

// ---- The check of a service's backend ----

LiveAssistance::Verdict LiveAssistance::checkService(LiveService service)
{
    if (!m_services.models)
        return Verdict::HeldBack; // no language models: nothing can run
    const bool correction = service == LiveService::Correction;
    const AIBackend backend = correction ? settings().correctionBackend() : settings().suggestBackend();
    const QString model = correction ? settings().correctionModel() : settings().suggestModel();
    const std::size_t at = std::size_t(service);
    const QString account = m_services.models->keyToCheck(backend, model, settings());
    bool keyStored = false;
    if (!account.isEmpty()) {
        std::optional<KeyAnswer> &answer = m_keyAnswers.at(at);
        if (!answer || answer->account != account) {
            // The keyring may keep a read waiting: the service is looked at again once it is back.
            TaskHandle &read = m_keyReads.at(at);
            if (!read.isValid() || read.isFinished())
                read = spawn(readKeyThenRetry(service, account, m_guard.watch()), *m_clock);
            return Verdict::KeyBeingRead;
        }
        keyStored = answer->stored;
        answer.reset();
    }
    return admit(service, m_services.models->unavailableReason(backend, model, settings(), keyStored))
        ? Verdict::Answers
        : Verdict::HeldBack;
}

Task<void> LiveAssistance::readKeyThenRetry(LiveService service, QString account, LifetimeGuard::Watch watch)
{
    const LLMProviderFactory *models = m_services.models;
    const bool stored = co_await models->hasKey(account);
    if (!watch.alive())
        co_return;
    const std::size_t at = std::size_t(service);
    m_keyAnswers.at(at) = KeyAnswer{account, stored};
    if (service == LiveService::Correction)
        maybeTriggerCorrection();
    else
        maybeSuggest();
    // An answer the look again did not take is not kept for a later one: the key may change.
    m_keyAnswers.at(at).reset();
}

Task<bool> LiveAssistance::serviceAnswers(LiveService service)
{
    const LifetimeGuard::Watch watch = m_guard.watch();
    if (!m_services.models)
        co_return false; // no language models: nothing can run
    const bool correction = service == LiveService::Correction;
    const AIBackend backend = correction ? settings().correctionBackend() : settings().suggestBackend();
    const QString model = correction ? settings().correctionModel() : settings().suggestModel();
    const LLMProviderFactory *models = m_services.models;
    const QString account = models->keyToCheck(backend, model, settings());
    bool keyStored = false;
    if (!account.isEmpty()) {
        keyStored = co_await models->hasKey(account);
        if (!watch.alive())
            co_return false;
    }
    co_return admit(service, models->unavailableReason(backend, model, settings(), keyStored));
}

bool LiveAssistance::admit(LiveService service, const std::optional<QString> &reason)
{
    const bool correction = service == LiveService::Correction;
    std::optional<QString> &heldBack = m_heldBack.at(std::size_t(service));
    if (!reason) {
        if (heldBack) {
            heldBack.reset();
            setAssistNotice(heldBackNotice());
        }
        return true;
    }
    bool &said = m_heldBackSaid.at(std::size_t(service));
    if (said)
        return false;
    said = true;
    // The role as the settings window names it, where the backend is chosen.
    const QString text = correction
        ? Tr::tr("AI 補正は動いていません: %1 — 設定 → AI モデル → 役割ごとのモデル の「補正」で、"
                 "この環境で動くバックエンドを選ぶか、その API キーや接続先を設定してください。")
              .arg(*reason)
        : Tr::tr("関連情報(Web サジェスト)は動いていません: %1 — 設定 → AI モデル → 役割ごとのモデル の"
                 "「サジェスト」で、この環境で動くバックエンドを選ぶか、その API キーや接続先を設定してください。")
              .arg(*reason);
    heldBack = text;
    setAssistNotice(heldBackNotice());
    Q_EMIT logLine(text);
    DebugLog::log((correction ? QStringLiteral("補正停止: ") : QStringLiteral("サジェスト停止: ")) + *reason);
    return false;
}

QString LiveAssistance::heldBackNotice() const
{
    QStringList lines;
    for (const std::optional<QString> &line : m_heldBack) {
        if (line)
            lines.append(*line);
    }
    for (const std::optional<QString> &line : m_failures) {
        if (line)
            lines.append(*line);
    }
    return lines.join(u'\n');
}

// ---- Live correction ----

void LiveAssistance::maybeTriggerCorrection()
{
    if (!settings().correctionEnabled() || m_isCorrecting || !m_services.models)
        return;
    if (m_correctionCooldownUntil && m_clock->now() < *m_correctionCooldownUntil)
        return;
    const qsizetype pending = m_session.uncorrectedCount();
    const qint64 trigger = settings().correctionTriggerSegments();
    if (trigger <= 0 ? pending < 1 : pending < trigger)
        return;
    if (checkService(LiveService::Correction) != Verdict::Answers)
        return;
    QList<TranscriptSegment> batch = uncorrected(m_session, correctionBatchSize);
    DebugLog::log(QStringLiteral("補正起動: %1件(未補正 %2件)").arg(batch.size()).arg(pending));
    launchCorrection(std::move(batch));
}

void LiveAssistance::launchCorrection(QList<TranscriptSegment> batch)
{
    // Set before anything waits, so that the lines arriving meanwhile start no second run.
    setIsCorrecting(true);
    m_correctionRun = spawn(runCorrection(std::move(batch), m_guard.watch()), *m_clock);
}

Task<void> LiveAssistance::runCorrection(QList<TranscriptSegment> batch, LifetimeGuard::Watch watch)
{
    co_await performCorrection(std::move(batch));
    if (watch.alive())
        setIsCorrecting(false);
}

Task<bool> LiveAssistance::performCorrection(QList<TranscriptSegment> batch)
{
    const LifetimeGuard::Watch watch = m_guard.watch();
    QList<CorrectionService::Item> items;
    QList<QUuid> ids;
    items.reserve(batch.size());
    for (const TranscriptSegment &line : batch) {
        items.append(CorrectionService::Item{line.id, line.text});
        ids.append(line.id);
    }
    const QList<TranscriptSegment> &segments = m_session.segments();
    qsizetype first = m_session.firstUncorrected();
    if (first == segments.size())
        first = 0;
    QStringList context;
    for (qsizetype i = std::max<qsizetype>(0, first - correctionContextLines); i < first; ++i)
        context.append(segments.at(i).text);

    if (!m_services.models)
        co_return false; // no language models: nothing can run
    const QString backend = rawValue(settings().correctionBackend());
    std::exception_ptr failure;
    bool timedOut = false;
    CorrectionService::Corrections result;
    const CorrectionService service(settings(), *m_services.models, settings().correctionGlossary());
    try {
        result = co_await withTimeout(correctionTimeLimitSeconds, service.correct(items, context));
    } catch (const TimeoutError &) {
        timedOut = true;
        failure = std::current_exception();
    } catch (...) {
        failure = std::current_exception();
    }
    if (!watch.alive())
        co_return false;

    if (failure) {
        const QString description = timedOut
            ? Tr::tr("%1 秒以内に応答がありませんでした").arg(correctionTimeLimitSeconds)
            : describeError(failure);
        Q_EMIT logLine(Tr::tr("補正エラー: %1").arg(description));
        DebugLog::log(QStringLiteral("補正エラー: ") + description);
        AnalyticsParams params;
        params.append({QStringLiteral("backend"), backend});
        params.append({QStringLiteral("reason"), timedOut ? QStringLiteral("timeout") : QStringLiteral("error")});
        sendUsageEvent(QStringLiteral("correction_failed"), params);
        setCorrectionCooldownUntil(m_clock->now().addMSecs(qint64(correctionCooldownSeconds * 1000)));
        if (timedOut || !noServerReached(failure))
            reportFailure(ModelTask::Correction, description, !timedOut && APIError::namesSetting(failure));
        co_return false;
    }

    applyCorrections(result, ids);
    clearFailure(ModelTask::Correction);
    setCorrectionCooldownUntil(std::nullopt);
    DebugLog::log(QStringLiteral("補正適用: %1/%2 件").arg(result.size()).arg(items.size()));
    AnalyticsParams params;
    params.append({QStringLiteral("backend"), backend});
    sendUsageEvent(QStringLiteral("correction_run"), params);
    co_return true;
}

void LiveAssistance::applyCorrections(const QHash<QUuid, QString> &corrected, const QList<QUuid> &ids)
{
    // The run's lines, looked for from the newest back until all are found (they are the oldest
    // uncorrected ones, so only the lines after them are passed); a repeated identifier: the
    // later line wins.
    const QSet<QUuid> wanted(ids.cbegin(), ids.cend());
    const QList<TranscriptSegment> &lines = m_session.segments();
    QHash<QUuid, qsizetype> position;
    position.reserve(wanted.size());
    for (qsizetype i = lines.size() - 1; i >= 0 && position.size() < wanted.size(); --i) {
        const QUuid &id = lines.at(i).id;
        if (wanted.contains(id) && !position.contains(id))
            position.insert(id, i);
    }
    if (position.isEmpty())
        return; // the lines went away while the run was out
    QList<qsizetype> positions;
    positions.reserve(ids.size());
    for (const QUuid &id : ids) {
        if (const auto at = position.constFind(id); at != position.cend())
            positions.append(*at);
    }
    m_session.updateSegments(positions, [&](TranscriptSegment &line) {
        bool changed = false;
        const auto text = corrected.constFind(line.id);
        if (text != corrected.cend() && *text != line.text) {
            line.originalText = line.text;
            line.text = *text;
            changed = true;
        }
        changed = changed || !line.corrected;
        line.corrected = true;
        return changed;
    });
}

Task<void> LiveAssistance::correctRemaining()
{
    const LifetimeGuard::Watch watch = m_guard.watch();
    if (!settings().correctionEnabled())
        co_return;
    // A live run still out would leave its lines uncorrected in the saved session: wait for it
    // and correct what it leaves.
    while (m_isCorrecting && m_correctionRun.isValid() && !m_correctionRun.isFinished()) {
        const TaskHandle run = m_correctionRun;
        co_await run.join();
        if (!watch.alive())
            co_return;
    }
    if (m_isCorrecting)
        co_return; // another closing pass is under way
    if (m_session.uncorrectedCount() > 0) {
        const bool answers = co_await serviceAnswers(LiveService::Correction);
        if (!watch.alive() || !answers)
            co_return;
        // A key read on the pool lets a live run start meanwhile: its lines are waited for too.
        while (m_isCorrecting && m_correctionRun.isValid() && !m_correctionRun.isFinished()) {
            const TaskHandle run = m_correctionRun;
            co_await run.join();
            if (!watch.alive())
                co_return;
        }
        if (m_isCorrecting)
            co_return;
    }
    setIsCorrecting(true);
    for (int pass = 1; pass <= remainingCorrectionPasses; ++pass) {
        QList<TranscriptSegment> batch = uncorrected(m_session, correctionBatchSize);
        if (batch.isEmpty())
            break;
        const bool corrected = co_await performCorrection(std::move(batch));
        if (!watch.alive())
            co_return;
        if (!corrected)
            break;
    }
    setIsCorrecting(false);
}

// ---- Live web suggestions ----

void LiveAssistance::maybeSuggest()
{
    if (!m_suggestActive || m_isSuggesting)
        return;
    const QDateTime now = m_clock->now();
    if (m_suggestCooldownUntil && now < *m_suggestCooldownUntil)
        return;
    if (m_lastSuggestAt && settings().webSuggestIntervalSeconds() > double(m_lastSuggestAt->msecsTo(now)) / 1000.0)
        return;
    const QList<TranscriptSegment> &segments = m_session.segments();
    const qsizetype start = m_lastSuggestSegmentCount;
    const qsizetype count = segments.size();
    if (start >= count)
        return;
    QString newText = joinedText(segments, start, count);
    if (Graphemes::count(newText) < suggestMinimumCharacters)
        return; // the text keeps gathering
    if (checkService(LiveService::Suggestions) != Verdict::Answers)
        return; // the text waits for a backend that can answer
    QString priorText = joinedTail(m_session.segments(), start, SuggestionService::priorPartCharacters);
    QString subject;
    if (const std::optional<CalEvent> bound = m_session.sessionEvent())
        subject = bound->title;
    else if (const std::optional<CalEvent> current = m_session.currentEvent())
        subject = current->title;
    // The covered text is never offered again, whatever the run's outcome.
    setLastSuggestAt(now);
    setLastSuggestSegmentCount(int(count));
    setIsSuggesting(true);
    spawn(runSuggestion(std::move(newText), std::move(priorText), std::move(subject), m_recentSuggestTopics,
                        m_session.sessionID()),
          *m_clock, m_guard.watch());
}

Task<void> LiveAssistance::runSuggestion(QString newText, QString priorText, QString subject, QStringList recentTopics,
                                         QUuid sessionID)
{
    const LifetimeGuard::Watch watch = m_guard.watch();
    std::optional<WebSuggestion> answer;
    if (m_services.models && m_services.search) {
        ModelReply::FailureNote failed = [this, watch](const std::exception_ptr &error) {
            if (watch.alive() && !noServerReached(error))
                reportFailure(ModelTask::Suggestions, describeError(error), APIError::namesSetting(error));
        };
        const SuggestionService service(settings(), *m_services.models, *m_services.search, std::move(failed));
        answer = co_await service.suggest(std::move(newText), std::move(priorText), std::move(subject),
                                          std::move(recentTopics));
        if (!watch.alive())
            co_return;
    }
    if (sessionID != m_session.sessionID()) {
        // The live session was replaced while the run was out: its card belongs to no session
        // shown now.
        setIsSuggesting(false);
        co_return;
    }
    const QDateTime cooldownEnd = m_clock->now().addMSecs(qint64(suggestCooldownSeconds * 1000));
    if (!answer || answer->items.isEmpty()) {
        setSuggestCooldownUntil(cooldownEnd);
        setIsSuggesting(false);
        co_return;
    }
    clearFailure(ModelTask::Suggestions);
    QStringList topics = m_recentSuggestTopics;
    topics.append(answer->topic);
    while (topics.size() > maxRecentSuggestTopics)
        topics.removeFirst();
    setRecentSuggestTopics(std::move(topics));

    QSet<QString> seen = m_seenSuggestURLs;
    QList<WebSuggestion::Item> fresh;
    for (const WebSuggestion::Item &item : answer->items) {
        const QString key = linkKey(item);
        if (seen.contains(key))
            continue;
        seen.insert(key);
        fresh.append(item);
    }
    setSeenSuggestURLs(std::move(seen));
    if (fresh.isEmpty()) {
        setSuggestCooldownUntil(cooldownEnd);
    } else {
        const qsizetype total = answer->items.size();
        WebSuggestion card = *answer;
        card.items = fresh;
        m_session.appendSuggestion(std::move(card));
        AnalyticsParams params;
        params.append({QStringLiteral("count"), qint64(fresh.size())});
        sendUsageEvent(QStringLiteral("suggestion_added"), params);
        // One pass over the pattern, so that a topic holding "%2" is written as it is.
        DebugLog::log(QStringLiteral("サジェスト追加: %1(%2件/全%3)")
                          .arg(answer->topic, QString::number(fresh.size()), QString::number(total)));
    }
    setIsSuggesting(false);
}

} // namespace tovra
