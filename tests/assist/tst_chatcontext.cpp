/*
 * Checks the text that goes with a chat question: how many characters each backend may get, which
 * search keys a question yields, what fits on the device, how a long transcript is cut and how the
 * final prompt is laid out. Results are mostly compared as whole strings, headings and blank lines
 * included, so a change of wording or spacing shows up here. Lengths are counted in characters,
 * not UTF-16 code units, which is why emoji turn up in several cases. The tests share no state.
 */
#include "assist/chatcontext.h"

#include <QTest>

#include <algorithm>

using namespace tovra;
using namespace tovra::ChatContext;

namespace {

// Each message gets the same fixed UTC time, so no case depends on the clock or the local time
// zone.
ChatMessage message(ChatMessage::Role role, const QString &text, bool streaming = false)
{
    return ChatMessage::make(role, text, QDateTime(QDate(2026, 3, 2), QTime(10, 0), Qt::UTC), streaming);
}

QStringList sorted(QStringList list)
{
    std::sort(list.begin(), list.end());
    return list;
}

} // namespace

class TestChatContext : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    // Qt Test calls the slot ending in _data first, then runs the slot of the same name without
    // the ending once for each row, so the two names must stay in step.
    void budgets_data();
    void budgets();
    void keys_data();
    void keys();
    void onDeviceContext();
    void onDeviceRooms();
    void clipped_data();
    void clipped();
    void promptJapanese();
    void promptEnglish();
};

void TestChatContext::budgets_data()
{
    QTest::addColumn<AIBackend>("backend");
    // QFETCH insists on the exact type of the column, which is why the rows wrap their numbers in
    // qint64 and qsizetype.
    QTest::addColumn<qint64>("limit");
    QTest::addColumn<int>("systemLength");
    QTest::addColumn<qsizetype>("expected");

    const QList<AIBackend> hosted{AIBackend::OpenAIAPI, AIBackend::AnthropicAPI, AIBackend::GeminiAPI};
    const QList<AIBackend> servers{AIBackend::LocalModel, AIBackend::OpenAICompatible};
    // A limit of 0 means none and gives the default of 100000. Another limit takes its place, even
    // a larger one such as 200000, but not below a floor: 300 becomes 500.
    for (AIBackend backend : hosted) {
        const QByteArray name = QByteArray::number(int(backend));
        QTest::newRow("hosted " + name + " no limit") << backend << qint64(0) << 0 << qsizetype(100000);
        QTest::newRow("hosted " + name + " 300") << backend << qint64(300) << 0 << qsizetype(500);
        QTest::newRow("hosted " + name + " 50000") << backend << qint64(50000) << 0 << qsizetype(50000);
        QTest::newRow("hosted " + name + " 200000") << backend << qint64(200000) << 0 << qsizetype(200000);
    }
    // For servers 24000 is both the default and the ceiling: 50000 comes out as 24000, 8000 is
    // kept and 300 is raised to 500.
    for (AIBackend backend : servers) {
        const QByteArray name = QByteArray::number(int(backend));
        QTest::newRow("server " + name + " no limit") << backend << qint64(0) << 0 << qsizetype(24000);
        QTest::newRow("server " + name + " 300") << backend << qint64(300) << 0 << qsizetype(500);
        QTest::newRow("server " + name + " 50000") << backend << qint64(50000) << 0 << qsizetype(24000);
        QTest::newRow("server " + name + " 8000") << backend << qint64(8000) << 0 << qsizetype(8000);
    }
    // The on-device window ignores the limit and loses the system text's characters.
    QTest::newRow("device 1500") << AIBackend::OnDevice << qint64(50000) << 1500 << qsizetype(400);
    // The four device rows fit 1800 less the system text, with a floor of 400: 1000 characters
    // leave 800, 1400 leave exactly 400, and 1500 would leave 300 and are raised to 400.
    QTest::newRow("device 1000") << AIBackend::OnDevice << qint64(0) << 1000 << qsizetype(800);
    QTest::newRow("device 1400") << AIBackend::OnDevice << qint64(0) << 1400 << qsizetype(400);
    QTest::newRow("device empty") << AIBackend::OnDevice << qint64(0) << 0 << qsizetype(1800);
}

void TestChatContext::budgets()
{
    QFETCH(AIBackend, backend);
    QFETCH(qint64, limit);
    QFETCH(int, systemLength);
    QFETCH(qsizetype, expected);
    // Counted in characters: an emoji of two code units is one.
    QString system;
    // A length of 1000 makes 500 emoji and 500 kana, which is 1500 code units. Counted in units
    // the budget would be 300, raised to 400; the row expects 800 and so catches such a count.
    for (int i = 0; i < systemLength; ++i)
        system += i % 2 ? QStringLiteral("あ") : QStringLiteral("😀");
    QCOMPARE(budget(backend, limit, system), expected);
}

void TestChatContext::keys_data()
{
    QTest::addColumn<QString>("question");
    QTest::addColumn<QStringList>("expected");

    // The word itself is a key, and so is each run of three characters in it: five characters give
    // three runs.
    QTest::newRow("kanji windows") << QStringLiteral("会議の日程")
                                   << QStringList{QStringLiteral("会議の日程"), QStringLiteral("会議の"),
                                                  QStringLiteral("議の日"), QStringLiteral("の日程")};
    // Five characters again, but runs made of hiragana alone are left out while the whole word
    // stays.
    QTest::newRow("hiragana only") << QStringLiteral("これはなに") << QStringList{QStringLiteral("これはなに")};
    QTest::newRow("two letters") << QStringLiteral("ok") << QStringList{QStringLiteral("ok")};
    // A word needs at least two characters to become a key.
    QTest::newRow("one letter") << QStringLiteral("a") << QStringList();
    // Words are cut one by one: q3 is too short for a run, plan gives two.
    QTest::newRow("lower-cased, ascii") << QStringLiteral("Q3 Plan")
                                        << QStringList{QStringLiteral("q3"), QStringLiteral("plan"),
                                                       QStringLiteral("pla"), QStringLiteral("lan")};
    // Only the space splits. The question mark and the comma stay in the word, and since each of
    // its three-character runs holds one of them, none becomes a key.
    QTest::newRow("space question mark comma")
        << QStringLiteral("予算 案?決定、") << QStringList{QStringLiteral("予算"), QStringLiteral("案?決定、")};
    QTest::newRow("ideographic space, long vowel katakana")
        << QStringLiteral("スーパー\u3000ok")
        << QStringList{QStringLiteral("スーパー"), QStringLiteral("ok"), QStringLiteral("スーパ"),
                       QStringLiteral("ーパー")};
    // Here and in the next row the word has three characters, so its only run would equal the
    // word; the key is expected once.
    QTest::newRow("full-width latin") << QStringLiteral("ＡＢＣ") << QStringList{QStringLiteral("ａｂｃ")};
    QTest::newRow("symbol") << QStringLiteral("A+B") << QStringList{QStringLiteral("a+b")};
    // Three characters but four code units: cutting by units would give two runs, the second
    // starting inside the emoji.
    QTest::newRow("emoji counts as one") << QStringLiteral("😀会議") << QStringList{QStringLiteral("😀会議")};
}

void TestChatContext::keys()
{
    QFETCH(QString, question);
    QFETCH(QStringList, expected);
    // Sorting both sides leaves the order of the keys open, but a duplicate key would still fail.
    QCOMPARE(sorted(questionKeys(question)), sorted(expected));
}

void TestChatContext::onDeviceContext()
{
    // Nothing to show in either language.
    QCOMPARE(composeOnDeviceContext(std::nullopt, {}, QStringLiteral("何?"), 400, false),
             QStringLiteral("(まだ文字起こしはありません)"));
    // A summary of nothing but white space counts as no summary.
    QCOMPARE(composeOnDeviceContext(QStringLiteral(" \n "), {}, QStringLiteral("what"), 400, true),
             QStringLiteral("(No transcript yet.)"));

    // All three sections: related utterances from the oldest, recent ones whole from the newest.
    const QStringList segments{QStringLiteral("予算の話です。"), QStringLiteral("天気の話。"),
                               QStringLiteral("予算は三百万。"), QStringLiteral("以上です。")};
    // The key is found in the first and third segments, which appear again among the recent ones:
    // the sections do not exclude each other. The summary is trimmed before it goes in.
    QCOMPARE(composeOnDeviceContext(QStringLiteral("  要約です。\n"), segments, QStringLiteral("予算"), 400, false),
             QStringLiteral("【会議全体の要約】\n要約です。\n\n"
                            "【質問に関連する発話】\n予算の話です。\n予算は三百万。\n\n"
                            "【直近の発話】\n予算の話です。\n天気の話。\n予算は三百万。\n以上です。"));
    // With no summary and no segment that matches the question, those two headings are dropped
    // rather than left empty.
    QCOMPARE(composeOnDeviceContext(std::nullopt, segments, QStringLiteral("weather"), 400, true),
             QStringLiteral("[Recent utterances]\n予算の話です。\n天気の話。\n予算は三百万。\n以上です。"));

    // A newest segment that does not fit leaves the recent section empty, though an older one would fit.
    const QStringList tooLong{QStringLiteral("短い。"), QString(500, u'あ')};
    // The newest segment has 500 characters against a budget of 400. With no summary and no match
    // either, no section is left and the placeholder stands in.
    QCOMPARE(composeOnDeviceContext(std::nullopt, tooLong, QStringLiteral("なし"), 400, false),
             QStringLiteral("(まだ文字起こしはありません)"));
}

void TestChatContext::onDeviceRooms()
{
    // Budget 400, a 1000-character summary: 160 characters and "…", the room left is 239, the
    // related section may take 119 of it, the recent section what remains.
    const QString summary(1000, u'要');
    const QString segment = QStringLiteral("予算") + QString(58, u'x'); // 60 characters
    const QStringList segments{segment, segment, segment, segment};
    // The summary's share is two fifths of the budget: 400 gives 160, and further down 300 gives
    // 120. The ellipsis comes on top of it, so 400 − 161 = 239 remain.
    const QString context = composeOnDeviceContext(summary, segments, QStringLiteral("予算"), 400, false);
    const QStringList sections = context.split(QStringLiteral("\n\n"));
    // No section here has a blank line inside, so the split yields exactly the summary, the
    // related and the recent section, in that order.
    QCOMPARE(sections.size(), 3);
    QCOMPARE(sections[0], QStringLiteral("【会議全体の要約】\n") + QString(160, u'要') + u'…');
    // 239 / 2 = 119: one segment of 60; the second would exceed the room.
    QCOMPARE(sections[1], QStringLiteral("【質問に関連する発話】\n") + segment);
    // 239 − 60 = 179 left: the two newest.
    QCOMPARE(sections[2], QStringLiteral("【直近の発話】\n") + segment + u'\n' + segment);

    // A related segment longer than 120 characters is clipped; the visit stops at the first that
    // does not fit, even when a later one would.
    const QString longMatch = QStringLiteral("予算") + QString(200, u'y');
    // The kept part is 120 characters, the two of the key and 118 more; the ellipsis makes it 121.
    const QString clipped = QStringLiteral("予算") + QString(118, u'y') + u'…';
    // Without a summary the related section may take half of 500, so 250. Two clipped segments
    // need 242 and a third would pass the room; the last segment, four characters long, would
    // still fit but is not reached.
    const QString context2 =
        composeOnDeviceContext(std::nullopt, {longMatch, longMatch, longMatch, QStringLiteral("予算少し")},
                               QStringLiteral("予算"), 500, false);
    // The recent heading directly after the second clipped segment shows that nothing else was
    // added to the related section.
    QVERIFY2(context2.startsWith(QStringLiteral("【質問に関連する発話】\n") + clipped + u'\n' + clipped
                                 + QStringLiteral("\n\n【直近")),
             qPrintable(context2));

    // A room of 200 or less builds no related section; of 100 or less no recent section.
    const QString big(700, u'要');
    // Budget 300: the summary takes 120 and the ellipsis, which leaves 179. That is too little for
    // a related section but enough for a recent one, though the segment matches the question.
    const QString noRelated = composeOnDeviceContext(big, {QStringLiteral("予算")}, QStringLiteral("予算"), 300, false);
    QCOMPARE(noRelated,
             QStringLiteral("【会議全体の要約】\n") + QString(120, u'要') + u'…'
                 + QStringLiteral("\n\n【直近の発話】\n予算"));
    // Budget 250: the summary takes 101, room 149: no related section.
    QVERIFY(!composeOnDeviceContext(big, {QStringLiteral("予算")}, QStringLiteral("予算"), 250, false)
                 .contains(QStringLiteral("【質問に関連する発話】")));
    // Budget 200: the summary takes 81, room 119: a recent section; budget 150: 61, room 89: none.
    QVERIFY(composeOnDeviceContext(big, {QStringLiteral("予算")}, QStringLiteral("予算"), 200, false)
                .contains(QStringLiteral("【直近の発話】")));
    QVERIFY(!composeOnDeviceContext(big, {QStringLiteral("予算")}, QStringLiteral("予算"), 150, false)
                 .contains(QStringLiteral("【直近の発話】")));
}

void TestChatContext::clipped_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<int>("budget");
    QTest::addColumn<bool>("english");
    QTest::addColumn<QString>("expected");

    QTest::newRow("empty ja") << QString() << 20 << false << QStringLiteral("(まだ文字起こしはありません)");
    QTest::newRow("empty en") << QString() << 20 << true << QStringLiteral("(No transcript yet.)");
    // Three characters in a budget of three: a text that exactly fills the budget comes back
    // without a marker.
    QTest::newRow("fits") << QStringLiteral("abc") << 3 << false << QStringLiteral("abc");
    // The end of the text is kept, here the last 20 of 30 characters. The marker line is added on
    // top and does not count against the budget.
    QTest::newRow("30 into 20 ja") << QStringLiteral("0123456789abcdefghijABCDEFGHIJ") << 20 << false
                                   << QStringLiteral("…(省略)…\nabcdefghijABCDEFGHIJ");
    // Six characters, of which the last four stay. Counted in code units, the fourth from the end
    // would be half an emoji.
    QTest::newRow("characters, en") << QStringLiteral("😀😀😀あいう") << 4 << true
                                    << QStringLiteral("…(truncated)…\n😀あいう");
}

void TestChatContext::clipped()
{
    QFETCH(QString, text);
    QFETCH(int, budget);
    QFETCH(bool, english);
    QFETCH(QString, expected);
    QCOMPARE(clippedTranscript(text, budget, english), expected);
}

void TestChatContext::promptJapanese()
{
    using Role = ChatMessage::Role;
    // The empty and the streaming message must be dropped before the exchanges are counted. Four
    // messages then remain, and one exchange is the last two of them; counted earlier, the last
    // two would be the unfinished answer and the long one, without a question.
    const QList<ChatMessage> prior{
        message(Role::User, QStringLiteral("最初の質問")),
        message(Role::Assistant, QStringLiteral("最初の答え")),
        message(Role::User, QStringLiteral("次の質問")),
        message(Role::Assistant, QString()),
        message(Role::Assistant, QStringLiteral("途中"), true),
        message(Role::Assistant, QStringLiteral("次の答えは長い")),
    };
    // One exchange, four characters per message: the question has exactly four and stays whole,
    // the answer has seven and is cut to four with an ellipsis. The subject loses its line break
    // and its ideographic space.
    QCOMPARE(composePrompt(QStringLiteral("A: こんにちは"), QStringLiteral("要点は?"), prior, 1, 4,
                           QStringLiteral(" \n定例会\u3000"), false),
             QStringLiteral("以下は音声からの自動文字起こしによる会話履歴です。誤認識を含む可能性があります。\n\n"
                            "【この会議の件名】\n定例会\n\n"
                            "【会話履歴】\nA: こんにちは\n"
                            "\n【この相談でのこれまでのやり取り】\n"
                            "ユーザー: 次の質問\n"
                            "アシスタント: 次の答え…\n"
                            "\n【質問・依頼】\n要点は?"));
    // No subject, no usable earlier message: a blank line before the request heading.
    QCOMPARE(composePrompt(QStringLiteral("本文"), QStringLiteral("質問"), {message(Role::Assistant, QString(), true)},
                           3, 800, QStringLiteral("   "), false),
             QStringLiteral("以下は音声からの自動文字起こしによる会話履歴です。誤認識を含む可能性があります。\n\n"
                            "【会話履歴】\n本文\n\n【質問・依頼】\n質問"));
}

void TestChatContext::promptEnglish()
{
    using Role = ChatMessage::Role;
    QList<ChatMessage> prior;
    // Four exchanges against a limit of three: q1 and a1 fall out, and the rest stay in order from
    // the oldest. The 800 characters allowed per message cut nothing here.
    for (int i = 1; i <= 4; ++i) {
        prior.append(message(Role::User, QStringLiteral("q%1").arg(i)));
        prior.append(message(Role::Assistant, QStringLiteral("a%1").arg(i)));
    }
    QCOMPARE(composePrompt(QStringLiteral("body"), QStringLiteral("What next?"), prior, 3, 800,
                           QStringLiteral("Weekly"), true),
             QStringLiteral("The following is an automatic speech-to-text transcript of a conversation. It may "
                            "contain recognition errors.\n\n"
                            "[Meeting subject]\nWeekly\n\n"
                            "[Transcript]\nbody\n"
                            "\n[Previous exchange in this consultation]\n"
                            "User: q2\nAssistant: a2\nUser: q3\nAssistant: a3\nUser: q4\nAssistant: a4\n"
                            "\n[Request / question]\nWhat next?"));
}

// The tests run without an application object, so code under test that needs an event loop would
// not work here. The class is declared in this source file, hence the moc output included below.
QTEST_APPLESS_MAIN(TestChatContext)
#include "tst_chatcontext.moc"
