#pragma once

#include "assist/savedsessionupdate.h"
#include "assist/sessionsummarizer.h"
#include "core/async/task.h"
#include "core/records/sessionindex.h"
#include "core/records/transcriptsession.h"

#include <QList>
#include <QObject>
#include <QSet>
#include <QString>
#include <QStringList>
#include <QUuid>

#include <optional>

namespace tovra {

// Earlier sessions that belong with the one in view: the same recurring meeting, the same people
// or a similar name. Pure functions over the saved sessions' index rows (no lines are read); any
// thread (the views call them on the main thread over the whole history, when a session is shown
// and on each change of the history). The only state is each thread's memory of the titles'
// bigrams, of people's names and of what each saved session is compared by, which makes no result
// differ.
namespace RelatedSessionsService {

// One related session, identified by its session's id.
struct Match
{
    SessionIndexRow session;
    double score = 0; // 0 to 2.1: recurring event 1.0, attendees up to 0.6, name up to 0.5
    QString reason; // the user-visible reason of the heaviest component
};

inline constexpr double recurringWeight = 1.0;
inline constexpr double attendeeWeight = 0.6;
inline constexpr double titleWeight = 0.5;
// A name similarity below this adds to the score but does not give "名前が類似".
inline constexpr double similarTitle = 0.5;

// The sessions of `sessions` related to a session with this title, attendees and recurring
// event, scored, at least `threshold`, best first (equal scores in the given order), at most
// `limit`. The session `excluding` is never one of them. Attendees are compared ignoring letter
// case; an absent or empty recurring-event id never matches; a default title (DefaultTitle) is
// compared with no name.
QList<Match> related(const QString &title, const QStringList &attendees, const std::optional<QString> &recurringEventId,
                     const std::optional<QUuid> &excluding, const QList<SessionIndexRow> &sessions, int limit,
                     double threshold);

// A title as compared: lower-cased, without digits, blanks, line breaks, punctuation and symbols,
// so "Weekly sync #12" and "weekly-sync 13" read alike.
QString normalize(const QString &text);

} // namespace RelatedSessionsService

// The related sessions of one view and, when the user switches it on, the summaries of the first
// few of them as one text that the view appends, under the heading "【関連する過去の文脈(要約)】",
// to the transcript the chat reads. One per view that shows related sessions; main thread. Each
// field notifies only when its value changes (`matches` when the ids, scores or reasons change;
// the list itself is always taken, so the latest copies of the sessions are summarized).
class RelatedContextBox final : public QObject
{
    Q_OBJECT

public:
    explicit RelatedContextBox(QObject *parent = nullptr);

    bool enabled() const { return m_enabled; }
    void setEnabled(bool value);
    // Some `prepare` is running.
    bool isPreparing() const { return m_running > 0; }
    const QString &text() const { return m_text; }
    const QList<RelatedSessionsService::Match> &matches() const { return m_matches; }
    void setMatches(QList<RelatedSessionsService::Match> value);

    // Turns the summaries of the first `limit` matches (as they are when called) into `text`, one
    // summary after another: a summary the row holds is taken as it is, and only a session
    // without one is read (`read`: through the saved history, on the thread pool) for the
    // summarizer, which stores the new one in its file; a session without a summary or whose file cannot be read is
    // skipped. Switched off or without matches, `text` becomes empty at once. Calls may overlap: each sets `text` when
    // it ends, the last to end winning, and `isPreparing` stays true until all have ended. The box may go while a call
    // runs; the call then ends at its next step without touching it. Passes on no failure but cancellation. A summary
    // written for a session that had none is kept in the box's copy of its match too, and `summariesStored` names the
    // sessions whose files got one.
    Task<void> prepare(SessionSummarizer summarizer, SavedSessionRead read, int limit);

    // The transcript the chat reads: with the text under its heading while the box is on and
    // has text.
    QString withContext(const QString &transcript) const;

    // The entry of one related session: "■ title(day / reason)\n" and its summary.
    static QString entry(const RelatedSessionsService::Match &match, const QString &summary);

Q_SIGNALS:
    void enabledChanged();
    void isPreparingChanged();
    void textChanged();
    void matchesChanged();
    void summariesStored(const QList<QUuid> &sessions);

private:
    struct Run;
    void setText(const QString &value);

    bool m_enabled = false;
    int m_running = 0;
    QString m_text;
    QList<RelatedSessionsService::Match> m_matches;
};

} // namespace tovra
