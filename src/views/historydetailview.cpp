#include "views/historydetailview.h"

#include "assist/conversationmodel.h"
#include "core/base/uuidtext.h"
#include "views/audioplayer.h"

namespace tovra {

HistoryDetailView::HistoryDetailView(const SessionViewDeps &deps, TranscriptSession session,
                                     QList<TranscriptSession> allSessions, SelectSession onSelect,
                                     std::function<void()> onDelete, std::optional<HistorySearch::Focus> searchFocus,
                                     QWidget *parent)
    : QWidget(parent)
    , m_deps(deps)
    , m_clock(deps.clockOrSystem())
    , m_session(std::move(session))
    , m_allSessions(std::move(allSessions))
    , m_onSelect(std::move(onSelect))
    , m_onDelete(std::move(onDelete))
    , m_searchFocus(std::move(searchFocus))
{}

HistoryDetailView::~HistoryDetailView() = default;

QString HistoryDetailView::identity(const QUuid &sessionID, const std::optional<HistorySearch::Focus> &focus)
{
    return uuidText(sessionID) + u'|' + (focus && focus->entryID ? *focus->entryID : QString());
}

void HistoryDetailView::setSession(TranscriptSession session)
{
    m_session = std::move(session);
}

void HistoryDetailView::setAllSessions(QList<TranscriptSession> allSessions)
{
    m_allSessions = std::move(allSessions);
}

void HistoryDetailView::showEvent(QShowEvent *event)
{
    QWidget::showEvent(event);
}
void HistoryDetailView::hideEvent(QHideEvent *event)
{
    QWidget::hideEvent(event);
}
void HistoryDetailView::changeEvent(QEvent *event)
{
    QWidget::changeEvent(event);
}

} // namespace tovra
