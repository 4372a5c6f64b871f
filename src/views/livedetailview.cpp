#include "views/livedetailview.h"

namespace tovra {

LiveDetailView::LiveDetailView(const SessionViewDeps &deps, QList<TranscriptSession> allSessions,
                               SelectSession onSelect, QWidget *parent)
    : QWidget(parent)
    , m_deps(deps)
    , m_allSessions(std::move(allSessions))
    , m_onSelect(std::move(onSelect))
{}

LiveDetailView::~LiveDetailView() = default;

void LiveDetailView::setAllSessions(QList<TranscriptSession> allSessions)
{
    m_allSessions = std::move(allSessions);
}

void LiveDetailView::changeEvent(QEvent *event)
{
    QWidget::changeEvent(event);
}

} // namespace tovra
