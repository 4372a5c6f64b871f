// The index of the saved sessions over a long history: writes N sessions of M lines (about 36
// characters each, Japanese and English mixed, as bench_history_search) into a private data
// folder, then prints
//
// - the first build of the index (every file read), in seconds per 1,000 sessions, and the
//   index's size on disk per 1,000 sessions (after the last connection folded its log in);
// - a sync with nothing changed and a sync after one file changed (median and range of repeated
//   runs);
// - a search for a rare two-word query (one session in 100) and a common one (every session):
//   the index's candidates, then today's matching (HistorySearch::result) over the candidates'
//   files, read as the sessions queue reads them; beside `grep -c -F` of the query's first word
//   over the same files, as the ratio of the two from pairs of runs that alternate which goes
//   first (median of the pairs' ratios, with the range);
// - the peak resident memory.
//
// The folder (about 1.8 GB for 10,000 × 500) is removed at the end.
//
//   taskset -c 4 build/bin/bench_index [sessions] [segments] [runs]

#include "assist/historysearch.h"
#include "benchsupport.h"
#include "core/records/recordjson.h"
#include "core/records/sessionindex.h"
#include "core/records/sessionpersistence.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRandomGenerator>
#include <QSet>
#include <QTemporaryDir>

#include <cstdio>
#include <memory>
#include <vector>

#include <sys/resource.h>
#include <unistd.h>

using namespace tovra;

namespace {

const QStringList kJapanese{
    QStringLiteral("来期"),   QStringLiteral("予算"),   QStringLiteral("計画"),         QStringLiteral("見直し"),
    QStringLiteral("営業部"), QStringLiteral("開発"),   QStringLiteral("について"),     QStringLiteral("確認"),
    QStringLiteral("します"), QStringLiteral("お願い"), QStringLiteral("資料"),         QStringLiteral("共有"),
    QStringLiteral("次回"),   QStringLiteral("議題"),   QStringLiteral("スケジュール"), QStringLiteral("調整"),
    QStringLiteral("顧客"),   QStringLiteral("対応"),   QStringLiteral("品質"),         QStringLiteral("改善")};
const QStringList kEnglish{QStringLiteral("roadmap"),    QStringLiteral("deadline"), QStringLiteral("sprint"),
                           QStringLiteral("release"),    QStringLiteral("customer"), QStringLiteral("feedback"),
                           QStringLiteral("Kubernetes"), QStringLiteral("API"),      QStringLiteral("design"),
                           QStringLiteral("review"),     QStringLiteral("metrics"),  QStringLiteral("OKR"),
                           QStringLiteral("launch"),     QStringLiteral("budget"),   QStringLiteral("plan")};

const QString kRareQuery = QStringLiteral("terraform 移行");
const QString kRareWord = QStringLiteral("Terraform"); // as the files hold it, for grep
const QString kCommonQuery = QStringLiteral("予算 review");
const QString kCommonWord = QStringLiteral("予算");

QString line(QRandomGenerator &random)
{
    QString text;
    while (text.size() < 36) {
        if (random.bounded(3) == 0)
            text += u' ' + kEnglish.at(random.bounded(kEnglish.size())) + u' ';
        else
            text += kJapanese.at(random.bounded(kJapanese.size()));
    }
    text += QStringLiteral("。");
    return text;
}

TranscriptSession makeSession(int index, int segments, QRandomGenerator &random)
{
    TranscriptSession s;
    s.id = QUuid::createUuid();
    s.title = QStringLiteral("週次定例 %1").arg(index);
    s.startedAt = QDateTime(QDate(2023, 1, 2), QTime(9, 0), Qt::UTC).addSecs(qint64(index) * 4 * 3600);
    s.endedAt = s.startedAt.addSecs(3600);
    s.engine = QStringLiteral("SpeechAnalyzer");
    s.summary = QStringLiteral("来期の計画と進捗を確認した。");
    s.segments.reserve(segments);
    for (int j = 0; j < segments; ++j) {
        QString text = line(random);
        // One session in a hundred mentions the rare topic.
        if (index % 100 == 37 && j == segments / 2)
            text += QStringLiteral(" Terraform の移行計画");
        s.segments.append(TranscriptSegment::make(std::move(text), s.engine, j * 6.0, j * 6.0 + 5.5,
                                                  s.startedAt.addSecs(j * 6), j * 6.0));
    }
    for (int j = 0; j < 4; ++j)
        s.chat.append(ChatMessage::make(ChatMessage::Role::User, line(random), s.startedAt));
    return s;
}

long peakRssMiB()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss / 1024;
}

qint64 indexBytes(const QString &folder)
{
    qint64 bytes = 0;
    for (const QFileInfo &entry : QDir(folder).entryInfoList(QDir::Files | QDir::Hidden)) {
        if (entry.fileName().startsWith(SessionIndex::fileName()))
            bytes += entry.size();
    }
    return bytes;
}

struct Search
{
    qsizetype candidates = 0;
    qsizetype results = 0;
    double candidatesMs = 0;
};

// The index's candidates, then today's matching over their files.
Search search(SessionIndex &index, const QString &query)
{
    Search found;
    QElapsedTimer timer;
    timer.start();
    const std::optional<QList<QUuid>> candidates = index.candidates(query);
    found.candidatesMs = double(timer.nsecsElapsed()) / 1e6;
    if (!candidates) {
        std::fprintf(stderr, "no candidates for %s\n", qPrintable(query));
        return found;
    }
    found.candidates = candidates->size();
    const QStringList tokens = HistorySearch::tokens(query);
    QByteArray buffer;
    for (const QUuid &id : *candidates) {
        auto read = SessionPersistence::readStamped(index.folder() + u'/' + SessionPersistence::fileName(id), buffer);
        if (read && HistorySearch::result(read.value().session, tokens))
            ++found.results;
    }
    return found;
}

double grepMs(const QString &folder, const QString &word)
{
    QElapsedTimer timer;
    timer.start();
    QProcess grep;
    grep.setStandardOutputFile(QProcess::nullDevice());
    grep.start(QStringLiteral("grep"),
               {QStringLiteral("-r"), QStringLiteral("-c"), QStringLiteral("-F"), QStringLiteral("--include=*.json"),
                word, folder});
    grep.waitForFinished(-1);
    return double(timer.nsecsElapsed()) / 1e6;
}

using bench::Spread;
using bench::spread;

void printSearch(const char *what, SessionIndex &index, const QString &folder, const QString &query,
                 const QString &word, int runs)
{
    std::vector<double> ours, theirs, ratios, candidatesMs;
    Search last;
    for (int r = 0; r < runs; ++r) {
        double a = 0;
        double b = 0;
        const auto runOurs = [&] {
            QElapsedTimer timer;
            timer.start();
            last = search(index, query);
            a = double(timer.nsecsElapsed()) / 1e6;
        };
        if (r % 2 == 0) {
            runOurs();
            b = grepMs(folder, word);
        } else {
            b = grepMs(folder, word);
            runOurs();
        }
        ours.push_back(a);
        theirs.push_back(b);
        ratios.push_back(a / b);
        candidatesMs.push_back(last.candidatesMs);
    }
    const Spread o = spread(ours);
    const Spread g = spread(theirs);
    const Spread r = spread(ratios);
    const Spread c = spread(candidatesMs);
    std::printf("%s \"%s\": %lld candidates, %lld results\n", what, qPrintable(query),
                static_cast<long long>(last.candidates), static_cast<long long>(last.results));
    std::printf("  candidates alone      %9.1f ms (%.1f-%.1f)\n", c.median, c.low, c.high);
    std::printf("  candidates + matching %9.1f ms (%.1f-%.1f)\n", o.median, o.low, o.high);
    std::printf("  grep -c -F \"%s\"     %9.1f ms (%.1f-%.1f)\n", qPrintable(word), g.median, g.low, g.high);
    std::printf("  ratio to grep         %9.2f (%.2f-%.2f), aim: under 100 ms: %s\n", r.median, r.low, r.high,
                o.median < 100 ? "met" : "missed");
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const int sessions = argc > 1 ? std::atoi(argv[1]) : 1000;
    const int segments = argc > 2 ? std::atoi(argv[2]) : 500;
    const int runs = std::max(argc > 3 ? std::atoi(argv[3]) : 5, 3);

    QTemporaryDir home;
    qputenv("XDG_DATA_HOME", home.path().toUtf8());
    const QString folder = SessionPersistence::directory();

    // The history, written as plain files (the program's own writes sync each file to the disk,
    // which would only slow the setting up).
    QRandomGenerator random(20260302);
    qint64 bytes = 0;
    for (int i = 0; i < sessions; ++i) {
        const TranscriptSession session = makeSession(i, segments, random);
        const std::optional<QByteArray> json = json::encodeSessionFile(session);
        QFile file(folder + u'/' + SessionPersistence::fileName(session.id));
        if (!json || !file.open(QIODevice::WriteOnly) || file.write(*json) != json->size()) {
            std::fprintf(stderr, "cannot write the history\n");
            return 1;
        }
        bytes += json->size();
    }
    // On the disk before anything is measured, as a history written long ago is.
    ::sync();
    std::printf("%d sessions x %d lines, %.2f GB of session files\n", sessions, segments, double(bytes) / 1e9);
    const double per1000 = 1000.0 / sessions;

    {
        SessionIndex index(folder);
        QElapsedTimer timer;
        const double cpu = bench::cpuSeconds();
        timer.start();
        const SessionIndex::Sync built = index.sync();
        const double seconds = double(timer.nsecsElapsed()) / 1e9;
        std::printf("first build: %.2f s per 1,000 sessions (%.2f s, CPU %.2f s), %lld rows, stored: %s\n",
                    seconds * per1000, seconds, bench::cpuSeconds() - cpu, static_cast<long long>(built.rows.size()),
                    built.stored ? "yes" : "no");
    }
    std::printf("index on disk: %.1f MB per 1,000 sessions (%.1f MB)\n", double(indexBytes(folder)) / 1e6 * per1000,
                double(indexBytes(folder)) / 1e6);

    SessionIndex index(folder);
    const bench::Figures opened = bench::timed(1, [&] { index.sync(); });
    std::printf("first sync of a process, nothing changed: %.1f ms\n", opened.median);
    qsizetype read = 0;
    const double unchangedCpu = bench::cpuSeconds();
    const bench::Figures unchanged = bench::timed(runs, [&] { read += index.sync().filesRead; });
    std::printf("sync, nothing changed: %.1f ms (%.1f-%.1f), CPU %.1f ms each, %lld files read\n", unchanged.median,
                unchanged.min, unchanged.max, (bench::cpuSeconds() - unchangedCpu) * 1e3 / runs,
                static_cast<long long>(read));

    const QList<SessionIndexRow> rows = index.sync().rows;
    std::vector<double> changedMs;
    read = 0;
    for (int r = 0; r < runs; ++r) {
        const QUuid id = rows.at(r % rows.size()).id;
        SessionPersistence::updateSync(id, [r](TranscriptSession &s) { s.title = QStringLiteral("変更 %1").arg(r); });
        QElapsedTimer timer;
        timer.start();
        read += index.sync().filesRead;
        changedMs.push_back(double(timer.nsecsElapsed()) / 1e6);
    }
    const Spread changed = spread(changedMs);
    std::printf("sync, one file changed: %.1f ms (%.1f-%.1f), %lld files read in %d runs\n", changed.median,
                changed.low, changed.high, static_cast<long long>(read), runs);

    printSearch("rare", index, folder, kRareQuery, kRareWord, runs);
    printSearch("common", index, folder, kCommonQuery, kCommonWord, runs);
    std::printf("peak resident memory: %ld MB\n", peakRssMiB());
    return 0;
}
