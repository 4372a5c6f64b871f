// The idle close of a silent session. Its conditions, a close given up and the event the next
// session is bound to are the calendar binding's alone (CalendarRig); what a close leaves (the
// saved session, its recording and title, the discarded one, the events of the save) and the
// silence and voice the capture reports are seen over a recording controller (StoreRig).

#include "calendarrig.h"
#include "core/base/uuidtext.h"
#include "core/records/sessionpersistence.h"
#include "storerig.h"

#include <QDir>
#include <QFile>
#include <QTest>

#include <limits>

using namespace tovra;
using namespace tovra::test;

namespace {

// The title goes into the JSON as it stands, without escaping, so pass only text free of quotes
// and backslashes. Both values are filled in by a single arg() call, which leaves a %1 inside a
// title untouched.
QString titleReply(bool hasContent, const QString &title)
{
    return QStringLiteral("{\"hasContent\": %1, \"title\": \"%2\"}")
        .arg(hasContent ? QStringLiteral("true") : QStringLiteral("false"), title);
}

// The tests use this path both ways: the file must exist for a session being recorded and must be
// gone after a discard.
QString audioPathOf(const QUuid &id)
{
    return QDir(SessionPersistence::audioDirectory()).filePath(uuidText(id) + QStringLiteral(".m4a"));
}

// The length is the only thing that sets one event apart from another here, and the id is derived
// from it: 3600 gives "ev-3600". Two events of equal length would share an id.
CalEvent timedEvent(const QDateTime &start, qint64 seconds)
{
    CalEvent e;
    e.id = QStringLiteral("ev-%1").arg(seconds);
    e.title = QStringLiteral("予定");
    e.start = start;
    e.end = start.addSecs(seconds);
    e.calendarId = QStringLiteral("primary");
    return e;
}

// The number of lines matters: the tests expect a segment_count of "2" and, where the session is
// kept, two segments.
QList<TranscriptSegment> twoLines(const SessionGround &rig)
{
    return {rig.line(QStringLiteral("来週の予算を確認します")), rig.line(QStringLiteral("はい"))};
}

// A silent, running session with a few lines and a recording being written (3 s of audio).
void silentSession(StoreRig &rig)
{
    rig.settings.setCorrectionEnabled(false);
    QVERIFY(rig.startRecording());
    rig.play(3.0);
    // This puts the recording into silence, but the tests still start the wait themselves, through
    // scheduleIdleFinalize() or by going to voice and back to silence.
    rig.store.recording().setVAD(false);
    rig.store.live().setSegments(twoLines(rig));
}

// The same for the calendar binding alone: a silent, running session with a few lines.
void silentSession(CalendarRig &rig)
{
    rig.settings.setCorrectionEnabled(false);
    // In this rig, running and silent are plain fields, so a test can change them at any moment
    // without a recording controller.
    rig.running = true;
    rig.silent = true;
    rig.live.setSegments(twoLines(rig));
}

} // namespace

// Each test prepares a silent session, scripts the reply to the title check, arms the idle timer
// and moves the rig's clock forward, so no wait of minutes happens in real time. Qt Test runs a
// slot once per row of the _data slot of the same name.
class TestIdleClose : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void waits_data();
    void waits();
    void resumeCancels();
    void events_data();
    void events();
    void discardsWithoutContent();
    void switchedOff_data();
    void switchedOff();
    void replacedSessionIsLeftAlone_data();
    void replacedSessionIsLeftAlone();
};

// The setting has a floor of 10 s, which also stands in for a value that is not a number.
// Fractions count for the wait but are cut off in the report: 120.7 s is waited in full and
// reported as "120", not "121".
void TestIdleClose::waits_data()
{
    QTest::addColumn<double>("setting");
    QTest::addColumn<double>("wait");
    QTest::addColumn<QString>("reported");
    QTest::newRow("5 s") << 5.0 << 10.0 << QStringLiteral("10");
    QTest::newRow("120.7 s") << 120.7 << 120.7 << QStringLiteral("120");
    QTest::newRow("not a number") << std::numeric_limits<double>::quiet_NaN() << 10.0 << QStringLiteral("10");
}

void TestIdleClose::waits()
{
    QFETCH(double, setting);
    QFETCH(double, wait);
    QFETCH(QString, reported);
    StoreRig rig;
    rig.settings.setIdleSegmentSeconds(setting);
    silentSession(rig);
    // Taken before the close, because afterwards the live session has a new id.
    const QUuid closed = rig.store.live().sessionID();
    rig.script->answer(titleReply(true, QStringLiteral("予算確認")));

    rig.store.calendarBinding().scheduleIdleFinalize();
    // The two steps bracket the deadline: for a wait of 120.7 s nothing may be sent at 120.65 s,
    // and the close must have begun by 120.75 s.
    rig.clock.advanceSeconds(wait - 0.05);
    QVERIFY(rig.eventsNamed(QStringLiteral("idle_finalize")).isEmpty());
    rig.clock.advanceSeconds(0.1);
    StoreRig::waitForWrites();

    const auto sent = rig.eventsNamed(QStringLiteral("idle_finalize"));
    QCOMPARE(sent.size(), 1);
    QCOMPARE(sent[0].param(QStringLiteral("result")), QStringLiteral("saved"));
    QCOMPARE(sent[0].param(QStringLiteral("segment_count")), QStringLiteral("2"));
    QCOMPARE(sent[0].param(QStringLiteral("idle_wait_sec")), reported);
    // value(0) yields an empty event if none was sent, so the comparison fails instead of reading
    // past the end of the list.
    QCOMPARE(rig.eventsNamed(QStringLiteral("session_saved")).value(0).param(QStringLiteral("trigger")),
             QStringLiteral("idle"));
    const std::optional<TranscriptSession> saved = SessionPersistence::load(closed);
    QVERIFY(saved);
    QCOMPARE(saved->title, QStringLiteral("予算確認"));
    QCOMPARE(saved->audioFileName, std::optional<QString>(uuidText(closed) + QStringLiteral(".m4a")));
    // Recording goes on in a fresh session with a file of its own.
    QVERIFY(rig.store.live().sessionID() != closed);
    QVERIFY(rig.store.live().segments().isEmpty());
    QVERIFY(QFile::exists(audioPathOf(rig.store.live().sessionID())));
    QVERIFY(!rig.store.calendarBinding().isFinalizing());
    // The title belongs to the closed session and must not carry over to the fresh one.
    QCOMPARE(rig.store.live().autoTitle(), std::nullopt);
}

void TestIdleClose::resumeCancels()
{
    StoreRig rig;
    silentSession(rig);
    // silentSession() leaves the recording silent, so voice is set first to make the following
    // silence a real change.
    rig.store.recording().setVAD(true);
    rig.silence(); // the silence arms the timer
    QVERIFY(rig.store.calendarBinding().idleTask().isValid());
    rig.clock.advanceSeconds(30);
    rig.voice();
    rig.clock.advanceSeconds(300);
    QVERIFY(rig.eventsNamed(QStringLiteral("idle_finalize")).isEmpty());
    // The cancelled wait must not even have asked for a title.
    QVERIFY(rig.script->calls.isEmpty());

    // The next silence starts a full wait again.
    rig.store.recording().setVAD(false);
    rig.script->answer(titleReply(true, QStringLiteral("再開後")));
    rig.store.calendarBinding().scheduleIdleFinalize();
    // With the default setting the close falls between 119 s and 121 s of silence. Had the 30 s
    // from before the voice still counted, it would have come after about 90 s and failed the
    // check below.
    rig.clock.advanceSeconds(119);
    QVERIFY(rig.eventsNamed(QStringLiteral("idle_finalize")).isEmpty());
    rig.clock.advanceSeconds(2);
    StoreRig::waitForWrites();
    QCOMPARE(rig.eventsNamed(QStringLiteral("idle_finalize")).size(), 1);
}

// Only the length differs between the rows: an event of one hour holds the close back, one of 24
// hours does not.
void TestIdleClose::events_data()
{
    QTest::addColumn<qint64>("length");
    QTest::addColumn<bool>("closes");
    QTest::newRow("timed event") << qint64(3600) << false;
    QTest::newRow("all-day event") << qint64(86400) << true;
}

void TestIdleClose::events()
{
    QFETCH(qint64, length);
    QFETCH(bool, closes);
    CalendarRig rig;
    silentSession(rig);
    // The event began ten minutes ago, so it is under way when the close is scheduled. The
    // one-hour event has 50 minutes left, and the three hours below run well past its end without
    // a close following.
    const CalEvent current = timedEvent(rig.clock.now().addSecs(-600), length);
    rig.live.setCurrentEvent(current);
    rig.live.setSessionEvent(current);
    rig.script->answer(titleReply(true, QStringLiteral("終日")));
    rig.binding.scheduleIdleFinalize();
    QCOMPARE(rig.binding.idleTask().isValid(), closes);
    rig.clock.advanceSeconds(3 * 3600);
    StoreRig::waitForWrites();
    QCOMPARE(rig.eventsNamed(QStringLiteral("idle_finalize")).size(), closes ? 1 : 0);
    if (closes) // the next session stays bound to the all-day event
        QCOMPARE(rig.live.sessionEvent(), std::optional<CalEvent>(current));
}

// A reply without content turns the close into a discard: the idle event is still sent, but
// nothing is saved, the recording is deleted, and a fresh session with its own file takes over.
void TestIdleClose::discardsWithoutContent()
{
    StoreRig rig;
    silentSession(rig);
    const QUuid discarded = rig.store.live().sessionID();
    rig.script->answer(titleReply(false, QString()));
    rig.store.calendarBinding().scheduleIdleFinalize();
    rig.clock.advanceSeconds(121);
    StoreRig::waitForWrites();

    QCOMPARE(rig.eventsNamed(QStringLiteral("idle_finalize")).value(0).param(QStringLiteral("result")),
             QStringLiteral("discarded"));
    const auto gone = rig.eventsNamed(QStringLiteral("session_discarded"));
    QCOMPARE(gone.size(), 1);
    QCOMPARE(gone[0].param(QStringLiteral("reason")), QStringLiteral("idle_no_content"));
    QCOMPARE(gone[0].param(QStringLiteral("segment_count")), QStringLiteral("2"));
    QVERIFY(rig.eventsNamed(QStringLiteral("session_saved")).isEmpty());
    QVERIFY(!SessionPersistence::load(discarded));
    QVERIFY(!QFile::exists(audioPathOf(discarded)));
    QVERIFY(rig.store.live().segments().isEmpty());
    QVERIFY(rig.store.live().sessionID() != discarded);
    QVERIFY(QFile::exists(audioPathOf(rig.store.live().sessionID())));
    QVERIFY(!rig.store.calendarBinding().isFinalizing());
}

void TestIdleClose::replacedSessionIsLeftAlone_data()
{
    QTest::addColumn<bool>("replaced"); // else: voice came back
    QTest::newRow("session replaced") << true;
    QTest::newRow("voice came back") << false;
}

// The wait ends at about 120 s and the reply arrives some 20 s later, so at 125 s the check is
// still open. The change is made in that gap, and the further 30 s lead past the reply. It says
// "no content", so acting on it would throw away the live session.
void TestIdleClose::replacedSessionIsLeftAlone()
{
    QFETCH(bool, replaced);
    CalendarRig rig;
    silentSession(rig);
    rig.script->answer(titleReply(false, QString()), 20); // the title check takes 20 s
    rig.binding.scheduleIdleFinalize();
    rig.clock.advanceSeconds(125);
    QVERIFY(rig.binding.isFinalizing());
    if (replaced) {
        // A manual save went through meanwhile and the next session has begun.
        rig.live.beginNew();
        rig.live.setSegments({rig.line(QStringLiteral("次の会議の最初の一言"))});
    } else {
        // Only the state changes here; the binding has to notice the voice by itself once the
        // reply is in.
        rig.silent = false;
    }
    // Read after the change, so in the replaced row this is the id of the new session.
    const QUuid live = rig.live.sessionID();
    rig.clock.advanceSeconds(30);
    StoreRig::waitForWrites();

    QVERIFY(rig.eventsNamed(QStringLiteral("idle_finalize")).isEmpty());
    QVERIFY(rig.eventsNamed(QStringLiteral("session_discarded")).isEmpty());
    QCOMPARE(rig.live.sessionID(), live);
    QCOMPARE(rig.live.segments().size(), replaced ? 1 : 2);
    QVERIFY(!rig.binding.isFinalizing());
}

// Each row takes away one condition and leaves the other two met, so a failure points to that
// condition.
void TestIdleClose::switchedOff_data()
{
    QTest::addColumn<bool>("idleOn");
    QTest::addColumn<bool>("pauseOn");
    QTest::addColumn<bool>("segments");
    QTest::newRow("idle close off") << false << true << true;
    QTest::newRow("silence pause off") << true << false << true;
    QTest::newRow("no lines, only chat") << true << true << false;
}

void TestIdleClose::switchedOff()
{
    QFETCH(bool, idleOn);
    QFETCH(bool, pauseOn);
    QFETCH(bool, segments);
    CalendarRig rig;
    silentSession(rig);
    // These must be set before scheduling, since the test expects the timer not to be armed at
    // all.
    rig.settings.setIdleAutoHistoryEnabled(idleOn);
    rig.settings.setVADAutoPause(pauseOn);
    if (!segments) {
        rig.live.setSegments({});
        // The chat keeps the session from being empty, which shows that a question alone does not
        // count as lines to close on.
        rig.live.setChat({ChatMessage::make(ChatMessage::Role::User, QStringLiteral("質問"), rig.clock.now())});
    }
    rig.binding.scheduleIdleFinalize();
    QVERIFY(!rig.binding.idleTask().isValid());
    // 600 s is about five times the default wait, so a timer armed by another route would show up
    // too.
    rig.clock.advanceSeconds(600);
    QVERIFY(rig.eventsNamed(QStringLiteral("idle_finalize")).isEmpty());
}

// The guiless main runs the tests on a QCoreApplication, without a display. The moc file has to be
// included below because the Q_OBJECT class is defined in a .cpp file.
QTEST_GUILESS_MAIN(TestIdleClose)
#include "tst_idleclose.moc"
