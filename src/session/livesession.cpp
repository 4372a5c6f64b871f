/*
 * Holds the content of the session being recorded (lines, chat, suggestion cards) with its
 * identity and events, and announces changes by signals. Content changes end in contentAssigned(),
 * which clears the historized mark and emits contentChanged(); a reply still streaming only clears
 * the mark. The line methods share m_uncorrectedCount and m_firstUncorrected, which must stay in
 * step with m_segments. Volatile text takes its own path: scheduleVolatile() stores it as pending
 * and flushVolatile() shows it, at once or through one delayed task.
 */
#include "session/livesession.h"

#include "core/base/observedfield.h"
#include "core/text/catalogue.h"
#include "core/text/dateformatters.h"

#include <algorithm>
#include <utility>

namespace tovra {

namespace {

// The time the year 1 began: "long ago" for the throttle's first comparison.
QDateTime distantPast()
{
    return QDateTime(QDate(1, 1, 1), QTime(0, 0), Qt::UTC);
}

// What places a line in the session's time and in the timeline's order.
bool sameTimes(const TranscriptSegment &a, const TranscriptSegment &b)
{
    // Text, speaker and the corrected flag are left out: a change in them moves no line, so
    // updateSegments() can report it as an edit in place.
    return a.start == b.start && a.end == b.end && a.audioStart == b.audioStart && a.createdAt == b.createdAt;
}

} // namespace

// m_sessionStart reads m_clock, so m_clock must stay declared before it in the class.
LiveSession::LiveSession(Clock *clock, QObject *parent)
    : QObject(parent)
    , m_clock(clock ? clock : &Clock::system())
    , m_lastVolatileApplyAt(distantPast())
    , m_sessionID(QUuid::createUuid())
    , m_sessionStart(m_clock->now())
{}

LiveSession::~LiveSession() = default;

void LiveSession::contentAssigned()
{
    // Cleared before the signal, so a slot called directly already finds the mark off.
    setCurrentHistorized(false);
    Q_EMIT contentChanged();
}

// ---- Content ----

void LiveSession::countUncorrected()
{
    m_uncorrectedCount = 0;
    m_firstUncorrected = m_segments.size();
    for (qsizetype i = m_segments.size() - 1; i >= 0; --i) {
        if (!m_segments.at(i).corrected) {
            ++m_uncorrectedCount;
            m_firstUncorrected = i;
        }
    }
}

void LiveSession::setSegments(QList<TranscriptSegment> value)
{
    if (!(m_segments == value)) {
        m_segments = std::move(value);
        countUncorrected();
        Q_EMIT segmentsAssigned();
        Q_EMIT changed(Field::Segments);
    }
    // Reached for an equal list too: that emits no segment signal but still counts as assigned
    // content.
    contentAssigned();
}

void LiveSession::setChat(QList<ChatMessage> value)
{
    if (!(m_chat == value)) {
        m_chat = std::move(value);
        Q_EMIT changed(Field::Chat);
    }
    contentAssigned();
}

void LiveSession::setSuggestions(QList<WebSuggestion> value)
{
    if (!(m_suggestions == value)) {
        m_suggestions = std::move(value);
        Q_EMIT changed(Field::Suggestions);
    }
    contentAssigned();
}

void LiveSession::setCurrentHistorized(bool value)
{
    m_currentHistorized = value;
}

void LiveSession::updateSegments(const QList<qsizetype> &positions,
                                 const std::function<bool(TranscriptSegment &)> &change)
{
    // An empty range: last stays -1 unless a change is reported, and then no segment signal goes
    // out.
    qsizetype first = m_segments.size();
    qsizetype last = -1;
    bool timesMoved = false;
    for (const qsizetype at : positions) {
        TranscriptSegment &line = m_segments[at];
        const TranscriptSegment before = line;
        if (change(line)) {
            first = std::min(first, at);
            last = std::max(last, at);
            timesMoved = timesMoved || !sameTimes(before, line);
        }
        // A line set back to uncorrected may lower the first position here; one that became
        // corrected is passed over by the loop below.
        if (before.corrected != line.corrected) {
            m_uncorrectedCount += line.corrected ? -1 : 1;
            if (!line.corrected)
                m_firstUncorrected = std::min(m_firstUncorrected, at);
        }
    }
    while (m_firstUncorrected < m_segments.size() && m_segments.at(m_firstUncorrected).corrected)
        ++m_firstUncorrected;
    if (last >= 0) {
        // One moved time makes the whole list count as assigned. Otherwise a single range covers
        // the edits: changes at 3 and 7 are reported as 3 to 7, with the untouched lines between.
        if (timesMoved)
            Q_EMIT segmentsAssigned();
        else
            Q_EMIT segmentsEdited(first, last);
        Q_EMIT changed(Field::Segments);
    }
    contentAssigned();
}

void LiveSession::appendSegment(TranscriptSegment segment)
{
    // Runs before the append, while size() is still the new line's position. After three corrected
    // lines the first uncorrected is 3: an uncorrected fourth keeps it there, a corrected one
    // moves it to 4.
    if (!segment.corrected)
        ++m_uncorrectedCount;
    else if (m_firstUncorrected == m_segments.size())
        ++m_firstUncorrected;
    m_segments.append(std::move(segment));
    Q_EMIT segmentsAppended();
    Q_EMIT changed(Field::Segments);
    contentAssigned();
}

void LiveSession::appendSuggestion(WebSuggestion suggestion)
{
    m_suggestions.append(std::move(suggestion));
    Q_EMIT changed(Field::Suggestions);
    contentAssigned();
}

void LiveSession::updateChatMessage(const QUuid &id, const QString &text, bool streaming)
{
    for (qsizetype i = 0; i < m_chat.size(); ++i) {
        if (m_chat.at(i).id != id)
            continue;
        // A repeated update returns before the historized mark is touched.
        if (m_chat.at(i).text == text && m_chat.at(i).isStreaming == streaming)
            return;
        ChatMessage &message = m_chat[i];
        message.text = text;
        message.isStreaming = streaming;
        Q_EMIT chatMessageChanged(i);
        // The reply is saved once it has ended; a save made meanwhile holds less than the chat.
        if (streaming)
            setCurrentHistorized(false);
        else
            contentAssigned();
        return;
    }
}

bool LiveSession::labelSpeaker(const TranscriptUpdate::Speaker &update)
{
    // Searches from the newest line and labels one at most; a line that already has a speaker is
    // never relabelled.
    for (qsizetype i = m_segments.size() - 1; i >= 0; --i) {
        const TranscriptSegment &segment = m_segments.at(i);
        if (segment.speakerID || !update.matches(segment))
            continue;
        m_segments[i].speakerID = update.speaker;
        Q_EMIT segmentsEdited(i, i);
        Q_EMIT changed(Field::Segments);
        contentAssigned();
        return true;
    }
    return false;
}

QString LiveSession::fullText() const
{
    QString text;
    for (qsizetype i = 0; i < m_segments.size(); ++i) {
        if (i > 0)
            text += QLatin1Char('\n');
        text += m_segments.at(i).text;
    }
    return text;
}

// ---- The volatile text ----

void LiveSession::scheduleVolatile(const QString &text)
{
    // Stored first, because flushVolatile() shows only what is pending.
    setPendingVolatile(text);
    const double elapsed = double(m_lastVolatileApplyAt.msecsTo(m_clock->now())) / 1000.0;
    // The first text shows at once, since the last showing starts in the year 1. Later, 0.04 s
    // into an interval of 0.1 s, say, the delayed task would wait the remaining 0.06 s.
    if (elapsed >= volatileInterval) {
        flushVolatile();
        return;
    }
    if (m_volatileFlushScheduled)
        return; // the pending showing takes the newest text
    setVolatileFlushScheduled(true);
    spawn(flushVolatileLater(volatileInterval - elapsed, m_guard.watch()), *m_clock);
}

Task<void> LiveSession::flushVolatileLater(double seconds, LifetimeGuard::Watch watch)
{
    try {
        co_await sleepForSeconds(seconds);
    } catch (const CancellationError &) {
        // shown now, as if the wait had ended
    }
    // The session may have gone during the wait, so no member may be touched before this check.
    if (!watch.alive())
        co_return;
    setVolatileFlushScheduled(false);
    flushVolatile();
}

void LiveSession::flushVolatile()
{
    // Nothing is pending when an immediate showing or clearVolatile() came during the delayed
    // task's wait; the shown text and its time then stay.
    if (!m_pendingVolatile)
        return;
    QString text = *std::exchange(m_pendingVolatile, std::nullopt);
    setLastVolatileApplyAt(m_clock->now());
    setVolatileText(std::move(text));
}

void LiveSession::clearVolatile()
{
    // A delayed showing already out is not cancelled: it finds nothing pending, or shows text that
    // arrived since.
    setVolatileText(QString());
    setPendingVolatile(std::nullopt);
}

void LiveSession::setVolatileText(QString value)
{
    assignObserved(*this, m_volatileText, std::move(value), Field::VolatileText);
}

void LiveSession::setPendingVolatile(std::optional<QString> value)
{
    m_pendingVolatile = std::move(value);
}

void LiveSession::setLastVolatileApplyAt(QDateTime value)
{
    m_lastVolatileApplyAt = std::move(value);
}

void LiveSession::setVolatileFlushScheduled(bool value)
{
    m_volatileFlushScheduled = value;
}

// ---- Identity, title, engine and events ----

void LiveSession::setSessionID(QUuid value)
{
    m_sessionID = std::move(value);
}

void LiveSession::setSessionStart(QDateTime value)
{
    assignObserved(*this, m_sessionStart, std::move(value), Field::SessionStart);
}

void LiveSession::setAutoTitle(std::optional<QString> value)
{
    m_autoTitle = std::move(value);
}

void LiveSession::setCurrentEngineName(QString value)
{
    m_currentEngineName = std::move(value);
}

void LiveSession::setSessionEvent(std::optional<CalEvent> value)
{
    m_sessionEvent = std::move(value);
}

void LiveSession::setCurrentEvent(std::optional<CalEvent> value)
{
    assignObserved(*this, m_currentEvent, std::move(value), Field::CurrentEvent);
}

void LiveSession::setManualEventID(std::optional<QString> value)
{
    m_manualEventID = std::move(value);
}

QString LiveSession::defaultTitle() const
{
    return Tr::tr("セッション %1").arg(DateFormatters::dateTime().format(m_sessionStart));
}

// The content is emptied first, so its contentChanged() signals go out under the old identifier.
// The engine name and the event fields keep their values.
void LiveSession::beginNew()
{
    setSegments({});
    clearVolatile();
    setChat({});
    setSuggestions({});
    setAutoTitle(std::nullopt);
    setSessionID(QUuid::createUuid());
    setSessionStart(m_clock->now());
}

} // namespace tovra
