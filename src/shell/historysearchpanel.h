#pragma once

#include "assist/historysearch.h"
#include "core/async/clock.h"
#include "core/records/transcriptsession.h"
#include "shell/sessionrow.h"

#include <QDateTime>
#include <QHash>
#include <QList>
#include <QString>
#include <QUuid>
#include <QWidget>

#include <optional>

class QLineEdit;

namespace tovra {

class AppSettings;
struct SidebarRow;

// The search of the main window over the saved sessions: the field, the pause after typing, the
// row of each record (with its search text), the results by day and the focus handed to the
// saved-session view. The field's text decides at once whether the sidebar shows results; the
// results follow the text only 0.25 s after the last edit (on the given clock). A change of one
// record matches that record alone again. Main thread only.
class HistorySearchPanel : public QWidget
{
    Q_OBJECT

public:
    static constexpr double pauseSeconds = 0.25;

    struct DayGroup
    {
        QString key; // "d:" + the day key
        QDateTime day;
        QString header;
        QList<const HistorySearch::Result *> results; // newest first
    };

    HistorySearchPanel(AppSettings &settings, Clock &clock, QWidget *parent = nullptr);
    ~HistorySearchPanel() override;

    // The searched text of a record, case-folded: title, event title, attendees, lines, chat
    // messages and summary. Not: times, speakers, suggestions, text from before a correction, the
    // engine.
    static QString haystack(const TranscriptSession &session);

    // The records searched; rebuilds their rows (the search texts) and the results. The records
    // must outlive the next call.
    void setSessions(const QList<TranscriptSession> &sessions);
    // The same with the rows already made, one for each record.
    void setSessions(const QList<TranscriptSession> &sessions, QHash<QUuid, SharedSessionRow> rows);
    // One session of that list changed, came or went (no row): its row is taken and, while a
    // query is searched, that session alone is matched again and its result put in its place
    // (resultChanged); the other results stay as they are.
    void sessionChanged(const QUuid &id, SharedSessionRow row);

    QLineEdit *field() const { return m_field; }
    QString text() const;
    void setText(const QString &text); // as if typed
    bool isSearching() const { return !text().isEmpty(); }
    const QString &query() const { return m_query; } // the text after the pause
    const QHash<QUuid, SharedSessionRow> &sessionRows() const { return m_rows; }

    const QList<HistorySearch::Result> &results() const { return m_results; }
    const QList<DayGroup> &dayGroups() const { return m_groups; }
    qsizetype totalHits() const;

    // The rows of the results under the live row.
    QList<SidebarRow> rows() const;

    const std::optional<HistorySearch::Focus> &focus() const { return m_focus; }
    // Sets the focus to the entry and the present query.
    void focusOn(const std::optional<QString> &entryID);
    void clearFocus();

Q_SIGNALS:
    // The field's text changed (searching began or ended, or the text is different).
    void textEdited();
    // The results changed (after a pause, or a new set of records).
    void resultsChanged();
    // The result of one record changed, came or went (sessionChanged).
    void resultChanged(const QUuid &id);
    void focusChanged();

private:
    void onTextChanged(const QString &text);
    void recompute();
    // The result of one record for the query's tokens, its row's search text tested first.
    std::optional<HistorySearch::Result> match(const TranscriptSession &session, const QStringList &tokens) const;
    // Whether a comes before b among the results: later start first, equal starts in the
    // records' order.
    bool before(const TranscriptSession &a, const TranscriptSession &b) const;
    void regroup();
    // The row of a result's record (made from it when none is held).
    SharedSessionRow rowOf(const TranscriptSession &session) const;

    AppSettings &m_settings;
    Clock &m_clock;
    QLineEdit *m_field = nullptr;
    Clock::TimerID m_pause = 0;
    QString m_query;
    const QList<TranscriptSession> *m_sessions = nullptr;
    QHash<QUuid, SharedSessionRow> m_rows;
    QList<HistorySearch::Result> m_results;
    QList<DayGroup> m_groups;
    std::optional<HistorySearch::Focus> m_focus;
};

} // namespace tovra
