#include "core/records/enginenames.h"
#include "core/records/sessionpersistence.h"
#include "core/records/sessiontime.h"
#include "core/text/catalogue.h"

#include <QTest>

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
    void engineNames_data();
    void engineNames();
    void continuedSessionTimes_data();
    void continuedSessionTimes();
    void continuedSessionExport();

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
    s.segments << segment(5.0, QStringLiteral("改行\n続き")) << segment(std::nullopt, QStringLiteral("時刻なし"))
               << segment(3723.9, QStringLiteral("一行目"))
               << segment(std::numeric_limits<double>::quiet_NaN(), QStringLiteral("壊れた時刻"));
    s.chat << ChatMessage::make(ChatMessage::Role::User, QStringLiteral("要点は?"), kStart)
           << ChatMessage::make(ChatMessage::Role::Assistant, QStringLiteral("三つあります"), kStart, true);

    const QString expected = QStringLiteral("# 週次 *定例*\n"
                                            "\n"
                                            "- 開始: 2025-06-01 09:30:05\n"
                                            "- 終了: 2025-06-01 10:30:05\n"
                                            "- エンジン: PocketSphinx + 話者分離\n"
                                            "\n"
                                            "## 文字起こし\n"
                                            "\n"
                                            "- `[00:00:05]` 改行\n"
                                            "続き\n"
                                            "- 時刻なし\n"
                                            "- `[01:02:03]` 一行目\n"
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
          QStringLiteral("- Engine: PocketSphinx + speaker separation"), QStringLiteral("## Transcript"),
          QStringLiteral("## AI Chat Log"), QStringLiteral("**🧑 User**"), QStringLiteral("**🤖 Assistant**")}) {
        QVERIFY2(text.contains(line), qPrintable(line));
    }
    QVERIFY(!text.contains(QStringLiteral("文字起こし")));

    QVERIFY(Catalogue::setEnglish(false));
    QVERIFY(SessionPersistence::markdown(s).contains(QStringLiteral("## 文字起こし")));
}

namespace {

// A line of a recording: its engine time and length, when it was written (seconds after the
// session's start) and where it is in the session's recording.
struct Line
{
    double start;
    double length;
    double written;
    std::optional<double> audio;
};

QList<TranscriptSegment> linesOf(const QList<Line> &lines, bool wallClock = true)
{
    QList<TranscriptSegment> segments;
    for (const Line &line : lines)
        segments << TranscriptSegment::make(
            QStringLiteral("行"), QStringLiteral("SpeechAnalyzer"), line.start, line.start + line.length,
            wallClock ? kStart.addMSecs(qint64(line.written * 1000)) : QDateTime(), line.audio);
    return segments;
}

} // namespace

void TestMarkdown::engineNames_data()
{
    QTest::addColumn<QString>("stored");
    QTest::addColumn<QString>("shown");
    QTest::addColumn<QString>("english");
    QTest::newRow("the system engine") << "SpeechAnalyzer"
                                       << "PocketSphinx"
                                       << "PocketSphinx";
    QTest::newRow("with speakers") << "SpeechAnalyzer+Nemotron3"
                                   << "PocketSphinx + 話者分離"
                                   << "PocketSphinx + speaker separation";
    QTest::newRow("Whisper") << "WhisperKit"
                             << "Whisper"
                             << "Whisper";
    QTest::newRow("Whisper with speakers") << "WhisperKit+Nemotron3"
                                           << "Whisper + 話者分離"
                                           << "Whisper + speaker separation";
    QTest::newRow("a name of its own") << "wrapup"
                                       << "wrapup"
                                       << "wrapup";
    QTest::newRow("the suffix alone") << "+Nemotron3"
                                      << "+Nemotron3"
                                      << "+Nemotron3";
}

void TestMarkdown::engineNames()
{
    // The export names the engine that ran; the stored value stays as it is.
    QFETCH(QString, stored);
    QFETCH(QString, shown);
    QFETCH(QString, english);
    TranscriptSession s = session();
    s.engine = stored;
    QCOMPARE(EngineNames::displayName(stored), shown);
    QVERIFY(SessionPersistence::markdown(s).contains(QStringLiteral("- エンジン: ") + shown + u'\n'));
    QCOMPARE(s.engine, stored);
    QVERIFY(Catalogue::setEnglish(true));
    QCOMPARE(EngineNames::displayName(stored), english);
    QVERIFY(Catalogue::setEnglish(false));
}

void TestMarkdown::continuedSessionTimes_data()
{
    QTest::addColumn<QList<TranscriptSegment>>("segments");
    QTest::addColumn<QList<double>>("expected");
    // The first recording's lines at 10 s and 54 s; the session is continued an hour later and
    // the engine counts from zero again.
    QTest::newRow("one recording: the engine's times")
        << linesOf({{0, 3, 4, {}}, {4, 3, 8, {}}, {8, 2, 11, {}}}) << QList<double>{0, 4, 8};
    QTest::newRow("recorded: the positions in the recording")
        << linesOf({{10, 4, 15, 10.4}, {54, 3, 58, 54.6}, {1, 2, 3604, 61.2}, {7, 3, 3611, 67.3}})
        << QList<double>{10.4, 54.6, 61.2, 67.3};
    QTest::newRow("not recorded: the second recording starts when it was written")
        << linesOf({{10, 4, 15, {}}, {54, 3, 58, {}}, {1, 2, 3604, {}}, {7, 3, 3611, {}}})
        << QList<double>{10, 54, 3602, 3608};
    QTest::newRow("not recorded, no wall clock: it runs on from the last line")
        << linesOf({{10, 4, 0, {}}, {54, 3, 0, {}}, {1, 2, 0, {}}, {7, 3, 0, {}}}, false)
        << QList<double>{10, 54, 54, 60};
    QTest::newRow("written before its recording's lines: never backwards")
        << linesOf({{10, 4, 15, {}}, {54, 3, 58, {}}, {1, 2, 20, {}}}) << QList<double>{10, 54, 54};
    QTest::newRow("lines finalized together overlap a little: one recording")
        << linesOf({{10, 4, 16, {}}, {13.8, 2, 16, {}}}) << QList<double>{10, 13.8};
    QTest::newRow("recorded, then a line of a feed without a recording")
        << linesOf({{10, 4, 15, 11}, {20, 2, 23, {}}}) << QList<double>{11, 21};
}

void TestMarkdown::continuedSessionTimes()
{
    QFETCH(QList<TranscriptSegment>, segments);
    QFETCH(QList<double>, expected);
    SessionTime times(kStart);
    QList<double> shown;
    for (const TranscriptSegment &segment : segments)
        shown << times.next(segment).value_or(-1);
    QCOMPARE(shown, expected);
    // Nothing for a line with no time at all.
    QVERIFY(!times.next(
        TranscriptSegment::make(QStringLiteral("x"), QString(), std::nullopt, std::nullopt, kStart, std::nullopt)));
}

void TestMarkdown::continuedSessionExport()
{
    TranscriptSession s = session();
    s.segments = linesOf({{10, 4, 15, {}}, {54, 3, 58, {}}, {1, 2, 3604, {}}});
    const QString text = SessionPersistence::markdown(s);
    QVERIFY2(text.contains(QStringLiteral("- `[00:00:10]` 行\n- `[00:00:54]` 行\n- `[01:00:02]` 行")),
             qPrintable(text));
}

QTEST_GUILESS_MAIN(TestMarkdown)
#include "tst_markdown.moc"
