// The main window's search over a long history: 1,000 sessions of 500 lines (about 40
// characters each, Japanese and English mixed) and a two-word query, results and excerpts
// built, as on every keystroke. Prints milliseconds per query (median and spread of repeated
// queries) for the main window's call with its prefilter, for a query that every session
// matches, and without a prefilter; and the heap the search needs (the prefilter plus the
// results) against the heap of the loaded sessions.
//
//   taskset -c 0 build/bin/bench_history_search [sessions] [segments] [repeats]
//
// Aims: under 100 ms per query (the list keeps up with typing); the search's memory no more
// than twice the loaded sessions.

#include "assist/historysearch.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QRandomGenerator>

#include <algorithm>
#include <cstdio>
#include <malloc.h>
#include <vector>

using namespace tovra;

namespace {

size_t heapBytes()
{
    return mallinfo2().uordblks;
}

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

QList<TranscriptSession> makeHistory(int sessions, int segments)
{
    QRandomGenerator random(20260302);
    QList<TranscriptSession> history;
    history.reserve(sessions);
    const QDateTime start(QDate(2025, 1, 6), QTime(9, 0), Qt::UTC);
    for (int i = 0; i < sessions; ++i) {
        TranscriptSession s;
        s.id = QUuid::createUuid();
        s.title = QStringLiteral("週次定例 %1").arg(i);
        s.startedAt = start.addSecs(qint64(i) * 8 * 3600);
        s.engine = QStringLiteral("SpeechAnalyzer");
        s.summary = QStringLiteral("来期の計画と進捗を確認した。");
        s.segments.reserve(segments);
        for (int j = 0; j < segments; ++j) {
            QString text = line(random);
            // One session in ten mentions the rare topic somewhere.
            if (i % 10 == 3 && j == segments / 2)
                text += QStringLiteral(" Terraform の移行計画");
            s.segments.append(TranscriptSegment::make(std::move(text), s.engine, j * 6.0, j * 6.0 + 5.5,
                                                      s.startedAt.addSecs(j * 6), j * 6.0));
        }
        for (int j = 0; j < 4; ++j)
            s.chat.append(ChatMessage::make(ChatMessage::Role::User, line(random), s.startedAt));
        history.append(std::move(s));
    }
    return history;
}

struct Figures
{
    double median = 0;
    double low = 0;
    double high = 0;
    qsizetype results = 0;
    size_t peakHeap = 0; // bytes the results hold while they live
};

Figures measure(const QList<TranscriptSession> &history, const QString &query, const QHash<QUuid, QString> &prefilter,
                int repeats)
{
    std::vector<double> ms;
    Figures figures;
    for (int i = 0; i < repeats; ++i) {
        const size_t before = heapBytes();
        QElapsedTimer timer;
        timer.start();
        const QList<HistorySearch::Result> found = HistorySearch::results(history, query, prefilter);
        ms.push_back(double(timer.nsecsElapsed()) / 1e6);
        figures.results = found.size();
        figures.peakHeap = std::max(figures.peakHeap, heapBytes() - std::min(before, heapBytes()));
    }
    std::sort(ms.begin(), ms.end());
    figures.median = ms.at(ms.size() / 2);
    figures.low = ms.front();
    figures.high = ms.back();
    return figures;
}

void print(const char *what, const Figures &f)
{
    std::printf("%-44s %8.2f ms per query (min %.2f, max %.2f), %lld results, results hold %.1f MB\n", what, f.median,
                f.low, f.high, static_cast<long long>(f.results), double(f.peakHeap) / 1e6);
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const int sessions = argc > 1 ? std::atoi(argv[1]) : 1000;
    const int segments = argc > 2 ? std::atoi(argv[2]) : 500;
    const int repeats = argc > 3 ? std::atoi(argv[3]) : 15;

    const size_t empty = heapBytes();
    const QList<TranscriptSession> history = makeHistory(sessions, segments);
    const size_t loaded = heapBytes() - empty;

    // What the main window builds once when it loads the list.
    const size_t beforePrefilter = heapBytes();
    QElapsedTimer build;
    build.start();
    QHash<QUuid, QString> prefilter;
    prefilter.reserve(history.size());
    for (const TranscriptSession &s : history)
        prefilter.insert(s.id, HistorySearch::prefilterText(s));
    const double buildMs = double(build.nsecsElapsed()) / 1e6;
    const size_t prefilterBytes = heapBytes() - beforePrefilter;

    std::printf("%d sessions x %d lines, %.1f MB of sessions on the heap\n", sessions, segments, double(loaded) / 1e6);
    std::printf("prefilter built once in %.0f ms, %.1f MB\n", buildMs, double(prefilterBytes) / 1e6);

    const Figures rare = measure(history, QStringLiteral("terraform 移行"), prefilter, repeats);
    const Figures everywhere = measure(history, QStringLiteral("予算 review"), prefilter, repeats);
    const Figures rareUnfiltered = measure(history, QStringLiteral("terraform 移行"), {}, repeats);
    const Figures everywhereUnfiltered = measure(history, QStringLiteral("予算 review"), {}, repeats);
    print("with prefilter, 1 session in 10 matches:", rare);
    print("with prefilter, every session matches:", everywhere);
    print("no prefilter, 1 session in 10 matches:", rareUnfiltered);
    print("no prefilter, every session matches:", everywhereUnfiltered);

    const size_t searchBytes = prefilterBytes + std::max({rare.peakHeap, everywhere.peakHeap});
    std::printf("search memory %.1f MB = %.2f x the loaded sessions (aim: at most 2)\n", double(searchBytes) / 1e6,
                double(searchBytes) / double(loaded));
    std::printf("aim: under 100 ms per query with the prefilter: %s\n",
                std::max(rare.median, everywhere.median) < 100 ? "met" : "missed");
    return 0;
}
