// A year of meetings: writes 1,000 sessions of 500 segments each (about 200 MB of JSON) into a
// temporary data folder, then reports the cost of save() per session, of loadAll() for the whole
// history beside the cost of only reading the same files' bytes (as cat does: open, read to the
// end, close; on as many threads as loadAll() uses, taking the files the same way), their ratio,
// and the peak memory of the process. Then what a launch reads instead: the index of the folder
// (SessionIndex) built once, and synced with nothing changed in pairs with loadAll().
//
// The first loadAll() of the process is reported apart: it also pays for the memory the records
// take the first time (page faults), which later calls find freed and ready. Then loadAll() and
// the byte reading run in pairs, alternately first and second (both find the files in the page
// cache); the figures are the median and the range over the pairs, wall-clock time and the
// process's CPU time (which other load on the machine does not inflate).
//
//   build/bin/bench_sessions [sessions] [segments] [pairs]
//   taskset -c 0 build/bin/bench_sessions        (one CPU)

#include "benchsupport.h"
#include "core/base/uuidtext.h"
#include "core/records/sessionindex.h"
#include "core/records/sessionpersistence.h"

#include <QCoreApplication>
#include <QDir>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

using namespace tovra;

namespace {

long peakRssKiB()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

TranscriptSession makeSession(int index, int segments)
{
    TranscriptSession s;
    s.id = QUuid::createUuid();
    s.startedAt = QDateTime(QDate(2026, 1, 1), QTime(9, 0), Qt::UTC).addSecs(qint64(index) * 8 * 3600);
    s.endedAt = s.startedAt.addSecs(3600);
    s.title = QStringLiteral("週次定例ミーティング %1").arg(index);
    s.engine = QStringLiteral("SpeechAnalyzer+Nemotron3");
    s.summary = QStringLiteral("今日の議題は来期の計画と予算の見直しでした。").repeated(8);
    s.audioFileName = uuidText(s.id) + QStringLiteral(".m4a");
    s.segments.reserve(segments);
    for (int i = 0; i < segments; ++i) {
        auto seg = TranscriptSegment::make(QStringLiteral("次の議題について補足をお願いします %1").arg(i), s.engine,
                                           i * 7.1, i * 7.1 + 6.5, s.startedAt.addSecs(i * 7), i * 7.3);
        seg.corrected = i % 3 == 0;
        s.segments.append(std::move(seg));
    }
    return s;
}

// The files loadAll() would read, listed the way it lists them.
QStringList sessionFiles()
{
    QStringList paths;
    const QDir dir(SessionPersistence::directory());
    for (const QFileInfo &entry : dir.entryInfoList(QDir::Files | QDir::Hidden | QDir::System, QDir::Unsorted)) {
        if (entry.suffix() == u"json")
            paths.append(entry.filePath());
    }
    return paths;
}

// Lists the files and reads every byte of them, as loadAll() spreads its work; the byte count.
qint64 readAllBytes()
{
    const QStringList paths = sessionFiles();
    std::atomic<qsizetype> next{0};
    std::atomic<qint64> total{0};
    const auto work = [&] {
        std::vector<char> buffer(128 * 1024);
        qint64 bytes = 0;
        for (qsizetype i = next++; i < paths.size(); i = next++) {
            const int fd = ::open(QFile::encodeName(paths[i]).constData(), O_RDONLY | O_CLOEXEC);
            if (fd < 0)
                continue;
            for (ssize_t n; (n = ::read(fd, buffer.data(), buffer.size())) > 0;)
                bytes += n;
            ::close(fd);
        }
        total += bytes;
    };
    std::vector<std::thread> helpers;
    for (int t = 1; t < SessionPersistence::readingThreads(paths.size()); ++t)
        helpers.emplace_back(work);
    work();
    for (auto &helper : helpers)
        helper.join();
    return total;
}

using bench::Spread;
using bench::spread;

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const int sessions = argc > 1 ? std::atoi(argv[1]) : 1000;
    const int segments = argc > 2 ? std::atoi(argv[2]) : 500;
    const int pairs = std::max(argc > 3 ? std::atoi(argv[3]) : 7, 5);

    QTemporaryDir home;
    if (qEnvironmentVariableIsSet("BENCH_KEEP"))
        home.setAutoRemove(false), std::printf("%s\n", qPrintable(home.path()));
    qputenv("XDG_DATA_HOME", home.path().toUtf8());

    qint64 saveNs = 0;
    for (int i = 0; i < sessions; ++i) {
        const TranscriptSession s = makeSession(i, segments);
        QElapsedTimer t;
        t.start();
        if (!SessionPersistence::save(s)) {
            std::fprintf(stderr, "save failed\n");
            return 1;
        }
        saveNs += t.nsecsElapsed();
    }
    qint64 bytes = 0;
    for (QDirIterator it(SessionPersistence::directory(), QDir::Files); it.hasNext();)
        bytes += QFileInfo(it.next()).size();
    const long rssAfterWrite = peakRssKiB();

    struct Time
    {
        double wallMs, cpuMs;
    };
    const auto measure = [](auto &&run) {
        QElapsedTimer t;
        const double cpu = bench::cpuSeconds();
        t.start();
        run();
        return Time{double(t.nsecsElapsed()) / 1e6, (bench::cpuSeconds() - cpu) * 1e3};
    };
    qsizetype loaded = 0;
    QList<TranscriptSession> all;
    const auto timeLoad = [&] {
        const Time time = measure([&] { all = SessionPersistence::loadAll(); });
        loaded = all.size();
        all.clear(); // the records are freed outside the measured time
        return time;
    };
    const auto timeBytes = [&] {
        qint64 read = 0;
        const Time time = measure([&] { read = readAllBytes(); });
        if (read != bytes)
            std::fprintf(stderr, "read %lld bytes of %lld\n", static_cast<long long>(read),
                         static_cast<long long>(bytes));
        return time;
    };

    const Time first = timeLoad();
    timeBytes();
    std::vector<double> loadMs, loadCpuMs, bytesMs, ratios;
    for (int p = 0; p < pairs; ++p) {
        Time load, read;
        if (p % 2 == 0) {
            load = timeLoad();
            read = timeBytes();
        } else {
            read = timeBytes();
            load = timeLoad();
        }
        loadMs.push_back(load.wallMs);
        loadCpuMs.push_back(load.cpuMs);
        bytesMs.push_back(read.wallMs);
        ratios.push_back(load.wallMs / read.wallMs);
    }
    const Spread load = spread(loadMs);
    const Spread loadCpu = spread(loadCpuMs);
    const Spread read = spread(bytesMs);
    const Spread ratio = spread(ratios);

    std::printf("sessions: %d x %d segments, %.1f MB of JSON\n", sessions, segments, double(bytes) / 1e6);
    std::printf("save: %.2f ms per session\n", double(saveNs) / 1e6 / sessions);
    std::printf("reading threads: %d (CPUs on the machine: %u)\n", SessionPersistence::readingThreads(sessions),
                std::thread::hardware_concurrency());
    std::printf("first loadAll: %.0f ms (CPU %.0f ms)\n", first.wallMs, first.cpuMs);
    std::printf("loadAll: median %.0f ms (%.0f-%.0f), CPU %.0f ms (%.0f-%.0f), for %lld sessions (aim: under 500 ms "
                "on one CPU)\n",
                load.median, load.low, load.high, loadCpu.median, loadCpu.low, loadCpu.high,
                static_cast<long long>(loaded));
    std::printf("bytes only: median %.0f ms (%.0f-%.0f)\n", read.median, read.low, read.high);
    std::printf("loadAll / bytes: median %.2f (%.2f-%.2f) over %d pairs\n", ratio.median, ratio.low, ratio.high, pairs);
    std::printf("peak memory: %.0f MB (after writing: %.0f MB)\n", double(peakRssKiB()) / 1024.0,
                double(rssAfterWrite) / 1024.0);

    // What a launch reads instead: the index of the folder, built once, then synced with the
    // folder (nothing changed) in pairs with loadAll, alternately first and second.
    SessionIndex index(SessionPersistence::directory());
    qsizetype rows = 0;
    const Time build = measure([&] { rows = index.sync().rows.size(); });
    std::vector<double> syncMs, syncCpuMs, syncRatios;
    for (int p = 0; p < pairs; ++p) {
        Time sync, load;
        const auto timeSync = [&] { return measure([&] { rows = index.sync().rows.size(); }); };
        if (p % 2 == 0) {
            sync = timeSync();
            load = timeLoad();
        } else {
            load = timeLoad();
            sync = timeSync();
        }
        syncMs.push_back(sync.wallMs);
        syncCpuMs.push_back(sync.cpuMs);
        syncRatios.push_back(sync.wallMs / load.wallMs);
    }
    const Spread sync = spread(syncMs);
    const Spread syncCpu = spread(syncCpuMs);
    const Spread syncRatio = spread(syncRatios);
    const QFileInfo indexFile(index.path());
    const QFileInfo indexWal(index.path() + QStringLiteral("-wal"));
    const double thousands = double(sessions) / 1000.0;
    std::printf("index: first build %.0f ms (%.0f ms per 1,000 sessions), %.1f MB on disk (%.2f MB per 1,000)\n",
                build.wallMs, build.wallMs / thousands, double(indexFile.size() + indexWal.size()) / 1048576.0,
                double(indexFile.size() + indexWal.size()) / 1048576.0 / thousands);
    std::printf("index sync, nothing changed: median %.1f ms (%.1f-%.1f), CPU %.1f ms (%.1f-%.1f), %lld rows; "
                "sync / loadAll: median %.3f (%.3f-%.3f) over %d pairs\n",
                sync.median, sync.low, sync.high, syncCpu.median, syncCpu.low, syncCpu.high,
                static_cast<long long>(rows), syncRatio.median, syncRatio.low, syncRatio.high, pairs);
    return loaded == sessions && rows == sessions ? 0 : 1;
}
