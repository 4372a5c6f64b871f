#pragma once

#include "shell/mainwindow.h"
#include "views/sessionviewdeps.h"

namespace tovra {

// The main window's detail views over the session views: the live session view and the
// saved-session view, built with deps (which must outlive the window).
MainWindow::Views sessionDetailViews(const SessionViewDeps &deps);

} // namespace tovra
