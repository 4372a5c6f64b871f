// The launch of the main window over a large history: 1,000 saved sessions of 500 lines each
// in a throwaway home, the program started as a whole process on two CPUs (taskset -c 0,1) on
// the offscreen platform. Figures: the time from the start of the process until the session list
// is first shown (the window's marker line), and the memory (resident set) at that moment, median
// and extremes of several runs. With --host the window's own host (launch_host: the window over
// the data folder and nothing else) is started instead of the program.
//
//   bench_launch [--host] [runs=5] [sessions=1000] [lines=500]
#include "benchsupport.h"
#include "core/records/sessionpersistence.h"
#include "core/settings/settingsstore.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <cstdio>
#include <vector>

using namespace tovra;

namespace {

const char *const marker = "TOVRA_LIST_SHOWN";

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

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    QStringList args = QCoreApplication::arguments();
    const bool useHost = args.removeAll(QStringLiteral("--host")) > 0;
    const QString program = QString::fromUtf8(useHost ? TOVRA_LAUNCH_HOST : TOVRA_PROGRAM);
    const int runs = args.size() > 1 ? args.at(1).toInt() : 5;
    const int sessions = args.size() > 2 ? args.at(2).toInt() : 1000;
    const int lines = args.size() > 3 ? args.at(3).toInt() : 500;

    QTemporaryDir home;
    if (!home.isValid())
        return 1;
    const QString data = home.filePath(QStringLiteral("data"));
    const QString config = home.filePath(QStringLiteral("config"));
    const QString runtime = home.filePath(QStringLiteral("runtime"));
    QDir().mkpath(runtime);
    QFile::setPermissions(runtime, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    qputenv("HOME", home.path().toUtf8());
    qputenv("XDG_DATA_HOME", data.toUtf8());
    qputenv("XDG_CONFIG_HOME", config.toUtf8());
    qputenv("XDG_RUNTIME_DIR", runtime.toUtf8());

    // A user who has finished the first-run flow: the window opens on the list.
    SettingsStore::openFile(SettingsStore::standardPath())
        ->setBool(QStringLiteral("settings.onboardingCompleted"), true);

    QElapsedTimer writing;
    writing.start();
    writeHistory(sessions, lines);
    SessionPersistence::waitForSessionWrites();
    std::printf("history: %d sessions x %d lines written in %.1f s\n", sessions, lines,
                double(writing.elapsed()) / 1000.0);

    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    env.insert(QStringLiteral("TOVRA_LAUNCH_MARKER"), QStringLiteral("1"));

    std::vector<double> times;
    std::vector<double> rss;
    for (int run = 0; run < runs; ++run) {
        QProcess host;
        host.setProcessEnvironment(env);
        host.setProcessChannelMode(QProcess::SeparateChannels);
        QElapsedTimer timer;
        timer.start();
        host.start(QStringLiteral("taskset"), {QStringLiteral("-c"), QStringLiteral("0,1"), program});
        QByteArray out;
        bool shown = false;
        while (!shown && host.waitForReadyRead(30000)) {
            out += host.readAllStandardOutput();
            shown = out.contains(marker);
        }
        const double ms = double(timer.nsecsElapsed()) / 1e6;
        if (!shown) {
            std::fprintf(stderr, "run %d: no marker (%s)\n", run, host.readAllStandardError().constData());
            return 1;
        }
        const double kb = statusKB(host.processId(), "VmRSS:");
        times.push_back(ms);
        rss.push_back(kb / 1024.0);
        std::printf("run %d: list shown after %.0f ms, resident %.0f MB\n", run, ms, kb / 1024.0);
        host.terminate();
        if (!host.waitForFinished(5000)) {
            host.kill();
            host.waitForFinished(5000);
        }
    }
    std::printf("program: %s\n", qPrintable(program));
    std::printf("launch to list (%d runs, 2 CPUs): median %.0f ms [min %.0f, max %.0f] (aim < 1500 ms)\n", runs,
                bench::quantile(times, 0.5), *std::min_element(times.begin(), times.end()),
                *std::max_element(times.begin(), times.end()));
    std::printf("memory after launch: median %.0f MB [min %.0f, max %.0f] (aim < 400 MB)\n", bench::quantile(rss, 0.5),
                *std::min_element(rss.begin(), rss.end()), *std::max_element(rss.begin(), rss.end()));
    return 0;
}
