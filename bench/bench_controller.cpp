// A three-hour meeting through the live session controller: 5,400 finalized lines, one every
// 2 s of virtual time, each followed by its speaker label, with a volatile text every 0.1 s in
// between; correction runs over an instant language model every eight lines, suggestion checks
// after every line, and the debounced autosave of the growing session. Reports:
//
//   - handle() of one finalized line on the main thread (append, correction and suggestion
//     checks, autosave rescheduling, its debug-log line): median, 99th percentile and worst, in
//     wall-clock time and in the thread's own CPU time (which other load does not inflate);
//   - all main-thread work of each 2 s stretch (the line, its speaker, 19 volatile texts, the
//     throttle's and the autosave's timers, the correction run's answer): median and worst;
//   - the autosave write of the whole 5,400-line session, timed on the autosave queue (the
//     writer's thread), and the main thread's share of it (the snapshot and the hand-over);
//   - the peak memory of the process.
//
//   build/bin/bench_controller [lines]

#include "core/async/clock.h"
#include "core/records/sessionpersistence.h"
#include "core/services/secretstore.h"
#include "core/settings/appsettings.h"
#include "core/settings/settingsstore.h"
#include "llm/llmprovider.h"
#include "llm/llmproviderfactory.h"
#include "llm/localbackends.h"
#include "llm/textstream.h"
#include "session/transcriptstore.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QNetworkAccessManager>
#include <QTemporaryDir>

#include <algorithm>
#include <atomic>
#include <cstdio>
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

struct Figures
{
    double median = 0;
    double p99 = 0;
    double worst = 0;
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
    QCoreApplication app(argc, argv);
    const int lines = argc > 1 ? std::max(1, atoi(argv[1])) : 5400;

    QTemporaryDir data;
    qputenv("XDG_DATA_HOME", data.path().toUtf8());
    qputenv("XDG_RUNTIME_DIR", data.path().toUtf8()); // the debug log's file

    VirtualClock clock;
    std::unique_ptr<SettingsStore> defaults = SettingsStore::inMemory();
    AppSettings settings(*defaults);
    InMemorySecretStore secrets;
    QNetworkAccessManager network;
    InstantBackends backends;
    LLMProviderFactory factory(secrets, network, backends);
    TranscriptStore::Services services;
    services.settings = &settings;
    services.clock = &clock;
    services.models = &factory; // no web search: suggestion runs end without a card
    TranscriptStore store(services);

    const QString sentence = QStringLiteral("今日の議題は来期の計画と予算の見直しで、担当者から進捗の報告がありました");
    std::vector<double> handleMs;
    std::vector<double> handleCpuMs;
    handleCpuMs.reserve(std::size_t(lines));
    std::vector<double> stretchMs;
    handleMs.reserve(std::size_t(lines));
    stretchMs.reserve(std::size_t(lines));
    QElapsedTimer timer;
    double engineSeconds = 0;
    for (int i = 0; i < lines; ++i) {
        double busy = 0;
        // Volatile texts every 0.1 s, growing towards the line.
        for (int v = 1; v < 20; ++v) {
            timer.start();
            store.handle(TranscriptUpdate{TranscriptUpdate::Volatile{sentence.left(v * 2), engineSeconds}});
            clock.advanceSeconds(0.1);
            busy += double(timer.nsecsElapsed()) / 1e6;
        }
        // Virtual time runs ahead of the disk: the autosave that fired 1.2 s into this stretch
        // has 0.8 s of real time to end before the next line; let it end here, untimed.
        SessionPersistence::waitForCurrentWrites();
        const QString text = sentence + QStringLiteral("(%1)").arg(i);
        const double cpuBefore = threadCpuMs();
        timer.start();
        store.handle(TranscriptUpdate{TranscriptUpdate::Finalized{text, engineSeconds, engineSeconds + 1.9}});
        const double handled = double(timer.nsecsElapsed()) / 1e6;
        handleCpuMs.push_back(threadCpuMs() - cpuBefore);
        handleMs.push_back(handled);
        timer.start();
        store.handle(TranscriptUpdate{TranscriptUpdate::Speaker{engineSeconds, engineSeconds + 1.9, i % 4}});
        clock.advanceSeconds(0.1);
        busy += handled + double(timer.nsecsElapsed()) / 1e6;
        stretchMs.push_back(busy);
        engineSeconds += 2;
    }
    clock.advanceSeconds(2); // the last autosave
    SessionPersistence::waitForCurrentWrites();

    // The autosave of the whole session: the main thread's snapshot and hand-over, then the write
    // on the autosave queue, each timed 15 times.
    std::vector<double> snapshotMs;
    std::vector<double> writeMs;
    for (int run = 0; run < 15; ++run) {
        std::atomic<qint64> writeNs{0};
        QElapsedTimer queued; // the queue is empty: from the hand-over to the end of the write
        timer.start();
        const TranscriptSession session = store.archive().currentSession();
        queued.start();
        SessionPersistence::saveCurrent(session, [&writeNs, &queued](bool) { writeNs = queued.nsecsElapsed(); });
        snapshotMs.push_back(double(timer.nsecsElapsed()) / 1e6);
        SessionPersistence::waitForCurrentWrites();
        writeMs.push_back(double(writeNs.load()) / 1e6);
    }
    const qint64 fileBytes = QFileInfo(SessionPersistence::currentSessionPath()).size();

    int corrected = 0;
    for (const TranscriptSegment &s : store.live().segments())
        corrected += s.corrected ? 1 : 0;
    const Figures h = figures(handleMs);
    const Figures hc = figures(handleCpuMs);
    const Figures st = figures(stretchMs);
    const Figures sn = figures(snapshotMs);
    const Figures w = figures(writeMs);
    std::printf("lines: %d (corrected %d), suggestion runs covered %d lines\n", int(store.live().segments().size()),
                corrected, store.assistance().lastSuggestSegmentCount());
    std::printf("handle(finalized) on the main thread: median %.3f ms, p99 %.3f ms, worst %.3f ms\n", h.median, h.p99,
                h.worst);
    std::printf("  the same in the main thread's CPU time: median %.3f ms, p99 %.3f ms, worst %.3f ms\n", hc.median,
                hc.p99, hc.worst);
    std::printf("main-thread work per 2 s stretch: median %.3f ms, p99 %.3f ms, worst %.3f ms\n", st.median, st.p99,
                st.worst);
    std::printf("autosave of %d lines (%.1f MB): write on the autosave queue median %.1f ms, worst %.1f ms; "
                "main thread's share median %.3f ms, worst %.3f ms\n",
                int(store.live().segments().size()), double(fileBytes) / 1e6, w.median, w.worst, sn.median, sn.worst);
    const struct mallinfo2 heap = mallinfo2();
    std::printf("peak memory: %.1f MB (heap in use at the end %.1f MB, held by the allocator %.1f MB)\n",
                double(peakRssKiB()) / 1024.0, double(heap.uordblks + heap.hblkhd) / 1e6,
                double(heap.arena + heap.hblkhd) / 1e6);
    return 0;
}
