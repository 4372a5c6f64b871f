// A year of meetings: writes 1,000 sessions of 500 segments each (about 100 MB of JSON) into a
// temporary data folder, then reports the cost of save() per session, of loadAll() for the whole
// history, and the peak memory of the process.
//
//   build/bin/bench_sessions [sessions] [segments]

#include "core/base/uuidtext.h"
#include "core/records/sessionpersistence.h"

#include <QCoreApplication>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QTemporaryDir>

#include <cstdio>
#include <thread>

#include <sys/resource.h>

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

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const int sessions = argc > 1 ? std::atoi(argv[1]) : 1000;
    const int segments = argc > 2 ? std::atoi(argv[2]) : 500;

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

    QElapsedTimer t;
    t.start();
    const auto all = SessionPersistence::loadAll();
    const double loadMs = t.nsecsElapsed() / 1e6;

    std::printf("sessions: %d x %d segments, %.1f MB of JSON\n", sessions, segments, bytes / 1e6);
    std::printf("save: %.2f ms per session\n", saveNs / 1e6 / sessions);
    std::printf("loadAll: %.0f ms for %lld sessions (aim: under 1000 ms)\n", loadMs,
                static_cast<long long>(all.size()));
    std::printf("reading threads available: %u\n", std::thread::hardware_concurrency());
    std::printf("peak memory: %.0f MB (after writing: %.0f MB)\n", peakRssKiB() / 1024.0, rssAfterWrite / 1024.0);
    return all.size() == sessions ? 0 : 1;
}
