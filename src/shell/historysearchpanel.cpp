/*
 * Takes what is typed over the saved sessions, searches it after a short pause and turns the hits
 * into sidebar rows. An edit arms a timer, the timer sets the pending text, and restart() spawns a
 * coroutine that does its searching on the thread pool and comes back to the main thread to store
 * results. Each coroutine carries the run number it was spawned with and drops its answer once
 * that number is out of date. The day groups point into the result list, so changes to that list
 * are followed by regroup() before a signal goes out.
 */
#include "shell/historysearchpanel.h"

#include "core/records/sessionindex.h"
#include "core/settings/appsettings.h"
#include "core/text/catalogue.h"
#include "core/text/dateformatters.h"
#include "shell/sessionlist.h"
#include "widgets/textscaling.h"

#include <QHBoxLayout>
#include <QLineEdit>
#include <QPointer>

#include <algorithm>
#include <limits>
#include <vector>

namespace tovra {

HistorySearchPanel::HistorySearchPanel(AppSettings &settings, Clock &clock, QWidget *parent)
    : QWidget(parent)
    , m_settings(settings)
    , m_clock(clock)
    , m_field(new QLineEdit(this))
{
    auto *layout = new QHBoxLayout(this);
    layout->setContentsMargins(10, 8, 10, 6);
    m_field->setPlaceholderText(Tr::tr("履歴を検索(件名・参加者・本文)"));
    m_field->setAccessibleName(Tr::tr("履歴を検索(件名・参加者・本文)"));
    m_field->setClearButtonEnabled(true);
    layout->addWidget(m_field);
    TextScaling::follow(settings, this, [this] { m_field->setFont(TextScaling::font(m_settings, TextStyle::Body)); });
    connect(m_field, &QLineEdit::textChanged, this, &HistorySearchPanel::onTextChanged);
}

// The timer's callback holds `this`, so it must not outlive the panel. The tasks are only asked to
// stop; one that resumes later finds its watch no longer alive and returns before it touches a
// member.
HistorySearchPanel::~HistorySearchPanel()
{
    if (m_pause)
        m_clock.cancelTimer(m_pause);
    for (const TaskHandle &task : std::as_const(m_tasks))
        task.cancel();
}

QString HistorySearchPanel::haystack(const TranscriptSession &session)
{
    return HistorySearch::prefilterText(session);
}

void HistorySearchPanel::setIndex(std::shared_ptr<SessionIndex> index, HistorySearch::FileRead read)
{
    // Taken even when the index is the same one, so later searches use the new reader; only a
    // different index makes the present query run again.
    m_read = std::move(read);
    if (index == m_index)
        return;
    m_index = std::move(index);
    if (!m_pending.isEmpty())
        restart();
}

void HistorySearchPanel::setRows(const QList<SharedSessionRow> &rows, bool whole)
{
    // Only the list is kept here; held() builds the hash when a row is first looked up. Places
    // count from the new list, so the counter of added sessions starts over with it.
    m_held.clear();
    m_given = rows;
    m_added = 0;
    m_whole = whole;
    if (!m_pending.isEmpty())
        restart();
}

QHash<QUuid, HistorySearchPanel::Held> &HistorySearchPanel::held() const
{
    // A non-empty `m_given` means the hash is still to be built; emptying it afterwards marks that
    // as done. A row's place is its position in the list, from 0.
    if (!m_given.isEmpty()) {
        m_held.reserve(m_given.size());
        for (qsizetype i = 0; i < m_given.size(); ++i)
            m_held.insert(m_given.at(i)->id, Held{m_given.at(i), i});
        m_given = {};
    }
    return m_held;
}

void HistorySearchPanel::sessionChanged(const QUuid &id, SharedSessionRow row)
{
    QHash<QUuid, Held> &rows = held();
    if (row) {
        const auto known = rows.find(id);
        // Sessions added after the list was given get places -1, -2, -3 and so on, so among equal
        // starts the latest added comes first and all of them come before place 0. A known session
        // keeps its place.
        if (known == rows.end())
            rows.insert(id, Held{row, -1 - m_added++});
        else
            known->row = row;
    } else {
        rows.remove(id);
    }
    // With no results shown and no search under way there is nothing to match again. During a
    // first search the query shown is still empty, but the change must be noted for it, hence the
    // second condition.
    if (m_query.isEmpty() && !m_searchRunning)
        return;
    // The row itself, in the result shown: its place by start, or gone.
    const auto shown =
        std::find_if(m_results.begin(), m_results.end(), [&id](const Result &result) { return result.row->id == id; });
    if (shown != m_results.end()) {
        if (row) {
            shown->row = row;
            sortResults(m_results);
        } else {
            m_results.erase(shown);
        }
        regroup();
        Q_EMIT resultChanged(id);
    }
    if (!row)
        return;
    if (m_searchRunning) {
        // The search under way may have read it before the change: matched again after it.
        m_changedMeanwhile.insert(id);
        return;
    }
    // Numbers start at 1 and the map keeps only the newest per session. If a session changes
    // twice, as matches 4 and 5, the answer to 4 finds 5 in the map and is dropped.
    const quint64 match = ++m_matchCount;
    m_matches.insert(id, match);
    // Finished handles are dropped here, or the list would grow with every change of a session
    // while one query stays shown.
    m_tasks.removeIf([](const TaskHandle &task) { return task.isFinished(); });
    m_tasks.append(spawn(matchAgain(m_guard.watch(), m_run, id, match), m_clock));
}

bool HistorySearchPanel::isBusy() const
{
    // The pause after typing does not count: until its timer fires, no search has begun.
    return m_searchRunning || !m_matches.isEmpty();
}

QString HistorySearchPanel::text() const
{
    return m_field->text();
}

void HistorySearchPanel::setText(const QString &text)
{
    m_field->setText(text);
}

// Each edit cancels the timer of the one before, so "a" and then "ab" within the pause search only
// "ab". Emptying the field skips the pause and clears the results at once.
void HistorySearchPanel::onTextChanged(const QString &text)
{
    if (m_pause) {
        m_clock.cancelTimer(m_pause);
        m_pause = 0;
    }
    if (text.isEmpty()) {
        // Remembered before the reset, so that focusChanged goes out only if there was a focus,
        // and only after the query and results are cleared.
        const bool hadFocus = m_focus.has_value();
        m_pending.clear();
        m_query.clear();
        m_focus.reset();
        restart();
        Q_EMIT textEdited();
        if (hadFocus)
            Q_EMIT focusChanged();
        return;
    }
    // The pending text stays the old one until the timer fires, so new rows arriving during the
    // pause search the old text again. The callback clears the timer's number first, so that a
    // later edit does not cancel a timer that has already fired.
    m_pause = m_clock.startTimer(secondsToDuration(pauseSeconds), [this, text] {
        m_pause = 0;
        m_pending = text;
        restart();
    });
    Q_EMIT textEdited();
}

void HistorySearchPanel::textsRead()
{
    if (!m_resultsWhole && !m_pending.isEmpty())
        restart();
}

// The new run number makes the answers of earlier tasks stale, even those that finish despite
// being cancelled. With a text to search, the old results and their query are left in place;
// searchAll() replaces both together.
void HistorySearchPanel::restart()
{
    ++m_run;
    for (const TaskHandle &task : std::as_const(m_tasks))
        task.cancel();
    m_tasks.clear();
    m_matches.clear();
    m_changedMeanwhile.clear();
    m_searchRunning = false;
    if (m_pending.isEmpty()) {
        m_results.clear();
        regroup();
        Q_EMIT resultsChanged();
        return;
    }
    m_searchRunning = true;
    m_tasks.append(spawn(searchAll(m_guard.watch(), m_run, m_pending), m_clock));
}

namespace {

// A search of the index on the pool (HistorySearch::fromIndex, the one call of the window's
// search), stopped once the task that waits for it is cancelled. With `leaveUnread`, the sessions
// whose texts the index has not read yet (a first build) are left out, and said to have been.
struct Searched
{
    // No value means there is no answer to take, and the callers stop there; an empty list is an
    // answer, that nothing matched.
    std::optional<QList<HistorySearch::Found>> found;
    bool unread = false;
};
// The job owns its query and a share of the index and does not refer to the panel, so it can go on
// running on the pool after the panel has changed its index or is gone.
auto searchJob(std::shared_ptr<SessionIndex> index, QString query, HistorySearch::IndexQuery how,
               bool leaveUnread = false)
{
    return [index = std::move(index), query = std::move(query), how = std::move(how),
            leaveUnread](const CancelToken &token) mutable {
        if (!index)
            return Searched{QList<HistorySearch::Found>{}, false};
        how.stopped = [token] { return token.isCancelled(); };
        QList<QUuid> unread;
        Searched searched;
        searched.found = HistorySearch::fromIndex(*index, query, how, leaveUnread ? &unread : nullptr);
        searched.unread = !unread.isEmpty();
        return searched;
    };
}

} // namespace

// Works in two passes: a count of hits for all matches, which fixes the order, then excerpts batch
// by batch in that order. After each wait the watch is tested before the run number, because the
// number is a member of a panel that may be gone.
Task<void> HistorySearchPanel::searchAll(LifetimeGuard::Watch watch, quint64 run, QString query)
{
    if (!watch.alive() || run != m_run)
        co_return;
    // Every matching session with its hit count.
    HistorySearch::IndexQuery every;
    every.snippets = false;
    every.read = m_read;
    Searched counts = co_await runInPool(searchJob(m_index, query, std::move(every), true));
    std::optional<QList<HistorySearch::Found>> &found = counts.found;
    if (!watch.alive() || run != m_run || !found)
        co_return;
    QList<Result> results;
    results.reserve(found->size());
    for (HistorySearch::Found &one : *found) {
        // The index may find a session that is not in the list given; without a row it is left
        // out.
        if (const SharedSessionRow row = rowOf(one.id))
            results.append({row, one.hitCount, {}, false});
    }
    sortResults(results);

    // The ids are copied because the result list can be reordered or shortened by sessionChanged()
    // between batches; the batches keep to this order regardless.
    QList<QUuid> order;
    order.reserve(results.size());
    for (const Result &result : std::as_const(results))
        order.append(result.row->id);

    // Their excerpts, newest first: the first screen with the results, the others after.
    for (qsizetype from = 0; from == 0 || from < order.size();) {
        const qsizetype count = from == 0 ? firstScreen : excerptBatch;
        HistorySearch::IndexQuery these;
        these.sessions = order.mid(from, count);
        these.read = m_read;
        std::optional<QList<HistorySearch::Found>> filled = QList<HistorySearch::Found>{};
        if (!these.sessions->isEmpty()) {
            // `these` is copied into the job, not moved, since its session ids are walked again
            // below.
            auto excerpts = searchJob(m_index, query, these);
            filled = (co_await runInPool(std::move(excerpts))).found;
            if (!watch.alive() || run != m_run || !filled)
                co_return;
        }
        if (from == 0) {
            // Results, query and wholeness change in one step with no wait between them, so the
            // rows never pair the new query with the old hits.
            m_results = std::move(results);
            m_query = query;
            m_resultsWhole = m_whole && !counts.unread;
        }
        for (const QUuid &id : std::as_const(*these.sessions)) {
            const auto answer = std::find_if(filled->cbegin(), filled->cend(),
                                             [&id](const HistorySearch::Found &one) { return one.id == id; });
            if (answer != filled->cend())
                take(*answer);
            else // changed meanwhile, and matches no more
                m_results.removeIf([&id](const Result &result) { return result.row->id == id; });
        }
        regroup();
        if (from == 0)
            Q_EMIT resultsChanged();
        else
            Q_EMIT resultChanged(QUuid());
        from += count;
    }
    // Cleared before the matches below are spawned, so that changes from here on are matched
    // directly instead of being put aside for a search that is over.
    m_searchRunning = false;
    // Sessions that changed meanwhile: matched again, each alone.
    const QSet<QUuid> changed = std::exchange(m_changedMeanwhile, {});
    for (const QUuid &id : changed) {
        if (!held().contains(id))
            continue;
        const quint64 match = ++m_matchCount;
        m_matches.insert(id, match);
        m_tasks.append(spawn(matchAgain(m_guard.watch(), run, id, match), m_clock));
    }
    m_tasks.removeIf([](const TaskHandle &task) { return task.isFinished(); });
}

Task<void> HistorySearchPanel::matchAgain(LifetimeGuard::Watch watch, quint64 run, QUuid id, quint64 match)
{
    if (!watch.alive() || run != m_run)
        co_return;
    HistorySearch::IndexQuery alone;
    alone.sessions = QList<QUuid>{id};
    alone.read = m_read;
    auto job = searchJob(m_index, m_query, alone);
    std::optional<QList<HistorySearch::Found>> found = (co_await runInPool(std::move(job))).found;
    // Besides the run, the match must still be the newest for this session; a superseded one
    // leaves the map entry to its successor.
    if (!watch.alive() || run != m_run || m_matches.value(id) != match)
        co_return;
    m_matches.remove(id);
    if (!found)
        co_return;
    // The old result goes first in either case: a session that no longer matches disappears, and
    // one that does may belong in another place.
    m_results.removeIf([&id](const Result &result) { return result.row->id == id; });
    const SharedSessionRow row = rowOf(id);
    if (row && !found->isEmpty()) {
        const HistorySearch::Found &one = found->first();
        Result result{row, one.hitCount, one.snippets, true};
        // The first result that the row comes before. With starts at 10:00, 9:00 and 8:00, a row
        // of 9:30 goes in at index 1; if there is none, it goes at the end.
        const auto place = std::find_if(m_results.begin(), m_results.end(),
                                        [this, &row](const Result &held) { return before(*row, *held.row); });
        m_results.insert(place, std::move(result));
    }
    regroup();
    Q_EMIT resultChanged(id);
}

// Fills the result in place and leaves its row alone. The hit count is taken again as well, since
// the session may have changed after the counting pass. An id no longer among the results is
// passed over.
void HistorySearchPanel::take(const HistorySearch::Found &found)
{
    for (Result &result : m_results) {
        if (result.row->id == found.id) {
            result.hitCount = found.hitCount;
            result.snippets = found.snippets;
            result.excerpted = true;
            return;
        }
    }
}

bool HistorySearchPanel::before(const SessionRow &a, const SessionRow &b) const
{
    if (a.startedAt != b.startedAt)
        return a.startedAt > b.startedAt;
    return placeOf(a.id) < placeOf(b.id);
}

void HistorySearchPanel::sortResults(QList<Result> &results) const
{
    // As before() orders them, each result's start and place worked out once: a common word
    // finds every session of a long history.
    struct Key
    {
        qint64 start;
        qsizetype place;
        qsizetype index;
    };
    std::vector<Key> keys;
    keys.reserve(size_t(results.size()));
    for (qsizetype i = 0; i < results.size(); ++i) {
        const SessionRow &row = *results[i].row;
        // A session without a valid start gets the smallest number and so sorts last, as later
        // starts come first.
        keys.push_back(
            {row.startedAt.isValid() ? row.startedAt.toMSecsSinceEpoch() : std::numeric_limits<qint64>::min(),
             placeOf(row.id), i});
    }
    std::sort(keys.begin(), keys.end(), [](const Key &a, const Key &b) {
        // std::sort does not keep equal elements in order; the index as the last key makes the
        // outcome definite.
        return a.start != b.start ? a.start > b.start : a.place != b.place ? a.place < b.place : a.index < b.index;
    });
    QList<Result> sorted;
    sorted.reserve(results.size());
    for (const Key &key : keys)
        sorted.append(std::move(results[key.index]));
    results = std::move(sorted);
}

// The groups hold pointers to elements of `m_results`, so this has to run after anything that
// inserts, removes, sorts or replaces them; until then the old groups may point at moved or freed
// results.
void HistorySearchPanel::regroup()
{
    // The results are in their order already: the days keep it.
    m_groups.clear();
    for (const Result &result : std::as_const(m_results)) {
        const QDateTime day = SessionGroups::dayStart(result.row->startedAt);
        // Comparing with the last group alone is enough because the results are sorted by start,
        // which keeps a day's results next to each other.
        if (m_groups.isEmpty() || m_groups.last().day != day) {
            DayGroup group;
            group.day = day;
            group.key = QStringLiteral("d:") + SessionGroups::key(day);
            group.header = DateFormatters::dayWithWeekday().format(day);
            m_groups.append(group);
        }
        m_groups.last().results.append(&result);
    }
}

qsizetype HistorySearchPanel::totalHits() const
{
    qsizetype total = 0;
    for (const Result &result : m_results)
        total += result.hitCount;
    return total;
}

// Builds the list from top to bottom: the summary, the note on unfinished reading if needed, then
// for each day its title and each result with its excerpts and a remainder row. Without a hit only
// the message and that note appear.
QList<SidebarRow> HistorySearchPanel::rows() const
{
    QList<SidebarRow> rows;
    if (m_query.isEmpty())
        return rows;
    // Found among the sessions read so far (a first start still reading the folder): more may come.
    SidebarRow reading;
    reading.kind = SidebarRow::Kind::SearchNote;
    reading.text = Tr::tr("履歴をまだ読み込んでいます。読み込みが終わると結果を更新します");
    if (m_groups.isEmpty()) {
        SidebarRow none;
        none.kind = SidebarRow::Kind::NoHit;
        none.text = Tr::tr("「%1」に一致する履歴はありません").arg(m_query);
        rows.append(none);
        if (!m_resultsWhole)
            rows.append(reading);
        return rows;
    }
    SidebarRow summary;
    summary.kind = SidebarRow::Kind::SearchSummary;
    summary.text = Tr::tr("%1 件の発話が %2 件の履歴に一致").arg(totalHits()).arg(m_results.size());
    rows.append(summary);
    if (!m_resultsWhole)
        rows.append(reading);
    for (const DayGroup &group : m_groups) {
        SidebarRow title;
        title.kind = SidebarRow::Kind::SearchDay;
        title.key = group.key;
        title.day = group.day;
        title.text = group.header;
        rows.append(title);
        for (const Result *result : group.results) {
            SidebarRow row;
            row.kind = SidebarRow::Kind::Result;
            row.session = result->row;
            row.count = int(result->hitCount);
            if (!result->snippets.isEmpty())
                row.entryID = result->snippets.first().entryID;
            rows.append(row);
            // Excerpts still to come have their rows already, empty.
            const qsizetype excerpts = result->excerpted
                ? result->snippets.size()
                : std::min<qsizetype>(result->hitCount, HistorySearch::maxSnippets);
            for (qsizetype i = 0; i < excerpts; ++i) {
                SidebarRow excerpt;
                excerpt.kind = SidebarRow::Kind::Snippet;
                excerpt.session = result->row;
                if (result->excerpted) {
                    excerpt.entryID = result->snippets[i].entryID;
                    excerpt.text = result->snippets[i].text;
                }
                rows.append(excerpt);
            }
            // The hits that have no excerpt row: 12 hits with 5 excerpts give a remainder of 7.
            if (excerpts < result->hitCount) {
                SidebarRow more;
                more.kind = SidebarRow::Kind::More;
                more.session = result->row;
                more.count = int(result->hitCount - excerpts);
                more.text = Tr::tr("他 %1 件").arg(more.count);
                rows.append(more);
            }
        }
    }
    return rows;
}

void HistorySearchPanel::focusOn(const std::optional<QString> &entryID)
{
    // The query stored is that of the results shown, which can differ from the field's text during
    // the pause or while a new search runs.
    m_focus = HistorySearch::Focus{entryID, m_query};
    Q_EMIT focusChanged();
}

void HistorySearchPanel::clearFocus()
{
    if (!m_focus)
        return;
    m_focus.reset();
    Q_EMIT focusChanged();
}

} // namespace tovra
