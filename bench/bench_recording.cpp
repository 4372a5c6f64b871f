// The whole program recording a long speech file against PocketSphinx decoding the same audio
// alone. The audio: people's recordings from pocketsphinx-testdata and alsa-utils, taking turns
// with pauses, repeated to the length asked for, written as a WAV file. One side starts the
// built `tovra` with ORVANE_AUTOSTART=1 and ORVANE_TESTWAV (so it plays the file at real-time
// pace through the voice gate into the system speech engine, autosaving as lines arrive) in a
// home of its own, and ends it with SIGTERM once the engine's stream has ended; the other side
// is this program again, opening PocketSphinx and decoding the file at the same pace. Each side
// is a process of its own, measured by the kernel (user + system CPU, peak resident memory).
// Pairs of runs alternate which side goes first; the figure is the median of the pairs' ratios
// of CPU time, with its range.
//
//   build/bin/bench_recording [minutes of audio, default 1] [pairs, default 3]
//
// Each run takes the audio's length; the 10-minute figure (bench_recording 10 3) takes an hour.

#include "benchsupport.h"
#include "core/settings/appsettings.h"
#include "core/settings/settingsstore.h"
#include "platform/m4afile.h"
#include "platform/speechrecognizer.h"
#include "spokendialogue.h"

#include <QCoreApplication>
#include <QDataStream>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>

#include <algorithm>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace tovra;
using tovra::bench::quantile;
using namespace tovra::test;

namespace {

struct Usage
{
    double cpu = 0; // user + system seconds
    double peakMB = 0; // peak resident set
    double wall = 0;
    bool ok = false;
};

// About `seconds` of people speaking in turns, as 16 kHz samples.
std::vector<float> speech(double seconds)
{
    QString error;
    const auto round = SpokenDialogue::join({SpokenDialogue::librivoxReader(), SpokenDialogue::channelTestWoman(),
                                             SpokenDialogue::cardCaller(), SpokenDialogue::pocketsphinxSpeaker()},
                                            1.0, &error);
    if (!round) {
        std::fprintf(stderr, "speech recordings: %s\n", qPrintable(error));
        return {};
    }
    std::vector<float> audio;
    const auto wanted = std::size_t(seconds * 16000);
    while (audio.size() < wanted)
        audio.insert(audio.end(), round->samples.begin(), round->samples.end());
    audio.resize(wanted);
    return audio;
}

bool writeWAV(const QString &path, const std::vector<float> &samples)
{
    QByteArray bytes;
    QDataStream out(&bytes, QIODevice::WriteOnly);
    out.setByteOrder(QDataStream::LittleEndian);
    const auto dataBytes = quint32(samples.size() * 2);
    out.writeRawData("RIFF", 4);
    out << quint32(36 + dataBytes);
    out.writeRawData("WAVEfmt ", 8);
    out << quint32(16) << quint16(1) << quint16(1) << quint32(16000) << quint32(32000) << quint16(2) << quint16(16);
    out.writeRawData("data", 4);
    out << dataBytes;
    for (float v : samples)
        out << qint16(std::lround(std::clamp(v, -1.0f, 1.0f) * 32767));
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size();
}

// Starts `program` with `args` and the environment entries `env` added; -1 when it cannot.
pid_t launch(const QByteArray &program, const QList<QByteArray> &args, const QList<QByteArray> &env)
{
    std::vector<char *> argv;
    argv.push_back(const_cast<char *>(program.constData()));
    for (const QByteArray &a : args)
        argv.push_back(const_cast<char *>(a.constData()));
    argv.push_back(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        // The program's status lines would mix with the figures.
        const int quiet = open("/dev/null", O_WRONLY);
        if (quiet >= 0)
            dup2(quiet, STDOUT_FILENO);
        for (const QByteArray &entry : env)
            putenv(const_cast<char *>(entry.constData()));
        execv(program.constData(), argv.data());
        _exit(127);
    }
    return pid;
}

Usage reap(pid_t pid, const QElapsedTimer &wall)
{
    int status = 0;
    rusage ru{};
    Usage usage;
    if (wait4(pid, &status, 0, &ru) != pid)
        return usage;
    usage.wall = double(wall.nsecsElapsed()) / 1e9;
    usage.cpu =
        double(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) + double(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
    usage.peakMB = double(ru.ru_maxrss) / 1024.0;
    usage.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    return usage;
}

// The program recording the file in a fresh home, until its engine's stream has ended.
Usage runProgram(const QString &wav, int *lines)
{
    QTemporaryDir home;
    for (const char *folder : {"data", "config/Tovra", "cache", "runtime"})
        QDir().mkpath(home.filePath(QString::fromLatin1(folder)));
    QFile::setPermissions(home.filePath(QStringLiteral("runtime")),
                          QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    {
        // No web search: suggestions off; recognition in English.
        const auto defaults = SettingsStore::openFile(home.filePath(QStringLiteral("config/Tovra/defaults.json")));
        AppSettings settings(*defaults);
        settings.setWebSuggestEnabled(false);
        settings.setLocaleID(QStringLiteral("en-US"));
    }
    const QByteArray root = QFile::encodeName(home.path());
    const QList<QByteArray> env{"HOME=" + root,
                                "XDG_DATA_HOME=" + root + "/data",
                                "XDG_CONFIG_HOME=" + root + "/config",
                                "XDG_CACHE_HOME=" + root + "/cache",
                                "XDG_RUNTIME_DIR=" + root + "/runtime",
                                "DBUS_SYSTEM_BUS_ADDRESS=unix:path=" + root + "/no-bus",
                                "QT_QPA_PLATFORM=offscreen",
                                "ORVANE_AUTOSTART=1",
                                "ORVANE_TESTWAV=" + QFile::encodeName(wav)};
    QElapsedTimer wall;
    wall.start();
    const pid_t pid = launch(QByteArrayLiteral(TOVRA_PROGRAM), {}, env);
    if (pid < 0)
        return {};
    // Polls the debug log for the end of the engine's stream (the bench's own waiting is not
    // measured: the kernel counts the child's time).
    QFile log(home.filePath(QStringLiteral("runtime/tovra.log")));
    for (;;) {
        std::this_thread::sleep_for(std::chrono::milliseconds(250));
        if (!log.isOpen())
            (void)log.open(QIODevice::ReadOnly);
        if (log.isOpen()) {
            log.seek(0);
            if (log.readAll().contains("updates stream finished"))
                break;
        }
        int status = 0;
        if (waitpid(pid, &status, WNOHANG) == pid) {
            std::fprintf(stderr, "the program ended early\n");
            return {};
        }
    }
    kill(pid, SIGTERM);
    const Usage usage = reap(pid, wall);
    QFile saved(home.filePath(QStringLiteral("data/Tovra/current-session.json")));
    *lines = saved.open(QIODevice::ReadOnly) ? int(saved.readAll().count("\"text\"")) : 0;
    return usage;
}

// This program in its decoding mode.
Usage runAlone(const QString &wav)
{
    QElapsedTimer wall;
    wall.start();
    const pid_t pid = launch(QFile::encodeName(QCoreApplication::applicationFilePath()),
                             {QByteArrayLiteral("--decode"), QFile::encodeName(wav)}, {});
    return pid < 0 ? Usage() : reap(pid, wall);
}

// PocketSphinx alone over the file, one 100 ms buffer every 100 ms, as the program's speech
// thread receives them: the same work done in one burst costs markedly less CPU time (the
// processor's clock and caches stay up), which would make any paced program look dear.
int decode(const QString &wav)
{
    SpeechRecognizer recognizer;
    if (!recognizer.open(QStringLiteral("en-US"))) {
        std::fprintf(stderr, "%s\n", qPrintable(recognizer.errorString()));
        return 1;
    }
    AudioFileReader reader;
    if (!reader.open(wav))
        return 1;
    std::vector<float> chunk;
    auto due = std::chrono::steady_clock::now();
    while (chunk.clear(), reader.read(chunk, 1600)) {
        recognizer.process(chunk.data(), chunk.size());
        due += std::chrono::milliseconds(100);
        std::this_thread::sleep_until(due);
    }
    recognizer.finishUtterance();
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    if (argc == 3 && qstrcmp(argv[1], "--decode") == 0)
        return decode(QFile::decodeName(argv[2]));

    const double minutes = argc > 1 ? std::max(0.1, std::atof(argv[1])) : 1.0;
    const int pairs = argc > 2 ? std::max(1, std::atoi(argv[2])) : 3;
    QTemporaryDir dir;
    const QString wav = dir.filePath(QStringLiteral("speech.wav"));
    const std::vector<float> audio = speech(minutes * 60);
    if (audio.empty() || !writeWAV(wav, audio))
        return 1;
    const double audioMinutes = double(audio.size()) / 16000 / 60;

    std::vector<double> programCPU, aloneCPU, ratios, programPeak, alonePeak, programWall;
    int lines = 0;
    for (int pair = 0; pair < pairs; ++pair) {
        Usage program;
        Usage alone;
        if (pair % 2 == 0) {
            program = runProgram(wav, &lines);
            alone = runAlone(wav);
        } else {
            alone = runAlone(wav);
            program = runProgram(wav, &lines);
        }
        if (!program.ok || !alone.ok) {
            std::fprintf(stderr, "pair %d failed (program %d, alone %d)\n", pair, program.ok, alone.ok);
            return 1;
        }
        std::printf("pair %d: program CPU %.2f s (%.1f s wall, %.0f MB), PocketSphinx alone CPU %.2f s (%.0f MB)\n",
                    pair, program.cpu, program.wall, program.peakMB, alone.cpu, alone.peakMB);
        std::fflush(stdout);
        programCPU.push_back(program.cpu / audioMinutes);
        aloneCPU.push_back(alone.cpu / audioMinutes);
        ratios.push_back(program.cpu / alone.cpu);
        programPeak.push_back(program.peakMB);
        alonePeak.push_back(alone.peakMB);
        programWall.push_back(program.wall / (audioMinutes * 60));
    }

    std::printf("audio: %.1f min of speech, %d pairs of runs\n", audioMinutes, pairs);
    std::printf("program:            CPU %.2f s per minute of audio, %.3f × real time, peak %.0f MB, %d lines "
                "(medians)\n",
                quantile(programCPU, 0.5), quantile(programWall, 0.5), quantile(programPeak, 0.5), lines);
    std::printf("PocketSphinx alone: CPU %.2f s per minute of audio, peak %.0f MB (medians)\n", quantile(aloneCPU, 0.5),
                quantile(alonePeak, 0.5));
    std::printf("program / alone CPU: median %.3f (range %.3f .. %.3f)\n", quantile(ratios, 0.5), quantile(ratios, 0.0),
                quantile(ratios, 1.0));
    return 0;
}
