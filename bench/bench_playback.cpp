// How promptly each of Qt Multimedia's media backends reports the playing position of a session
// recording: real speech (pocketsphinx-testdata) written as the recorder writes it (AAC in a
// fragmented .m4a), or the file given, played through the program's player backend into the sound
// server. For each backend, in runs that alternate which goes first (each in a process of its
// own: the backend is chosen once per process), it prints the length the backend read, the time
// from Play to the first position past the start, the longest time the position stood still
// while playing, and the time at which the position passed 1 s; the medians with their ranges.
//
//   build/bin/bench_playback [file.m4a] [runs]
//
// A file that does not exist is written first, from the speech. With TOVRA_BENCH_TRACE set, every
// change of the position is printed with its time.
//
// Needs a sound server: tests/support/run-with-daemons.sh --pulse -- build/bin/bench_playback

#include "platform/m4afile.h"
#include "views/audioplayer.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QTimer>

#include <algorithm>
#include <cstdio>
#include <map>
#include <vector>

using namespace tovra;

namespace {

constexpr const char *childMarker = "TOVRA_BENCH_PLAYBACK_CHILD";
constexpr const char *traceMarker = "TOVRA_BENCH_TRACE"; // each position change on standard error

struct Run
{
    double firstMove = -1; // ms from Play to the first position above 0
    double longestStill = 0; // ms the position stood still while playing
    double oneSecond = -1; // ms from Play until the position passed 1 s
    double length = 0; // s, as the backend read it
};

// One playback in this process: the position polled every 10 ms until the player stops.
int playOnce(const QString &path)
{
    std::unique_ptr<AudioOutputBackend> player = makeMediaPlayerBackend();
    double length = 0;
    bool opened = false;
    player->open(path, [&](bool ok, double duration) {
        opened = ok;
        length = duration;
        QCoreApplication::exit(0);
    });
    QTimer::singleShot(10000, [] { QCoreApplication::exit(1); });
    if (QCoreApplication::exec() != 0 || !opened) {
        std::fprintf(stderr, "the file did not open\n");
        return 1;
    }
    Run run;
    QElapsedTimer clock;
    double lastPosition = -1;
    double lastChange = 0;
    player->play();
    clock.start();
    QTimer poll;
    poll.setInterval(10);
    QObject::connect(&poll, &QTimer::timeout, [&] {
        const double now = double(clock.nsecsElapsed()) / 1e6;
        const double position = player->position();
        const bool playing = player->isPlaying();
        if (position != lastPosition) {
            if (qEnvironmentVariableIsSet(traceMarker))
                std::fprintf(stderr, "%7.0f ms  %.3f s  %s\n", now, position, playing ? "playing" : "stopped");
            lastPosition = position;
            lastChange = now;
        } else if (playing && position < length - 0.3) {
            run.longestStill = std::max(run.longestStill, now - lastChange);
        }
        if (run.firstMove < 0 && position > 0)
            run.firstMove = now;
        if (run.oneSecond < 0 && position > 1.0)
            run.oneSecond = now;
        if ((!playing && now > 500) || now > (length + 10) * 1000)
            QCoreApplication::exit(0);
    });
    poll.start();
    QCoreApplication::exec();
    std::printf("%.0f %.0f %.0f %.3f\n", run.firstMove, run.longestStill, run.oneSecond, length);
    return 0;
}

bool writeSpeech(const QString &path)
{
    const QString speech =
        QStringLiteral("/usr/share/pocketsphinx/test/data/librivox/sense_and_sensibility_01_austen_64kb-0870.wav");
    const std::optional<std::vector<float>> samples = AudioFileReader::readAll(speech, M4aWriter::sampleRate);
    M4aWriter writer;
    return samples && writer.open(path) && writer.write(samples->data(), samples->size()) && writer.finish();
}

struct Spread
{
    double median, min, max;
};

Spread spread(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return {values.at(values.size() / 2), values.front(), values.back()};
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    if (qEnvironmentVariableIsSet(childMarker))
        return playOnce(QString::fromLocal8Bit(argv[1]));

    QTemporaryDir dir;
    QString path = argc > 1 ? QString::fromLocal8Bit(argv[1]) : QString();
    if (path.isEmpty())
        path = dir.filePath(QStringLiteral("speech.m4a"));
    if (!QFile::exists(path)) {
        if (!writeSpeech(path)) {
            std::fprintf(stderr, "could not write the recording (pocketsphinx-testdata installed?)\n");
            return 1;
        }
    }
    const int runs = argc > 2 ? std::max(1, std::atoi(argv[2])) : 5;
    const QStringList backends{QStringLiteral("gstreamer"), QStringLiteral("ffmpeg")};
    std::map<QString, std::vector<Run>> results;
    for (int i = 0; i < runs; ++i) {
        for (int j = 0; j < backends.size(); ++j) {
            const QString &backend = backends[(i + j) % backends.size()];
            QProcess child;
            QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
            env.insert(QString::fromLatin1(childMarker), QStringLiteral("1"));
            env.insert(QStringLiteral("QT_MEDIA_BACKEND"), backend);
            child.setProcessEnvironment(env);
            child.setProcessChannelMode(QProcess::ForwardedErrorChannel);
            child.start(QCoreApplication::applicationFilePath(), {path});
            if (!child.waitForFinished(120000) || child.exitCode() != 0) {
                std::fprintf(stderr, "%s: the run failed\n", qPrintable(backend));
                continue;
            }
            Run run;
            if (std::sscanf(child.readAllStandardOutput().constData(), "%lf %lf %lf %lf", &run.firstMove,
                            &run.longestStill, &run.oneSecond, &run.length)
                == 4)
                results[backend].push_back(run);
        }
    }
    std::printf("backend     runs  length (s)  first move (ms)      longest stand-still (ms)  position 1 s at (ms)\n");
    for (const QString &backend : backends) {
        const std::vector<Run> &list = results[backend];
        if (list.empty())
            continue;
        std::vector<double> first, still, one, length;
        for (const Run &run : list) {
            first.push_back(run.firstMove);
            still.push_back(run.longestStill);
            one.push_back(run.oneSecond);
            length.push_back(run.length);
        }
        const Spread f = spread(first), s = spread(still), o = spread(one), l = spread(length);
        std::printf("%-10s  %4zu  %10.3f  %5.0f (%4.0f-%4.0f)  %8.0f (%4.0f-%4.0f)     %5.0f (%4.0f-%4.0f)\n",
                    qPrintable(backend), list.size(), l.median, f.median, f.min, f.max, s.median, s.min, s.max,
                    o.median, o.min, o.max);
    }
    return 0;
}
