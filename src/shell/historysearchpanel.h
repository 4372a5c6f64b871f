#pragma once

#include "core/async/clock.h"
#include "core/async/lifetimeguard.h"
#include "core/async/task.h"
#include "core/records/historysearch.h"
#include "shell/sessionrow.h"

#include <QDateTime>
#include <QHash>
#include <QList>
#include <QSet>
#include <QString>
#include <QUuid>
#include <QWidget>

#include <memory>
#include <optional>

class QLineEdit;

namespace tovra {

class AppSettings;
class SessionIndex;
struct SidebarRow;

// The search of the main window over the saved sessions: the field, the pause after typing, the
// sessions listed (their rows), the results by day and the focus handed to the saved-session
// view. The field's text decides at once whether the sidebar shows results; the results follow
// the text only 0.25 s after the last edit (on the given clock), and the results of the last
// pause stay until those of the next one are there.
//
// Searches run in the index of the saved sessions on the thread pool (HistorySearch::fromIndex;
// no session's lines are read on the main thread, nor kept): first every matching session with
// its exact hit count and the excerpts of the first `firstScreen` results, which are shown (the
// summary's counts are the whole result set's), then the other results' excerpts in batches of
// `excerptBatch`, newest first, each batch shown as it comes (resultChanged). A newer query, or a
// new list of sessions, supersedes a search still running. A change of one session matches that
// session alone again and puts its result in its place (resultChanged), after a search of the
// whole list that was running when it came. Main thread only.
class HistorySearchPanel : public QWidget
{
    Q_OBJECT

public:
    static constexpr double pauseSeconds = 0.25;
    // The results whose excerpts come with the results; the others' follow in batches.
    static constexpr qsizetype firstScreen = 50;
    static constexpr qsizetype excerptBatch = 1000;

    // One result: the session's row, its hits and excerpts. Until `excerpted`, the excerpts are
    // still to come: min(hitCount, HistorySearch::maxSnippets) of them.
    struct Result
    {
        SharedSessionRow row;
        qsizetype hitCount = 0;
        QList<HistorySearch::Snippet> snippets;
        bool excerpted = false;
    };

    struct DayGroup
    {
        QString key; // "d:" + the day key
        QDateTime day;
        QString header;
        QList<const Result *> results; // newest first
    };

    HistorySearchPanel(AppSettings &settings, Clock &clock, QWidget *parent = nullptr);
    ~HistorySearchPanel() override;

    // The searched text of a record, case-folded (HistorySearch::prefilterText): title, event
    // title, attendees, lines, chat messages and summary, as the index keeps them. Not: times,
    // speakers, suggestions, text from before a correction, the engine.
    static QString haystack(const TranscriptSession &session);

    // Where the sessions are searched, and how a file the index cannot tell of is read (the
    // history's HistoryStore::fileReader()); without an index, nothing is found.
    void setIndex(std::shared_ptr<SessionIndex> index, HistorySearch::FileRead read = {});
    // The saved sessions listed, in the list's order (newest first; equal starts keep it): the
    // results are theirs. While a query is searched, it is searched again (their files may have
    // changed). `whole`: the rows are every saved session's; false while the history is still
    // being read (a first start without an index), and then the results say that more may come
    // (until rows that are whole have been searched).
    void setRows(const QList<SharedSessionRow> &rows, bool whole = true);
    // One session of that list changed, came or went (no row): its row is taken and, while a
    // query is searched, that session alone is matched again and its result put in its place
    // (resultChanged); the other results stay as they are.
    void sessionChanged(const QUuid &id, SharedSessionRow row);
    // The index has read the texts it had not (HistoryStore::isIndexingTexts): results that said
    // more may come are searched again.
    void textsRead();

    QLineEdit *field() const { return m_field; }
    QString text() const;
    void setText(const QString &text); // as if typed
    bool isSearching() const { return !text().isEmpty(); }
    const QString &query() const { return m_query; } // the text of the results shown
    // Whether a search, a session's new match or excerpts are still to come.
    bool isBusy() const;

    const QList<Result> &results() const { return m_results; }
    // Whether the results shown are of every saved session (not of those read so far, nor
    // without those whose texts the index has not read yet).
    bool resultsAreWhole() const { return m_resultsWhole; }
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
    // The results changed (a search's results arrived, or the field was emptied).
    void resultsChanged();
    // The result of one session changed, came or went; or, with a null id, excerpts of several
    // results arrived.
    void resultChanged(const QUuid &id);
    void focusChanged();

private:
    void onTextChanged(const QString &text);
    // Searches `pending` (the text after the pause) again from the start.
    void restart();
    // Each takes its watch when it is spawned (it starts after the step that spawned it).
    Task<void> searchAll(LifetimeGuard::Watch watch, quint64 run, QString query);
    Task<void> matchAgain(LifetimeGuard::Watch watch, quint64 run, QUuid id, quint64 match);
    // Whether a comes before b among the results: later start first, equal starts in the list's
    // order (a session added since the list was given before its equals).
    bool before(const SessionRow &a, const SessionRow &b) const;
    // In that order.
    void sortResults(QList<Result> &results) const;
    void regroup();
    // The excerpts of a result whose session matched again; false when it no longer matches.
    void take(const HistorySearch::Found &found);

    AppSettings &m_settings;
    Clock &m_clock;
    QLineEdit *m_field = nullptr;
    Clock::TimerID m_pause = 0;
    QString m_pending; // the text after the pause, searched or being searched
    QString m_query;
    std::shared_ptr<SessionIndex> m_index;
    HistorySearch::FileRead m_read;
    // A session's row and its place in the list's order (added sessions below 0).
    struct Held
    {
        SharedSessionRow row;
        qsizetype place = 0;
    };
    // Every session's, made from the rows given at the first call (a long history's list is shown
    // before anything is searched).
    QHash<QUuid, Held> &held() const;
    SharedSessionRow rowOf(const QUuid &id) const { return held().value(id).row; }
    qsizetype placeOf(const QUuid &id) const
    {
        const auto found = held().constFind(id);
        return found == m_held.cend() ? 0 : found->place;
    }
    mutable QHash<QUuid, Held> m_held;
    mutable QList<SharedSessionRow> m_given; // the rows of setRows(), until m_held holds them
    qsizetype m_added = 0;
    bool m_whole = true; // of the rows given
    bool m_resultsWhole = true; // of the rows the results were found among
    QList<Result> m_results;
    QList<DayGroup> m_groups;
    std::optional<HistorySearch::Focus> m_focus;

    quint64 m_run = 0; // searches begun; only the latest one's answers are taken
    TaskHandle m_search; // the search of the whole list, while it runs
    bool m_searchRunning = false;
    QHash<QUuid, quint64> m_matches; // sessions matched again, while it runs: the latest match
    quint64 m_matchCount = 0;
    QSet<QUuid> m_changedMeanwhile; // changed while the whole list was searched
    QList<TaskHandle> m_tasks;
    LifetimeGuard m_guard;
};

} // namespace tovra
