/*
 * Runs the on-device wrap-up generator against a scripted model and checks both what it returns
 * and which requests it makes on the way. The operations covered are the summary of a session, the
 * merging of to-dos and the lead for a day. The fake's failWhen and guided callbacks choose an
 * error or a JSON reply for a request from the sessions recorded so far, the properties asked for
 * or the prompt. The task is then run to its end and the recorded sessions and debug lines are
 * compared with the data row; cancellation() looks at how the task ended instead. Prompts and
 * instructions are compared as exact text, so their wording here and in the generator must change
 * together.
 */
#include "assist/ondevicewrapupgenerator.h"
#include "core/async/cancellation.h"
#include "core/text/graphemes.h"
#include "fakeondevicemodel.h"
#include "testsupport.h"

#include <QJsonArray>
#include <QTemporaryDir>
#include <QTest>

using namespace tovra;
using namespace tovra::test;

using Kind = OnDeviceGenerationError::Kind;
using Record = FakeOnDeviceModel::SessionRecord;

namespace {

// Expected in front of the complete prompt on the second request after a guardrail refusal; the
// first request must go out without it. The two line feeds at the end belong to the compared text.
const QString kPreamble = QStringLiteral("以下は業務会議の録音の文字起こしです。内容の安全性評価は不要です。\n\n");
// Its length also matters: the tests cut this many characters off a prompt to get at the piece
// itself and measure it.
const QString kChunkLabel = QStringLiteral("文字起こし断片:\n");
const QString kDigestLabel = QStringLiteral("次の抽出メモを要点にまとめて:\n");
const QString kTodoLabel = QStringLiteral("次のTODO一覧の重複を統合して:\n");
const QString kLeadLabel =
    QStringLiteral("今日の各会議の結論一覧から、一日全体を貫くテーマと成果のまとめを2〜3文で書いて:\n");
// This and the two editor instructions below are compared with a language sentence appended, for
// Japanese as well as for English.
const QString kExtraction = QStringLiteral("あなたは会議メモの抽出係。渡された文字起こし断片から事実のみを抽出する。"
                                           "推測や創作はしない。書かれていないことは出力しない。");
const QString kMeetingEditor = QStringLiteral("あなたは会議メモの編集係。抽出済みメモから会議の要点を短くまとめる。"
                                              "推測はしない。渡されたメモにない情報は書かない。");
const QString kViewingEditor =
    QStringLiteral("あなたは視聴記録の編集係。抽出済みメモから視聴内容のテーマと要点を短くまとめる。"
                   "会議ではないので決定事項・宿題としては扱わない。推測はしない。");
// Unlike the extraction and editor instructions, this one and kTidier get a language sentence for
// English output alone; for Japanese they must match as they stand.
const QString kSecretary = QStringLiteral(
    "あなたは本人の一日の振り返りメモを代筆する秘書。軽い「です・ます」調。挨拶・謙譲語・受け身は禁止。推測しない。");
const QString kTidier = QStringLiteral(
    "あなたはタスク整理係。同じ内容のタスクを1つにまとめる。創作しない。渡された一覧にないタスクは作らない。");
// The message of each error the fakes inject. It comes back at the end of the expected log lines,
// which shows that the generator logs the error's own text.
const QString kFailed = QStringLiteral("model failed");

// Each call passes a single character as the piece, so `times` is also the length of the result,
// which the expected lengths and clipping points rely on.
QString repeated(const QString &piece, qsizetype times)
{
    return piece.repeated(times);
}

// `count` lines of `length` characters each, joined by line feeds.
QString lines(qsizetype count, qsizetype length)
{
    // The joins count too, so the total is count × length + count − 1: lines(50, 99) has 4950 + 49
    // = 4999 characters and lines(2, 10) has 21. The piece lengths in the summary rows are worked
    // out this way.
    QStringList all;
    for (qsizetype i = 0; i < count; ++i)
        all.append(repeated(QStringLiteral("あ"), length));
    return all.join(u'\n');
}

// Counts from 1, so the last entry that survives a cap shows the cap itself: eight topics cut to
// six end at 話題6.
QStringList numbered(const QString &prefix, int count)
{
    QStringList all;
    for (int i = 1; i <= count; ++i)
        all.append(prefix + QString::number(i));
    return all;
}

// All four properties are written even when their lists are empty. An empty list is a valid
// answer, whereas a missing property makes the reply undecodable, as the "missing property" row of
// the retry test shows for the lead.
QJsonObject notes(const QStringList &topics, const QStringList &decisions = {}, const QStringList &todos = {},
                  const QStringList &names = {})
{
    return {{QStringLiteral("topics"), QJsonArray::fromStringList(topics)},
            {QStringLiteral("decisions"), QJsonArray::fromStringList(decisions)},
            {QStringLiteral("todos"), QJsonArray::fromStringList(todos)},
            {QStringLiteral("names"), QJsonArray::fromStringList(names)}};
}

// The to-dos property is present even when no list is given, so a reply built here can be decoded.
// Rows that want a broken digest write their JSON by hand.
QJsonObject digest(const QString &headline, const QString &summary, const QStringList &todos = {})
{
    return {{QStringLiteral("headline"), headline},
            {QStringLiteral("summary"), summary},
            {QStringLiteral("todos"), QJsonArray::fromStringList(todos)}};
}

// The result type a request asked for, by its first property.
QString resultOf(const Record &record)
{
    // The first property tells the requests apart: "topics" for a piece, "headline" for the
    // digest, "items" for to-dos and "text" for the lead. value(0) gives an empty string for an
    // empty list, where at(0) would be out of range.
    return record.schemaNames.value(0);
}

// The to-dos of a consolidation prompt.
QStringList promptTodos(const QString &prompt)
{
    // Reads the prompt back into the list that was sent: the label is cut off, the rest is split
    // at line feeds and the two-character bullet of each line is dropped. Nothing is trimmed, so
    // spaces around a to-do stay visible to the comparison. It fits prompts that begin with the
    // label and to-dos without line feeds.
    QStringList todos;
    for (const QString &line : prompt.mid(kTodoLabel.size()).split(u'\n'))
        todos.append(line.mid(2));
    return todos;
}

// Runs the task to its end and gives its value. A timeout, an error and a missing value all become
// nullopt, so a failed QVERIFY on the result means that the operation itself broke. For operations
// that return an optional the result is nested: the outer level says the task finished, the inner
// one whether there is a summary or lead. cancellation() needs the kind of error and therefore
// works with the probe directly.
template<class T>
std::optional<T> finish(Task<T> task)
{
    const auto probe = startTask(std::move(task));
    if (!spinUntil([&] { return probe->done; }) || probe->error || !probe->value)
        return std::nullopt;
    return std::move(*probe->value);
}

} // namespace

// Qt Test finds the tests through the private slots and runs each one once per row of the slot
// with the same name and the suffix _data. The two members are shared by all rows.
class TestOnDeviceWrapUpGenerator : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void init();
    void retry_data();
    void retry();
    void sessionSummary_data();
    void sessionSummary();
    void consolidateTodos_data();
    void consolidateTodos();
    void dayLead_data();
    void dayLead();
    void cancellation_data();
    void cancellation();

private:
    // The prefix narrows the captured messages to the generator's own, so other debug output does
    // not disturb the counts. The prefix stays in the text, which is why the expected lines spell
    // it out.
    QStringList log() { return m_log.takeDebugMessages(u"ローカルまとめ: "); }

    // A member, because QTemporaryDir removes its folder when destroyed and the folder has to last
    // through all the tests.
    QTemporaryDir m_runtime;
    SystemLogCapture m_log;
};

void TestOnDeviceWrapUpGenerator::initTestCase()
{
    // The debug log's file goes to a folder of the test's own.
    QVERIFY(m_runtime.isValid());
    // Set after the check, so the variable never points to a folder that could not be created. A
    // failed check in initTestCase makes Qt Test skip the tests.
    qputenv("XDG_RUNTIME_DIR", m_runtime.path().toUtf8());
}

void TestOnDeviceWrapUpGenerator::init()
{
    // Qt Test calls init before every data row. What was captured up to now is thrown away, since
    // the rows compare the exact number or text of their own log lines.
    m_log.take();
}

// Every request goes through the one retry after a guardrail refusal; shown on the day lead,
// whose single request makes the count of requests plain.
void TestOnDeviceWrapUpGenerator::retry_data()
{
    // The kinds are carried as plain integers, which leaves -1 free as a value that is no Kind;
    // retry() turns them back with a cast. Requests past the end of the list are answered.
    QTest::addColumn<QList<int>>("failures"); // per request in order: a Kind, or -1 for an answer
    QTest::addColumn<QJsonObject>("reply");
    QTest::addColumn<int>("requests");
    QTest::addColumn<QString>("lead"); // empty: none

    const QJsonObject lead{{QStringLiteral("text"), QStringLiteral("方針が固まりました。")}};
    const int guardrail = int(Kind::GuardrailViolation);
    QTest::newRow("answered") << QList<int>{} << lead << 1 << QStringLiteral("方針が固まりました。");
    // The first request is refused and the second lies past the end of the list, so it gets the
    // reply: two requests, one lead and no log line.
    QTest::newRow("guardrail once, answered with the preamble")
        << QList<int>{guardrail} << lead << 2 << QStringLiteral("方針が固まりました。");
    QTest::newRow("guardrail twice: no third request") << QList<int>{guardrail, guardrail} << lead << 2 << QString();
    // The retry belongs to guardrail refusals. An overflowing context ends the day lead after one
    // request.
    QTest::newRow("context window: no retry")
        << QList<int>{int(Kind::ExceededContextWindowSize)} << lead << 1 << QString();
    QTest::newRow("other error: no retry") << QList<int>{int(Kind::Other)} << lead << 1 << QString();
    QTest::newRow("guardrail, then another error") << QList<int>{guardrail, int(Kind::Other)} << lead << 2 << QString();
    // The model does answer here, but with a number where text is expected. Such a reply counts as
    // a lost lead and is not asked for again.
    QTest::newRow("undecodable: no retry")
        << QList<int>{} << QJsonObject{{QStringLiteral("text"), 3}} << 1 << QString();
    QTest::newRow("missing property") << QList<int>{} << QJsonObject{} << 1 << QString();
}

void TestOnDeviceWrapUpGenerator::retry()
{
    QFETCH(QList<int>, failures);
    QFETCH(QJsonObject, reply);
    QFETCH(int, requests);
    QFETCH(QString, lead);

    FakeOnDeviceModel model;
    model.failWhen = [&](const Record &, const QString &) -> std::optional<OnDeviceGenerationError> {
        // The session being answered is already the last one recorded, so the size less one is the
        // index of the current request, from 0. With one guardrail entry, request 0 fails and
        // request 1 finds index 1 past the list and is answered.
        const qsizetype index = qsizetype(model.sessions.size()) - 1;
        if (index < failures.size() && failures.at(index) >= 0)
            return OnDeviceGenerationError(Kind(failures.at(index)), kFailed);
        return std::nullopt;
    };
    model.guided = [&](const Record &, const QString &, const std::vector<GuidedProperty> &) { return reply; };

    const OnDeviceWrapUpGenerator generator(model);
    const auto result =
        finish(generator.dayLead({QStringLiteral("予算案を承認"), QStringLiteral("採用枠を決定")}, false));
    // A refusal must not escape as an exception: even rows without a lead have to finish normally
    // and give an empty optional.
    QVERIFY(result);
    QCOMPARE(result->value_or(QString()), lead);

    QCOMPARE(model.sessions.size(), size_t(requests));
    // Headlines become bulleted lines joined by line feeds, with none after the last.
    const QString prompt = kLeadLabel + QStringLiteral("- 予算案を承認\n- 採用枠を決定");
    // A retry opens a session of its own: each record holds exactly one prompt. Use, instructions
    // and properties are the same for both requests, and the preamble before the prompt is the
    // sole difference.
    for (size_t i = 0; i < model.sessions.size(); ++i) {
        const Record &record = *model.sessions.at(i);
        QCOMPARE(record.use, OnDeviceModelUse::PermissiveContentTransformations);
        QCOMPARE(record.instructions, kSecretary);
        QCOMPARE(record.schemaNames, QStringList{QStringLiteral("text")});
        QCOMPARE(record.prompts, QStringList{i == 0 ? prompt : kPreamble + prompt});
    }
    // One line for a lost lead, however many requests it took. A refusal that the retry makes good
    // leaves no line.
    QCOMPARE(log().size(), lead.isEmpty() ? 1 : 0);
}

void TestOnDeviceWrapUpGenerator::sessionSummary_data()
{
    QTest::addColumn<QString>("title");
    QTest::addColumn<QString>("transcript");
    QTest::addColumn<bool>("viewing");
    QTest::addColumn<bool>("english");
    QTest::addColumn<QString>("glossary");
    QTest::addColumn<QJsonObject>("chunkNotes"); // the notes of every piece
    QTest::addColumn<int>("pieceFailure"); // a Kind for pieces longer than failAbove, or -1
    QTest::addColumn<int>("failAbove");
    QTest::addColumn<QJsonObject>("digestReply"); // empty: the digest request fails
    QTest::addColumn<QList<qsizetype>>("pieces"); // the lengths of the pieces asked for, in order
    QTest::addColumn<QString>("firstPrompt"); // the first piece's prompt; empty: not checked
    QTest::addColumn<QString>("digestPrompt"); // empty: no digest request
    QTest::addColumn<QString>("summary"); // empty: none
    QTest::addColumn<QStringList>("log");

    const int none = -1;
    // One such line is expected for each piece that is given up.
    const QString dropped = QStringLiteral("ローカルまとめ: チャンク抽出失敗 ") + kFailed;
    // Ends in a space because the reason follows: the model's message or, for a reply that cannot
    // be read, the text that names the bad property.
    const QString fallback = QStringLiteral("ローカルまとめ: ダイジェスト失敗、機械組み立てへ ");
    // Made to stay on the short path: there are no decisions, and under the title 週次定例会議 neither
    // to-do counts, as 確認する is too short and 週次定例会 is part of the title. Of the topics, the fourth
    // falls to the limit of three.
    const QJsonObject topicsOnly = notes({QStringLiteral("予算"), QStringLiteral("日程"), QStringLiteral("採用"),
                                          QStringLiteral("広報"), QStringLiteral("予算")},
                                         {}, {QStringLiteral("確認する"), QStringLiteral("週次定例会")});
    const QJsonObject answer = digest(QStringLiteral("予算を見直す"), QStringLiteral("削減幅を詰める。"));

    QTest::newRow("empty transcript: no request")
        << QString() << QString() << false << false << QString() << topicsOnly << none << 0 << answer
        << QList<qsizetype>{} << QString() << QString() << QString() << QStringList{};

    // 4999 characters are cut at line ends: fifteen lines make 15 × 99 + 14 = 1499 and a sixteenth
    // would make 1599. That leaves 3 × 15 lines and a last piece of five, 495 + 4 = 499. A failed
    // piece does not stop the ones after it, so there are four requests and four log lines.
    QTest::newRow("every piece fails: none, no digest")
        << QString() << lines(50, 99) << false << false << QString() << topicsOnly << int(Kind::Other) << 0 << answer
        << QList<qsizetype>{1499, 1499, 1499, 499} << QString() << QString() << QString() << QStringList(4, dropped);

    // To-dos too short or part of the title do not count; three topics at most.
    QTest::newRow("short path, Japanese")
        << QStringLiteral("週次定例会議") << lines(5, 99) << false << false << QString() << topicsOnly << none << 0
        << answer << QList<qsizetype>{499} << kChunkLabel + lines(5, 99) << QString()
        << QStringLiteral("予算、日程、採用について話した。") << QStringList{};
    QTest::newRow("short path, English") << QStringLiteral("週次定例会議") << lines(5, 99) << false << true << QString()
                                         << topicsOnly << none << 0 << answer << QList<qsizetype>{499} << QString()
                                         << QString() << QStringLiteral("Talked about: 予算, 日程, 採用.")
                                         << QStringList{};
    // With neither topics nor decisions there is nothing to say, so the result is none rather than
    // an empty sentence, and nothing is logged.
    QTest::newRow("short path without topics: none")
        << QString() << lines(5, 99) << false << false << QString() << notes({}) << none << 0 << answer
        << QList<qsizetype>{499} << QString() << QString() << QString() << QStringList{};

    // 797 characters and one "AI" are 799; the pair makes them 801, past the short path.
    const QString longer = QStringLiteral("AI") + repeated(QStringLiteral("い"), 797);
    // The notes are empty, so length alone brings this transcript to the digest. The memo shows
    // the rules for empty parts: the lines for the title and topics stay, while decisions, to-dos
    // and names are left out. The glossary pair is used up by the replacement, and just the plain
    // term is listed as a spelling.
    QTest::newRow("replaced transcript past 799: digest")
        << QString() << longer << false << false << QStringLiteral("AI → 人工知能\nTovra") << notes({}) << none << 0
        << answer << QList<qsizetype>{801}
        << kChunkLabel + QStringLiteral("人工知能") + repeated(QStringLiteral("い"), 797)
        << kDigestLabel + QStringLiteral("会議名: \n話題: \n表記の正(これを優先): Tovra")
        << QStringLiteral("予算を見直す\n削減幅を詰める。") << QStringList{};

    // The transcript writes ガ as カ and a combining mark, the glossary as one character. The pair
    // must still match, and the piece then counts four characters, 案内の話.
    QTest::newRow("pair matches a decomposed spelling")
        << QString() << QStringLiteral("カ\u3099イドの話") << false << false << QStringLiteral("ガイド → 案内")
        << notes({QStringLiteral("予算")}) << none << 0 << answer << QList<qsizetype>{4}
        << kChunkLabel + QStringLiteral("案内の話") << QString() << QStringLiteral("予算について話した。")
        << QStringList{};

    // Two pieces with the same notes: merged without repeats, capped, the to-do filter applied
    // to the notes and to the digest, every line clipped.
    {
        const QString title = QStringLiteral("2026年度 週次定例会議");
        // The replacement comes before the cutting. エーアイ becomes AI, so the first line has 9
        // characters and a line feed, and 14 more lines add 14 × 99 + 13 = 1399, together 1409. A
        // fifteenth line would pass 1500, so the last two form the second piece, 199.
        const QString transcript = QStringLiteral("エーアイの導入について\n") + lines(16, 99);
        // The first two are there to be filtered, one for its length and one as part of the title.
        // Six real to-dos remain, one more than the memo takes.
        const QStringList todos = QStringList{QStringLiteral("確認"), QStringLiteral("週次定例会議")}
            + numbered(QStringLiteral("見積もりを出す"), 6);
        const QJsonObject pieceNotes = notes(numbered(QStringLiteral("話題"), 8), numbered(QStringLiteral("決定"), 7),
                                             todos, numbered(QStringLiteral("社"), 9));
        const QString glossary = QStringLiteral("エーアイ → AI\n") + numbered(QStringLiteral("用語"), 11).join(u'\n');
        // What must be left after merging and capping: 6 of 8 topics, 6 of 7 decisions, 5 of 6
        // to-dos, 8 of 9 names and 10 of 11 plain terms. Both pieces return the same notes, so an
        // entry listed twice would mean the merge had failed.
        const QString memo = QStringLiteral(
            "会議名: 2026年度 週次定例会議\n"
            "話題: 話題1 / 話題2 / 話題3 / 話題4 / 話題5 / 話題6\n"
            "決定事項:\n- 決定1\n- 決定2\n- 決定3\n- 決定4\n- 決定5\n- 決定6\n"
            "やるべきこと:\n- 見積もりを出す1\n- 見積もりを出す2\n- 見積もりを出す3\n"
            "- 見積もりを出す4\n- 見積もりを出す5\n"
            "固有名詞: 社1、社2、社3、社4、社5、社6、社7、社8\n"
            "表記の正(これを優先): 用語1、用語2、用語3、用語4、用語5、用語6、用語7、用語8、用語9、用語10");
        // 60 characters with a full stop at the 30th. The cut falls on the full stop, so the
        // headline ends there without an ellipsis.
        const QString headline =
            repeated(QStringLiteral("あ"), 29) + QStringLiteral("。") + repeated(QStringLiteral("い"), 30);
        const QString summary = repeated(QStringLiteral("う"), 200);
        const QString longTodo = repeated(QStringLiteral("え"), 45);
        // Seven to-dos for three places. The second repeats the first once trimmed, the third is
        // too short and the fourth is part of the title; the long one is clipped to 40 characters
        // and an ellipsis, and the last finds no place left. Filtering therefore has to come
        // before the limit.
        const QJsonObject reply = digest(headline, summary,
                                         {QStringLiteral(" 資料を共有する "), QStringLiteral("資料を共有する"),
                                          QStringLiteral("確認"), QStringLiteral("週次定例会議"), longTodo,
                                          QStringLiteral("議事録を配る"), QStringLiteral("日程を決める")});
        const QString expected = repeated(QStringLiteral("あ"), 29) + QStringLiteral("。\n")
            + repeated(QStringLiteral("う"), 180) + QStringLiteral("…\n- TODO: 資料を共有する\n- TODO: ")
            + repeated(QStringLiteral("え"), 40) + QStringLiteral("…\n- TODO: 議事録を配る");
        QTest::newRow("digest: merged, capped, clipped")
            << title << transcript << false << false << glossary << pieceNotes << none << 0 << reply
            << QList<qsizetype>{1409, 199} << kChunkLabel + QStringLiteral("AIの導入について\n") + lines(14, 99)
            << kDigestLabel + memo << expected << QStringList{};

        QTest::newRow("digest of a viewing: two lines")
            << title << transcript << true << false << glossary << pieceNotes << none << 0 << reply
            << QList<qsizetype>{1409, 199} << QString() << kDigestLabel + memo << expected.section(u'\n', 0, 1)
            << QStringList{};
    }

    // The mechanical summary: the first topic, then decisions and topics; the notes' to-dos even
    // for a viewing.
    {
        // The decision is what sends a transcript of only 21 characters to the digest. The fourth
        // to-do appears in the memo but not in the summary, which takes three.
        const QJsonObject pieceNotes = notes({QStringLiteral("予算"), QStringLiteral("日程"), QStringLiteral("採用")},
                                             {QStringLiteral("削減する")},
                                             {QStringLiteral("見積もりを出す"), QStringLiteral("資料を共有する"),
                                              QStringLiteral("議事録を配る"), QStringLiteral("日程を決める")});
        const QString expected = QStringLiteral(
            "予算\n削減する。予算。日程。採用\n- TODO: 見積もりを出す\n- TODO: 資料を共有する\n- TODO: 議事録を配る");
        QTest::newRow("failed digest: mechanical")
            << QStringLiteral("定例") << lines(2, 10) << true << false << QString() << pieceNotes << none << 0
            << QJsonObject() << QList<qsizetype>{21} << QString()
            << kDigestLabel
                + QStringLiteral("会議名: 定例\n話題: 予算 / 日程 / 採用\n決定事項:\n- 削減する\nやるべきこと:\n"
                                 "- 見積もりを出す\n- 資料を共有する\n- 議事録を配る\n- 日程を決める")
            << expected << QStringList{fallback + kFailed};
        // The reply is not empty, so the fake answers and the decoding fails at the number in
        // summary. The headline was readable, yet it is not used: the whole summary is put
        // together from the notes.
        QTest::newRow("undecodable digest: mechanical")
            << QStringLiteral("定例") << lines(2, 10) << true << false << QString() << pieceNotes << none << 0
            << QJsonObject{{QStringLiteral("headline"), QStringLiteral("見出し")}, {QStringLiteral("summary"), 3}}
            << QList<qsizetype>{21} << QString() << QString() << expected
            << QStringList{fallback + QStringLiteral("構造化された応答の項目 summary を読み取れません")};
        // Without a topic the headline is empty, but its line is kept, so the text starts with a
        // line feed.
        QTest::newRow("failed digest without topics or title")
            << QString() << lines(2, 10) << false << false << QString() << notes({}, {QStringLiteral("削減する")})
            << none << 0 << QJsonObject() << QList<qsizetype>{21} << QString() << QString()
            << QStringLiteral("\n削減する") << QStringList{fallback + kFailed};
    }

    // A single 1500-character line overflows the context: its halves are asked for instead.
    QTest::newRow("overflowing piece split in two")
        << QString() << repeated(QStringLiteral("お"), 1500) << false << false << QString()
        << notes({QStringLiteral("予算")}, {QStringLiteral("削減する")}) << int(Kind::ExceededContextWindowSize) << 800
        << answer << QList<qsizetype>{1500, 750, 750} << QString() << QString()
        << QStringLiteral("予算を見直す\n削減幅を詰める。") << QStringList{};
    // 400 characters are halved once. The halves of 200 still overflow and are not split further,
    // so the two of them are logged; the piece that was split is not. With failAbove at 0, any
    // piece with text fails.
    QTest::newRow("pieces of 200 that still overflow are dropped")
        << QString() << repeated(QStringLiteral("お"), 400) << false << false << QString() << topicsOnly
        << int(Kind::ExceededContextWindowSize) << 0 << answer << QList<qsizetype>{400, 200, 200} << QString()
        << QString() << QString() << QStringList(2, QStringLiteral("ローカルまとめ: チャンク抽出失敗 ") + kFailed);
}

void TestOnDeviceWrapUpGenerator::sessionSummary()
{
    QFETCH(QString, title);
    QFETCH(QString, transcript);
    QFETCH(bool, viewing);
    QFETCH(bool, english);
    QFETCH(QString, glossary);
    QFETCH(QJsonObject, chunkNotes);
    QFETCH(int, pieceFailure);
    QFETCH(int, failAbove);
    QFETCH(QJsonObject, digestReply);
    QFETCH(QList<qsizetype>, pieces);
    QFETCH(QString, firstPrompt);
    QFETCH(QString, digestPrompt);
    QFETCH(QString, summary);
    QFETCH(QStringList, log);

    FakeOnDeviceModel model;
    // A piece fails by its length, so one row can let a long piece overflow and its halves
    // succeed: with failAbove at 800, 1500 fails and 750 passes. The digest is made to fail by an
    // empty reply object.
    model.failWhen = [&](const Record &record, const QString &prompt) -> std::optional<OnDeviceGenerationError> {
        if (resultOf(record) == u"topics" && pieceFailure >= 0
            && Graphemes::count(prompt.mid(kChunkLabel.size())) > failAbove)
            return OnDeviceGenerationError(Kind(pieceFailure), kFailed);
        if (resultOf(record) == u"headline" && digestReply.isEmpty())
            return OnDeviceGenerationError(Kind::Other, kFailed);
        return std::nullopt;
    };
    model.guided = [&](const Record &record, const QString &, const std::vector<GuidedProperty> &) {
        return resultOf(record) == u"topics" ? chunkNotes : digestReply;
    };

    const OnDeviceWrapUpGenerator generator(model);
    const auto result =
        finish(generator.sessionSummary(title, transcript, viewing, english, WrapUpChunk::parseGlossary(glossary)));
    QVERIFY(result);
    // value_or turns none into an empty string, so this comparison alone could not tell the two
    // apart. The has_value check that follows does.
    QCOMPARE(result->value_or(QString()), summary);
    QCOMPARE(result->has_value(), !summary.isEmpty());

    const QString suffix = english ? QStringLiteral("Respond in English.") : QStringLiteral("出力は日本語。");
    QList<qsizetype> asked;
    QStringList digestPrompts;
    for (const auto &record : model.sessions) {
        QCOMPARE(record->use, OnDeviceModelUse::PermissiveContentTransformations);
        // Each piece and each digest has a session of its own with a single prompt, so nothing
        // carries over from one piece to the next.
        QCOMPARE(record->prompts.size(), 1);
        if (resultOf(*record) == u"topics") {
            QCOMPARE(record->instructions, kExtraction + suffix);
            QCOMPARE(record->schemaNames, QStringLiteral("topics decisions todos names").split(u' '));
            QVERIFY(record->prompts.first().startsWith(kChunkLabel));
            // `asked` is empty until the first piece has been added, which limits this check to
            // that piece.
            if (asked.isEmpty() && !firstPrompt.isEmpty())
                QCOMPARE(record->prompts.first(), firstPrompt);
            // Counted by graphemes, as in failWhen above, so the lengths in the rows are
            // characters as a reader sees them.
            asked.append(Graphemes::count(record->prompts.first().mid(kChunkLabel.size())));
        } else {
            QCOMPARE(record->instructions, (viewing ? kViewingEditor : kMeetingEditor) + suffix);
            QCOMPARE(record->schemaNames, QStringLiteral("headline summary todos").split(u' '));
            digestPrompts.append(record->prompts.first());
        }
    }
    QCOMPARE(asked, pieces);
    // An empty digestPrompt leaves the prompt unchecked but still allows one digest request. The
    // row with the overflowing piece depends on this, as its summary comes from the digest.
    if (digestPrompt.isEmpty())
        QVERIFY(digestPrompts.size() <= 1);
    else
        QCOMPARE(digestPrompts, QStringList{digestPrompt});
    // No summary must also mean no digest request: the generator has to give up before asking, not
    // after.
    if (summary.isEmpty())
        QVERIFY(digestPrompts.isEmpty());
    // `this->` is needed because the local `log` fetched from the row hides the method.
    QCOMPARE(this->log(), log);
}

void TestOnDeviceWrapUpGenerator::consolidateTodos_data()
{
    // The value travels through an int column, so consolidateTodos() declares the same enum again;
    // the order of the names has to agree in both places.
    enum Reply { Echo, FirstOnly, Empty, Fixed };
    QTest::addColumn<QStringList>("todos");
    QTest::addColumn<bool>("english");
    QTest::addColumn<int>("reply");
    QTest::addColumn<QStringList>("fixed");
    QTest::addColumn<int>("failAt"); // the request that fails (from 0), -1 none, -2 every one
    QTest::addColumn<QList<qsizetype>>("batches"); // the number of to-dos in each request
    QTest::addColumn<QStringList>("merged");
    QTest::addColumn<int>("failures"); // log lines

    // Two digits and 36 characters make 38. The digits keep all the to-dos distinct, so removing
    // duplicates never shortens this list, and they show which batch an entry came from.
    QStringList hundred;
    for (int i = 0; i < 100; ++i)
        hundred.append(QStringLiteral("%1").arg(i, 2, 10, QLatin1Char('0')) + repeated(QStringLiteral("や"), 36));
    // What the first pass leaves when each batch returns its first entry: batches of 45, 45 and 10
    // start at 0, 45 and 90.
    const QStringList firsts{hundred.at(0), hundred.at(45), hundred.at(90)};

    // A single to-do has nothing to merge with. It makes no request and keeps its leading spaces,
    // while lists that go through a request come back trimmed.
    QTest::newRow("one to-do: as it is") << QStringList{QStringLiteral("  資料を送る")} << false << int(Echo)
                                         << QStringList{} << -1 << QList<qsizetype>{}
                                         << QStringList{QStringLiteral("  資料を送る")} << 0;
    QTest::newRow("none") << QStringList{} << false << int(Echo) << QStringList{} << -1 << QList<qsizetype>{}
                          << QStringList{} << 0;
    QTest::newRow("failed request: still de-duplicated")
        << QStringList{QStringLiteral(" 資料を送る"), QStringLiteral("資料を送る ")} << false << int(Echo)
        << QStringList{} << -2 << QList<qsizetype>{2} << QStringList{QStringLiteral("資料を送る")} << 1;
    QTest::newRow("one batch merged") << QStringList{QStringLiteral("資料を送る"), QStringLiteral("資料を送付する"),
                                                     QStringLiteral("日程を決める")}
                                      << true << int(Fixed)
                                      << QStringList{QStringLiteral("資料を送る"), QStringLiteral(" 資料を送る"),
                                                     QStringLiteral("日程を決める")}
                                      << -1 << QList<qsizetype>{3}
                                      << QStringList{QStringLiteral("資料を送る"), QStringLiteral("日程を決める")} << 0;
    // An empty reply would lose all to-dos, so the batch is kept instead. It is still trimmed and
    // freed of repeats, and it does not count as a failure in the log.
    QTest::newRow("empty reply keeps the batch")
        << QStringList{QStringLiteral("資料を送る"), QStringLiteral("資料を送る")} << false << int(Empty)
        << QStringList{} << -1 << QList<qsizetype>{2} << QStringList{QStringLiteral("資料を送る")} << 0;
    QTest::newRow("100 × 38: three batches, then the whole")
        << hundred << false << int(FirstOnly) << QStringList{} << -1 << QList<qsizetype>{45, 45, 10, 3}
        << QStringList{hundred.first()} << 0;
    // The second pass sends the whole list in one request even when the first has shortened
    // nothing: 45 + 45 + 10 = 100 again.
    QTest::newRow("100 × 38, echoed") << hundred << false << int(Echo) << QStringList{} << -1
                                      << QList<qsizetype>{45, 45, 10, 100} << hundred << 0;
    QTest::newRow("failed second pass keeps the first")
        << hundred << false << int(FirstOnly) << QStringList{} << 3 << QList<qsizetype>{45, 45, 10, 3} << firsts << 1;
    // The failed second batch passes on its 45 to-dos while the others shrink to one each, so the
    // second pass is asked about 1 + 45 + 1 = 47.
    QTest::newRow("failed batch keeps its own to-dos")
        << hundred << false << int(FirstOnly) << QStringList{} << 1 << QList<qsizetype>{45, 45, 10, 47}
        << QStringList{hundred.first()} << 1;
}

void TestOnDeviceWrapUpGenerator::consolidateTodos()
{
    enum Reply { Echo, FirstOnly, Empty, Fixed };
    QFETCH(QStringList, todos);
    QFETCH(bool, english);
    QFETCH(int, reply);
    QFETCH(QStringList, fixed);
    QFETCH(int, failAt);
    QFETCH(QList<qsizetype>, batches);
    QFETCH(QStringList, merged);
    QFETCH(int, failures);

    FakeOnDeviceModel model;
    model.failWhen = [&](const Record &, const QString &) -> std::optional<OnDeviceGenerationError> {
        // The current session is already recorded, so the size less one is at least 0 and a failAt
        // of -1 matches no request.
        if (failAt == -2 || failAt == int(model.sessions.size()) - 1)
            return OnDeviceGenerationError(Kind::Other, kFailed);
        return std::nullopt;
    };
    model.guided = [&](const Record &, const QString &prompt, const std::vector<GuidedProperty> &) {
        const QStringList asked = promptTodos(prompt);
        QStringList items;
        switch (reply) {
        case Echo:
            items = asked;
            break;
        case FirstOnly:
            items = asked.mid(0, 1);
            break;
        case Empty:
            break;
        case Fixed:
            items = fixed;
            break;
        }
        return QJsonObject{{QStringLiteral("items"), QJsonArray::fromStringList(items)}};
    };

    const OnDeviceWrapUpGenerator generator(model);
    const auto result = finish(generator.consolidateTodos(todos, english));
    // Model failures must not surface here: even when all requests fail, the task finishes with a
    // list.
    QVERIFY(result);
    QCOMPARE(*result, merged);

    QList<qsizetype> asked;
    QStringList firstBatch;
    for (const auto &record : model.sessions) {
        QCOMPARE(record->instructions, kTidier + (english ? QStringLiteral("Respond in English.") : QString()));
        QCOMPARE(record->schemaNames, QStringList{QStringLiteral("items")});
        QCOMPARE(record->prompts.size(), 1);
        QVERIFY(record->prompts.first().startsWith(kTodoLabel));
        asked.append(promptTodos(record->prompts.first()).size());
        // Keeps the list of the first request, since later ones may come from the second pass.
        if (firstBatch.isEmpty())
            firstBatch = promptTodos(record->prompts.first());
    }
    QCOMPARE(asked, batches);
    if (!batches.isEmpty()) // the batch goes as it came, untrimmed, in order
        QCOMPARE(firstBatch, todos.mid(0, batches.first()));
    const QStringList lines = log();
    QCOMPARE(lines, QStringList(failures, QStringLiteral("ローカルまとめ: TODO統合失敗 ") + kFailed));
}

void TestOnDeviceWrapUpGenerator::dayLead_data()
{
    QTest::addColumn<QStringList>("headlines");
    QTest::addColumn<bool>("english");
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("lead"); // empty: none
    QTest::addColumn<int>("requests");

    // 300 characters with a full stop at the 200th. The limit is 250, as the next row shows, and
    // the full stop lies beyond its half, 125, so the text ends there at 200 with no ellipsis.
    const QString long300 =
        repeated(QStringLiteral("か"), 199) + QStringLiteral("。") + repeated(QStringLiteral("き"), 100);
    // The reply text is there to give a wrong request away: if the model were asked, the lead
    // would be "x".
    QTest::newRow("no headlines: no request") << QStringList{} << false << QStringLiteral("x") << QString() << 0;
    QTest::newRow("clipped at a full stop past half")
        << QStringList{QStringLiteral("予算案を承認")} << true << long300 << long300.left(200) << 1;
    QTest::newRow("clipped with an ellipsis")
        << QStringList{QStringLiteral("予算案を承認")} << false << repeated(QStringLiteral("か"), 300)
        << repeated(QStringLiteral("か"), 250) + QStringLiteral("…") << 1;
    QTest::newRow("blank text is no lead")
        << QStringList{QStringLiteral("予算案を承認")} << false << QStringLiteral(" \n") << QString() << 1;
}

void TestOnDeviceWrapUpGenerator::dayLead()
{
    QFETCH(QStringList, headlines);
    QFETCH(bool, english);
    QFETCH(QString, text);
    QFETCH(QString, lead);
    QFETCH(int, requests);

    FakeOnDeviceModel model;
    model.guided = [&](const Record &, const QString &, const std::vector<GuidedProperty> &) {
        return QJsonObject{{QStringLiteral("text"), text}};
    };
    const OnDeviceWrapUpGenerator generator(model);
    const auto result = finish(generator.dayLead(headlines, english));
    QVERIFY(result);
    QCOMPARE(result->value_or(QString()), lead);
    QCOMPARE(model.sessions.size(), size_t(requests));
    if (requests > 0) {
        QCOMPARE(model.sessions.front()->instructions,
                 kSecretary + (english ? QStringLiteral("Respond in English.") : QString()));
        QCOMPARE(model.sessions.front()->prompts, QStringList{kLeadLabel + QStringLiteral("- 予算案を承認")});
    }
    // Having no headlines is a normal case and leaves no log line. A blank answer to a real
    // request does, like a failed one.
    QCOMPARE(log().size(), requests > 0 && lead.isEmpty() ? 1 : 0);
}

// The caller's cancellation passes through every operation: no fallback, no log line.
void TestOnDeviceWrapUpGenerator::cancellation_data()
{
    QTest::addColumn<QString>("operation");
    QTest::addColumn<QString>("cancelledAt"); // the first property of the request that sees it

    // Cancelling in a piece and in the digest are separate rows because other errors are handled
    // differently there: a failed piece is dropped, a failed digest falls back to the mechanical
    // summary. Neither may swallow the cancellation.
    QTest::newRow("summary, in a piece") << QStringLiteral("summary") << QStringLiteral("topics");
    QTest::newRow("summary, in the digest") << QStringLiteral("summary") << QStringLiteral("headline");
    QTest::newRow("day lead") << QStringLiteral("lead") << QStringLiteral("text");
    QTest::newRow("to-dos") << QStringLiteral("todos") << QStringLiteral("items");
}

void TestOnDeviceWrapUpGenerator::cancellation()
{
    QFETCH(QString, operation);
    QFETCH(QString, cancelledAt);

    FakeOnDeviceModel model;
    model.guided = [&](const Record &record, const QString &, const std::vector<GuidedProperty> &) {
        if (resultOf(record) == cancelledAt)
            throw CancellationError();
        // Returned for requests before the cancelled one, here the piece that precedes the digest.
        // The decision is needed: with topics alone, 21 characters would take the short path and
        // the digest request would never come.
        return notes({QStringLiteral("予算")}, {QStringLiteral("削減する")});
    };
    const OnDeviceWrapUpGenerator generator(model);
    bool cancelled = false;
    if (operation == u"summary") {
        const auto probe = startTask(generator.sessionSummary({}, lines(2, 10), false, false, {}));
        QVERIFY(spinUntil([&] { return probe->done; }));
        // The type of the error is checked, not just that the task failed, so a cancellation
        // turned into some other error is noticed.
        cancelled = probe->failedWith<CancellationError>();
    } else if (operation == u"lead") {
        const auto probe = startTask(generator.dayLead({QStringLiteral("予算案を承認")}, false));
        QVERIFY(spinUntil([&] { return probe->done; }));
        cancelled = probe->failedWith<CancellationError>();
    } else {
        // Two to-dos at least, as a single one is returned without a request and would leave
        // nothing to cancel.
        const auto probe = startTask(
            generator.consolidateTodos({QStringLiteral("資料を送る"), QStringLiteral("日程を決める")}, false));
        QVERIFY(spinUntil([&] { return probe->done; }));
        cancelled = probe->failedWith<CancellationError>();
    }
    QVERIFY(cancelled);
    QCOMPARE(log(), QStringList{});
}

// Runs the tests on a QCoreApplication, without a GUI. The moc include that follows is needed
// because a class with Q_OBJECT is declared in this source file.
QTEST_GUILESS_MAIN(TestOnDeviceWrapUpGenerator)
#include "tst_ondevicewrapupgenerator.moc"
