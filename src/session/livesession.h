#pragma once

#include "core/async/clock.h"
#include "core/async/lifetimeguard.h"
#include "core/async/task.h"
#include "core/records/calendarrecords.h"
#include "core/records/chatmessage.h"
#include "core/records/transcriptsegment.h"
#include "core/records/transcriptupdate.h"
#include "core/records/websuggestion.h"

#include <QDateTime>
#include <QList>
#include <QObject>
#include <QString>
#include <QUuid>

#include <functional>
#include <optional>

namespace tovra {

// The session being recorded, as its views show it: the finalized lines, the chat about them,
// the suggestion cards, the volatile text under the transcript with its throttle, the session's
// identity and start, its automatic title, the engine that produces its lines, the events it is
// bound to, and whether the present content is already saved in history.
//
// Observation: every field has a getter; a change of what the views show (the lines, chat and
// cards, the volatile text, the start and the current event) reaches observers as
// changed(field), emitted only when a value differs. An in-place change (one line or one card appended, a speaker
// labelled) notifies once. A changed(Segments) is told right before what it was: lines appended
// at the end, lines edited in place, or the list assigned as a whole; a view that reads the list
// in place follows it through these without copying it.
//
// Content: every assignment to segments, chat or suggestions, also of an equal list, and every
// in-place change of them marks the session as not in history (currentHistorized false) and
// emits contentChanged() (the autosave follows it). A chat message that streams is the
// exception: each of its changes notifies only that message (chatMessageChanged) and marks the
// session as not in history; contentChanged follows the message's end.
//
// Main thread only; the delayed showing of the volatile text is a task on the given clock that
// ends, touching nothing, once the session is gone.
class LiveSession : public QObject
{
    Q_OBJECT

public:
    // One value per observed field, named after it.
    enum class Field {
        Segments,
        Chat,
        Suggestions,
        VolatileText,
        SessionStart,
        CurrentEvent,
    };
    Q_ENUM(Field)

    // The shortest time between two showings of the volatile text, in seconds.
    static constexpr double volatileInterval = 0.1;

    // A new session identity (a new id, started now on `clock`; the system clock when none).
    explicit LiveSession(Clock *clock = nullptr, QObject *parent = nullptr);
    ~LiveSession() override;

    LiveSession(const LiveSession &) = delete;
    LiveSession &operator=(const LiveSession &) = delete;

    // ---- Content ----

    const QList<TranscriptSegment> &segments() const { return m_segments; } // the finalized lines, oldest first
    const QList<ChatMessage> &chat() const { return m_chat; } // the chat about the live transcript
    const QList<WebSuggestion> &suggestions() const { return m_suggestions; } // the cards, oldest first
    // Neither lines, nor chat, nor cards.
    bool isEmpty() const { return m_segments.isEmpty() && m_chat.isEmpty() && m_suggestions.isEmpty(); }
    // The lines not yet through a successful correction run, and the position of the first of
    // them (the number of lines when there is none); kept up to date by every change of the lines.
    qsizetype uncorrectedCount() const { return m_uncorrectedCount; }
    qsizetype firstUncorrected() const { return m_firstUncorrected; }
    bool currentHistorized() const { return m_currentHistorized; } // the present content is saved in history

    void setSegments(QList<TranscriptSegment> value);
    void setChat(QList<ChatMessage> value);
    void setSuggestions(QList<WebSuggestion> value);
    void setCurrentHistorized(bool value);
    // Appends in place, notifying once.
    void appendSegment(TranscriptSegment segment);
    void appendSuggestion(WebSuggestion suggestion);
    // One chat message's text and streaming flag, changed in place (nothing for an id not in
    // the chat or for values it has already); see "Content" above.
    void updateChatMessage(const QUuid &id, const QString &text, bool streaming);
    // Changes the lines at those positions in place, each through `change` (true when it changed
    // a value of that line): changed(Segments) when any did, and the content counts as assigned
    // either way (as setSegments with the lines it leaves). A change that moves a line's times
    // or creation is told as an assignment of the whole list.
    void updateSegments(const QList<qsizetype> &positions, const std::function<bool(TranscriptSegment &line)> &change);
    // Labels the newest unlabelled line with exactly the update's times; false when none has them.
    bool labelSpeaker(const TranscriptUpdate::Speaker &update);

    // The texts of the lines joined with "\n".
    QString fullText() const;

    // ---- The volatile text and its throttle ----

    const QString &volatileText() const { return m_volatileText; } // the not-yet-final text under the transcript
    const std::optional<QString> &pendingVolatile() const { return m_pendingVolatile; } // newest, not yet shown
    const QDateTime &lastVolatileApplyAt() const { return m_lastVolatileApplyAt; } // when it was last shown
    bool volatileFlushScheduled() const { return m_volatileFlushScheduled; } // a delayed showing is pending

    // Shows text now when the last showing is at least volatileInterval old, else once that
    // interval has passed (one delayed showing at a time, which shows the newest text).
    void scheduleVolatile(const QString &text);
    // Shows the pending volatile text, if any, now.
    void flushVolatile();
    // No volatile text, shown or pending.
    void clearVolatile();

    // ---- Identity, title, engine and events ----

    const QUuid &sessionID() const { return m_sessionID; } // identity of the session; names its audio file
    const QDateTime &sessionStart() const { return m_sessionStart; }
    const std::optional<QString> &autoTitle() const { return m_autoTitle; } // chosen by automatic titling
    const QString &currentEngineName() const { return m_currentEngineName; } // names the engine of the lines
    // The event the session is bound to, the one in progress and the one the user picked.
    const std::optional<CalEvent> &sessionEvent() const { return m_sessionEvent; }
    const std::optional<CalEvent> &currentEvent() const { return m_currentEvent; }
    const std::optional<QString> &manualEventID() const { return m_manualEventID; }

    void setSessionID(QUuid value);
    void setSessionStart(QDateTime value);
    void setAutoTitle(std::optional<QString> value);
    void setCurrentEngineName(QString value);
    void setSessionEvent(std::optional<CalEvent> value);
    void setCurrentEvent(std::optional<CalEvent> value);
    void setManualEventID(std::optional<QString> value);

    // "セッション " and the session's start in the catalogue's form.
    QString defaultTitle() const;

    // Empties the content and the volatile text, forgets the automatic title and begins a new
    // session identity (new id, start now); the engine name and the events stay.
    void beginNew();

Q_SIGNALS:
    void changed(LiveSession::Field field);
    // segments, chat or suggestions were assigned or changed in place (also to an equal value).
    void contentChanged();
    // The chat message at that index changed in place (updateChatMessage); the list's length
    // and order stay.
    void chatMessageChanged(qsizetype index);
    // What the changed(Segments) that follows is: lines appended at the end; the lines from
    // `first` to `last` edited in place (their texts, speakers or corrections; their times,
    // creation and order stay); the whole list assigned.
    void segmentsAppended();
    void segmentsEdited(qsizetype first, qsizetype last);
    void segmentsAssigned();

private:
    // After every assignment or in-place change of the content.
    void contentAssigned();
    // The correction count and the first uncorrected line, over the whole list.
    void countUncorrected();
    Task<void> flushVolatileLater(double seconds, LifetimeGuard::Watch watch);
    void setVolatileText(QString value);
    void setPendingVolatile(std::optional<QString> value);
    void setLastVolatileApplyAt(QDateTime value);
    void setVolatileFlushScheduled(bool value);

    Clock *m_clock;

    QList<TranscriptSegment> m_segments;
    QList<ChatMessage> m_chat;
    QList<WebSuggestion> m_suggestions;
    bool m_currentHistorized = false;
    qsizetype m_uncorrectedCount = 0;
    qsizetype m_firstUncorrected = 0;

    QString m_volatileText;
    std::optional<QString> m_pendingVolatile;
    QDateTime m_lastVolatileApplyAt; // "long ago" until the first showing
    bool m_volatileFlushScheduled = false;

    QUuid m_sessionID;
    QDateTime m_sessionStart;
    std::optional<QString> m_autoTitle;
    QString m_currentEngineName;
    std::optional<CalEvent> m_sessionEvent;
    std::optional<CalEvent> m_currentEvent;
    std::optional<QString> m_manualEventID;

    LifetimeGuard m_guard; // last: ends every watch before the fields go
};

} // namespace tovra
