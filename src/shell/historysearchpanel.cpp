#include "shell/historysearchpanel.h"

#include "core/settings/appsettings.h"
#include "core/text/catalogue.h"
#include "core/text/dateformatters.h"
#include "shell/sessionlist.h"
#include "views/textscaling.h"

#include <QHBoxLayout>
#include <QLineEdit>

#include <algorithm>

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

HistorySearchPanel::~HistorySearchPanel()
{
    if (m_pause)
        m_clock.cancelTimer(m_pause);
}

QString HistorySearchPanel::haystack(const TranscriptSession &session)
{
    // The same folding as the full match, so that the prefilter never drops a record the full
    // match would find (a lower-cased copy can differ in length and in what it matches).
    return HistorySearch::prefilterText(session);
}

void HistorySearchPanel::setSessions(const QList<TranscriptSession> &sessions)
{
    QHash<QUuid, SharedSessionRow> rows;
    rows.reserve(sessions.size());
    for (const TranscriptSession &session : sessions)
        rows.insert(session.id, sharedRowOf(session));
    setSessions(sessions, std::move(rows));
}

void HistorySearchPanel::setSessions(const QList<TranscriptSession> &sessions, QHash<QUuid, SharedSessionRow> rows)
{
    m_sessions = &sessions;
    m_rows = std::move(rows);
    recompute();
}

void HistorySearchPanel::sessionChanged(const QUuid &id, SharedSessionRow row)
{
    if (row)
        m_rows.insert(id, std::move(row));
    else
        m_rows.remove(id);
    if (!m_sessions || m_query.isEmpty())
        return;
    m_results.removeIf([&id](const HistorySearch::Result &result) { return result.session.id == id; });
    const TranscriptSession *changed = nullptr;
    for (const TranscriptSession &session : *m_sessions) {
        if (session.id == id) {
            changed = &session;
            break;
        }
    }
    if (changed) {
        if (std::optional<HistorySearch::Result> found = match(*changed, HistorySearch::tokens(m_query))) {
            const auto place = std::find_if(m_results.begin(), m_results.end(), [&](const HistorySearch::Result &held) {
                return before(*changed, held.session);
            });
            m_results.insert(place, std::move(*found));
        }
    }
    regroup();
    Q_EMIT resultChanged(id);
}

std::optional<HistorySearch::Result> HistorySearchPanel::match(const TranscriptSession &session,
                                                               const QStringList &tokens) const
{
    if (tokens.isEmpty())
        return std::nullopt;
    // The prefilter: a plain substring test of every token in the folded text of the record.
    if (const SharedSessionRow row = m_rows.value(session.id)) {
        const bool all = std::all_of(tokens.cbegin(), tokens.cend(),
                                     [&row](const QString &token) { return row->searchText.contains(token); });
        if (!all)
            return std::nullopt;
    }
    return HistorySearch::result(session, tokens);
}

bool HistorySearchPanel::before(const TranscriptSession &a, const TranscriptSession &b) const
{
    if (a.startedAt != b.startedAt)
        return a.startedAt > b.startedAt;
    for (const TranscriptSession &session : *m_sessions) {
        if (session.id == a.id)
            return true;
        if (session.id == b.id)
            return false;
    }
    return false;
}

QString HistorySearchPanel::text() const
{
    return m_field->text();
}

void HistorySearchPanel::setText(const QString &text)
{
    m_field->setText(text);
}

void HistorySearchPanel::onTextChanged(const QString &text)
{
    if (m_pause) {
        m_clock.cancelTimer(m_pause);
        m_pause = 0;
    }
    if (text.isEmpty()) {
        const bool hadFocus = m_focus.has_value();
        m_query.clear();
        m_focus.reset();
        recompute();
        Q_EMIT textEdited();
        if (hadFocus)
            Q_EMIT focusChanged();
        return;
    }
    m_pause = m_clock.startTimer(secondsToDuration(pauseSeconds), [this, text] {
        m_pause = 0;
        m_query = text;
        recompute();
    });
    Q_EMIT textEdited();
}

void HistorySearchPanel::recompute()
{
    m_results.clear();
    if (m_sessions && !m_query.isEmpty()) {
        const QStringList tokens = HistorySearch::tokens(m_query);
        QList<const TranscriptSession *> sorted;
        sorted.reserve(m_sessions->size());
        for (const TranscriptSession &session : *m_sessions)
            sorted.append(&session);
        std::stable_sort(sorted.begin(), sorted.end(), [](const TranscriptSession *a, const TranscriptSession *b) {
            return a->startedAt > b->startedAt;
        });
        for (const TranscriptSession *session : std::as_const(sorted)) {
            if (std::optional<HistorySearch::Result> found = match(*session, tokens))
                m_results.append(std::move(*found));
        }
    }
    regroup();
    Q_EMIT resultsChanged();
}

void HistorySearchPanel::regroup()
{
    // The results are in their order already: the days keep it.
    m_groups.clear();
    for (const HistorySearch::Result &result : std::as_const(m_results)) {
        const QDateTime day = SessionGroups::dayStart(result.session.startedAt);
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
    for (const HistorySearch::Result &result : m_results)
        total += result.hitCount;
    return total;
}

SharedSessionRow HistorySearchPanel::rowOf(const TranscriptSession &session) const
{
    if (SharedSessionRow row = m_rows.value(session.id))
        return row;
    return sharedRowOf(session);
}

QList<SidebarRow> HistorySearchPanel::rows() const
{
    QList<SidebarRow> rows;
    if (m_query.isEmpty())
        return rows;
    if (m_groups.isEmpty()) {
        SidebarRow none;
        none.kind = SidebarRow::Kind::NoHit;
        none.text = Tr::tr("「%1」に一致する履歴はありません").arg(m_query);
        rows.append(none);
        return rows;
    }
    SidebarRow summary;
    summary.kind = SidebarRow::Kind::SearchSummary;
    summary.text = Tr::tr("%1 件の発話が %2 件の履歴に一致").arg(totalHits()).arg(m_results.size());
    rows.append(summary);
    for (const DayGroup &group : m_groups) {
        SidebarRow title;
        title.kind = SidebarRow::Kind::SearchDay;
        title.key = group.key;
        title.day = group.day;
        title.text = group.header;
        rows.append(title);
        for (const HistorySearch::Result *result : group.results) {
            const SharedSessionRow session = rowOf(result->session);
            SidebarRow row;
            row.kind = SidebarRow::Kind::Result;
            row.session = session;
            row.count = int(result->hitCount);
            if (!result->snippets.isEmpty())
                row.entryID = result->snippets.first().entryID;
            rows.append(row);
            for (const HistorySearch::Snippet &snippet : result->snippets) {
                SidebarRow excerpt;
                excerpt.kind = SidebarRow::Kind::Snippet;
                excerpt.session = session;
                excerpt.entryID = snippet.entryID;
                excerpt.text = snippet.text;
                rows.append(excerpt);
            }
            if (result->snippets.size() < result->hitCount) {
                SidebarRow more;
                more.kind = SidebarRow::Kind::More;
                more.session = session;
                more.count = int(result->hitCount - result->snippets.size());
                more.text = Tr::tr("他 %1 件").arg(more.count);
                rows.append(more);
            }
        }
    }
    return rows;
}

void HistorySearchPanel::focusOn(const std::optional<QString> &entryID)
{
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
