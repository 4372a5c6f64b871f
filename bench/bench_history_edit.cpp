// One edit of a saved session with a large history: 1,000 saved sessions of 500 lines each in a
// data folder of its own, shown in the main window with the program's session views (its list,
// search texts, the live view and a saved session's view). Reports the main thread's own CPU
// time (which other load does not inflate) of
//
//   - a title edit, a speaker rename and a saved chat message through the saved history: the
//     read-modify-write of that one file on the sessions queue, the copy in memory taking the
//     record and the window following that one session, up to the list laid out and painted
//     again (the events the change left, handled);
//   - today's answer to any edit, in the same run: the full reload on the main thread, every
//     file read again (SessionPersistence::loadAll) and the window's list, search texts and
//     detail rebuilt;
//
// in paired runs, edit and reload alternating, with the median and the range of each, and the
// wall-clock time beside it. Aim: under 5 ms of main-thread CPU for each edit on one core
// (taskset -c 4 build/bin/bench_history_edit), with 1,000 and with 10,000 saved sessions.
//
//   build/bin/bench_history_edit [sessions] [lines] [runs] [plain|views] [data folder] [--no-reload]
//
// "plain": the window without the session views (placeholders in the detail pane). With a data
// folder (an XDG_DATA_HOME holding Tovra/sessions, as bench_launch --generate writes it) its
// history is used instead of a new one (sessions and lines are then only checked; one session's
// title, speaker names and chat are changed). "--no-reload" leaves out the full reloads, which
// at 10,000 sessions of 500 lines read 1.8 GB and take seconds each: the edits then follow one
// another, title, rename and chat in turn.
//
//   build/bin/bench_launch --generate /tmp/home10k 10000 500
//   taskset -c 4 build/bin/bench_history_edit 10000 500 15 views /tmp/home10k/data --no-reload

#include "assist/conversationmodel.h"
#include "assist/relatedsessions.h"
#include "benchsupport.h"
#include "core/async/clock.h"
#include "core/records/sessionpersistence.h"
#include "core/services/secretstore.h"
#include "core/services/urlopener.h"
#include "core/settings/appsettings.h"
#include "core/settings/settingsstore.h"
#include "llm/llmproviderfactory.h"
#include "llm/localbackends.h"
#include "llm/ollamapullstate.h"
#include "session/historystore.h"
#include "session/transcriptstore.h"
#include "shell/mainwindow.h"
#include "shell/sessiondetailviews.h"
#include "views/linkopening.h"
#include "views/sessionviewdeps.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QNetworkAccessManager>
#include <QTemporaryDir>
#include <QTimeZone>

#include <cstdio>
#include <cstdlib>
#include <vector>

using namespace tovra;

namespace {

double threadCpuMs()
{
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return double(t.tv_sec) * 1e3 + double(t.tv_nsec) / 1e6;
}

TranscriptSession makeSession(int n, int lines)
{
    TranscriptSession s;
    s.id = QUuid::createUuid();
    s.title = QStringLiteral("定例会議 %1").arg(n);
    s.startedAt = QDateTime(QDate(2026, 1, 1), QTime(9, 0), Qt::UTC).addSecs(qint64(n) * 3 * 3600);
    s.endedAt = s.startedAt.addSecs(3600);
    s.engine = QStringLiteral("SpeechAnalyzer");
    for (int i = 0; i < lines; ++i)
        s.segments.append(TranscriptSegment::make(
            QStringLiteral("第%1回の議題について、予算と日程の確認を進めます(発言 %2)").arg(n).arg(i), s.engine,
            i * 4.0, i * 4.0 + 3.5, s.startedAt.addSecs(i * 4), i % 3));
    return s;
}

// Runs the event loop until the task has ended.
template<class T>
void await(Task<T> task)
{
    QEventLoop loop;
    bool done = false;
    auto run = [](Task<T> inner, bool *flag, QEventLoop *waiting) -> Task<void> {
        co_await std::move(inner);
        *flag = true;
        waiting->quit();
    };
    spawn(run(std::move(task), &done, &loop));
    if (!done)
        loop.exec();
}

// The services behind the program's session views, with nothing reaching out: no language
// model is set up and no link is opened.
struct ViewServices : URLOpener, LocalBackends
{
    ViewServices(AppSettings &settings, TranscriptStore &store, HistoryStore &history)
        : factory(secrets, network, *this)
        , links(*this)
        , pull(network)
        , conversation(settings, factory, liveCallbacks(store))
        , deps{.settings = settings,
               .store = store,
               .links = links,
               .pull = pull,
               .liveRelated = related,
               .history = &history,
               .liveConversation = &conversation}
    {}
    static ConversationModel::Callbacks liveCallbacks(TranscriptStore &store)
    {
        ConversationModel::Callbacks callbacks;
        callbacks.getMessages = [&store] { return store.live().chat(); };
        callbacks.setMessages = [](const QList<ChatMessage> &) {};
        callbacks.updateMessage = [](const QUuid &, const QString &, bool) {};
        callbacks.transcript = [] { return QString(); };
        return callbacks;
    }
    bool open(const QUrl &) override { return false; }
    std::unique_ptr<LLMProvider> onDeviceProvider() override { return nullptr; }
    std::unique_ptr<LLMProvider> localProvider(const QString &) override { return nullptr; }
    QString modelCacheDirectory() const override { return {}; }
    Task<void> download(QString) override { co_return; }

    InMemorySecretStore secrets;
    QNetworkAccessManager network;
    LLMProviderFactory factory;
    LinkOpening links;
    OllamaPullState pull;
    RelatedContextBox related;
    ConversationModel conversation;
    SessionViewDeps deps;
};

struct Sample
{
    std::vector<double> cpu;
    std::vector<double> wall;
};

// The call and what it leaves for the event loop (a layout, a paint).
void measure(Sample &sample, const std::function<void()> &call)
{
    QElapsedTimer timer;
    timer.start();
    const double before = threadCpuMs();
    call();
    QCoreApplication::processEvents();
    sample.cpu.push_back(threadCpuMs() - before);
    sample.wall.push_back(double(timer.nsecsElapsed()) / 1e6);
}

void report(const char *name, const Sample &sample)
{
    std::printf("%-36s cpu median %8.2f ms (%7.2f – %8.2f)   wall median %8.2f ms\n", name,
                bench::quantile(sample.cpu, 0.5), bench::quantile(sample.cpu, 0), bench::quantile(sample.cpu, 1),
                bench::quantile(sample.wall, 0.5));
}

} // namespace

int main(int argc, char **argv)
{
    // The positional arguments, without the option.
    std::vector<const char *> args;
    bool reloads = true;
    for (int i = 0; i < argc; ++i) {
        if (qstrcmp(argv[i], "--no-reload") == 0)
            reloads = false;
        else
            args.push_back(argv[i]);
    }
    const bool given = args.size() > 5; // a data folder
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QTemporaryDir data;
    const QString folder = given ? QString::fromLocal8Bit(args[5]) : data.path();
    qputenv("XDG_DATA_HOME", folder.toUtf8());
    qputenv("XDG_RUNTIME_DIR", data.path().toUtf8());
    QApplication app(argc, argv);
    const int sessions = args.size() > 1 ? std::atoi(args[1]) : 1000;
    const int lines = args.size() > 2 ? std::atoi(args[2]) : 500;
    const int runs = args.size() > 3 ? std::atoi(args[3]) : 7;
    const bool plain = args.size() > 4 && qstrcmp(args[4], "plain") == 0;

    QList<QUuid> ids;
    if (!given)
        std::printf("writing %d sessions of %d lines to %s …\n", sessions, lines, qPrintable(data.path()));
    for (int n = 0; !given && n < sessions; ++n) {
        const TranscriptSession s = makeSession(n, lines);
        ids.append(s.id);
        if (!SessionPersistence::save(s)) {
            std::fprintf(stderr, "could not write a session\n");
            return 1;
        }
    }

    auto defaults = SettingsStore::inMemory();
    AppSettings settings(*defaults);
    settings.setOnboardingCompleted(true);
    HistoryStore::Services historyServices;
    historyServices.settings = &settings;
    HistoryStore history(historyServices);
    TranscriptStore::Services storeServices;
    storeServices.settings = &settings;
    storeServices.history = &history;
    TranscriptStore store(storeServices);
    ViewServices services(settings, store, history);
    MainWindow window({settings,
                       store,
                       history,
                       *defaults,
                       Clock::system(),
                       plain ? MainWindow::Views{} : sessionDetailViews(services.deps),
                       {},
                       [] { return true; },
                       {}});
    window.resize(MainWindow::defaultWidth, MainWindow::defaultHeight);
    window.show();
    while (history.loadCount() == 0 || history.isLoading())
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
    if (window.sessions().size() != sessions) {
        std::fprintf(stderr, "the history holds %lld sessions\n", static_cast<long long>(window.sessions().size()));
        return 1;
    }
    if (ids.isEmpty()) {
        for (const SessionIndexRow &row : window.sessions())
            ids.append(row.id);
    }
    const QUuid edited = ids.at(sessions / 2);
    window.select(MainWindow::Selection::of(edited));
    while (window.isReadingSession()) // the opened session's file, read on the pool
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
    QCoreApplication::processEvents();

    Sample title;
    Sample rename;
    Sample chat;
    Sample reload;
    const auto fullReload = [&] {
        // What every edit costs today: the files read again on the main thread and the window
        // rebuilt over them.
        const QList<TranscriptSession> all = SessionPersistence::loadAll();
        if (all.size() != sessions)
            std::abort();
        Q_EMIT history.reloaded();
    };
    const auto anchor = [&] {
        if (reloads)
            measure(reload, fullReload);
    };
    for (int run = 0; run < runs; ++run) {
        measure(title, [&] {
            history.update(edited, [run](TranscriptSession &r) { r.title = QStringLiteral("改名 %1").arg(run); });
        });
        anchor();
        measure(rename, [&] {
            history.update(edited, [run](TranscriptSession &r) {
                r.speakerNames = QMap<QString, QString>{{QStringLiteral("0"), QStringLiteral("山田 %1").arg(run)}};
            });
        });
        anchor();
        measure(chat, [&] {
            const ChatMessage message = ChatMessage::make(ChatMessage::Role::User, QStringLiteral("質問 %1").arg(run),
                                                          QDateTime::currentDateTimeUtc());
            await(history.updateLater(edited, [message](TranscriptSession &r) { r.chat.append(message); }));
        });
        anchor();
        QCoreApplication::processEvents();
    }
    SessionPersistence::waitForSessionWrites();
    // Where an edit's time goes: the write alone (the caller waits for the sessions queue) and
    // the window following one session (the search text, the list, the detail), told by the
    // history's signals of a written record as the history sends them after a change.
    Sample writeOnly;
    Sample follow;
    for (int run = 0; run < runs; ++run) {
        measure(writeOnly, [&] {
            SessionPersistence::updateSync(edited,
                                           [run](TranscriptSession &r) { r.title = QStringLiteral("直 %1").arg(run); });
        });
        const TranscriptSession held = *SessionPersistence::load(edited);
        measure(follow, [&] {
            Q_EMIT history.recordWritten(held);
            Q_EMIT history.sessionChanged(held.id);
        });
    }

    std::printf("%d sessions × %d lines, %d paired runs, %s (main-thread CPU; aim < 5 ms per edit)\n", sessions, lines,
                runs, plain ? "placeholder views" : "the session views");
    report("title edit (HistoryStore)", title);
    report("speaker rename (HistoryStore)", rename);
    report("saved chat message (HistoryStore)", chat);
    if (reloads)
        report("full reload (loadAll + rebuild)", reload);
    report("  of an edit: the file's update", writeOnly);
    report("  of an edit: the window following", follow);
    std::printf("full reloads during the edits: %d (the first read only)\n", history.loadCount());
    return 0;
}
