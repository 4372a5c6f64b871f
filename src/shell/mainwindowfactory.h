#pragma once

class QWidget;

namespace tovra {

class AppState;

// The main window's content over the graph: the live status and, while the build is obsolete,
// the update-required screen over everything.
QWidget *makeMainWindow(AppState &state);

} // namespace tovra
