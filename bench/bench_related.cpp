// The two things done over a whole history or a whole transcript when the user looks at a session
// and asks about it:
// - the related past sessions of one session against 1,000 saved ones (titles of numbered
//   recurring meetings, one-off meetings and watched videos in Japanese and English, two to eight
//   attendees from a pool of 60 people, a third of the sessions in one of 30 recurring series), as
//   the saved-session view computes them each time it is shown (limit 6, threshold 0.18);
// - the user text of one chat question about a 3-hour transcript of 10,000 segments, within the
//   budget of each kind of backend: the transcript joined from its segments and its end kept
//   (a local server, a hosted API), or the on-device selection of summary, related and recent
//   utterances; then the frame with the earlier exchange.
// Prints milliseconds per call (median and spread over repeated calls) and the sizes produced.
//
//   taskset -c 0 build/bin/bench_related [sessions] [segments] [runs]
//
// Aims: under 20 ms per scoring; under 10 ms per prompt.

#include "assist/chatcontext.h"
#include "assist/relatedsessions.h"
#include "core/records/sessionpersistence.h"

#include "benchsupport.h"
#include "core/text/graphemes.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QRandomGenerator>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <vector>

using namespace tovra;
using tovra::bench::Figures;
using tovra::bench::timed;

namespace {

const QStringList kSeries{
    QStringLiteral("週次定例"),
    QStringLiteral("Weekly sync"),
    QStringLiteral("営業部 定例会議"),
    QStringLiteral("開発チーム朝会"),
    QStringLiteral("Sprint review"),
    QStringLiteral("1on1 田中さん"),
    QStringLiteral("品質改善ミーティング"),
    QStringLiteral("Design review"),
    QStringLiteral("採用面接 振り返り"),
    QStringLiteral("Product roadmap"),
    QStringLiteral("経営会議"),
    QStringLiteral("顧客A社 定例"),
};
const QStringList kOneOff{
    QStringLiteral("来期予算の打ち合わせ"),
    QStringLiteral("Kickoff: mobile app"),
    QStringLiteral("障害報告会"),
    QStringLiteral("新人研修 オリエンテーション"),
    QStringLiteral("Vendor call"),
    QStringLiteral("展示会の準備"),
    QStringLiteral("セキュリティ監査ヒアリング"),
    QStringLiteral("Offsite planning"),
    QStringLiteral("【録画】基調講演 2026"),
    QStringLiteral("YouTube: Rust入門 第3回"),
};

QString person(int i)
{
    static const QStringList names{QStringLiteral("tanaka"),  QStringLiteral("suzuki"),   QStringLiteral("sato"),
                                   QStringLiteral("ito"),     QStringLiteral("watanabe"), QStringLiteral("smith"),
                                   QStringLiteral("jones"),   QStringLiteral("kim"),      QStringLiteral("garcia"),
                                   QStringLiteral("yamamoto")};
    return QStringLiteral("%1.%2@Example.co.jp").arg(names.at(i % names.size())).arg(i / names.size());
}

QList<TranscriptSession> makeHistory(int count)
{
    QRandomGenerator random(20261215);
    QList<TranscriptSession> sessions;
    const QDateTime start(QDate(2024, 1, 8), QTime(10, 0));
    for (int i = 0; i < count; ++i) {
        TranscriptSession s;
        s.id = QUuid::createUuid();
        s.startedAt = start.addSecs(qint64(i) * 15 * 3600);
        s.endedAt = s.startedAt.addSecs(3600);
        s.engine = QStringLiteral("system");
        const int kind = random.bounded(3);
        if (kind == 0) { // one of the recurring series, bound to its calendar event
            const int series = random.bounded(30);
            s.eventTitle = kSeries.at(series % kSeries.size()) + QStringLiteral(" #%1").arg(i / 30 + 1);
            s.title = *s.eventTitle;
            s.recurringEventId = QStringLiteral("series-%1").arg(series);
        } else if (kind == 1) { // a one-off meeting with an event
            s.eventTitle = kOneOff.at(random.bounded(kOneOff.size()));
            s.title = *s.eventTitle;
        } else { // no event: a dated default title or a written one
            s.title = random.bounded(2) ? QStringLiteral("セッション %1").arg(s.startedAt.toString(u"MM/dd HH:mm"))
                                        : kOneOff.at(random.bounded(kOneOff.size())) + QStringLiteral(" メモ");
        }
        if (kind != 2) {
            QList<QString> attendees;
            const int n = 2 + random.bounded(7);
            for (int j = 0; j < n; ++j)
                attendees.append(person(random.bounded(60)));
            s.attendees = attendees;
        }
        sessions.append(std::move(s));
    }
    return sessions;
}

void measureScoring(int sessions, int runs)
{
    const QList<TranscriptSession> records = makeHistory(sessions);
    // What the views score: the saved sessions' index rows.
    QList<SessionIndexRow> history;
    for (const TranscriptSession &record : records)
        history.append(SessionIndexRow::of(record, SessionPersistence::fileName(record.id), FileStamp{}));
    const QString title = QStringLiteral("週次定例 #42");
    const QStringList attendees{person(0), person(11), person(22), person(33), person(44)};
    const std::optional<QString> series = QStringLiteral("series-0");
    const std::optional<QUuid> self = history.at(history.size() / 2).id;
    qsizetype found = 0;
    double best = 0;
    const Figures f = timed(runs, [&] {
        const QList<RelatedSessionsService::Match> matches =
            RelatedSessionsService::related(title, attendees, series, self, history, 6, 0.18);
        found = matches.size();
        best = matches.isEmpty() ? 0 : matches.first().score;
    });
    std::printf("related sessions of one session in %d: %7.2f ms per scoring (min %.2f, max %.2f, %d runs), %lld "
                "matches, best %.2f\n",
                sessions, f.median, f.min, f.max, runs, static_cast<long long>(found), best);
    std::printf("  aim: under 20 ms per scoring: %s\n", f.median < 20 ? "met" : "missed");
}

const QStringList kLines{
    QStringLiteral("それでは定刻になりましたので、週次の定例を始めたいと思います。"),
    QStringLiteral("まず先週の宿題だった見積もりの件ですが、先方から回答が来ています。"),
    QStringLiteral("はい、金額は概ね合意できそうですが、納期についてもう少し詰めたいとのことでした。"),
    QStringLiteral("来期の予算配分について、広告費を一割ほど削る案が出ています。"),
    QStringLiteral("採用計画は四月開始で進めて、面接官をあと二名追加したいです。"),
    QStringLiteral("The release candidate goes out on Friday if QA signs off."),
    QStringLiteral("品質の指標としては不具合の再発率を追っていくのがいいと思います。"),
    QStringLiteral("顧客A社への提案資料は来週水曜までに固めましょう。"),
    QStringLiteral("えーと、それについては確認してから改めてご連絡します。"),
    QStringLiteral("リリースのスケジュールは二週間後ろ倒しになる可能性があります。"),
};

// The chat's stand-in system text, of the length a chat instruction has.
const QString kSystem = QStringLiteral(
    "あなたは会議アシスタントです。与えられた文字起こしと過去の文脈だけを根拠に、ユーザーの質問に日本語で簡潔に答えてく"
    "ださい。文字起こしには誤認識が含まれることがあります。根拠が見つからない場合は推測せず、その旨を伝えてください。");

void measurePrompt(const char *what, AIBackend backend, const QStringList &segments, int runs,
                   const QString &question = QStringLiteral("予算配分と採用計画について、何が決まりましたか?"))
{
    const QString summary = QStringLiteral("- 来期予算の配分を確認し、広告費を一割削る方向で合意した。\n- "
                                           "採用計画は四月開始で進め、面接官を二名追加する。\n"
                                           "- 顧客A社への提案は来週水曜までに資料を固める。");
    QList<ChatMessage> prior;
    const QDateTime now = QDateTime::currentDateTime();
    for (int i = 0; i < 3; ++i) {
        prior.append(
            ChatMessage::make(ChatMessage::Role::User, QStringLiteral("見積もりの件はどうなりましたか?"), now));
        prior.append(ChatMessage::make(ChatMessage::Role::Assistant, kLines.at(1) + kLines.at(2) + kLines.at(9), now));
    }
    const bool onDevice = backend == AIBackend::OnDevice;
    const qsizetype budget = ChatContext::budget(backend, 0, kSystem);
    qsizetype characters = 0;
    const Figures f = timed(runs, [&] {
        const QString context = onDevice
            ? ChatContext::composeOnDeviceContext(summary, segments, question, budget, false)
            : ChatContext::clippedTranscript(segments.join(u'\n'), budget, false);
        const QString prompt = ChatContext::composePrompt(context, question, prior, onDevice ? 1 : 3,
                                                          onDevice ? 400 : 800, QStringLiteral("週次定例 #42"), false);
        characters = Graphemes::count(prompt);
    });
    std::printf("%-44s %7.2f ms per prompt (min %.2f, max %.2f, %d runs), budget %lld, prompt %lld characters\n", what,
                f.median, f.min, f.max, runs, static_cast<long long>(budget), static_cast<long long>(characters));
    if (!onDevice) {
        qsizetype joined = 0;
        const Figures join = timed(runs, [&] { joined = segments.join(u'\n').size(); });
        std::printf("  of which joining the segments %.2f ms (min %.2f, max %.2f), %lld code units\n", join.median,
                    join.min, join.max, static_cast<long long>(joined));
        // One pass of the grapheme finder over the whole transcript, as counting its characters takes.
        const QString text = segments.join(u'\n');
        const Figures count = timed(runs, [&] { joined = Graphemes::count(text); });
        std::printf("  one count of the transcript's characters %.2f ms (min %.2f, max %.2f)\n", count.median,
                    count.min, count.max);
    }
    std::printf("  aim: under 10 ms per prompt: %s\n", f.median < 10 ? "met" : "missed");
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const int sessions = argc > 1 ? std::atoi(argv[1]) : 1000;
    const int segments = argc > 2 ? std::atoi(argv[2]) : 10000;
    const int runs = argc > 3 ? std::atoi(argv[3]) : 41;

    measureScoring(sessions, runs);

    QRandomGenerator random(20261216);
    QStringList transcript;
    transcript.reserve(segments);
    for (int i = 0; i < segments; ++i)
        transcript.append(kLines.at(random.bounded(kLines.size())));
    qsizetype total = 0;
    for (const QString &line : std::as_const(transcript))
        total += Graphemes::count(line);
    std::printf("chat prompt over %d segments, %lld characters of transcript\n", segments,
                static_cast<long long>(total));
    measurePrompt("local server (transcript end):", AIBackend::LocalModel, transcript, runs);
    measurePrompt("hosted API (transcript end):", AIBackend::OpenAIAPI, transcript, runs);
    measurePrompt("on-device (summary, related, recent):", AIBackend::OnDevice, transcript, runs);
    // No utterance shares a key with this question: every segment is searched.
    measurePrompt("on-device, a question found nowhere:", AIBackend::OnDevice, transcript, runs,
                  QStringLiteral("Kubernetesクラスタの移行手順は?"));
    return 0;
}
