// A process that holds a live session being recorded and waits to be ended: it builds the
// controller over the data folder given as its argument (XDG_DATA_HOME), with a clock that never
// moves (so no autosave is written on its own), starts a recording over the fake audio path,
// appends lines, prints "ready" and runs until a termination signal arrives (or, given "quit",
// quits at once).
#include "core/async/clock.h"
#include "core/async/mainexecutor.h"
#include "core/base/uuidtext.h"
#include "core/settings/appsettings.h"
#include "core/settings/settingsstore.h"
#include "platform/terminationsignals.h"
#include "recordingfakes.h"
#include "session/historystore.h"
#include "session/transcriptstore.h"
#include "testsupport.h"

#include <QCoreApplication>
#include <QTimer>

#include <cstdio>

using namespace tovra;

int main(int argc, char **argv)
{
    if (argc < 2 || argc > 3) {
        std::fprintf(stderr, "usage: killhelper <data folder> [quit]\n");
        return 2;
    }
    qputenv("XDG_DATA_HOME", QByteArray(argv[1]));
    QCoreApplication app(argc, argv);
    VirtualClock clock;
    std::unique_ptr<SettingsStore> defaults = SettingsStore::inMemory();
    AppSettings settings(*defaults);
    test::FakeAudioPath audio;
    audio.engineName = QStringLiteral("SpeechAnalyzer");
    HistoryStore history({.settings = &settings, .clock = &clock});
    TranscriptStore::Services services;
    services.settings = &settings;
    services.clock = &clock;
    services.history = &history;
    audio.fill(services.recording);
    TranscriptStore store(services);
    TerminationSignals signals(QDBusConnection(QStringLiteral("none")));
    endOnTermination(store, signals);

    auto started = test::startTask(store.start(), clock);
    while (!started->done) {
        QCoreApplication::processEvents();
        clock.settle();
    }
    if (!store.isRunning()) {
        std::fprintf(stderr, "killhelper: the recording did not start: %s\n", qPrintable(store.statusMessage()));
        return 1;
    }
    for (const char *text : {"最初の行", "二行目", "三行目"})
        store.live().appendSegment(TranscriptSegment::make(QString::fromUtf8(text), QStringLiteral("SpeechAnalyzer"),
                                                           0.0, 1.0, clock.now(), std::nullopt));
    std::printf("ready %s\n", qPrintable(uuidText(store.live().sessionID())));
    std::fflush(stdout);
    if (argc == 3 && qstrcmp(argv[2], "quit") == 0)
        QTimer::singleShot(0, &app, &QCoreApplication::quit); // an ordinary quit
    const int code = app.exec();
    mainthread::drain(); // the tasks the end cancelled finish
    return code;
}
