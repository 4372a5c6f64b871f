// A host of the main window alone over the user's data folder, as the program builds it: the
// settings file, the controller and the window, shown at once. With TOVRA_LAUNCH_MARKER set the
// window prints one line when its session list is first shown. bench_launch starts it.
#include "core/async/clock.h"
#include "core/settings/appsettings.h"
#include "core/settings/settingsstore.h"
#include "session/historystore.h"
#include "session/transcriptstore.h"
#include "shell/appearance.h"
#include "shell/mainwindow.h"

#include <QApplication>

using namespace tovra;

int main(int argc, char **argv)
{
    QApplication app(argc, argv);
    QApplication::setQuitOnLastWindowClosed(false);
    auto defaults = SettingsStore::openFile(SettingsStore::standardPath());
    AppSettings settings(*defaults, &applyAppearance);
    settings.setOnboardingCompleted(true);
    HistoryStore::Services historyServices;
    historyServices.settings = &settings;
    HistoryStore history(historyServices);
    history.listEarly();
    TranscriptStore::Services services;
    services.settings = &settings;
    services.history = &history;
    TranscriptStore store(services);
    MainWindow window({settings, store, history, *defaults, Clock::system(), {}});
    window.show();
    return QApplication::exec();
}
