// The transcript timeline's rows and search, its following of the end, the audio player and the
// coupling of the two.

#include "core/async/clock.h"
#include "core/base/uuidtext.h"
#include "fakeaudiobackend.h"
#include "foldingcases.h"
#include "views/audioplayer.h"
#include "views/playbacksync.h"
#include "views/timelinefollow.h"
#include "views/timelinemodel.h"

#include <QSignalSpy>
#include <QTest>

#include <cmath>
#include <limits>

using namespace tovra;
using namespace tovra::test;

namespace {

// All creation times are offsets from this one instant. It is fixed and in UTC, so row order and
// session times do not depend on the day or time zone of the machine.
const QDateTime t0 = QDateTime(QDate(2026, 5, 4), QTime(10, 0), Qt::UTC);

QUuid uuid(int n)
{
    // The number is padded with zeros to the twelve digits of the last group, so uuid(7) ends in
    // 000000000007. It is written in decimal, and decimal digits are also valid hex digits.
    return QUuid(QStringLiteral("{0000000a-0000-4000-8000-%1}").arg(n, 12, 10, QLatin1Char('0')));
}

// Without an audio argument the segment has no position in the recording. The engine's start and
// end times are not set here; a test that needs them fills them in itself.
TranscriptSegment seg(int n, int second, const QString &text, std::optional<double> audio = std::nullopt)
{
    TranscriptSegment s;
    s.id = uuid(n);
    s.text = text;
    s.createdAt = t0.addSecs(second);
    s.audioStart = audio;
    return s;
}

ChatMessage msg(int n, int second, const QString &text, ChatMessage::Role role = ChatMessage::Role::User)
{
    ChatMessage m;
    // The offset of 100 keeps the UUIDs of messages apart from those of segments for the small
    // numbers used here: msg(1) has the UUID number 101, seg(1) the number 1.
    m.id = uuid(100 + n);
    m.role = role;
    m.text = text;
    m.createdAt = t0.addSecs(second);
    return m;
}

QString sid(int n)
{
    // The expected ID is put together here and not taken from TimelineModel::segmentID, so
    // comparing it with the model's rows also checks the prefix.
    return QStringLiteral("s-") + uuidText(uuid(n));
}

QString mid(int n)
{
    return QStringLiteral("m-") + uuidText(uuid(100 + n));
}

// Reads the rows from top to bottom through idAt, so a comparison checks order and count at once.
// The volatile row, when there is one, is included.
QStringList ids(const TimelineModel &model)
{
    QStringList list;
    for (int row = 0; row < model.rowCount(); ++row)
        list.append(model.idAt(row));
    return list;
}

} // namespace

// Qt Test runs each private slot as a test of its own; a slot with the suffix _data fills the
// table that the test of the same name then runs through row by row. The tests build their own
// objects and share no state. Where time matters they use a VirtualClock, which moves only when
// advanceSeconds is called, so timers and settling windows can be checked without waiting.
class TestTimelineLogic : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void entryIDsAreUpperCase();
    void mergeOrder_data();
    void mergeOrder();
    void appendsInsertOnlyNewRows();
    void continuedSessionTimesRunOn();
    void volatileRow();
    void search_data();
    void search();
    void searchFoldsCase_data();
    void searchFoldsCase();
    void followRule_data();
    void followRule();
    void settlingWindowFollowsNewestScroll();
    void hostBinding();
    void timeLabels_data();
    void timeLabels();
    void seekClamps_data();
    void seekClamps();
    void playsToEndAndRewinds();
    void seekBeforeLoadIsKept();
    void unopenedFile();
    void playingID_data();
    void playingID();
    void playbackFollowAndSeek();
    void olderWindowDoesNotCloseNewer();
    void focusRevealWaitsAndGuards();
};

void TestTimelineLogic::entryIDsAreUpperCase()
{
    // The text is in lower case, as QUuid writes it too, so the upper case in the expected IDs has
    // to come from the model.
    const QUuid id = QUuid::fromString(QStringLiteral("{3f2504e0-4f89-41d3-9a0c-0305e82c3301}"));
    TranscriptSegment s;
    s.id = id;
    ChatMessage m;
    m.id = id;
    QCOMPARE(TimelineModel::segmentID(s), QStringLiteral("s-3F2504E0-4F89-41D3-9A0C-0305E82C3301"));
    QCOMPARE(TimelineModel::messageID(m), QStringLiteral("m-3F2504E0-4F89-41D3-9A0C-0305E82C3301"));
    TimelineModel model;
    model.setSegments({s});
    QCOMPARE(model.rowOf(QStringLiteral("s-3F2504E0-4F89-41D3-9A0C-0305E82C3301")), 0);
    // The UUID is that of the segment just set, but the prefix is part of the ID: looked up as a
    // message it has no row. Text that holds no UUID gives -1 as well.
    QCOMPARE(model.rowOf(QStringLiteral("m-3F2504E0-4F89-41D3-9A0C-0305E82C3301")), -1);
    QCOMPARE(model.rowOf(QStringLiteral("s-nonsense")), -1);
}

void TestTimelineLogic::mergeOrder_data()
{
    QTest::addColumn<QList<TranscriptSegment>>("segments");
    QTest::addColumn<QList<ChatMessage>>("chat");
    QTest::addColumn<QStringList>("expected");

    // All four entries have second 5, so time decides nothing: segments go before messages, and
    // within each kind the input order stays.
    QTest::newRow("equal times: segment first, inputs keep order")
        << QList{seg(1, 5, u"a"_qs), seg(2, 5, u"b"_qs)} << QList{msg(1, 5, u"x"_qs), msg(2, 5, u"y"_qs)}
        << QStringList{sid(1), sid(2), mid(1), mid(2)};
    QTest::newRow("a message between two segments") << QList{seg(1, 1, u"a"_qs), seg(2, 9, u"b"_qs)}
                                                    << QList{msg(1, 4, u"x"_qs)} << QStringList{sid(1), mid(1), sid(2)};
    // The segment at second 1 comes out ahead of the one at second 9 although it was passed
    // second. Rows go by creation time; input order only settles ties.
    QTest::newRow("input order is not re-sorted among segments beyond time")
        << QList{seg(1, 9, u"a"_qs), seg(2, 1, u"b"_qs)} << QList<ChatMessage>{} << QStringList{sid(2), sid(1)};
    QTest::newRow("empty") << QList<TranscriptSegment>{} << QList<ChatMessage>{} << QStringList{};
}

void TestTimelineLogic::mergeOrder()
{
    QFETCH(QList<TranscriptSegment>, segments);
    QFETCH(QList<ChatMessage>, chat);
    QFETCH(QStringList, expected);
    TimelineModel model;
    model.setSegments(segments);
    model.setChat(chat);
    QCOMPARE(ids(model), expected);
    // The same list built in the other order of assignments.
    TimelineModel other;
    other.setChat(chat);
    other.setSegments(segments);
    QCOMPARE(ids(other), expected);
}

void TestTimelineLogic::continuedSessionTimesRunOn()
{
    // A session recorded without a recording, continued after a pause: the engine's times start
    // again at zero, the rows' times run on from the session's start.
    const auto line = [](int n, double start, int written) {
        TranscriptSegment s = seg(n, written, u"行"_qs);
        s.start = start;
        s.end = start + 2;
        return s;
    };
    TimelineModel model;
    QList<TranscriptSegment> segments{line(1, 10, 12), line(2, 54, 56)};
    model.setSegments(segments);
    model.setChat({msg(1, 60, u"q"_qs)});
    // Rows without a session time are left out, so the list can be shorter than the row count.
    // Here the chat message drops out and only the segments' times are compared.
    const auto times = [&model] {
        QList<double> out;
        for (int row = 0; row < model.rowCount(); ++row)
            if (const auto at = model.sessionTimeAt(row))
                out << *at;
        return out;
    };
    // Before the session's start is known the rows run on from the last line.
    segments.append(line(3, 1, 300));
    model.setSegments(segments);
    QCOMPARE(times(), (QList<double>{10, 54, 54}));
    model.setSessionStart(t0);
    QCOMPARE(times(), (QList<double>{10, 54, 298}));
    // A line appended goes on from the state after the last one.
    QSignalSpy resets(&model, &QAbstractItemModel::modelReset);
    segments.append(line(4, 7, 306));
    model.setSegments(segments);
    QCOMPARE(resets.size(), 0);
    QCOMPARE(times(), (QList<double>{10, 54, 298, 304}));
    QVERIFY(!model.sessionTimeAt(2)); // the chat message's row
    QCOMPARE(*model.sessionTimeAt(4), 304.0);
}

void TestTimelineLogic::appendsInsertOnlyNewRows()
{
    TimelineModel model;
    QList<TranscriptSegment> segments{seg(1, 1, u"a"_qs)};
    model.setSegments(segments);
    model.setChat({msg(1, 3, u"q"_qs)});
    // The spies are made after the first fill, so the signals of setting up the model are not
    // counted.
    QSignalSpy resets(&model, &QAbstractItemModel::modelReset);
    QSignalSpy inserts(&model, &QAbstractItemModel::rowsInserted);
    QSignalSpy grew(&model, &TimelineModel::contentGrew);

    // At second 4 this line comes after the message at second 3 and so belongs at the very end.
    // That is the case the model must handle with a single insertion, without a reset that would
    // make a view rebuild all its rows.
    segments.append(seg(2, 4, u"b"_qs));
    model.setSegments(segments);
    QCOMPARE(resets.size(), 0);
    QCOMPARE(inserts.size(), 1);
    QCOMPARE(ids(model), (QStringList{sid(1), mid(1), sid(2)}));

    // A line with the time of the last message goes before it: the rows are laid out anew.
    model.setChat({msg(1, 3, u"q"_qs), msg(2, 6, u"r"_qs)});
    segments.append(seg(3, 6, u"c"_qs));
    model.setSegments(segments);
    QCOMPARE(ids(model), (QStringList{sid(1), mid(1), sid(2), sid(3), mid(2)}));

    // A reply growing: only its row changes, and a following timeline hears of it.
    resets.clear();
    grew.clear();
    QSignalSpy changed(&model, &QAbstractItemModel::dataChanged);
    // The ID and the time are those of message 2 and only the text differs, so the model has to
    // recognise it as the same entry. It is in row 4, after three segments and the first message.
    auto reply = msg(2, 6, u"r…"_qs);
    model.setChat({msg(1, 3, u"q"_qs), reply});
    QCOMPARE(resets.size(), 0);
    QCOMPARE(changed.size(), 1);
    QCOMPARE(changed.first().first().value<QModelIndex>().row(), 4);
    QCOMPARE(grew.size(), 1);

    // A correction in place keeps the count: no growth.
    grew.clear();
    segments[0].text = u"A"_qs;
    model.setSegments(segments);
    QCOMPARE(grew.size(), 0);
    QCOMPARE(model.segmentAt(0)->text, u"A"_qs);
}

// The volatile text has a row of its own that exists only while the text is not empty. It stays
// last: a segment set afterwards goes above it.
void TestTimelineLogic::volatileRow()
{
    TimelineModel model;
    QCOMPARE(model.rowCount(), 0);
    model.setVolatile(u"認識中"_qs);
    QCOMPARE(model.rowCount(), 1);
    QCOMPARE(model.idAt(0), TimelineModel::volatileID);
    model.setSegments({seg(1, 1, u"a"_qs)});
    QCOMPARE(ids(model), (QStringList{sid(1), TimelineModel::volatileID}));
    model.setVolatile({});
    QCOMPARE(ids(model), (QStringList{sid(1)}));
}

void TestTimelineLogic::search_data()
{
    // The column position is the counter before the step and positionAfter the one after it. An
    // empty stepped means that the step finds no target, and 0 before the slash means that the
    // focus is on none of the matches.
    QTest::addColumn<QString>("query");
    QTest::addColumn<std::optional<QString>>("focusID");
    QTest::addColumn<QStringList>("matches");
    QTest::addColumn<QString>("position");
    QTest::addColumn<int>("step");
    QTest::addColumn<QString>("stepped");
    QTest::addColumn<QString>("positionAfter");

    // Lines: s1 "予算 の話" (t1), m1 user "Budget?" (t2), s2 "来週 決めます" (t3),
    // m2 assistant "予算は来週" (t4), s3 "それでは" (t5).
    QTest::newRow("blank query") << u"  \u3000 "_qs << std::optional<QString>() << QStringList{} << u"0/0"_qs << 1
                                 << QString() << u"0/0"_qs;
    // The tokens are joined by "or": s1 holds only the first, s2 only the second, m2 both. With no
    // focus yet, a step of 1 goes to the first match.
    QTest::newRow("one token of two is enough, in row order")
        << u"予算 来週"_qs << std::optional<QString>() << QStringList{sid(1), sid(2), mid(2)} << u"0/3"_qs << 1
        << sid(1) << u"1/3"_qs;
    // The focus is on a real row that does not match, so the counter shows 0/3 and stepping starts
    // from the ends of the list, not from the rows next to s3.
    QTest::newRow("not among the matches: -1 goes to the last")
        << u"予算 来週"_qs << std::optional<QString>(sid(3)) << QStringList{sid(1), sid(2), mid(2)} << u"0/3"_qs << -1
        << mid(2) << u"3/3"_qs;
    QTest::newRow("wraps from the last to the first")
        << u"予算 来週"_qs << std::optional<QString>(mid(2)) << QStringList{sid(1), sid(2), mid(2)} << u"3/3"_qs << 1
        << sid(1) << u"1/3"_qs;
    QTest::newRow("wraps from the first to the last")
        << u"予算"_qs << std::optional<QString>(sid(1)) << QStringList{sid(1), mid(2)} << u"1/2"_qs << -1 << mid(2)
        << u"2/2"_qs;
    QTest::newRow("only an assistant message, case ignored")
        << u"BUDGET"_qs << std::optional<QString>() << QStringList{mid(1)} << u"0/1"_qs << 1 << mid(1) << u"1/1"_qs;
    QTest::newRow("one match stays") << u"それでは"_qs << std::optional<QString>(sid(3)) << QStringList{sid(3)}
                                     << u"1/1"_qs << -1 << sid(3) << u"1/1"_qs;
}

void TestTimelineLogic::search()
{
    QFETCH(QString, query);
    QFETCH(std::optional<QString>, focusID);
    QFETCH(QStringList, matches);
    QFETCH(QString, position);
    QFETCH(int, step);
    QFETCH(QString, stepped);
    QFETCH(QString, positionAfter);

    TimelineModel model;
    model.setSegments({seg(1, 1, u"予算 の話"_qs), seg(2, 3, u"来週 決めます"_qs), seg(3, 5, u"それでは"_qs)});
    model.setChat({msg(1, 2, u"Budget?"_qs, ChatMessage::Role::Assistant),
                   msg(2, 4, u"予算は来週"_qs, ChatMessage::Role::Assistant)});
    // The volatile text holds both search words, yet no expected list names its row: text still
    // being recognised must not become a match.
    model.setVolatile(u"予算 来週 volatile"_qs);
    QVERIFY(model.searchMatchIDs().isEmpty());
    model.setSearchFocus(HistorySearch::Focus{focusID, query});
    QCOMPARE(model.searchMatchIDs(), matches);
    QCOMPARE(model.searchPositionText(), position);
    // Made after the focus is set, so that only the signal of the step itself is counted.
    QSignalSpy targets(&model, &TimelineModel::searchNavTargetChanged);
    model.stepSearchNav(step);
    QCOMPARE(model.searchNavTarget().value_or(QString()), stepped);
    QCOMPARE(model.searchPositionText(), positionAfter);
    // A step can end where the focus already was, as with a single match, and then the number of
    // signals is left open. An empty optional is unequal to any string, so a first step without a
    // focus is checked too.
    if (!stepped.isEmpty() && stepped != focusID)
        QCOMPARE(targets.size(), 1);
}

void TestTimelineLogic::searchFoldsCase_data()
{
    QTest::addColumn<QString>("stored");
    QTest::addColumn<QString>("query");
    QTest::addColumn<bool>("found");
    // A case with a negative position is one where the query must not be found in the stored text.
    for (const FoldingCase &c : foldingCases())
        QTest::newRow(c.name) << c.stored << c.query << (c.at >= 0);
}

void TestTimelineLogic::searchFoldsCase()
{
    // The timeline steps through what the history list finds, lines and messages alike.
    QFETCH(QString, stored);
    QFETCH(QString, query);
    QFETCH(bool, found);
    TimelineModel model;
    // The first line is there to show that only the entries with the stored text are found, not
    // simply every row.
    model.setSegments({seg(1, 1, u"関係のない行"_qs), seg(2, 3, stored)});
    model.setChat({msg(1, 4, stored, ChatMessage::Role::Assistant)});
    model.setSearchFocus(HistorySearch::Focus{std::nullopt, query});
    QCOMPARE(model.searchMatchIDs(), (found ? QStringList{sid(2), mid(1)} : QStringList{}));
    // The session is built from the model's own lists, so both searches work on the same entries
    // and can differ only in how they compare text.
    const TranscriptSession session = [&] {
        TranscriptSession s;
        s.id = uuid(50);
        s.title = u"x"_qs;
        s.segments = model.segments();
        s.chat = model.chat();
        return s;
    }();
    // The history list counts sessions, not entries: a line and a message both match, yet the one
    // session gives one result.
    QCOMPARE(HistorySearch::results({session}, query).size(), found ? 1 : 0);
}

void TestTimelineLogic::followRule_data()
{
    // The column upward is how far the scroll position falls between the two probes; a negative
    // value means moving down, towards the end.
    QTest::addColumn<int>("distance");
    QTest::addColumn<int>("upward");
    QTest::addColumn<bool>("startFollowing");
    QTest::addColumn<bool>("following");

    // The limit of 220 is inclusive and turns following on whatever the movement. Beyond it,
    // following goes off only when the position moves up by more than 4; moving down never turns
    // it on or off there.
    QTest::newRow("220 away turns on") << 220 << 0 << false << true;
    QTest::newRow("221 away, up by 4 stays on") << 221 << 4 << true << true;
    QTest::newRow("221 away, up by 5 turns off") << 221 << 5 << true << false;
    QTest::newRow("far away, moving down stays on") << 900 << -30 << true << true;
    QTest::newRow("far away while off stays off") << 900 << -30 << false << false;
}

void TestTimelineLogic::followRule()
{
    QFETCH(int, distance);
    QFETCH(int, upward);
    QFETCH(bool, startFollowing);
    QFETCH(bool, following);
    VirtualClock clock;
    TimelineFollow follow(clock);
    QSignalSpy scrolls(&follow, &TimelineFollow::scrollToEndRequested);
    // The first probe gives the position that the second is compared with. For the row "up by 5"
    // the position goes from 1000 to 995. Its distance of 600 is beyond the limit, so it does not
    // turn following on by itself.
    follow.probe({1000, 600});
    follow.setFollowing(startFollowing);
    clock.advanceSeconds(1); // past any settling window
    // Setting the state to following may already have asked for a scroll, and that request must
    // not be counted as the result of the second probe.
    scrolls.clear();
    follow.probe({1000 - upward, distance});
    QCOMPARE(follow.following(), following);
    // Turning on scrolls to the end.
    QCOMPARE(scrolls.size(), !startFollowing && following ? 1 : 0);
}

void TestTimelineLogic::settlingWindowFollowsNewestScroll()
{
    VirtualClock clock;
    TimelineFollow follow(clock);
    follow.probe({5000, 0});
    follow.scrollToEnd();
    clock.advanceSeconds(0.3);
    // The second scroll has to start the window afresh. If the end of the first one's window
    // closed it, autoScrolling would already be false at the check below.
    follow.scrollToEnd();
    clock.advanceSeconds(0.45); // 0.75 s after the first, 0.45 s after the second
    QVERIFY(follow.autoScrolling());
    // Content far from the end moving up does not stop following inside the window.
    follow.probe({4000, 1000});
    QVERIFY(follow.following());
    // This makes 0.51 s since the second scroll, so the window lasts longer than 0.45 s and is
    // over by 0.51 s. The next probe, again 1000 up, then counts as the user's and stops the
    // following.
    clock.advanceSeconds(0.06);
    QVERIFY(!follow.autoScrolling());
    follow.probe({3000, 2000});
    QVERIFY(!follow.following());
    // Not following: growth does not scroll.
    QSignalSpy scrolls(&follow, &TimelineFollow::scrollToEndRequested);
    follow.contentGrew();
    QCOMPARE(scrolls.size(), 0);
    follow.setFollowing(true);
    QCOMPARE(scrolls.size(), 1);
    follow.contentGrew();
    QCOMPARE(scrolls.size(), 2);
}

void TestTimelineLogic::hostBinding()
{
    VirtualClock clock;
    TimelineFollow follow(clock);
    bool hostState = false;
    // Once bound, the state belongs to the host: following() gives what the first function reads,
    // and a change made by a probe goes out through the second.
    follow.bind([&] { return hostState; }, [&](bool on) { hostState = on; });
    QVERIFY(!follow.following());
    follow.probe({0, 100});
    // At 120 from the end the position is within the limit of 220, so following turns on and the
    // host's variable has to show it.
    follow.probe({0, 120});
    QVERIFY(hostState);
    QSignalSpy scrolls(&follow, &TimelineFollow::scrollToEndRequested);
    // The host changes its own state first and reports it afterwards, so both agree when
    // hostChanged runs. Only a change to following asks for a scroll to the end.
    hostState = false;
    follow.hostChanged(false);
    QCOMPARE(scrolls.size(), 0);
    hostState = true;
    follow.hostChanged(true);
    QCOMPARE(scrolls.size(), 1);
}

void TestTimelineLogic::timeLabels_data()
{
    QTest::addColumn<double>("seconds");
    QTest::addColumn<QString>("label");
    QTest::newRow("0") << 0.0 << u"0:00"_qs;
    QTest::newRow("59.4") << 59.4 << u"0:59"_qs;
    // Seconds are rounded to the nearest whole before they are split, so 59.5 becomes 60 and shows
    // as 1:00, not 0:60.
    QTest::newRow("59.5") << 59.5 << u"1:00"_qs;
    // There is no hours part: 3725 = 62 * 60 + 5, so the minutes run past 59.
    QTest::newRow("3725") << 3725.0 << u"62:05"_qs;
    QTest::newRow("not a number") << std::numeric_limits<double>::quiet_NaN() << u"0:00"_qs;
    QTest::newRow("infinite") << std::numeric_limits<double>::infinity() << u"0:00"_qs;
}

void TestTimelineLogic::timeLabels()
{
    QFETCH(double, seconds);
    QFETCH(QString, label);
    QCOMPARE(AudioPlayerModel::timeLabel(seconds), label);
}

void TestTimelineLogic::seekClamps_data()
{
    QTest::addColumn<double>("to");
    QTest::addColumn<double>("expected");
    QTest::newRow("-5") << -5.0 << 0.0;
    // NaN compares false with everything, so a plain clamp to the range would let it through; it
    // has to be caught and turned into 0.
    QTest::newRow("NaN") << std::numeric_limits<double>::quiet_NaN() << 0.0;
    QTest::newRow("beyond the end") << 500.0 << 60.0;
    QTest::newRow("within") << 12.5 << 12.5;
}

void TestTimelineLogic::seekClamps()
{
    QFETCH(double, to);
    QFETCH(double, expected);
    VirtualClock clock;
    // The test keeps the backend's state and changes it while the player is in use, standing in
    // for the audio device. It is declared before the player and so outlives the backend that
    // refers to it.
    FakeAudioBackend::State state;
    AudioPlayerModel player(std::make_unique<FakeAudioBackend>(state), clock);
    player.load(recordingFile(u"rec.m4a"_qs));
    QCOMPARE(player.duration(), 60.0);
    player.seek(to);
    QCOMPARE(player.currentTime(), expected);
    QCOMPARE(state.position, expected);
    // A seek while paused is where the next play starts.
    state.position = 33;
    player.play();
    QCOMPARE(state.position, expected);
    player.stop();
}

void TestTimelineLogic::playsToEndAndRewinds()
{
    VirtualClock clock;
    FakeAudioBackend::State state;
    AudioPlayerModel player(std::make_unique<FakeAudioBackend>(state), clock);
    player.load(recordingFile(u"rec.m4a"_qs));
    player.play();
    QVERIFY(player.isPlaying());
    QVERIFY(player.timerRunning());
    state.position = 10;
    clock.advanceSeconds(0.2);
    QCOMPARE(player.currentTime(), 10.0);
    // The backend stops a little short of the 60 s. The player must take the stopped playback as
    // the end and rewind, without waiting for the position to reach the full length.
    state.position = 59.9;
    state.playing = false; // the end of the file
    clock.advanceSeconds(0.2);
    QVERIFY(!player.isPlaying());
    QVERIFY(!player.timerRunning());
    QCOMPARE(player.currentTime(), 0.0);
    player.play();
    QCOMPARE(state.position, 0.0);
    // Loading while playing stops the old playback and starts at 0 with the new length.
    state.length = 5;
    state.position = 2;
    clock.advanceSeconds(0.2);
    player.load(recordingFile(u"other.m4a"_qs));
    QVERIFY(!player.isPlaying());
    QVERIFY(!player.timerRunning());
    QCOMPARE(player.currentTime(), 0.0);
    QCOMPARE(player.duration(), 5.0);
}

void TestTimelineLogic::seekBeforeLoadIsKept()
{
    VirtualClock clock;
    FakeAudioBackend::State state;
    state.loadAtOnce = false;
    AudioPlayerModel player(std::make_unique<FakeAudioBackend>(state), clock);
    player.load(recordingFile(u"rec.m4a"_qs));
    // The length is not known yet and reads as 0. Clamping now would turn 42 into 0, so the player
    // has to keep the wish and apply it when the file has opened.
    player.seek(42);
    QCOMPARE(player.duration(), 0.0);
    FakeAudioBackend::finishOpen(state);
    QCOMPARE(player.duration(), 60.0);
    QCOMPARE(player.currentTime(), 42.0);
    QCOMPARE(state.position, 42.0);
    // The kept seek still respects the real length.
    state.length = 20;
    player.load(recordingFile(u"short.m4a"_qs));
    player.seek(42);
    FakeAudioBackend::finishOpen(state);
    QCOMPARE(player.currentTime(), 20.0);
}

void TestTimelineLogic::unopenedFile()
{
    VirtualClock clock;
    FakeAudioBackend::State state;
    state.ok = false;
    AudioPlayerModel player(std::make_unique<FakeAudioBackend>(state), clock);
    player.load(recordingFile(u"undecodable.m4a"_qs));
    QCOMPARE(player.duration(), 0.0);
    QVERIFY(player.isUnplayable());
    player.play();
    QVERIFY(!player.isPlaying());
    // A file that failed to open never gets a length, so the seek must leave the time at 0 and not
    // show the 10 asked for.
    player.seek(10);
    QCOMPARE(player.currentTime(), 0.0);
}

void TestTimelineLogic::playingID_data()
{
    QTest::addColumn<QList<std::optional<double>>>("starts");
    QTest::addColumn<double>("position");
    QTest::addColumn<int>("heard"); // index of the segment, −1: none
    using O = std::optional<double>;
    // A segment counts as heard slightly before it starts: a lead of 0.2 s is enough (10.2 at
    // 10.0), one of 0.3 s is not (10.2 at 9.9, or 3.0 at 2.7).
    QTest::newRow("10.2 counts at 10.0") << QList<O>{0.0, 5.0, 10.2, 12.0} << 10.0 << 2;
    QTest::newRow("9.9 is the one at 5") << QList<O>{0.0, 5.0, 10.2, 12.0} << 9.9 << 1;
    // The search ends at the first start that lies beyond the position. At 6.0 it stops at 8.0 and
    // keeps index 0, although the later segment at 5.0 would fit.
    QTest::newRow("not re-sorted") << QList<O>{0.0, 8.0, 5.0, 12.0} << 6.0 << 0;
    // Segments without a position neither count nor end the search, so it goes past index 1 and
    // finds index 2.
    QTest::newRow("without a position skipped") << QList<O>{0.0, O(), 5.0, O()} << 7.0 << 2;
    QTest::newRow("before the first") << QList<O>{3.0, 5.0} << 2.7 << -1;
    QTest::newRow("none has a position") << QList<O>{O(), O()} << 3.0 << -1;
}

void TestTimelineLogic::playingID()
{
    QFETCH(QList<std::optional<double>>, starts);
    QFETCH(double, position);
    QFETCH(int, heard);
    QList<TranscriptSegment> segments;
    // The IDs are numbered from 0 here, so the index in the column heard can be passed straight to
    // sid().
    for (int i = 0; i < starts.size(); ++i)
        segments.append(seg(i, i, u"x"_qs, starts[i]));
    const auto id = PlaybackSync::playingID(segments, position);
    QCOMPARE(id.value_or(QString()), heard < 0 ? QString() : sid(heard));
}

void TestTimelineLogic::playbackFollowAndSeek()
{
    VirtualClock clock;
    FakeAudioBackend::State state;
    AudioPlayerModel player(std::make_unique<FakeAudioBackend>(state), clock);
    player.load(recordingFile(u"rec.m4a"_qs));
    const QList<TranscriptSegment> segments{seg(1, 1, u"a"_qs, 0.0), seg(2, 2, u"b"_qs, 5.0), seg(3, 3, u"c"_qs),
                                            seg(4, 4, u"d"_qs, 10.0)};
    // The written return type makes the lambda hand out the list itself; without it the lambda
    // would return a copy. The list is declared before sync, so it is still there for as long as
    // sync may ask for it.
    PlaybackSync sync(player, clock, [&]() -> const QList<TranscriptSegment> & { return segments; });
    QSignalSpy scrolls(&sync, &PlaybackSync::scrollRequested);

    // Paused: the user's scroll seeks; a line without a position and a message do not.
    sync.centred(sid(2));
    QCOMPARE(player.currentTime(), 5.0);
    sync.centred(sid(3));
    sync.centred(mid(1));
    QCOMPARE(player.currentTime(), 5.0);
    QCOMPARE(scrolls.size(), 0); // paused: the position change does not scroll

    // Playing: the line being heard is centred, and the settling of that scroll does not seek.
    player.play();
    state.position = 9.8;
    clock.advanceSeconds(0.2);
    QCOMPARE(scrolls.size(), 1);
    QCOMPARE(scrolls.last().first().toString(), sid(4));
    QVERIFY(sync.programmatic());
    // The same line heard again: no new scroll.
    state.position = 10.4;
    clock.advanceSeconds(0.2);
    QCOMPARE(scrolls.size(), 1);
    sync.centred(sid(2)); // the list passing a row while it settles
    QCOMPARE(player.currentTime(), 10.4);
    // The next position puts the line being heard back in the centre.
    state.position = 10.6;
    clock.advanceSeconds(0.2);
    QCOMPARE(scrolls.size(), 2);
    // With the player paused no further position arrives that could ask for another scroll, so the
    // 0.6 s is enough for the last window to run out.
    player.pause();
    clock.advanceSeconds(0.6);
    QVERIFY(!sync.programmatic());
    sync.centred(sid(1));
    QCOMPARE(player.currentTime(), 0.0);
}

void TestTimelineLogic::olderWindowDoesNotCloseNewer()
{
    VirtualClock clock;
    FakeAudioBackend::State state;
    AudioPlayerModel player(std::make_unique<FakeAudioBackend>(state), clock);
    player.load(recordingFile(u"rec.m4a"_qs));
    const QList<TranscriptSegment> segments{seg(1, 1, u"a"_qs, 0.0), seg(2, 2, u"b"_qs, 5.0), seg(3, 3, u"c"_qs, 20.0)};
    PlaybackSync sync(player, clock, [&]() -> const QList<TranscriptSegment> & { return segments; });
    sync.revealTarget(sid(1));
    clock.advanceSeconds(0.3);
    sync.revealTarget(sid(3)); // a newer scroll, still settling at 0.5 s after the first
    // It is now 0.55 s after the first scroll and 0.25 s after the second. The end of the first
    // window has passed and must not have cleared the mark that belongs to the second.
    clock.advanceSeconds(0.25);
    QVERIFY(sync.programmatic());
    sync.centred(sid(2)); // the newer scroll passing a row: not the user's
    QCOMPARE(player.currentTime(), 0.0);
    // This makes 0.55 s since the second scroll, so its own window has ended and a centred row is
    // the user's again.
    clock.advanceSeconds(0.3);
    QVERIFY(!sync.programmatic());
    sync.centred(sid(3));
    QCOMPARE(player.currentTime(), 20.0);
}

void TestTimelineLogic::focusRevealWaitsAndGuards()
{
    VirtualClock clock;
    FakeAudioBackend::State state;
    AudioPlayerModel player(std::make_unique<FakeAudioBackend>(state), clock);
    player.load(recordingFile(u"rec.m4a"_qs));
    const QList<TranscriptSegment> segments{seg(1, 1, u"a"_qs, 0.0), seg(2, 2, u"b"_qs, 5.0)};
    PlaybackSync sync(player, clock, [&]() -> const QList<TranscriptSegment> & { return segments; });
    QSignalSpy scrolls(&sync, &PlaybackSync::scrollRequested);
    sync.revealFocus(sid(2));
    // The scroll to a focused row is held back: nothing has been asked for after 0.2 s, and by
    // 0.25 s the request is out.
    clock.advanceSeconds(0.2);
    QCOMPARE(scrolls.size(), 0);
    clock.advanceSeconds(0.05);
    QCOMPARE(scrolls.size(), 1);
    sync.centred(sid(1));
    QCOMPARE(player.currentTime(), 0.0);
    QVERIFY(sync.programmatic());
    // The settling window runs from the delayed scroll, not from the call of revealFocus, so
    // another 0.5 s has to pass before a centred row seeks again.
    clock.advanceSeconds(0.5);
    QVERIFY(!sync.programmatic());
    sync.centred(sid(2));
    QCOMPARE(player.currentTime(), 5.0);
}

// Creates a QCoreApplication, so the tests run without a display. The moc file has to be included
// below because the Q_OBJECT class is declared in this source file and not in a header.
QTEST_GUILESS_MAIN(TestTimelineLogic)
#include "tst_timelinelogic.moc"
