#pragma once

#include "shell/mainwindow.h"
#include "views/sessionviewdeps.h"

namespace tovra {

// The main window's detail views over the session views: the live session view and the
// saved-session view, all built with one copy of deps (the services it points to must outlive the
// window).
MainWindow::Views sessionDetailViews(SessionViewDeps deps);

} // namespace tovra
