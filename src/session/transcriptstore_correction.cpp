/*
 * Sends uncorrected transcript lines to a language model in batches and writes the answers back,
 * both during recording and when a session closes. A live run starts once enough lines are waiting
 * and runs as its own task. The closing pass first joins that run, then works through what is
 * left. Both share performCorrection, and m_isCorrecting keeps them from overlapping. The
 * availability check also serves the suggestion service and tells the user when a backend cannot
 * run.
 */
#include "assist/correctionservice.h"
#include "core/async/timeout.h"
#include "core/settings/appsettings.h"
#include "core/settings/options.h"
#include "core/text/catalogue.h"
#include "core/text/debuglog.h"
#include "llm/llmerror.h"
#include "llm/llmproviderfactory.h"
#include "session/transcriptstore.h"

namespace tovra {

namespace {

// The lines not yet through a successful correction run, in transcript order.
QList<TranscriptSegment> uncorrected(const QList<TranscriptSegment> &segments, qsizetype limit = -1)
{
    QList<TranscriptSegment> lines;
    for (const TranscriptSegment &segment : segments) {
        if (segment.corrected)
            continue;
        // A negative limit takes all uncorrected lines and 0 takes none. A limit of 1 is enough to
        // learn whether there are any.
        if (limit >= 0 && lines.size() == limit)
            break;
        lines.append(segment);
    }
    return lines;
}

} // namespace

void TranscriptStore::sendUsageEvent(const QString &name, const AnalyticsParams &params) const
{
    if (m_services.sendEvent)
        m_services.sendEvent(name, params);
}

// More than a query: it also maintains the notice shown to the user. The first time a service is
// unavailable, the reason is shown and logged; when it recovers, its line disappears. A second
// outage returns false silently, because m_heldBackSaid stays set until forgetHeldBackServices.
// Without models it returns false and says nothing.
bool TranscriptStore::liveServiceCanRun(LiveService service)
{
    if (!m_services.models)
        return false;
    const bool correction = service == LiveService::Correction;
    const AIBackend backend = correction ? settings().correctionBackend() : settings().suggestBackend();
    const QString model = correction ? settings().correctionModel() : settings().suggestModel();
    const std::optional<QString> reason = m_services.models->unavailableReason(backend, model, settings());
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
    appendLog(text);
    DebugLog::log((correction ? QStringLiteral("補正停止: ") : QStringLiteral("サジェスト停止: ")) + *reason);
    return false;
}

// Gives one line per service held back, and an empty string if there are none, which empties the
// notice.
QString TranscriptStore::heldBackNotice() const
{
    QStringList lines;
    for (const std::optional<QString> &line : m_heldBack) {
        if (line)
            lines.append(*line);
    }
    return lines.join(u'\n');
}

// Resetting both arrays lets the next availability check announce a problem again.
void TranscriptStore::forgetHeldBackServices()
{
    m_heldBack = {};
    m_heldBackSaid = {};
    setAssistNotice(QString());
}

void TranscriptStore::maybeTriggerCorrection()
{
    if (!settings().correctionEnabled() || m_isCorrecting || !m_services.models)
        return;
    // Set after a failed run, so a failing backend is not called again with each new line. The
    // closing pass does not look at it.
    if (m_correctionCooldownUntil && m_clock->now() < *m_correctionCooldownUntil)
        return;
    qsizetype pending = 0;
    for (const TranscriptSegment &segment : m_segments)
        pending += segment.corrected ? 0 : 1;
    const qint64 trigger = settings().correctionTriggerSegments();
    // A trigger of zero or less acts like 1. With a trigger of 5, four pending lines wait and the
    // fifth starts a run.
    if (trigger <= 0 ? pending < 1 : pending < trigger)
        return;
    // Asked last, so the user hears of an unavailable backend only when there is something to
    // correct.
    if (!liveServiceCanRun(LiveService::Correction))
        return;
    QList<TranscriptSegment> batch = uncorrected(m_segments, correctionBatchSize);
    DebugLog::log(QStringLiteral("補正起動: %1件(未補正 %2件)").arg(batch.size()).arg(pending));
    launchCorrection(std::move(batch));
}

void TranscriptStore::launchCorrection(QList<TranscriptSegment> batch)
{
    // Set before anything waits, so that the lines arriving meanwhile start no second run.
    setIsCorrecting(true);
    // The handle is kept because correctRemaining joins this run before its own pass.
    m_correctionRun = spawn(runCorrection(std::move(batch), m_guard.watch()), *m_clock);
}

// The flag is cleared here and not in performCorrection, since correctRemaining holds it across
// several calls.
Task<void> TranscriptStore::runCorrection(QList<TranscriptSegment> batch, LifetimeGuard::Watch watch)
{
    co_await performCorrection(std::move(batch));
    if (watch.alive())
        setIsCorrecting(false);
}

// Returns true only if an answer arrived and was applied. The caller must already have set
// m_isCorrecting, and the batch should be the first uncorrected lines, because the context is
// derived from that position.
Task<bool> TranscriptStore::performCorrection(QList<TranscriptSegment> batch)
{
    const LifetimeGuard::Watch watch = m_guard.watch();
    QList<CorrectionService::Item> items;
    QList<QUuid> ids;
    items.reserve(batch.size());
    for (const TranscriptSegment &line : batch) {
        items.append(CorrectionService::Item{line.id, line.text});
        ids.append(line.id);
    }
    qsizetype first = 0;
    while (first < m_segments.size() && m_segments.at(first).corrected)
        ++first;
    if (first == m_segments.size())
        first = 0;
    QStringList context;
    for (qsizetype i = std::max<qsizetype>(0, first - correctionContextLines); i < first; ++i)
        context.append(m_segments.at(i).text);

    if (!m_services.models)
        co_return false; // no language models: nothing can run
    // Read before the await, so the usage events name the backend of this run even if the setting
    // changes meanwhile.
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
        appendLog(Tr::tr("補正エラー: %1").arg(description));
        DebugLog::log(QStringLiteral("補正エラー: ") + description);
        AnalyticsParams params;
        params.append({QStringLiteral("backend"), backend});
        params.append({QStringLiteral("reason"), timedOut ? QStringLiteral("timeout") : QStringLiteral("error")});
        sendUsageEvent(QStringLiteral("correction_failed"), params);
        // Multiplied before the cast, so fractions of a second survive: 0.5 becomes 500 ms. The
        // lines stay uncorrected and are picked up by a later run.
        setCorrectionCooldownUntil(m_clock->now().addMSecs(qint64(correctionCooldownSeconds * 1000)));
        co_return false;
    }

    applyCorrections(result, ids);
    setCorrectionCooldownUntil(std::nullopt);
    DebugLog::log(QStringLiteral("補正適用: %1/%2 件").arg(result.size()).arg(items.size()));
    AnalyticsParams params;
    params.append({QStringLiteral("backend"), backend});
    sendUsageEvent(QStringLiteral("correction_run"), params);
    co_return true;
}

// Lines are found by id, since m_segments can grow or shrink during the request. A line that was
// sent but got no new text is still marked corrected, otherwise it would be sent again and again.
// The changes go out in a single setSegments call, or in none.
void TranscriptStore::applyCorrections(const QHash<QUuid, QString> &corrected, const QList<QUuid> &ids)
{
    QHash<QUuid, qsizetype> position;
    position.reserve(m_segments.size());
    for (qsizetype i = 0; i < m_segments.size(); ++i)
        position.insert(m_segments.at(i).id, i); // a repeated identifier: the later line wins
    QList<TranscriptSegment> lines = m_segments;
    bool changed = false;
    for (const QUuid &id : ids) {
        const auto at = position.constFind(id);
        if (at == position.cend())
            continue; // the line went away while the run was out
        TranscriptSegment &line = lines[*at];
        const auto text = corrected.constFind(id);
        if (text != corrected.cend() && *text != line.text) {
            line.originalText = line.text;
            line.text = *text;
        }
        line.corrected = true;
        changed = true;
    }
    if (changed)
        setSegments(std::move(lines));
}

Task<void> TranscriptStore::correctRemaining()
{
    const LifetimeGuard::Watch watch = m_guard.watch();
    if (!settings().correctionEnabled())
        co_return;
    // A live run still out would leave its lines uncorrected in the saved session: wait for it
    // and correct what it leaves.
    while (m_isCorrecting && m_correctionRun.isValid() && !m_correctionRun.isFinished()) {
        // A copy, because m_correctionRun can be assigned a new run during the join; the loop then
        // tests that one too.
        const TaskHandle run = m_correctionRun;
        co_await run.join();
        if (!watch.alive())
            co_return;
    }
    if (m_isCorrecting)
        co_return; // another closing pass is under way
    if (!uncorrected(m_segments, 1).isEmpty() && !liveServiceCanRun(LiveService::Correction))
        co_return;
    // Holds off live runs until the closing pass is done.
    setIsCorrecting(true);
    // Each successful pass marks its batch corrected, so the next starts further on. The pass
    // limit bounds how long a close can take, and the first failure ends it.
    for (int pass = 1; pass <= remainingCorrectionPasses; ++pass) {
        QList<TranscriptSegment> batch = uncorrected(m_segments, correctionBatchSize);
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

} // namespace tovra
