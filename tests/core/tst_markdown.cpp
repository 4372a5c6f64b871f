#include "core/records/sessionpersistence.h"
#include "core/text/catalogue.h"

#include <QtTest>

#include <cmath>
#include <limits>

using namespace tovra;

class TestMarkdown : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void cleanup();
    void timecode_data();
    void timecode();
    void fullSession();
    void endings_data();
    void endings();
    void englishLabels();

private:
    static TranscriptSession session();
};

namespace {

const QDateTime kStart(QDate(2025, 6, 1), QTime(9, 30, 5), Qt::UTC);

TranscriptSegment segment(std::optional<double> start, const QString &text)
{
    return TranscriptSegment::make(text, QStringLiteral("SpeechAnalyzer"), start, std::nullopt, kStart, std::nullopt);
}

} // namespace

TranscriptSession TestMarkdown::session()
{
    TranscriptSession s;
    s.id = QUuid::createUuid();
    s.title = QStringLiteral("週次 *定例*");
    s.startedAt = kStart;
    s.engine = QStringLiteral("SpeechAnalyzer+Nemotron3");
    return s;
}

void TestMarkdown::initTestCase()
{
    // Start and end lines are in local time; pin the zone before the first format.
    qputenv("TZ", "UTC");
}

void TestMarkdown::cleanup()
{
    Catalogue::setEnglish(false);
}

void TestMarkdown::timecode_data()
{
    QTest::addColumn<double>("seconds");
    QTest::addColumn<QString>("expected");
    const double inf = std::numeric_limits<double>::infinity();
    QTest::newRow("hour minute second") << 3723.9 << "01:02:03";
    QTest::newRow("zero") << 0.0 << "00:00:00";
    QTest::newRow("hundred hours") << 360000.0 << "100:00:00";
    QTest::newRow("fraction dropped") << 59.999 << "00:00:59";
    QTest::newRow("largest in range") << 9.2e18 << "2555555555555555:33:20";
    QTest::newRow("two to the 63") << 9223372036854775808.0 << "--:--:--";
    QTest::newRow("far out of range") << 1e300 << "--:--:--";
    QTest::newRow("negative out of range") << -1e19 << "--:--:--";
    QTest::newRow("not a number") << std::numeric_limits<double>::quiet_NaN() << "--:--:--";
    QTest::newRow("infinite") << inf << "--:--:--";
    QTest::newRow("minus infinite") << -inf << "--:--:--";
}

void TestMarkdown::timecode()
{
    QFETCH(double, seconds);
    QFETCH(QString, expected);
    QCOMPARE(SessionPersistence::timecode(seconds), expected);
}

void TestMarkdown::fullSession()
{
    TranscriptSession s = session();
    s.endedAt = kStart.addSecs(3600);
    s.summary = QStringLiteral("not exported");
    s.segments << segment(3723.9, QStringLiteral("一行目")) << segment(std::nullopt, QStringLiteral("時刻なし"))
               << segment(5.0, QStringLiteral("改行\n続き"))
               << segment(std::numeric_limits<double>::quiet_NaN(), QStringLiteral("壊れた時刻"));
    s.chat << ChatMessage::make(ChatMessage::Role::User, QStringLiteral("要点は?"), kStart)
           << ChatMessage::make(ChatMessage::Role::Assistant, QStringLiteral("三つあります"), kStart, true);

    const QString expected = QStringLiteral("# 週次 *定例*\n"
                                            "\n"
                                            "- 開始: 2025-06-01 09:30:05\n"
                                            "- 終了: 2025-06-01 10:30:05\n"
                                            "- エンジン: SpeechAnalyzer+Nemotron3\n"
                                            "\n"
                                            "## 文字起こし\n"
                                            "\n"
                                            "- `[01:02:03]` 一行目\n"
                                            "- 時刻なし\n"
                                            "- `[00:00:05]` 改行\n"
                                            "続き\n"
                                            "- `[--:--:--]` 壊れた時刻\n"
                                            "\n"
                                            "## AI 相談ログ\n"
                                            "\n"
                                            "**🧑 ユーザー**\n"
                                            "\n"
                                            "要点は?\n"
                                            "\n"
                                            "**🤖 アシスタント**\n"
                                            "\n"
                                            "三つあります\n");
    QCOMPARE(SessionPersistence::markdown(s), expected);
}

void TestMarkdown::endings_data()
{
    QTest::addColumn<bool>("withSegments");
    QTest::addColumn<bool>("withChat");
    QTest::addColumn<QString>("ending");
    QTest::newRow("nothing transcribed") << false << false << "## 文字起こし\n";
    QTest::newRow("segments, no chat") << true << false << "- `[00:00:01]` 最後の行";
    QTest::newRow("with chat") << true << true << "\n\n最後の返答\n";
}

void TestMarkdown::endings()
{
    QFETCH(bool, withSegments);
    QFETCH(bool, withChat);
    QFETCH(QString, ending);
    TranscriptSession s = session();
    if (withSegments)
        s.segments << segment(1.0, QStringLiteral("最後の行"));
    if (withChat)
        s.chat << ChatMessage::make(ChatMessage::Role::Assistant, QStringLiteral("最後の返答"), kStart);
    const QString text = SessionPersistence::markdown(s);
    QVERIFY2(text.endsWith(ending), qPrintable(text));
    // Without an end time the engine line follows the start line directly.
    QVERIFY(text.contains(QStringLiteral("- 開始: 2025-06-01 09:30:05\n- エンジン: ")));
}

void TestMarkdown::englishLabels()
{
    QVERIFY(Catalogue::setEnglish(true));
    TranscriptSession s = session();
    s.endedAt = kStart.addSecs(60);
    s.segments << segment(1.0, QStringLiteral("line"));
    s.chat << ChatMessage::make(ChatMessage::Role::User, QStringLiteral("q"), kStart)
           << ChatMessage::make(ChatMessage::Role::Assistant, QStringLiteral("a"), kStart);
    const QString text = SessionPersistence::markdown(s);
    for (const QString &line :
         {QStringLiteral("- Started: 2025-06-01 09:30:05"), QStringLiteral("- Ended: 2025-06-01 09:31:05"),
          QStringLiteral("- Engine: SpeechAnalyzer+Nemotron3"), QStringLiteral("## Transcript"),
          QStringLiteral("## AI Chat Log"), QStringLiteral("**🧑 User**"), QStringLiteral("**🤖 Assistant**")}) {
        QVERIFY2(text.contains(line), qPrintable(line));
    }
    QVERIFY(!text.contains(QStringLiteral("文字起こし")));

    QVERIFY(Catalogue::setEnglish(false));
    QVERIFY(SessionPersistence::markdown(s).contains(QStringLiteral("## 文字起こし")));
}

QTEST_GUILESS_MAIN(TestMarkdown)
#include "tst_markdown.moc"
