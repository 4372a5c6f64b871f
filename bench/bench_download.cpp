// The cost of a model download: a large file from a local hub (on threads of its own, at the
// speed of the loopback interface) through the hub client, against `curl -o` of the same file
// from the same hub, in pairs that alternate which goes first. Reports the client's peak
// resident memory above what the process held before the download, and both speeds with their
// ratio (median and spread over the pairs).
//
//   build/bin/bench_download [MiB=1024] [pairs=5]

#include "bulkhub.h"
#include "models/hubclient.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QFileInfo>
#include <QNetworkAccessManager>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <vector>

using namespace tovra;

namespace {

// A line of /proc/self/status in KiB ("VmRSS", "VmHWM"); -1 when it cannot be read.
qint64 statusKiB(const char *field)
{
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    // The colon ends the match at the full field name. A line such as "VmRSS:   40960 kB" loses
    // its prefix, is trimmed to "40960 kB" and yields 40960.
    const QByteArray prefix = QByteArray(field) + ':';
    for (const QByteArray &line : status.readAll().split('\n')) {
        if (line.startsWith(prefix))
            return line.mid(prefix.size()).trimmed().split(' ').value(0).toLongLong();
    }
    return -1;
}

// Starts the peak of resident memory afresh from what is resident now.
bool resetPeak()
{
    QFile refs(QStringLiteral("/proc/self/clear_refs"));
    // Writing 5 makes Linux set VmHWM back to the current VmRSS. Without that, VmHWM keeps the
    // highest value since the process began, and a later pair would inherit the peak of an earlier
    // one.
    return refs.open(QIODevice::WriteOnly) && refs.write("5") == 1;
}

struct Run
{
    double seconds = 0;
    // Filled in by viaHubClient only, with -1 when the peak could not be reset; a curl run leaves
    // it at 0.
    qint64 peakAboveBaselineKiB = 0;
    bool ok = false;
    QString error;
};

// The hub client and the destination are taken by value, so the coroutine's frame holds its own
// copies across the suspension. The two pointers refer to locals of viaHubClient, which stays in
// loop.exec() until the quit() at the end.
Task<void> downloadOnce(HubClient hub, QString destination, Run *run, QEventLoop *loop)
{
    try {
        const QStringList everyFile;
        co_await hub.downloadRepository(QStringLiteral("org/model"), QStringLiteral("main"), everyFile, destination);
        run->ok = true;
    } catch (const HubDownloadError &error) {
        run->error = error.message();
    }
    loop->quit();
}

Run viaHubClient(QNetworkAccessManager &network, const test::BulkHub &hub, const QString &destination, qint64 size)
{
    Run run;
    // The reset comes before the baseline is read, so both start from about the same resident
    // memory. The figures are for the whole process, so what the hub's threads touch during the
    // download counts as well.
    const bool peakReset = resetPeak();
    const qint64 baseline = statusKiB("VmRSS");
    QEventLoop loop;
    QElapsedTimer timer;
    timer.start();
    spawn(downloadOnce(HubClient(&network, hub.baseURL()), destination, &run, &loop));
    loop.exec();
    run.seconds = double(timer.nsecsElapsed()) / 1e9;
    // With a baseline of 40960 KiB and a peak of 61440 KiB this gives 20480 KiB, which main prints
    // as 20.0 MiB.
    run.peakAboveBaselineKiB = peakReset ? statusKiB("VmHWM") - baseline : -1;
    const QString file = destination + QStringLiteral("/weights.bin");
    if (run.ok && QFileInfo(file).size() != size) {
        run.ok = false;
        run.error = QStringLiteral("wrong size");
    }
    // Done after the clock is read, so the clean-up is not timed, and the next pair starts without
    // these files.
    QDir(destination).removeRecursively();
    return run;
}

Run viaCurl(const QString &curl, const test::BulkHub &hub, const QString &file, qint64 size)
{
    Run run;
    QProcess process;
    QElapsedTimer timer;
    timer.start();
    // -s hides the progress meter and -S still lets error messages through to standard error,
    // which is read below when the run fails. The timer is already running, so starting the
    // process counts towards curl's time.
    process.start(curl,
                  {QStringLiteral("-s"), QStringLiteral("-S"), QStringLiteral("-o"), file,
                   QString::fromUtf8(hub.fileURL().toEncoded())});
    // -1 lifts QProcess's default limit of 30 seconds, which a large file could exceed.
    const bool finished = process.waitForFinished(-1);
    run.seconds = double(timer.nsecsElapsed()) / 1e9;
    // Without -f, curl exits with 0 even when the server answers with an HTTP error page, so the
    // size is compared too.
    run.ok = finished && process.exitCode() == 0 && QFileInfo(file).size() == size;
    if (!run.ok)
        run.error = QString::fromLocal8Bit(process.readAllStandardError()).trimmed();
    QFile::remove(file);
    return run;
}

// Sorts its own copy, leaving the caller's order alone. Five values give the one at index 2, four
// the mean of those at 1 and 2; there must be at least one.
double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    const std::size_t n = values.size();
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

void printSpread(const char *what, const std::vector<double> &values, const char *unit)
{
    const auto [low, high] = std::minmax_element(values.begin(), values.end());
    std::printf("%s: median %.2f %s (spread %.2f–%.2f)\n", what, median(values), unit, *low, *high);
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const qint64 mebibytes = argc > 1 ? std::atoll(argv[1]) : 1024;
    const int pairs = argc > 2 ? std::atoi(argv[2]) : 5;
    const qint64 size = mebibytes << 20;

    const QString curl = QStandardPaths::findExecutable(QStringLiteral("curl"));
    if (curl.isEmpty()) {
        std::fprintf(stderr, "curl is not installed (scripts/install-deps.sh)\n");
        return 1;
    }
    // The temporary files and the destinations on one file system, as in the program.
    QTemporaryDir work;
    if (!work.isValid() || !QDir().mkpath(work.filePath(QStringLiteral("tmp"))))
        return 1;
    // Within one file system a finished file can be moved by a rename; between two it would have
    // to be copied, inside the timed run.
    qputenv("TMPDIR", work.filePath(QStringLiteral("tmp")).toUtf8());

    // The repository name must match the one downloadOnce asks for, and the file name the one
    // viaHubClient measures.
    test::BulkHub hub("org/model", "weights.bin", size);
    if (!hub.start()) {
        std::fprintf(stderr, "the local hub could not listen\n");
        return 1;
    }
    QNetworkAccessManager network;

    std::printf("download of %lld MiB from a local hub, %d pairs, alternating which goes first\n",
                static_cast<long long>(mebibytes), pairs);
    std::vector<double> ours;
    std::vector<double> theirs;
    std::vector<double> ratios;
    std::vector<double> peaks;
    for (int pair = 0; pair < pairs; ++pair) {
        Run client;
        Run reference;
        const QString destination = work.filePath(QStringLiteral("model"));
        const QString curlFile = work.filePath(QStringLiteral("curl.bin"));
        if (pair % 2 == 0) {
            client = viaHubClient(network, hub, destination, size);
            reference = viaCurl(curl, hub, curlFile, size);
        } else {
            reference = viaCurl(curl, hub, curlFile, size);
            client = viaHubClient(network, hub, destination, size);
        }
        // One failed run ends the bench, so the medians never include a partial transfer.
        if (!client.ok || !reference.ok) {
            std::fprintf(stderr, "pair %d failed: %s %s\n", pair + 1, qPrintable(client.error),
                         qPrintable(reference.error));
            return 1;
        }
        // Speeds are in decimal megabytes although the size is given in MiB: 1024 MiB is 1073.7
        // MB, so a run of 2 s counts as 537 MB/s.
        const double mb = double(size) / 1e6;
        ours.push_back(mb / client.seconds);
        theirs.push_back(mb / reference.seconds);
        // Taken within the pair, whose runs follow each other directly, so slow changes in the
        // machine's load affect both sides alike. The median of these ratios can differ from the
        // ratio of the two medians.
        ratios.push_back(ours.back() / theirs.back());
        peaks.push_back(double(client.peakAboveBaselineKiB) / 1024.0);
        std::printf("pair %d (%s first): hub client %.0f MB/s, peak +%.1f MiB; curl %.0f MB/s; ratio %.2f\n", pair + 1,
                    pair % 2 == 0 ? "hub client" : "curl", ours.back(), peaks.back(), theirs.back(), ratios.back());
    }
    printSpread("hub client", ours, "MB/s");
    printSpread("curl -o", theirs, "MB/s");
    printSpread("speed ratio, hub client to curl (aim: at least 0.8)", ratios, "");
    printSpread("peak resident memory above the baseline (aim: under 64 MiB)", peaks, "MiB");
    // The aims are printed for the reader and do not affect the exit code; 0 means that the pairs
    // ran through.
    return 0;
}
