#include "assist/suggestionservice.h"
#include "core/settings/appsettings.h"
#include "core/text/debuglog.h"
#include "core/text/graphemes.h"
#include "session/transcriptstore.h"

namespace tovra {

namespace {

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

// A link is known by its address, or by its title when it has none.
QString linkKey(const WebSuggestion::Item &item)
{
    return item.url.isEmpty() ? item.title : item.url;
}

} // namespace

void TranscriptStore::maybeSuggest()
{
    if (!m_suggestActive || m_isSuggesting)
        return;
    const QDateTime now = m_clock->now();
    if (m_suggestCooldownUntil && now < *m_suggestCooldownUntil)
        return;
    if (m_lastSuggestAt && settings().webSuggestIntervalSeconds() > double(m_lastSuggestAt->msecsTo(now)) / 1000.0)
        return;
    const qsizetype start = m_lastSuggestSegmentCount;
    const qsizetype count = m_segments.size();
    if (start >= count)
        return;
    QString newText = joinedText(m_segments, start, count);
    if (Graphemes::count(newText) < suggestMinimumCharacters)
        return; // the text keeps gathering
    if (!liveServiceCanRun(LiveService::Suggestions))
        return; // the text waits for a backend that can answer
    QString priorText = joinedText(m_segments, 0, start);
    QString subject;
    if (m_sessionEvent)
        subject = m_sessionEvent->title;
    else if (m_currentEvent)
        subject = m_currentEvent->title;
    // The covered text is never offered again, whatever the run's outcome.
    setLastSuggestAt(now);
    setLastSuggestSegmentCount(int(count));
    setIsSuggesting(true);
    spawn(
        runSuggestion(std::move(newText), std::move(priorText), std::move(subject), m_recentSuggestTopics, m_sessionID),
        *m_clock);
}

Task<void> TranscriptStore::runSuggestion(QString newText, QString priorText, QString subject, QStringList recentTopics,
                                          QUuid sessionID)
{
    const LifetimeGuard::Watch watch = m_guard.watch();
    std::optional<WebSuggestion> answer;
    if (m_services.models && m_services.search) {
        const SuggestionService service(settings(), *m_services.models, *m_services.search);
        answer = co_await service.suggest(std::move(newText), std::move(priorText), std::move(subject),
                                          std::move(recentTopics));
        if (!watch.alive())
            co_return;
    }
    if (sessionID != m_sessionID) {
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
        appendSuggestion(std::move(card));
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
