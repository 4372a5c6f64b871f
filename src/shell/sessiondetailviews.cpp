#include "shell/sessiondetailviews.h"

#include "views/historydetailview.h"
#include "views/livedetailview.h"

namespace tovra {

MainWindow::Views sessionDetailViews(const SessionViewDeps &deps)
{
    MainWindow::Views views;
    const SessionViewDeps *shared = &deps;
    views.makeLive = [shared](const QList<TranscriptSession> &all, MainWindow::OpenSession open) -> QWidget * {
        return new LiveDetailView(*shared, all, std::move(open));
    };
    views.updateLive = [](QWidget *live, const QList<TranscriptSession> &all) {
        if (auto *view = qobject_cast<LiveDetailView *>(live))
            view->setAllSessions(all);
    };
    views.makeHistory = [shared](const TranscriptSession &session, const QList<TranscriptSession> &all,
                                 MainWindow::OpenSession open, std::function<void()> onDelete,
                                 const std::optional<HistorySearch::Focus> &focus) -> QWidget * {
        return new HistoryDetailView(*shared, session, all, std::move(open), std::move(onDelete), focus);
    };
    views.updateHistory = [](QWidget *widget, const TranscriptSession &session, const QList<TranscriptSession> &all) {
        if (auto *view = qobject_cast<HistoryDetailView *>(widget)) {
            view->setSession(session);
            view->setAllSessions(all);
        }
    };
    return views;
}

} // namespace tovra
