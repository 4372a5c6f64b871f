/*
 * Fills the window's callbacks that build and refresh the live and saved-session widgets; the
 * onboarding and update-required ones stay empty.
 */
#include "shell/sessiondetailviews.h"

#include "views/historydetailview.h"
#include "views/livedetailview.h"

#include <memory>

namespace tovra {

MainWindow::Views sessionDetailViews(SessionViewDeps deps)
{
    MainWindow::Views views;
    // Copies of the make callbacks share this one object, which lives until the last of them is
    // gone.
    const auto shared = std::make_shared<const SessionViewDeps>(std::move(deps));
    views.makeLive = [shared](const QList<SessionIndexRow> &all, MainWindow::OpenSession open) -> QWidget * {
        return new LiveDetailView(*shared, all, std::move(open));
    };
    // A null or differently typed widget fails the cast and is left alone.
    views.updateLive = [](QWidget *live, const QList<SessionIndexRow> &all) {
        if (auto *view = qobject_cast<LiveDetailView *>(live))
            view->setAllSessions(all);
    };
    // The focus goes in only here: updateHistory carries none, so another focus needs a new view.
    views.makeHistory = [shared](const TranscriptSession &session, const QList<SessionIndexRow> &all,
                                 MainWindow::OpenSession open, std::function<void()> onDelete,
                                 const std::optional<HistorySearch::Focus> &focus) -> QWidget * {
        return new HistoryDetailView(*shared, session, all, std::move(open), std::move(onDelete), focus);
    };
    views.updateHistory = [](QWidget *widget, const TranscriptSession &session, const QList<SessionIndexRow> &all) {
        if (auto *view = qobject_cast<HistoryDetailView *>(widget))
            view->setRecords(session, all);
    };
    return views;
}

} // namespace tovra
