#include "shell/historysearchpanel.h"

#include "core/settings/appsettings.h"
#include "core/text/catalogue.h"
#include "core/text/dateformatters.h"
#include "shell/sessionlist.h"
#include "views/textscaling.h"

#include <QHBoxLayout>
#include <QLineEdit>
#include <QMap>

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
    m_sessions = &sessions;
    QHash<QUuid, QString> cache;
    cache.reserve(sessions.size());
    for (const TranscriptSession &session : sessions)
        cache.insert(session.id, haystack(session));
    m_cache = std::move(cache);
    recompute();
}

void HistorySearchPanel::sessionChanged(const QUuid &id)
{
    const TranscriptSession *changed = nullptr;
    if (m_sessions) {
        for (const TranscriptSession &session : *m_sessions) {
            if (session.id == id) {
                changed = &session;
                break;
            }
        }
    }
    if (changed)
        m_cache.insert(id, haystack(*changed));
    else
        m_cache.remove(id);
    recompute();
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
    m_groups.clear();
    m_results.clear();
    if (m_sessions && !m_query.isEmpty()) {
        QList<TranscriptSession> sorted = *m_sessions;
        std::stable_sort(sorted.begin(), sorted.end(), [](const TranscriptSession &a, const TranscriptSession &b) {
            return a.startedAt > b.startedAt;
        });
        m_results = HistorySearch::results(sorted, m_query, m_cache);
        QMap<qint64, DayGroup> days;
        for (const HistorySearch::Result &result : std::as_const(m_results)) {
            const QDateTime day = SessionGroups::dayStart(result.session.startedAt);
            DayGroup &group = days[day.toMSecsSinceEpoch()];
            group.day = day;
            group.results.append(&result);
        }
        for (auto it = days.begin(); it != days.end(); ++it) {
            it->key = QStringLiteral("d:") + SessionGroups::key(it->day);
            it->header = DateFormatters::dayWithWeekday().format(it->day);
            std::stable_sort(it->results.begin(), it->results.end(),
                             [](const HistorySearch::Result *a, const HistorySearch::Result *b) {
                                 return a->session.startedAt > b->session.startedAt;
                             });
        }
        for (auto it = days.cend(); it != days.cbegin();)
            m_groups.append(*--it);
    }
    Q_EMIT resultsChanged();
}

qsizetype HistorySearchPanel::totalHits() const
{
    qsizetype total = 0;
    for (const HistorySearch::Result &result : m_results)
        total += result.hitCount;
    return total;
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
            SidebarRow row;
            row.kind = SidebarRow::Kind::Result;
            row.session = &result->session;
            row.count = int(result->hitCount);
            if (!result->snippets.isEmpty())
                row.entryID = result->snippets.first().entryID;
            rows.append(row);
            for (const HistorySearch::Snippet &snippet : result->snippets) {
                SidebarRow excerpt;
                excerpt.kind = SidebarRow::Kind::Snippet;
                excerpt.session = &result->session;
                excerpt.entryID = snippet.entryID;
                excerpt.text = snippet.text;
                rows.append(excerpt);
            }
            if (result->snippets.size() < result->hitCount) {
                SidebarRow more;
                more.kind = SidebarRow::Kind::More;
                more.session = &result->session;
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
