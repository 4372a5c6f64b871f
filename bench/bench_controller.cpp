// A three-hour meeting through the live session controller: a recording whose engine says what
// the bench hands it (the fake engine and capture of the tests; no audio is captured), 5,400
// finalized lines, one every 2 s of virtual time, each followed by its speaker label, with a
// volatile text every 0.1 s in between; correction runs over an instant language model every
// eight lines, suggestion checks after every line, and the debounced autosave of the growing
// session. Reports, each aim beside the figure it is set for and beside its anchor, measured in
// the same run, in alternating pairs:
//
//   - the handling of one finalized line on the main thread, from the engine's update to the
//     segment appended and what the line sets going (its debug-log line, the autosave's
//     rescheduling, the correction and suggestion checks, the tasks they start in the same turn):
//     median, 99th percentile and worst, in wall-clock time and in the thread's own CPU time
//     (which other load does not inflate), and how many lines and anchors took over 5 ms; the
//     worst line's CPU time by step and the step that took the most (aim: worst under 5 ms).
//     Its anchor: the least any line costs, timed beside each line (before it on even lines,
//     after it on odd ones) — a debug-log line and a segment made and appended to a list as
//     long as the session's;
//   - all main-thread work of each 2 s stretch (the line, its speaker, 19 volatile texts, the
//     throttle's and the autosave's timers, the correction run's answer): median and worst;
//   - the autosave write of the whole 5,400-line session, timed on the autosave queue (the
//     writer's thread), and the main thread's share of it (the snapshot and the hand-over, in
//     its CPU time) (aim: 50 ms). Its anchor: the same bytes written to a file beside it alone
//     (AtomicFile, synced to disk), alternating with the autosave; the process's CPU time over
//     each of the two (what the time waited for the disk or for other processes leaves) (aim:
//     autosave / anchor 1.3); the encoding alone is timed in CPU time, whole and as the autosave
//     encodes (each line's text kept from the write before) (aim: 5 ms), beside Qt's own writer
//     over the record's JSON tree, alternating;
//   - the peak memory of the process and the machine's load average before and after.
//
// With --view the live view is open over the session, as in the program while recording (on the
// offscreen platform unless QT_QPA_PLATFORM says otherwise): what it does for each line and each
// speaker label is then part of their figures, and the posted work of each stretch (the view's
// layout and repaint) is timed beside them.
//
//   build/bin/bench_controller [lines] [--view]

#include "benchsupport.h"
#include "core/async/clock.h"
#include "core/async/mainexecutor.h"
#include "core/base/atomicfile.h"
#include "core/records/recordjson.h"
#include "core/records/sessionpersistence.h"
#include "core/services/secretstore.h"
#include "core/services/urlopener.h"
#include "core/settings/appsettings.h"
#include "core/settings/settingsstore.h"
#include "core/text/debuglog.h"
#include "core/text/graphemes.h"
#include "llm/llmprovider.h"
#include "llm/llmproviderfactory.h"
#include "llm/localbackends.h"
#include "llm/ollamapullstate.h"
#include "llm/textstream.h"
#include "recordingfakes.h"
#include "session/historystore.h"
#include "session/transcriptstore.h"
#include "testsupport.h"
#include "views/linkopening.h"
#include "views/livedetailview.h"
#include "views/sessionviewdeps.h"

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QNetworkAccessManager>
#include <QTemporaryDir>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <iterator>
#include <memory>
#include <utility>
#include <vector>

#include <malloc.h>
#include <sys/resource.h>

using namespace tovra;

namespace {

// CPU time of the calling thread, in milliseconds: what the main thread spent itself, without the
// time other processes on the machine took from it.
double threadCpuMs()
{
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return double(t.tv_sec) * 1e3 + double(t.tv_nsec) / 1e6;
}

// CPU time of the whole process, in milliseconds.
double processCpuMs()
{
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return double(t.tv_sec) * 1e3 + double(t.tv_nsec) / 1e6;
}

long peakRssKiB()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

// A language model that answers every correction request at once, changing its first line.
class InstantModel final : public LLMProvider
{
public:
    TextStream stream(const QString &, const QString &) const override
    {
        return TextStream::start([](TextStream::Writer writer) { return produce(writer); });
    }
    Task<QString> complete(QString, QString) const override { co_return QStringLiteral("[1] 補正しました"); }

private:
    static Task<void> produce(TextStream::Writer writer)
    {
        writer.send(QStringLiteral("[1] 補正しました"));
        co_return;
    }
};

class InstantBackends final : public LocalBackends
{
public:
    std::unique_ptr<LLMProvider> onDeviceProvider() override { return std::make_unique<InstantModel>(); }
    std::unique_ptr<LLMProvider> localProvider(const QString &) override { return std::make_unique<InstantModel>(); }
    QString modelCacheDirectory() const override { return {}; }
    Task<void> download(QString) override { co_return; }
};

class NoOpener final : public URLOpener
{
public:
    bool open(const QUrl &) override { return true; }
};

// The live view open over the controller, as the main window shows it while recording.
struct LiveView
{
    LiveView(AppSettings &settings, TranscriptStore &store, Clock &clock, QNetworkAccessManager &network)
        : pull(network)
    {
        SessionViewDeps deps{.settings = settings,
                             .store = store,
                             .links = links,
                             .pull = pull,
                             .liveRelated = related,
                             .clock = &clock};
        view = std::make_unique<LiveDetailView>(deps, sessions, LiveDetailView::SelectSession());
        view->resize(900, 700);
        view->show();
        QCoreApplication::processEvents();
    }

    NoOpener opener;
    LinkOpening links{opener};
    OllamaPullState pull;
    RelatedContextBox related;
    const QList<SessionIndexRow> sessions;
    std::unique_ptr<LiveDetailView> view;
};

struct Figures
{
    double median = 0;
    double p99 = 0;
    double worst = 0;
};

// The machine's load average over the last minute, as /proc says it.
QByteArray loadAverage()
{
    QFile file(QStringLiteral("/proc/loadavg"));
    if (!file.open(QIODevice::ReadOnly))
        return "?";
    return file.readAll().split(' ').value(0);
}

// The main thread's CPU time of one finalized line, by step.
struct LineSteps
{
    double arrival = 0; // the update's way to the controller, its debug-log line, the segment made and appended
    double content = 0; // the content's observers: the unsaved mark, the autosave's rescheduling
    double assistance = 0; // the volatile text cleared, the correction and suggestion checks
    double turn = 0; // the tasks the line started, run in the same turn of the main executor
    bool correctionStarted = false;
    bool suggestionStarted = false;
    double total() const { return arrival + content + assistance + turn; }
};

Figures figures(std::vector<double> values)
{
    if (values.empty())
        return {};
    std::sort(values.begin(), values.end());
    return {values[values.size() / 2], values[std::min(values.size() - 1, values.size() * 99 / 100)], values.back()};
}

} // namespace

int main(int argc, char **argv)
{
    int lines = 5400;
    bool withView = false;
    for (int i = 1; i < argc; ++i) {
        if (qstrcmp(argv[i], "--view") == 0)
            withView = true;
        else
            lines = std::max(1, atoi(argv[i]));
    }
    QTemporaryDir data;
    qputenv("XDG_DATA_HOME", data.path().toUtf8());
    qputenv("XDG_RUNTIME_DIR", data.path().toUtf8()); // the debug log's file
    if (withView && qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    const std::unique_ptr<QCoreApplication> app =
        withView ? std::make_unique<QApplication>(argc, argv) : std::make_unique<QCoreApplication>(argc, argv);
    const QByteArray loadBefore = loadAverage();

    VirtualClock clock;
    std::unique_ptr<SettingsStore> defaults = SettingsStore::inMemory();
    AppSettings settings(*defaults);
    InMemorySecretStore secrets;
    QNetworkAccessManager network;
    InstantBackends backends;
    LLMProviderFactory factory(secrets, network, backends);
    test::FakeAudioPath audio;
    HistoryStore history({.settings = &settings, .clock = &clock});
    TranscriptStore::Services services;
    services.settings = &settings;
    services.clock = &clock;
    services.history = &history;
    services.models = &factory; // no web search: suggestion runs end without a card
    audio.fill(services.recording);
    TranscriptStore store(services);
    const std::unique_ptr<LiveView> view =
        withView ? std::make_unique<LiveView>(settings, store, clock, network) : nullptr;
    const auto started = test::startTask(store.start(), clock);
    while (!started->done) {
        QCoreApplication::processEvents();
        clock.settle();
    }
    if (!store.isRunning()) {
        std::fprintf(stderr, "the recording did not start: %s\n", qPrintable(store.statusMessage()));
        return 1;
    }
    test::FakeEngine &engine = audio.engine();
    const auto say = [&](TranscriptUpdate update) {
        engine.say(std::move(update));
        clock.settle(); // the update reaches the controller
    };

    // The steps of the line being handled, stamped by observers connected after the controller's
    // own (so each stamp follows the controller's reaction to that signal).
    LineSteps steps;
    bool timing = false;
    double stepStart = 0;
    const auto stamp = [&](double &into) {
        const double now = threadCpuMs();
        into = now - stepStart;
        stepStart = now;
    };
    QObject::connect(&store.live(), &LiveSession::changed, &store, [&](LiveSession::Field field) {
        if (timing && field == LiveSession::Field::Segments && steps.arrival == 0)
            stamp(steps.arrival);
    });
    QObject::connect(&store.live(), &LiveSession::contentChanged, &store, [&] {
        if (timing && steps.content == 0)
            stamp(steps.content);
    });
    QObject::connect(&store.recording(), &RecordingPipeline::lineFinalized, &store, [&] {
        if (timing)
            stamp(steps.assistance);
    });
    QObject::connect(&store.assistance(), &LiveAssistance::changed, &store, [&](LiveAssistance::Field field) {
        if (!timing)
            return;
        if (field == LiveAssistance::Field::IsCorrecting && store.assistance().isCorrecting())
            steps.correctionStarted = true;
    });

    const QString sentence = QStringLiteral("今日の議題は来期の計画と予算の見直しで、担当者から進捗の報告がありました");
    std::vector<double> handleMs;
    std::vector<double> handleCpuMs;
    handleCpuMs.reserve(std::size_t(lines));
    std::vector<double> stretchMs;
    handleMs.reserve(std::size_t(lines));
    stretchMs.reserve(std::size_t(lines));
    std::vector<double> speakerCpuMs; // the speaker label after each line
    speakerCpuMs.reserve(std::size_t(lines));
    std::vector<double> postedCpuMs; // the posted work of each stretch (with the view: its layout and repaint)
    postedCpuMs.reserve(std::size_t(lines));
    LineSteps worst;
    int worstLine = -1;
    QElapsedTimer timer;
    double engineSeconds = 0;
    // The anchor of a line: its debug-log line and a segment made and appended to a list as long
    // as the session's, in the main thread's CPU time.
    QList<TranscriptSegment> bareLines;
    std::vector<double> anchorCpuMs;
    anchorCpuMs.reserve(std::size_t(lines));
    const auto anchor = [&](const QString &text, double start) {
        const double before = threadCpuMs();
        DebugLog::log(QStringLiteral("update .finalized: ") + Graphemes::leading(text, 40));
        bareLines.append(
            TranscriptSegment::make(text, store.live().currentEngineName(), start, start + 1.9, clock.now(), start));
        anchorCpuMs.push_back(threadCpuMs() - before);
    };
    // The correction runs a line started in its turn, and the lines without one.
    std::vector<double> withCorrectionCpuMs;
    std::vector<double> withoutCorrectionCpuMs;
    for (int i = 0; i < lines; ++i) {
        double busy = 0;
        // Volatile texts every 0.1 s, growing towards the line.
        for (int v = 1; v < 20; ++v) {
            timer.start();
            engine.say(TranscriptUpdate{TranscriptUpdate::Volatile{sentence.left(v * 2), engineSeconds}});
            clock.advanceSeconds(0.1);
            busy += double(timer.nsecsElapsed()) / 1e6;
        }
        // Virtual time runs ahead of the disk: the autosave that fired 1.2 s into this stretch
        // has 0.8 s of real time to end before the next line; let it end here, untimed, with
        // what it hands back to the main thread.
        SessionPersistence::waitForCurrentWrites();
        const double postedBefore = threadCpuMs();
        QCoreApplication::sendPostedEvents();
        mainthread::drain();
        postedCpuMs.push_back(threadCpuMs() - postedBefore);
        const QString text = sentence + QStringLiteral("(%1)").arg(i);
        if (i % 2 == 0)
            anchor(text, engineSeconds);
        steps = {};
        timing = true;
        const double cpuBefore = threadCpuMs();
        stepStart = cpuBefore;
        // A suggestion run starts only while none is out.
        const bool suggesting = store.assistance().isSuggesting();
        timer.start();
        say(TranscriptUpdate{TranscriptUpdate::Finalized{text, engineSeconds, engineSeconds + 1.9}});
        const double handled = double(timer.nsecsElapsed()) / 1e6;
        stamp(steps.turn);
        timing = false;
        steps.suggestionStarted = !suggesting && store.assistance().isSuggesting();
        handleCpuMs.push_back(threadCpuMs() - cpuBefore);
        handleMs.push_back(handled);
        if (i % 2 == 1)
            anchor(text, engineSeconds);
        (steps.correctionStarted ? withCorrectionCpuMs : withoutCorrectionCpuMs).push_back(handleCpuMs.back());
        if (worstLine < 0 || steps.total() > worst.total()) {
            worst = steps;
            worstLine = i;
        }
        timer.start();
        const double speakerBefore = threadCpuMs();
        say(TranscriptUpdate{TranscriptUpdate::Speaker{engineSeconds, engineSeconds + 1.9, i % 4}});
        speakerCpuMs.push_back(threadCpuMs() - speakerBefore);
        clock.advanceSeconds(0.1);
        busy += handled + double(timer.nsecsElapsed()) / 1e6;
        stretchMs.push_back(busy);
        engineSeconds += 2;
    }
    clock.advanceSeconds(2); // the last autosave
    SessionPersistence::waitForCurrentWrites();

    // The autosave of the whole session: the main thread's snapshot and hand-over, then the write
    // on the autosave queue; beside it, alternating which goes first, its anchor (the same bytes
    // written alone to a file beside it) and the encoding alone; each 15 times.
    std::vector<double> snapshotMs;
    std::vector<double> writeMs;
    std::vector<double> anchorWriteMs;
    std::vector<double> writeCpuMs;
    std::vector<double> anchorWriteCpuMs;
    std::vector<double> encodeMs;
    std::vector<double> keptEncodeMs;
    std::vector<double> qtEncodeMs;
    std::vector<double> writeToAnchor;
    const QString anchorPath =
        QFileInfo(SessionPersistence::currentSessionPath()).dir().filePath(QStringLiteral("anchor.json"));
    const QByteArray fileBytes = json::encodeSessionFile(store.archive().currentSession()).value_or(QByteArray());
    // The autosave's way of encoding: a writer that has written the session before.
    json::SessionFileWriter keptWriter;
    QByteArray keptBytes;
    if (!keptWriter.encode(store.archive().currentSession(), keptBytes) || keptBytes != fileBytes)
        std::fprintf(stderr, "the writer that keeps the lines wrote another file\n");
    // The two of a pair, the first going first in even runs, second in odd ones.
    const auto inTurn = [](int run, const auto &first, const auto &second) {
        if (run % 2 == 0) {
            first();
            second();
        } else {
            second();
            first();
        }
    };
    for (int run = 0; run < 15; ++run) {
        const auto autosave = [&] {
            std::atomic<qint64> writeNs{0};
            QElapsedTimer queued; // the queue is empty: from the hand-over to the end of the write
            const double cpuBefore = processCpuMs();
            const double mainBefore = threadCpuMs();
            const TranscriptSession session = store.archive().currentSession();
            queued.start();
            SessionPersistence::saveCurrent(session, [&writeNs, &queued](bool) { writeNs = queued.nsecsElapsed(); });
            snapshotMs.push_back(threadCpuMs() - mainBefore);
            SessionPersistence::waitForCurrentWrites();
            writeCpuMs.push_back(processCpuMs() - cpuBefore);
            writeMs.push_back(double(writeNs.load()) / 1e6);
        };
        const auto alone = [&] {
            const double cpuBefore = processCpuMs();
            timer.start();
            if (!AtomicFile::write(anchorPath, fileBytes))
                std::fprintf(stderr, "the anchor's file could not be written\n");
            anchorWriteMs.push_back(double(timer.nsecsElapsed()) / 1e6);
            anchorWriteCpuMs.push_back(processCpuMs() - cpuBefore);
        };
        inTurn(run, autosave, alone);
        writeToAnchor.push_back(writeMs.back() / anchorWriteMs.back());
        // The encoding alone in the main thread's CPU time (which other load does not inflate),
        // beside Qt's writer over the record's JSON tree, alternating which goes first.
        const TranscriptSession session = store.archive().currentSession();
        const auto ours = [&] {
            const double before = threadCpuMs();
            if (!json::encodeSessionFile(session))
                std::fprintf(stderr, "the session could not be encoded\n");
            encodeMs.push_back(threadCpuMs() - before);
        };
        const auto kept = [&] {
            const double before = threadCpuMs();
            if (!keptWriter.encode(session, keptBytes))
                std::fprintf(stderr, "the session could not be encoded\n");
            keptEncodeMs.push_back(threadCpuMs() - before);
        };
        const auto qts = [&] {
            const double before = threadCpuMs();
            const QByteArray text = QJsonDocument(json::encode(session)).toJson(QJsonDocument::Indented);
            qtEncodeMs.push_back(threadCpuMs() - before);
        };
        inTurn(run, ours, kept);
        inTurn(run, ours, qts);
    }

    int corrected = 0;
    for (const TranscriptSegment &s : store.live().segments())
        corrected += s.corrected ? 1 : 0;
    const Figures h = figures(handleMs);
    const Figures hc = figures(handleCpuMs);
    const Figures an = figures(anchorCpuMs);
    const Figures wc = figures(withCorrectionCpuMs);
    const Figures nc = figures(withoutCorrectionCpuMs);
    const Figures st = figures(stretchMs);
    const Figures sn = figures(snapshotMs);
    const Figures sp = figures(speakerCpuMs);
    const Figures po = figures(postedCpuMs);
    std::vector<double> lineToAnchor;
    for (std::size_t i = 0; i < handleCpuMs.size() && i < anchorCpuMs.size(); ++i)
        lineToAnchor.push_back(handleCpuMs[i] / std::max(anchorCpuMs[i], 1e-3));
    const bench::Spread ratio = bench::spread(lineToAnchor);
    const bench::Spread w = bench::spread(writeMs);
    const bench::Spread aw = bench::spread(anchorWriteMs);
    const bench::Spread wcpu = bench::spread(writeCpuMs);
    const bench::Spread awc = bench::spread(anchorWriteCpuMs);
    const bench::Spread en = bench::spread(encodeMs);
    const bench::Spread ken = bench::spread(keptEncodeMs);
    const bench::Spread qen = bench::spread(qtEncodeMs);
    const bench::Spread wr = bench::spread(writeToAnchor);
    std::printf("lines: %d (corrected %d), suggestion runs covered %d lines%s\n", int(store.live().segments().size()),
                corrected, store.assistance().lastSuggestSegmentCount(), view ? "; the live view open" : "");
    std::printf("a finalized line on the main thread: median %.3f ms, p99 %.3f ms, worst %.3f ms\n", h.median, h.p99,
                h.worst);
    const auto over = [](const std::vector<double> &values) {
        return int(std::count_if(values.begin(), values.end(), [](double ms) { return ms > 5; }));
    };
    std::printf("  the same in the main thread's CPU time: median %.3f ms, p99 %.3f ms, worst %.3f ms (aim: worst "
                "under 5 ms); over 5 ms: %d lines, %d anchors\n",
                hc.median, hc.p99, hc.worst, over(handleCpuMs), over(anchorCpuMs));
    std::printf("  its anchor (a debug-log line, a segment made and appended), beside each line: median %.3f ms, p99 "
                "%.3f ms, worst %.3f ms; line / anchor median %.1f (%.1f-%.1f)\n",
                an.median, an.p99, an.worst, ratio.median, ratio.low, ratio.high);
    std::printf(
        "  lines that started a correction run (%d): median %.3f ms, worst %.3f ms; the others: median %.3f ms, "
        "worst %.3f ms\n",
        int(withCorrectionCpuMs.size()), wc.median, wc.worst, nc.median, nc.worst);
    const std::pair<const char *, double> stepsOfWorst[] = {{"the arrival and append", worst.arrival},
                                                            {"the content's observers", worst.content},
                                                            {"the correction and suggestion checks", worst.assistance},
                                                            {"the tasks of the same turn", worst.turn}};
    const auto cause = *std::max_element(std::begin(stepsOfWorst), std::end(stepsOfWorst),
                                         [](const auto &a, const auto &b) { return a.second < b.second; });
    std::printf("  the worst line (no. %d, %s%s): %.3f ms, its anchor %.3f ms; cause: %s (%.3f ms); arrival and append "
                "%.3f ms, content observers %.3f ms, correction and suggestion checks %.3f ms, tasks of the same "
                "turn %.3f ms\n",
                worstLine, worst.correctionStarted ? "a correction run started" : "no correction run",
                worst.suggestionStarted ? ", a suggestion run started" : "", worst.total(),
                anchorCpuMs.at(std::size_t(worstLine)), cause.first, cause.second, worst.arrival, worst.content,
                worst.assistance, worst.turn);
    std::printf("its speaker label in the main thread's CPU time: median %.3f ms, p99 %.3f ms, worst %.3f ms\n",
                sp.median, sp.p99, sp.worst);
    std::printf("%s, per 2 s stretch, in the main thread's CPU time: median %.3f ms, p99 %.3f ms, worst %.3f ms\n",
                withView ? "posted work (the live view's layout and repaint)" : "posted work", po.median, po.p99,
                po.worst);
    std::printf("main-thread work per 2 s stretch: median %.3f ms, p99 %.3f ms, worst %.3f ms\n", st.median, st.p99,
                st.worst);
    std::printf("autosave of %d lines (%.1f MB): write on the autosave queue median %.1f ms (%.1f-%.1f) (aim: under 50 "
                "ms); main thread's share in its CPU time median %.3f ms, worst %.3f ms (aim: under 1 ms)\n",
                int(store.live().segments().size()), double(fileBytes.size()) / 1e6, w.median, w.low, w.high, sn.median,
                sn.worst);
    std::printf("  its anchor, the same bytes written alone (synced): median %.1f ms (%.1f-%.1f); autosave / anchor "
                "median %.2f (%.2f-%.2f) over 15 pairs (aim: 1.3)\n",
                aw.median, aw.low, aw.high, wr.median, wr.low, wr.high);
    std::printf("  the process's CPU time over each: autosave median %.1f ms (%.1f-%.1f), anchor median %.1f ms "
                "(%.1f-%.1f)\n",
                wcpu.median, wcpu.low, wcpu.high, awc.median, awc.low, awc.high);
    std::printf("  the encoding alone in CPU time: median %.1f ms (%.1f-%.1f); as the autosave encodes (each line's "
                "text kept): median %.1f ms (%.1f-%.1f) (aim: 5 ms); Qt's writer over the JSON tree beside it: median "
                "%.1f ms (%.1f-%.1f)\n",
                en.median, en.low, en.high, ken.median, ken.low, ken.high, qen.median, qen.low, qen.high);
    const struct mallinfo2 heap = mallinfo2();
    std::printf("peak memory: %.1f MB (heap in use at the end %.1f MB, held by the allocator %.1f MB)\n",
                double(peakRssKiB()) / 1024.0, double(heap.uordblks + heap.hblkhd) / 1e6,
                double(heap.arena + heap.hblkhd) / 1e6);
    std::printf("machine load (1-minute average): %s before, %s after\n", loadBefore.constData(),
                loadAverage().constData());
    return 0;
}
