// The index of the saved sessions over a long history: writes N sessions of M lines (about 36
// characters each, Japanese and English mixed, as bench_history_search) into a private data
// folder, then prints
//
// - the first build of the index (every file read) as a ratio to reading the same files whole
//   (pairs of runs that alternate which goes first), in seconds per 1,000 sessions, as the
//   program builds it (every row first: when the whole list is there; then the texts), and the index's size on disk as
//   a ratio to the session files' and per 1,000 sessions (after the last connection folded its log in);
// - a sync with nothing changed and a sync after one file changed (median and range of repeated
//   runs);
// - a search for a rare two-word query (one session in 100) and a common one (every session):
//   the index's candidates, then today's matching (HistorySearch::result) over the candidates'
//   files, read as the sessions queue reads them; beside `grep -c -F` of the query's first word
//   over the same files, as the ratio of the two from pairs of runs that alternate which goes
//   first (median of the pairs' ratios, with the range);
// - the peak resident memory;
// - the longest query: one token of "ka" × 50,000 over a history of [long-query sessions] sessions
//   whose every session holds "ka" in a line, as the program searches it (HistorySearch::fromIndex:
//   the index, or the files where it cannot tell) beside the plain scan of every file
//   (HistorySearch::result over each), in pairs of runs that alternate which goes first;
// - the peak resident memory of a sync that builds the index of a folder holding one session of
//   [large MB] MB (one line), beside that of the plain scan of the same folder for a query, each in
//   a process of its own (this program, started again), in pairs of runs that alternate which
//   goes first.
//
// The folders (about 1.8 GB for 10,000 × 500) are removed at the end.
//
//   taskset -c 4 build/bin/bench_index [sessions] [segments] [runs] [long-query sessions] [large MB]
//   bench_index --write FOLDER sessions segments
//       writes such a history into FOLDER, to be measured again and again
//   bench_index --build FOLDER
//       one first build of FOLDER's index (its index removed first), as the program builds it: the
//       time until the whole list, until every text, and the CPU of all threads
//   bench_index --store FOLDER [sessions] [rounds]
//       the search postings of FOLDER's first [sessions] files (1,000) made again and again on one
//       thread, their texts read first: store() and packRow() of their blocks' rows apart, in ms
//       per 1,000 sessions (median and range of [rounds] rounds), and a digest of what they made

#include "benchsupport.h"
#include "core/base/freedmemory.h"
#include "core/records/historysearch.h"
#include "core/records/recordjson.h"
#include "core/records/searchpostings.h"
#include "core/records/sessionindex.h"
#include "core/records/sessionpersistence.h"

#include <QCoreApplication>
#include <QCryptographicHash>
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

// A figure of this process's memory from /proc/self/status ("VmRSS:", "VmHWM:"), in MB.
long statusMiB(const QByteArray &field)
{
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray &line : status.readAll().split('\n')) {
        if (line.startsWith(field))
            return line.mid(field.size()).trimmed().split(' ').value(0).toLong() / 1024;
    }
    return -1;
}

// The resident memory now, in MB.
long residentMiB()
{
    return statusMiB("VmRSS:");
}

// One first build of the folder's index (its index removed first) as the program builds it: every
// row (the whole list), then the texts.
struct FirstBuild
{
    double listSeconds = 0;
    double seconds = 0;
    double cpu = 0; // of all threads
    qint64 logBytes = 0; // the index's log when it ended
    SessionIndex::Sync built;
};
FirstBuild buildAnew(const QString &folder)
{
    for (const QString &name : QDir(folder).entryList({SessionIndex::fileName() + u'*'}, QDir::Files))
        QFile::remove(folder + u'/' + name);
    SessionIndex index(folder);
    FirstBuild build;
    QElapsedTimer timer;
    const double cpu = bench::cpuSeconds();
    timer.start();
    build.built = index.sync({}, {}, SessionIndex::Texts::Later);
    build.listSeconds = double(timer.nsecsElapsed()) / 1e9;
    const SessionIndex::TextSync texts = index.indexTexts();
    build.seconds = double(timer.nsecsElapsed()) / 1e9;
    build.cpu = bench::cpuSeconds() - cpu;
    build.logBytes = QFileInfo(index.path() + QStringLiteral("-wal")).size();
    if (texts.pending != 0 || !texts.stored)
        std::fprintf(stderr, "texts left: %lld\n", static_cast<long long>(texts.pending));
    return build;
}

// The search postings of the folder's first `count` files made `rounds` times on this thread:
// store() of every session, then packRow() of each bucket's row of every block of
// SearchPostings::blockSessions sessions, timed apart.
int storeRounds(const QString &folder, int count, int rounds)
{
    std::vector<SearchedTexts> texts;
    QByteArray buffer;
    for (const QString &name : QDir(folder).entryList({QStringLiteral("*.json")}, QDir::Files, QDir::Name)) {
        if (int(texts.size()) == count)
            break;
        auto read = SessionPersistence::readStampedTexts(folder + u'/' + name, buffer);
        if (read)
            texts.push_back(std::move(read.value().texts));
    }
    if (texts.empty()) {
        std::fprintf(stderr, "no session file read\n");
        return 1;
    }
    std::vector<double> storeMs, rowMs;
    QByteArray digest;
    for (int r = 0; r < rounds; ++r) {
        QCryptographicHash hash(QCryptographicHash::Sha1);
        std::vector<SearchPostings::Stored> stored(texts.size());
        QElapsedTimer timer;
        timer.start();
        for (size_t i = 0; i < texts.size(); ++i)
            stored[i] = SearchPostings::store(texts[i]);
        storeMs.push_back(double(timer.nsecsElapsed()) / 1e6);
        std::vector<QByteArray> rows;
        timer.restart();
        for (size_t first = 0; first < stored.size(); first += SearchPostings::blockSessions) {
            for (size_t b = 0; b < size_t(SearchPostings::buckets); ++b) {
                std::array<QByteArrayView, SearchPostings::blockSessions> parts{};
                for (size_t s = first; s < std::min(stored.size(), first + SearchPostings::blockSessions); ++s)
                    parts[s - first] = stored[s].parts[b];
                rows.push_back(SearchPostings::packRow(parts));
            }
        }
        rowMs.push_back(double(timer.nsecsElapsed()) / 1e6);
        for (const SearchPostings::Stored &one : stored) {
            for (const QByteArray &part : one.parts)
                hash.addData(part);
            hash.addData(one.grams);
            for (const auto &chunk : one.chunks)
                hash.addData(chunk.second);
        }
        for (const QByteArray &row : rows)
            hash.addData(row);
        digest = hash.result().toHex();
    }
    const double per1000 = 1000.0 / double(texts.size());
    const bench::Spread s = bench::spread(storeMs);
    const bench::Spread p = bench::spread(rowMs);
    std::printf("store: %.1f ms per 1,000 sessions (%.1f-%.1f), packRow: %.1f ms (%.1f-%.1f), %zu sessions, %s\n",
                s.median * per1000, s.low * per1000, s.high * per1000, p.median * per1000, p.low * per1000,
                p.high * per1000, texts.size(), digest.constData());
    return 0;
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

// Every session file of the folder read whole, in seconds: the anchor of the first build.
double readWhole(const QString &folder)
{
    QElapsedTimer timer;
    timer.start();
    QByteArray buffer;
    qint64 total = 0;
    for (const QString &name : QDir(folder).entryList({QStringLiteral("*.json")}, QDir::Files)) {
        QFile file(folder + u'/' + name);
        if (!file.open(QIODevice::ReadOnly))
            continue;
        buffer.resize(file.size());
        total += file.read(buffer.data(), buffer.size());
    }
    const double seconds = double(timer.nsecsElapsed()) / 1e9;
    if (total == 0)
        std::fprintf(stderr, "no session file read\n");
    return seconds;
}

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

// Every session file of the folder read and matched, as a search without the index does.
qsizetype plainScan(const QString &folder, const QString &query)
{
    const QStringList tokens = HistorySearch::tokens(query);
    QByteArray buffer;
    qsizetype results = 0;
    for (const QString &name : QDir(folder).entryList({QStringLiteral("*.json")}, QDir::Files)) {
        auto read = SessionPersistence::readStamped(folder + u'/' + name, buffer);
        if (read && HistorySearch::result(read.value().session, tokens))
            ++results;
    }
    return results;
}

void printLongQuery(int sessions, int runs)
{
    QTemporaryDir folder;
    QRandomGenerator random(20261217);
    for (int i = 0; i < sessions; ++i) {
        TranscriptSession session = makeSession(i, 40, random);
        session.segments[i % 40].text += QStringLiteral(" kakapo kanban");
        const std::optional<QByteArray> json = json::encodeSessionFile(session);
        QFile file(folder.filePath(SessionPersistence::fileName(session.id)));
        if (!json || !file.open(QIODevice::WriteOnly) || file.write(*json) != json->size())
            return;
    }
    SessionIndex index(folder.path());
    index.sync();
    const QString query = QStringLiteral("ka").repeated(50000);
    std::vector<double> ours, scan;
    qsizetype found = -1;
    qsizetype scanned = -1;
    for (int r = 0; r < runs; ++r) {
        const auto runOurs = [&] {
            QElapsedTimer timer;
            timer.start();
            const std::optional<QList<HistorySearch::Found>> answer = HistorySearch::fromIndex(index, query);
            ours.push_back(double(timer.nsecsElapsed()) / 1e6);
            found = answer ? answer->size() : -1;
        };
        const auto runScan = [&] {
            QElapsedTimer timer;
            timer.start();
            scanned = plainScan(folder.path(), query);
            scan.push_back(double(timer.nsecsElapsed()) / 1e6);
        };
        if (r % 2 == 0) {
            runOurs();
            runScan();
        } else {
            runScan();
            runOurs();
        }
    }
    const Spread o = spread(ours);
    const Spread p = spread(scan);
    std::printf("longest query, \"ka\" x 50,000 over %d sessions holding \"ka\": %lld results (scan: %lld)\n", sessions,
                static_cast<long long>(found), static_cast<long long>(scanned));
    std::printf("  as the program searches %9.1f ms (%.1f-%.1f)\n", o.median, o.low, o.high);
    std::printf("  plain scan              %9.1f ms (%.1f-%.1f)\n", p.median, p.low, p.high);
}

// The peak resident memory of this program started again to index the folder or to scan it.
long childPeakMiB(const QString &mode, const QString &folder)
{
    QProcess child;
    child.start(QCoreApplication::applicationFilePath(), {mode, folder});
    child.waitForFinished(-1);
    bool ok = false;
    const long peak = QString::fromUtf8(child.readAllStandardOutput()).trimmed().toLong(&ok);
    return ok && child.exitCode() == 0 ? peak : -1;
}

void printLargeSession(int megabytes, int runs)
{
    QTemporaryDir folder;
    TranscriptSession session;
    session.id = QUuid::createUuid();
    session.title = QStringLiteral("長い記録");
    session.startedAt = QDateTime(QDate(2024, 1, 2), QTime(9, 0), Qt::UTC);
    session.engine = QStringLiteral("SpeechAnalyzer");
    QRandomGenerator random(7);
    QString text;
    text.reserve(qsizetype(megabytes) << 20);
    while (text.size() < (qsizetype(megabytes) << 20))
        text += kEnglish.at(random.bounded(kEnglish.size())) + u' ';
    session.segments.append(TranscriptSegment::make(std::move(text), session.engine, 0, 1, session.startedAt, 0));
    {
        const std::optional<QByteArray> json = json::encodeSessionFile(session);
        QFile file(folder.filePath(SessionPersistence::fileName(session.id)));
        if (!json || !file.open(QIODevice::WriteOnly) || file.write(*json) != json->size())
            return;
    }
    session = {};
    std::vector<double> indexed, scanned;
    for (int r = 0; r < runs; ++r) {
        QFile::remove(folder.filePath(SessionIndex::fileName()));
        if (r % 2 == 0) {
            indexed.push_back(double(childPeakMiB(QStringLiteral("--index"), folder.path())));
            scanned.push_back(double(childPeakMiB(QStringLiteral("--scan"), folder.path())));
        } else {
            scanned.push_back(double(childPeakMiB(QStringLiteral("--scan"), folder.path())));
            QFile::remove(folder.filePath(SessionIndex::fileName()));
            indexed.push_back(double(childPeakMiB(QStringLiteral("--index"), folder.path())));
        }
    }
    const Spread i = spread(indexed);
    const Spread p = spread(scanned);
    std::printf("one session of %d MB (one line), peak resident memory of a process:\n", megabytes);
    std::printf("  index build (sync)    %6.0f MB (%.0f-%.0f)\n", i.median, i.low, i.high);
    std::printf("  plain scan            %6.0f MB (%.0f-%.0f)\n", p.median, p.low, p.high);
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    if (argc == 3 && (qstrcmp(argv[1], "--index") == 0 || qstrcmp(argv[1], "--scan") == 0)) {
        // A child of printLargeSession().
        const QString folder = QString::fromLocal8Bit(argv[2]);
        if (qstrcmp(argv[1], "--index") == 0)
            SessionIndex(folder).sync();
        else
            plainScan(folder, kRareQuery);
        // The peak of this program alone: getrusage's would still hold the parent's, which a
        // started program inherits.
        std::printf("%ld\n", statusMiB("VmHWM:"));
        return 0;
    }
    if (argc >= 3 && qstrcmp(argv[1], "--build") == 0) {
        const QString folder = QString::fromLocal8Bit(argv[2]);
        const FirstBuild build = buildAnew(folder);
        std::printf("first build: whole list %.2f s, every text %.2f s, CPU %.2f s, log %.1f MB\n", build.listSeconds,
                    build.seconds, build.cpu, double(build.logBytes) / 1e6);
        return 0;
    }
    if (argc >= 3 && qstrcmp(argv[1], "--store") == 0)
        return storeRounds(QString::fromLocal8Bit(argv[2]), argc > 3 ? std::atoi(argv[3]) : 1000,
                           std::max(argc > 4 ? std::atoi(argv[4]) : 5, 1));
    if (argc >= 5 && qstrcmp(argv[1], "--write") == 0) {
        const QString folder = QString::fromLocal8Bit(argv[2]);
        QDir().mkpath(folder);
        QRandomGenerator random(20260302);
        for (int i = 0; i < std::atoi(argv[3]); ++i) {
            const TranscriptSession session = makeSession(i, std::atoi(argv[4]), random);
            const std::optional<QByteArray> json = json::encodeSessionFile(session);
            QFile file(folder + u'/' + SessionPersistence::fileName(session.id));
            if (!json || !file.open(QIODevice::WriteOnly) || file.write(*json) != json->size())
                return 1;
        }
        return 0;
    }
    const int sessions = argc > 1 ? std::atoi(argv[1]) : 1000;
    const int segments = argc > 2 ? std::atoi(argv[2]) : 500;
    const int runs = std::max(argc > 3 ? std::atoi(argv[3]) : 5, 3);
    const int longQuerySessions = argc > 4 ? std::atoi(argv[4]) : 2400;
    const int largeMB = argc > 5 ? std::atoi(argv[5]) : 200;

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
    // What the writing of the history left resident: the first build's own memory is above it.
    returnFreedMemory();
    const long residentBefore = residentMiB();

    // The first build (every file read and indexed, the index made anew) beside the same files
    // read whole, in pairs of runs that alternate which goes first.
    std::vector<double> buildSeconds, listSeconds, readSeconds, buildRatios;
    SessionIndex::Sync built;
    double buildCpu = 0;
    for (int r = 0; r < std::max(3, runs / 2); ++r) {
        const auto runBuild = [&] {
            const FirstBuild build = buildAnew(folder);
            listSeconds.push_back(build.listSeconds);
            buildSeconds.push_back(build.seconds);
            buildCpu = build.cpu;
            built = build.built;
        };
        const auto runRead = [&] { readSeconds.push_back(readWhole(folder)); };
        if (r % 2 == 0) {
            runBuild();
            runRead();
        } else {
            runRead();
            runBuild();
        }
        buildRatios.push_back(buildSeconds.back() / readSeconds.back());
    }
    {
        const Spread b = spread(buildSeconds);
        const Spread f = spread(readSeconds);
        const Spread r = spread(buildRatios);
        std::printf("first build: %.1f x reading the files (%.1f-%.1f; %.2f s (%.2f-%.2f) against %.3f s), %.2f s per "
                    "1,000 sessions, CPU %.2f s, %lld rows, stored: %s\n",
                    r.median, r.low, r.high, b.median, b.low, b.high, f.median, b.median * per1000, buildCpu,
                    static_cast<long long>(built.rows.size()), built.stored ? "yes" : "no");
        std::printf("  pairs:");
        for (size_t i = 0; i < buildRatios.size(); ++i)
            std::printf(" %.1f", buildRatios[i]);
        std::printf("\n");
        const Spread l = spread(listSeconds);
        std::printf("whole list: %.2f s (%.2f-%.2f), %.2f s per 1,000 sessions\n", l.median, l.low, l.high,
                    l.median * per1000);
        std::printf("peak resident memory by the end of the first builds: %ld MB (%ld MB resident before them)\n",
                    peakRssMiB(), residentBefore);
    }
    std::printf("index on disk: %.2f x the session files, %.1f MB per 1,000 sessions (%.1f MB)\n",
                double(indexBytes(folder)) / double(bytes), double(indexBytes(folder)) / 1e6 * per1000,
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
    std::fflush(stdout);
    printLongQuery(longQuerySessions, runs);
    std::fflush(stdout);
    printLargeSession(largeMB, std::min(runs, 4));
    return 0;
}
