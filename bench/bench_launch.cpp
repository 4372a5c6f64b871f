// The launch of the main window over a large history, the program started as a whole process on
// two CPUs (taskset -c 6,7) on the offscreen platform. Figures: the time from the start of the
// process until the session list first shows saved sessions (its newest months) and until it
// is first shown with every saved session (the window's marker lines: the rows the index holds),
// the memory (resident set) at that moment, the time until the
// first sync of the folder has ended and the most memory the process held until then (its peak
// resident set), median and extremes of several runs. With --host the window's own host
// (launch_host: the window over the data folder and nothing else) is started instead of the
// program.
//
//   bench_launch [--host] [runs=5] [sessions=1000] [lines=500]
//       a history of that size written into a throwaway home
//   bench_launch --generate HOME sessions lines
//       writes a history into HOME once (HOME/data/Tovra/sessions), to be reused
//   bench_launch [--host] [--runs N] [--no-upgrade] HOME...
//       the launches over each home, alternating which home goes first, once the index exists
//       (a first launch builds it), and the growth ratios of the later homes to the first; then
//       (unless --no-upgrade) one first launch of each without an index (an upgrade): the time
//       until the first rows are shown and until the index is complete, per 1,000 sessions
#include "benchsupport.h"
#include "core/records/sessionpersistence.h"
#include "core/settings/settingsstore.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <cstdio>
#include <optional>
#include <vector>

using namespace tovra;

namespace {

const char *const marker = "TOVRA_LIST_SHOWN";
const char *const rowsMarker = "TOVRA_ROWS_SHOWN";
const char *const syncedMarker = "TOVRA_SYNCED";

// Kilobytes of one field ("VmRSS", "VmHWM") of /proc/<pid>/status.
double statusKB(qint64 pid, const char *field)
{
    QFile status(QStringLiteral("/proc/%1/status").arg(pid));
    if (!status.open(QIODevice::ReadOnly))
        return 0;
    for (const QByteArray &line : status.readAll().split('\n')) {
        if (line.startsWith(field))
            return line.mid(int(qstrlen(field)) + 1).trimmed().split(' ').first().toDouble();
    }
    return 0;
}

void writeHistory(int sessions, int lines)
{
    const QStringList phrases{
        QStringLiteral("来期の予算について確認しておきたいと思います"),
        QStringLiteral("先週の議事録をもとに進捗を共有します"),
        QStringLiteral("We should ship the beta before the end of the month"),
        QStringLiteral("デザインレビューの日程は木曜の午後でどうでしょうか"),
        QStringLiteral("その件は営業チームに確認してから返事します"),
    };
    const QDateTime first = QDateTime(QDate(2024, 1, 8), QTime(9, 0), Qt::UTC);
    for (int s = 0; s < sessions; ++s) {
        TranscriptSession session;
        session.id = QUuid::createUuid();
        session.title = QStringLiteral("定例ミーティング %1").arg(s);
        session.startedAt = first.addSecs(qint64(s) * 20 * 3600);
        session.endedAt = session.startedAt.addSecs(3600);
        session.engine = QStringLiteral("SpeechAnalyzer");
        session.attendees = QStringList{QStringLiteral("佐藤"), QStringLiteral("鈴木"), QStringLiteral("Alex")};
        session.segments.reserve(lines);
        for (int l = 0; l < lines; ++l) {
            session.segments.append(TranscriptSegment::make(
                phrases.at((s + l) % phrases.size()) + QStringLiteral(" (%1)").arg(l), session.engine, l * 6.0,
                l * 6.0 + 5.0, session.startedAt.addSecs(l * 6), l * 6.0));
        }
        if (!SessionPersistence::save(session)) {
            std::fprintf(stderr, "could not write session %d\n", s);
            std::exit(1);
        }
    }
}

struct Launch
{
    double rowsMs = -1; // first saved sessions painted
    double listMs = -1; // the list shown with every saved session
    double syncedMs = -1; // the first sync of the folder ended
    double rssMB = 0; // when the list was shown
    double peakMB = 0; // the most until the sync ended
    qint64 sessions = 0;
};

// The number after a marker line's name, once the whole line is there.
std::optional<qint64> markerCount(const QByteArray &out, const char *name)
{
    const QByteArray line = QByteArray(name) + ' ';
    const qsizetype at = out.indexOf(line);
    if (at < 0)
        return std::nullopt;
    const qsizetype end = out.indexOf('\n', at);
    if (end < 0)
        return std::nullopt;
    return out.mid(at + line.size(), end - at - line.size()).trimmed().toLongLong();
}

// The environment of a process whose home is `home`.
QProcessEnvironment homeEnvironment(const QString &home)
{
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("HOME"), home);
    env.insert(QStringLiteral("XDG_DATA_HOME"), home + QStringLiteral("/data"));
    env.insert(QStringLiteral("XDG_CONFIG_HOME"), home + QStringLiteral("/config"));
    env.insert(QStringLiteral("XDG_RUNTIME_DIR"), home + QStringLiteral("/runtime"));
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    env.insert(QStringLiteral("TOVRA_LAUNCH_MARKER"), QStringLiteral("1"));
    return env;
}

// Sets up a home: the folders, and a user who has finished the first-run flow.
bool prepareHome(const QString &home)
{
    const QString runtime = home + QStringLiteral("/runtime");
    QDir().mkpath(runtime);
    QFile::setPermissions(runtime, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    qputenv("HOME", home.toUtf8());
    qputenv("XDG_DATA_HOME", (home + QStringLiteral("/data")).toUtf8());
    qputenv("XDG_CONFIG_HOME", (home + QStringLiteral("/config")).toUtf8());
    qputenv("XDG_RUNTIME_DIR", runtime.toUtf8());
    SettingsStore::openFile(SettingsStore::standardPath())
        ->setBool(QStringLiteral("settings.onboardingCompleted"), true);
    return true;
}

std::optional<Launch> launch(const QString &program, const QProcessEnvironment &env)
{
    QProcess host;
    host.setProcessEnvironment(env);
    host.setProcessChannelMode(QProcess::SeparateChannels);
    QElapsedTimer timer;
    timer.start();
    host.start(QStringLiteral("taskset"), {QStringLiteral("-c"), QStringLiteral("6,7"), program});
    Launch figures;
    QByteArray out;
    while ((figures.syncedMs < 0 || figures.listMs < 0) && timer.elapsed() < 1800 * 1000) {
        if (!host.waitForReadyRead(1000)) {
            if (host.state() == QProcess::NotRunning)
                break;
            continue;
        }
        out += host.readAllStandardOutput();
        const double ms = double(timer.nsecsElapsed()) / 1e6;
        if (figures.rowsMs < 0 && out.contains(rowsMarker))
            figures.rowsMs = ms;
        if (figures.listMs < 0) {
            if (const std::optional<qint64> count = markerCount(out, marker)) {
                figures.listMs = ms;
                figures.rssMB = statusKB(host.processId(), "VmRSS:") / 1024.0;
                figures.sessions = *count;
            }
        }
        if (figures.syncedMs < 0 && markerCount(out, syncedMarker)) {
            figures.syncedMs = ms;
            figures.peakMB = statusKB(host.processId(), "VmHWM:") / 1024.0;
        }
    }
    host.terminate();
    if (!host.waitForFinished(5000)) {
        host.kill();
        host.waitForFinished(5000);
    }
    if (figures.listMs < 0 || figures.syncedMs < 0) {
        std::fprintf(stderr, "no marker (%s)\n", host.readAllStandardError().constData());
        return std::nullopt;
    }
    if (figures.rowsMs < 0)
        figures.rowsMs = figures.listMs;
    return figures;
}

void removeIndex(const QString &home)
{
    const QString index = home + QStringLiteral("/data/Tovra/sessions/index.sqlite");
    for (const char *suffix : {"", "-wal", "-shm"})
        QFile::remove(index + QString::fromLatin1(suffix));
}

void print(const char *what, const std::vector<double> &values, const char *unit)
{
    const bench::Spread s = bench::spread(values);
    std::printf("%s: median %.2f%s [%.2f, %.2f]\n", what, s.median, unit, s.low, s.high);
}

// The launches over prepared homes, alternating; growth ratios of each home to the first.
int compareHomes(const QString &program, const QStringList &homes, int runs, bool upgrades)
{
    const qsizetype n = homes.size();
    std::vector<std::vector<double>> times(static_cast<size_t>(n)), rss(static_cast<size_t>(n)),
        synced(static_cast<size_t>(n)), peak(static_cast<size_t>(n)), first(static_cast<size_t>(n));
    std::vector<qint64> counts(static_cast<size_t>(n), 0);
    for (qsizetype h = 0; h < n; ++h) {
        prepareHome(homes[h]);
        // The first launch builds the index when there is none; not counted.
        if (!launch(program, homeEnvironment(homes[h])))
            return 1;
    }
    for (int run = 0; run < runs; ++run) {
        for (qsizetype k = 0; k < n; ++k) {
            const qsizetype h = run % 2 == 0 ? k : n - 1 - k;
            const std::optional<Launch> figures = launch(program, homeEnvironment(homes[h]));
            if (!figures)
                return 1;
            times[size_t(h)].push_back(figures->listMs);
            first[size_t(h)].push_back(figures->rowsMs);
            rss[size_t(h)].push_back(figures->rssMB);
            synced[size_t(h)].push_back(figures->syncedMs);
            peak[size_t(h)].push_back(figures->peakMB);
            counts[size_t(h)] = figures->sessions;
            std::printf("run %d, %lld sessions: newest months shown after %.0f ms, whole list after %.0f ms, "
                        "resident %.0f MB; folder synced after %.0f ms, peak %.0f MB\n",
                        run, static_cast<long long>(figures->sessions), figures->rowsMs, figures->listMs,
                        figures->rssMB, figures->syncedMs, figures->peakMB);
            std::fflush(stdout);
        }
    }
    std::printf("program: %s, %d runs each, alternating, 2 CPUs (6,7)\n", qPrintable(program), runs);
    for (qsizetype h = 0; h < n; ++h) {
        std::printf("%lld sessions (%s):\n", static_cast<long long>(counts[size_t(h)]), qPrintable(homes[h]));
        print("  launch to the newest months shown, index present (ms)", first[size_t(h)], "");
        print("  launch to the whole list shown, index present (ms; aim < 1500)", times[size_t(h)], "");
        print("  resident memory then (MB; aim < 300)", rss[size_t(h)], "");
        print("  launch to the folder synced (ms)", synced[size_t(h)], "");
        print("  peak resident memory until then (MB; aim < 300)", peak[size_t(h)], "");
        if (h == 0)
            continue;
        std::vector<double> firstRatio, timeRatio, memoryRatio;
        for (int run = 0; run < runs; ++run) {
            firstRatio.push_back(first[size_t(h)][size_t(run)] / first[0][size_t(run)]);
            timeRatio.push_back(times[size_t(h)][size_t(run)] / times[0][size_t(run)]);
            memoryRatio.push_back(rss[size_t(h)][size_t(run)] / rss[0][size_t(run)]);
        }
        print("  growth of the time to the newest months to the first home (x)", firstRatio, "");
        print("  growth of the time to the whole list to the first home (x)", timeRatio, "");
        print("  growth of the memory to the first home (x)", memoryRatio, "");
    }
    // An upgrade: no index yet; the list fills in while it is built on the pool.
    for (qsizetype h = 0; upgrades && h < n; ++h) {
        removeIndex(homes[h]);
        const std::optional<Launch> figures = launch(program, homeEnvironment(homes[h]));
        if (!figures)
            return 1;
        const double thousands = double(std::max<qint64>(figures->sessions, 1)) / 1000.0;
        std::printf("%lld sessions, no index: first rows shown after %.0f ms, index complete after %.0f ms "
                    "(%.0f ms per 1,000 sessions), resident %.0f MB, peak %.0f MB\n",
                    static_cast<long long>(figures->sessions), figures->rowsMs, figures->syncedMs,
                    figures->syncedMs / thousands, figures->rssMB, figures->peakMB);
        const QFileInfo index(homes[h] + QStringLiteral("/data/Tovra/sessions/index.sqlite"));
        const QFileInfo wal(index.filePath() + QStringLiteral("-wal"));
        std::printf("  index on disk: %.1f MB (%.2f MB per 1,000 sessions)\n",
                    double(index.size() + wal.size()) / 1048576.0,
                    double(index.size() + wal.size()) / 1048576.0 / thousands);
        std::fflush(stdout);
    }
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    QStringList args = QCoreApplication::arguments();
    const bool useHost = args.removeAll(QStringLiteral("--host")) > 0;
    const bool upgrades = args.removeAll(QStringLiteral("--no-upgrade")) == 0;
    const QString program = QString::fromUtf8(useHost ? TOVRA_LAUNCH_HOST : TOVRA_PROGRAM);

    if (args.size() == 5 && args.at(1) == u"--generate") {
        const QString home = QDir(args.at(2)).absolutePath();
        prepareHome(home);
        QElapsedTimer writing;
        writing.start();
        writeHistory(args.at(3).toInt(), args.at(4).toInt());
        SessionPersistence::waitForSessionWrites();
        std::printf("history: %s sessions x %s lines written into %s in %.1f s\n", qPrintable(args.at(3)),
                    qPrintable(args.at(4)), qPrintable(home), double(writing.elapsed()) / 1000.0);
        return 0;
    }
    int homesRuns = 5;
    if (const qsizetype at = args.indexOf(QStringLiteral("--runs")); at > 0 && at + 1 < args.size()) {
        homesRuns = args.at(at + 1).toInt();
        args.remove(at, 2);
    }
    if (args.size() > 1 && QFileInfo(args.at(1)).isDir()) {
        QStringList homes;
        for (qsizetype i = 1; i < args.size(); ++i)
            homes.append(QDir(args.at(i)).absolutePath());
        return compareHomes(program, homes, homesRuns, upgrades);
    }

    const int runs = args.size() > 1 ? args.at(1).toInt() : 5;
    const int sessions = args.size() > 2 ? args.at(2).toInt() : 1000;
    const int lines = args.size() > 3 ? args.at(3).toInt() : 500;
    QTemporaryDir home;
    if (!home.isValid())
        return 1;
    prepareHome(home.path());
    QElapsedTimer writing;
    writing.start();
    writeHistory(sessions, lines);
    SessionPersistence::waitForSessionWrites();
    std::printf("history: %d sessions x %d lines written in %.1f s\n", sessions, lines,
                double(writing.elapsed()) / 1000.0);

    std::vector<double> times;
    std::vector<double> rss;
    for (int run = 0; run < runs; ++run) {
        const std::optional<Launch> figures = launch(program, homeEnvironment(home.path()));
        if (!figures)
            return 1;
        times.push_back(figures->listMs);
        rss.push_back(figures->rssMB);
        std::printf("run %d: list shown after %.0f ms, resident %.0f MB\n", run, figures->listMs, figures->rssMB);
    }
    std::printf("program: %s\n", qPrintable(program));
    print("launch to list (ms, 2 CPUs; aim < 1500)", times, "");
    print("memory after launch (MB; aim < 300)", rss, "");
    return 0;
}
