// The main window's search over a long history, as the program runs it (HistorySearchPanel over
// HistorySearch::fromIndex), over N session files of M lines (about 36 characters each, Japanese
// and English mixed, 4 chat messages, as bench_index writes them). Prints
//
// - the index's first build (every file read) per 1,000 sessions, and its size on disk per
//   1,000 sessions, with each table's share;
// - for a rare two-word query (one session in 100), a common one (every session, about two
//   lines in five) and a common one of eight words, in milliseconds, median and range over pairs of runs that alternate
//   which side goes first with `grep -c -F` of the query's first word over the same files, and the median (range) of
//   the pairs' ratios:
//   - "first screen": what the window shows first: every matching session with its exact hit
//     count (so the summary's totals are the whole result set's), newest first, and the
//     excerpts of the first HistorySearchPanel::firstScreen results. This is the figure of the
//     aim; the other results' excerpts follow on the pool;
//   - "every excerpt": the same and then the other results' excerpts, in the panel's batches;
//   - "one call": every result with its excerpts from one fromIndex call;
//   - "hit counts": the index's answer without excerpts;
//   and the first search of an index (its connection's first reads);
// - the peak resident memory.
//
// The files are written once into `folder`/<N>x<M> and kept for the next run (about 1.8 GB for
// 10,000 × 500); the index is built there the first time too.
//
//   taskset -c 4,5 build/bin/bench_history_search [folder] [sessions] [segments] [runs]
//
// Aim: under 100 ms per query with 10,000 × 500.

#include "benchsupport.h"
#include "core/records/historysearch.h"
#include "core/records/recordjson.h"
#include "core/records/sessionindex.h"
#include "core/records/sessionpersistence.h"
#include "shell/historysearchpanel.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRandomGenerator>

#include <cstdio>
#include <vector>

#include <sqlite3.h>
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

struct Query
{
    const char *what;
    QString query;
    QString word; // for grep, as the files hold it
};
const Query kRare{"rare", QStringLiteral("terraform 移行"), QStringLiteral("Terraform")};
const Query kCommon{"common", QStringLiteral("予算 review"), QStringLiteral("予算")};
// Eight words that every session holds, each somewhere.
const Query kEight{"eight words", QStringLiteral("予算 review 計画 確認 資料 共有 開発 design"),
                   QStringLiteral("予算")};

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

qsizetype sessionFiles(const QString &folder)
{
    return QDir(folder).entryList({QStringLiteral("*.json")}, QDir::Files).size();
}

// The history's files, written unless the folder holds them from an earlier run.
bool prepare(const QString &folder, int sessions, int segments)
{
    if (sessionFiles(folder) == sessions) {
        std::printf("%d sessions x %d lines, kept from an earlier run in %s\n", sessions, segments, qPrintable(folder));
        return true;
    }
    if (!QDir(folder).removeRecursively() || !QDir().mkpath(folder))
        return false;
    QRandomGenerator random(20260302);
    qint64 bytes = 0;
    for (int i = 0; i < sessions; ++i) {
        const TranscriptSession session = makeSession(i, segments, random);
        const std::optional<QByteArray> json = json::encodeSessionFile(session);
        QFile file(folder + u'/' + SessionPersistence::fileName(session.id));
        if (!json || !file.open(QIODevice::WriteOnly) || file.write(*json) != json->size())
            return false;
        bytes += json->size();
    }
    ::sync();
    std::printf("%d sessions x %d lines written to %s: %.2f GB\n", sessions, segments, qPrintable(folder),
                double(bytes) / 1e9);
    return true;
}

long peakRssMiB()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss / 1024;
}

// The index's file and its companions, and each table's pages (SQLite's dbstat).
void printSize(const QString &path, int sessions)
{
    qint64 bytes = 0;
    for (const QString &name : {path, path + QStringLiteral("-wal"), path + QStringLiteral("-shm")})
        bytes += QFileInfo(name).size();
    const double per1000 = 1000.0 / sessions;
    std::printf("index on disk: %.1f MB per 1,000 sessions (%.1f MB)", double(bytes) / 1e6 * per1000,
                double(bytes) / 1e6);
    sqlite3 *db = nullptr;
    if (sqlite3_open_v2(QFile::encodeName(path).constData(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
        sqlite3_stmt *statement = nullptr;
        const char *sql = "SELECT CASE WHEN name LIKE 'search%' THEN 'search' WHEN name LIKE 'sqlite_autoindex%' "
                          "THEN 'sessions' ELSE name END AS part, sum(pgsize) FROM dbstat GROUP BY part "
                          "ORDER BY 2 DESC";
        if (sqlite3_prepare_v2(db, sql, -1, &statement, nullptr) == SQLITE_OK) {
            const char *separator = ": ";
            while (sqlite3_step(statement) == SQLITE_ROW) {
                std::printf("%s%s %.1f", separator, reinterpret_cast<const char *>(sqlite3_column_text(statement, 0)),
                            double(sqlite3_column_int64(statement, 1)) / 1e6 * per1000);
                separator = ", ";
            }
        }
        sqlite3_finalize(statement);
    }
    sqlite3_close(db);
    std::printf("\n");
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

struct Answer
{
    qsizetype results = 0;
    qsizetype hits = 0;
    qsizetype excerpts = 0;
};

Answer answerOf(const QList<HistorySearch::Found> &found)
{
    Answer answer;
    for (const HistorySearch::Found &one : found) {
        ++answer.results;
        answer.hits += one.hitCount;
        answer.excerpts += one.snippets.size();
    }
    return answer;
}

// Every result with its hits and excerpts, from one call.
Answer searchAll(SessionIndex &index, const QString &query)
{
    return answerOf(HistorySearch::fromIndex(index, query).value_or(QList<HistorySearch::Found>{}));
}

// As the main window's panel asks: the results with their hit counts, newest first (the list's
// order), and the excerpts of the first screen; then, when `every`, the others' in batches.
Answer searchAsShown(SessionIndex &index, const QString &query, const QHash<QUuid, qsizetype> &order, bool every)
{
    HistorySearch::IndexQuery counts;
    counts.snippets = false;
    QList<HistorySearch::Found> unordered =
        HistorySearch::fromIndex(index, query, counts).value_or(QList<HistorySearch::Found>{});
    // Each result's place looked up once, as the panel does.
    std::vector<std::pair<qsizetype, qsizetype>> places;
    places.reserve(size_t(unordered.size()));
    for (qsizetype i = 0; i < unordered.size(); ++i)
        places.emplace_back(order.value(unordered[i].id), i);
    std::sort(places.begin(), places.end());
    QList<HistorySearch::Found> found;
    found.reserve(unordered.size());
    for (const auto &[place, i] : places)
        found.append(std::move(unordered[i]));
    Answer answer = answerOf(found);
    for (qsizetype from = 0; from < found.size();) {
        const qsizetype count = from == 0 ? HistorySearchPanel::firstScreen : HistorySearchPanel::excerptBatch;
        HistorySearch::IndexQuery these;
        these.sessions = QList<QUuid>{};
        for (qsizetype i = from; i < std::min(found.size(), from + count); ++i)
            these.sessions->append(found[i].id);
        answer.excerpts +=
            answerOf(HistorySearch::fromIndex(index, query, these).value_or(QList<HistorySearch::Found>{})).excerpts;
        from += count;
        if (!every)
            break;
    }
    return answer;
}

// The index's answer alone: the sessions and their hit counts, no excerpt.
Answer countAll(SessionIndex &index, const QString &query)
{
    SessionIndex::SearchOptions options;
    options.entries = 0;
    Answer answer;
    if (const auto found = index.search(HistorySearch::tokens(query), options)) {
        for (const SessionIndex::Hit &hit : found->hits) {
            ++answer.results;
            answer.hits += hit.hitCount;
        }
    }
    return answer;
}

using bench::Spread;
using bench::spread;

void printPairs(const char *what, const QString &folder, const Query &query, int runs,
                const std::function<Answer()> &ours)
{
    std::vector<double> mine, grep, ratios;
    Answer last;
    for (int r = 0; r < runs; ++r) {
        double a = 0;
        double b = 0;
        const auto runOurs = [&] {
            QElapsedTimer timer;
            timer.start();
            last = ours();
            a = double(timer.nsecsElapsed()) / 1e6;
        };
        if (r % 2 == 0) {
            runOurs();
            b = grepMs(folder, query.word);
        } else {
            b = grepMs(folder, query.word);
            runOurs();
        }
        mine.push_back(a);
        grep.push_back(b);
        ratios.push_back(a / b);
    }
    const Spread m = spread(mine);
    const Spread g = spread(grep);
    const Spread q = spread(ratios);
    std::printf("  %-14s %7.1f ms (%.1f-%.1f); %lld results, %lld hits, %lld excerpts; grep -c -F \"%s\" %.1f ms "
                "(%.1f-%.1f); ratio %.3f (%.3f-%.3f)\n",
                what, m.median, m.low, m.high, static_cast<long long>(last.results), static_cast<long long>(last.hits),
                static_cast<long long>(last.excerpts), qPrintable(query.word), g.median, g.low, g.high, q.median, q.low,
                q.high);
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const QString root = argc > 1 ? QString::fromLocal8Bit(argv[1]) : QStringLiteral("/work/benchdata-search");
    const int sessions = argc > 2 ? std::atoi(argv[2]) : 1000;
    const int segments = argc > 3 ? std::atoi(argv[3]) : 500;
    const int runs = std::max(argc > 4 ? std::atoi(argv[4]) : 11, 3);
    const QString folder = root + QStringLiteral("/%1x%2").arg(sessions).arg(segments);
    if (!prepare(folder, sessions, segments)) {
        std::fprintf(stderr, "cannot write the history into %s\n", qPrintable(folder));
        return 1;
    }

    SessionIndex index(folder);
    QHash<QUuid, qsizetype> order; // the list's: newest first
    {
        QElapsedTimer timer;
        const double cpu = bench::cpuSeconds();
        timer.start();
        // As the program builds it: every row, then the texts of those that have none yet.
        const SessionIndex::Sync sync = index.sync({}, {}, SessionIndex::Texts::Later);
        for (qsizetype i = 0; i < sync.rows.size(); ++i)
            order.insert(sync.rows[i].id, i);
        const bool textsStored = sync.textsPending == 0 || index.indexTexts().stored;
        const double seconds = double(timer.nsecsElapsed()) / 1e9;
        if (!sync.stored || !textsStored) {
            std::fprintf(stderr, "the index was not stored\n");
            return 1;
        }
        if (sync.filesRead > 0)
            std::printf("index built: %.2f s per 1,000 sessions (%.1f s, CPU %.1f s), %lld files read\n",
                        seconds * 1000.0 / sessions, seconds, bench::cpuSeconds() - cpu,
                        static_cast<long long>(sync.filesRead));
        else
            std::printf("index kept from an earlier run, synced in %.0f ms\n", seconds * 1e3);
    }
    printSize(index.path(), sessions);

    for (const Query &query : {kRare, kCommon, kEight}) {
        std::printf("%s \"%s\":\n", query.what, qPrintable(query.query));
        {
            SessionIndex fresh(folder); // a process's first search: its connection's first reads
            fresh.sync();
            QElapsedTimer timer;
            timer.start();
            const Answer first = searchAsShown(fresh, query.query, order, false);
            std::printf("  %-14s %7.1f ms, %lld results (the first screen of an index just opened)\n", "first search",
                        double(timer.nsecsElapsed()) / 1e6, static_cast<long long>(first.results));
        }
        printPairs("first screen", folder, query, runs,
                   [&] { return searchAsShown(index, query.query, order, false); });
        printPairs("every excerpt", folder, query, runs,
                   [&] { return searchAsShown(index, query.query, order, true); });
        printPairs("one call", folder, query, runs, [&] { return searchAll(index, query.query); });
        printPairs("hit counts", folder, query, runs, [&] { return countAll(index, query.query); });
    }
    std::printf("peak resident memory: %ld MB\n", peakRssMiB());
    return 0;
}
