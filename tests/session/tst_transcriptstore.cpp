/*
 * Checks what the live transcript store holds when new, which assignments it announces, when it
 * autosaves and how the live session reports changes to its lines. The table-driven tests carry
 * each change as a function, which is applied to a StoreRig built for that row. The starting state
 * is set before the logs, spies and connections are attached, so that only the change itself is
 * counted. Time is the rig's clock, which the tests advance by hand, so delays such as the
 * autosave's are checked to the millisecond without real waiting.
 */
#include "core/records/sessionpersistence.h"
#include "fieldlog.h"
#include "storerig.h"

#include <QFile>
#include <QSignalSpy>
#include <QTest>

#include <functional>
#include <optional>

using namespace tovra;
using namespace tovra::test;

namespace {

// A change made to the controller (event: the session's event before it).
using Change = std::function<void(StoreRig &rig, const CalEvent &event)>;

// A change of the live lines.
using LinesChange = std::function<void(StoreRig &rig)>;

// Lines "0", "1", … one per letter: 'c' a line through a correction run, 'u' one not yet; line i
// heard from i to i + 1 s.
QList<TranscriptSegment> linesOf(const StoreRig &rig, QStringView flags)
{
    // The numbering restarts with each call. A line appended as linesOf(rig, "u").first() is
    // therefore again line "0", heard from 0 to 1 s, even when the session already holds two
    // lines.
    QList<TranscriptSegment> lines;
    for (qsizetype i = 0; i < flags.size(); ++i) {
        TranscriptSegment line = TranscriptSegment::make(QString::number(i), QStringLiteral("SpeechAnalyzer"),
                                                         double(i), double(i + 1), rig.clock.now(), std::nullopt);
        line.corrected = flags[i] == u'c';
        lines.append(line);
    }
    return lines;
}

// The reverse of linesOf for the flags: lines made from "cuc" give "cuc" back. Text and times are
// not looked at, so a test that depends on those needs a check of its own.
QString flagsOf(const QList<TranscriptSegment> &lines)
{
    QString flags;
    for (const TranscriptSegment &line : lines)
        flags += line.corrected ? u'c' : u'u';
    return flags;
}

// Marks a line corrected, as a correction run's answer does.
bool markCorrected(TranscriptSegment &line)
{
    // The result tells updateSegments whether the line was altered. A line already corrected gives
    // false, which the row "an edit that changes nothing" depends on.
    const bool changed = !line.corrected;
    line.corrected = true;
    return changed;
}

} // namespace

// Makes the function types usable as columns of a test table, whose values are kept as QVariant.
// The macro has to stand at global scope, and the two types need one each because their signatures
// differ.
Q_DECLARE_METATYPE(Change)
Q_DECLARE_METATYPE(LinesChange)

class TestTranscriptStore : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void construction();
    // Qt Test calls the slot ending in _data first to fill the table, then runs the slot of the
    // same name once for each row.
    void observation_data();
    void observation();
    void equalContentStillMarksUnsavedAndAutosaves();
    void linesSayWhatChangedAndCountTheUncorrected_data();
    void linesSayWhatChangedAndCountTheUncorrected();
};

// Reads the store through a const reference, so nothing but the clock is moved while the starting
// values are checked.
void TestTranscriptStore::construction()
{
    StoreRig rig;
    const TranscriptStore &s = rig.store;
    QVERIFY(!s.isRunning());
    QVERIFY(!s.isStarting());
    QCOMPARE(s.recording().vadState(), TranscriptStore::VadState::Recording);
    QVERIFY(s.assistance().suggestActive());
    QCOMPARE(s.statusMessage(), QStringLiteral("停止中"));
    QVERIFY(s.live().segments().isEmpty() && s.live().chat().isEmpty() && s.live().suggestions().isEmpty());
    QVERIFY(s.logs().isEmpty() && s.calendarBinding().eventCandidates().isEmpty()
            && s.assistance().seenSuggestURLs().isEmpty());
    QVERIFY(s.assistance().recentSuggestTopics().isEmpty() && rig.history.autoWrappedDays().isEmpty()
            && s.archive().pendingSummarization().isEmpty());
    QVERIFY(!s.live().sessionID().isNull());
    QCOMPARE(s.live().sessionStart(), rig.clock.now());
    // The starting time lies more than a thousand years back, so any waiting time measured from it
    // has long passed.
    QVERIFY(s.live().lastVolatileApplyAt() < rig.clock.now().addYears(-1000));
    QVERIFY(!s.live().currentHistorized());
    QCOMPARE(rig.history.revision(), 0);
    QCOMPARE(s.recording().inputLevel(), 0.0f);
    QVERIFY(!s.archive().currentSaveTask().isValid());
    // Construction starts no timer and no task.
    QCOMPARE(rig.clock.pendingTimers(), 0);
    // The voice statistics count from the construction (the silence watchdog's start is the
    // pipeline's, checked in tst_voicelevel).
    rig.clock.advance(std::chrono::milliseconds(999));
    // Only whole seconds count: 999 ms after construction still gives 0, and the next millisecond
    // makes it 1.
    QCOMPARE(s.recording().currentVoxStats().activeSeconds, 0);
    rig.clock.advance(std::chrono::milliseconds(1));
    QCOMPARE(s.recording().currentVoxStats().activeSeconds, 1);
}

// Each row names a change, the field to look at and how often that field must be announced: 0 when
// the new value equals the old one, 1 when it differs.
void TestTranscriptStore::observation_data()
{
    QTest::addColumn<Change>("change");
    QTest::addColumn<QByteArray>("field"); // as its owner names it
    QTest::addColumn<int>("expected");
    QTest::newRow("same flag") << Change([](StoreRig &rig, const CalEvent &) {
        // The start runs to its end but leaves the store stopped, so IsRunning goes from false to
        // false and must not be announced.
        rig.permissions.microphone = false; // a start the permissions refuse
        QVERIFY(rig.run(rig.store.start()));
        QVERIFY(!rig.store.isRunning());
    }) << QByteArray("IsRunning")
                               << 0;
    QTest::newRow("new flag") << Change([](StoreRig &rig, const CalEvent &) { QVERIFY(rig.startRecording()); })
                              << QByteArray("IsRunning") << 1;
    // The end of a capture assigns a level of 0 over 0.
    QTest::newRow("same level again") << Change([](StoreRig &rig, const CalEvent &) {
        rig.store.recording().endCapture();
    }) << QByteArray("InputLevel") << 0;
    // This is the text a new store already shows, as construction() checks, so setting it again is
    // no change.
    QTest::newRow("same status") << Change(
        [](StoreRig &rig, const CalEvent &) { rig.store.setStatusMessage(QStringLiteral("停止中")); })
                                 << QByteArray("StatusMessage") << 0;
    // The copy is another object with the same content, so a count of 0 shows that events are
    // compared by value.
    QTest::newRow("equal event") << Change(
        [](StoreRig &rig, const CalEvent &event) { rig.store.live().setSessionEvent(CalEvent(event)); })
                                 << QByteArray("SessionEvent") << 0;
    // Only the attendee list differs; id, title and times stay the same. The comparison of events
    // must therefore take in the attendees, or this change would go unannounced.
    QTest::newRow("event with other attendees") << Change([](StoreRig &rig, const CalEvent &event) {
        CalEvent other = event;
        other.attendees.append(QStringLiteral("b@example.com"));
        rig.store.live().setSessionEvent(other);
    }) << QByteArray("SessionEvent") << 1;
    QTest::newRow("absent stays absent") << Change([](StoreRig &rig, const CalEvent &) {
        rig.store.live().setManualEventID(std::nullopt);
    }) << QByteArray("ManualEventID") << 0;
    QTest::newRow("segment appended") << Change([](StoreRig &rig, const CalEvent &) {
        rig.store.live().appendSegment(rig.line(QStringLiteral("こんにちは")));
    }) << QByteArray("Segments") << 1;
}

void TestTranscriptStore::observation()
{
    QFETCH(Change, change);
    QFETCH(QByteArray, field);
    QFETCH(int, expected);
    StoreRig rig;
    const CalEvent event{QStringLiteral("e1"),
                         QStringLiteral("定例"),
                         rig.clock.now(),
                         rig.clock.now().addSecs(3600),
                         QStringLiteral("primary"),
                         {QStringLiteral("a@example.com")},
                         std::nullopt};
    // Set before the log exists, so that this assignment isn't counted. Without it the row "equal
    // event" would go from no event to one and count 1 instead of 0.
    rig.store.live().setSessionEvent(event);
    FieldLog log(rig.store);
    log.watch<std::optional<CalEvent>>("SessionEvent", [&] { return rig.store.live().sessionEvent(); });
    log.watch<std::optional<QString>>("ManualEventID", [&] { return rig.store.live().manualEventID(); });
    change(rig, event);
    // A QVERIFY that fails inside the change leaves only that function. Without this check the
    // test would go on and compare counts after a step that did not happen.
    if (QTest::currentTestFailed())
        return;
    QCOMPARE(log.count(field.constData()), expected);
}

// Assigning lines equal to the present ones is no change of the Segments field, yet it still
// counts as new content: it clears the historized flag and starts the autosave delay.
void TestTranscriptStore::equalContentStillMarksUnsavedAndAutosaves()
{
    StoreRig rig;
    rig.store.live().setSegments({rig.line(QStringLiteral("一行目"))});
    // Two seconds are more than the 1.2 s of quiet, so the first assignment is saved here. Its
    // file is then removed, so that a file found later can only come from the second assignment.
    rig.clock.advanceSeconds(2);
    StoreRig::waitForWrites();
    QVERIFY(QFile::exists(SessionPersistence::currentSessionPath()));
    QFile::remove(SessionPersistence::currentSessionPath());
    // Raised before the log starts watching, so the single change counted below is the fall back
    // to false.
    rig.store.live().setCurrentHistorized(true);

    FieldLog log(rig.store);
    log.watch<bool>("CurrentHistorized", [&] { return rig.store.live().currentHistorized(); });
    QSignalSpy content(&rig.store.live(), &LiveSession::contentChanged);
    rig.store.live().setSegments(QList<TranscriptSegment>(rig.store.live().segments()));
    QCOMPARE(log.count("Segments"), 0);
    QCOMPARE(content.size(), 1);
    QVERIFY(!rig.store.live().currentHistorized());
    QCOMPARE(log.count("CurrentHistorized"), 1);
    // The autosave is written once the content has been quiet for 1.2 s, not before.
    rig.clock.advanceSeconds(1.199);
    // Waiting for the writes here makes the missing file mean that no save was begun, not that one
    // is still under way.
    StoreRig::waitForWrites();
    QVERIFY(!QFile::exists(SessionPersistence::currentSessionPath()));
    // Completes the delay: 1.199 s and 0.001 s make 1.2 s since the assignment.
    rig.clock.advanceSeconds(0.001);
    StoreRig::waitForWrites();
    QVERIFY(QFile::exists(SessionPersistence::currentSessionPath()));
}

// Each row starts from a string of flags, applies one change and gives the signals expected in
// order, the flags afterwards and the number of contentChanged signals. The counters are not
// given, since the test derives them from the flags.
void TestTranscriptStore::linesSayWhatChangedAndCountTheUncorrected_data()
{
    QTest::addColumn<QString>("before"); // the lines before the change (linesOf)
    QTest::addColumn<LinesChange>("change");
    QTest::addColumn<QStringList>("told"); // what the live session said, in order
    QTest::addColumn<QString>("after"); // the lines' correction flags after it
    QTest::addColumn<int>("contents"); // contentChanged: one per assignment or change in place

    const QStringList appended{QStringLiteral("appended"), QStringLiteral("changed")};
    const QStringList assigned{QStringLiteral("assigned"), QStringLiteral("changed")};
    const auto edited = [](int first, int last) {
        return QStringList{QStringLiteral("edited %1-%2").arg(first).arg(last), QStringLiteral("changed")};
    };
    const auto append = [](QChar flag) {
        return LinesChange(
            [flag](StoreRig &rig) { rig.store.live().appendSegment(linesOf(rig, QString(flag)).first()); });
    };
    // The positions and the function are captured by value, because the row is run after this data
    // function has returned and its locals are gone.
    const auto update = [](QList<qsizetype> positions, std::function<bool(TranscriptSegment &)> change) {
        return LinesChange([positions, change](StoreRig &rig) { rig.store.live().updateSegments(positions, change); });
    };

    QTest::newRow("line appended") << QStringLiteral("cu") << append(u'u') << appended << QStringLiteral("cuu") << 1;
    // No line is uncorrected before or after, so the first uncorrected position is the line count
    // and has to move from 2 to 3.
    QTest::newRow("corrected line appended after corrected ones")
        << QStringLiteral("cc") << append(u'c') << appended << QStringLiteral("ccc") << 1;
    // A corrected line at the end must not disturb the counters: one uncorrected line remains, at
    // position 1.
    QTest::newRow("corrected line appended after an uncorrected one")
        << QStringLiteral("cu") << append(u'c') << appended << QStringLiteral("cuc") << 1;
    QTest::newRow("first line") << QString() << append(u'u') << appended << QStringLiteral("u") << 1;
    QTest::newRow("speaker labelled") << QStringLiteral("cuu") << LinesChange([](StoreRig &rig) {
        QVERIFY(rig.store.live().labelSpeaker(TranscriptUpdate::Speaker{1, 2, 3}));
    }) << edited(1, 1) << QStringLiteral("cuu")
                                      << 1;
    QTest::newRow("batch corrected from the first uncorrected line")
        << QStringLiteral("cuuu") << update({1, 2}, markCorrected) << edited(1, 2) << QStringLiteral("cccu") << 1;
    QTest::newRow("the last uncorrected lines corrected, out of order")
        << QStringLiteral("cucu") << update({3, 1}, markCorrected) << edited(1, 3) << QStringLiteral("cccc") << 1;
    QTest::newRow("text corrected") << QStringLiteral("uu")
                                    << update({1},
                                              [](TranscriptSegment &line) {
                                                  // The old text has to be kept before the next
                                                  // statement overwrites it.
                                                  line.originalText = line.text;
                                                  line.text = QStringLiteral("補正");
                                                  line.corrected = true;
                                                  return true;
                                              })
                                    << edited(1, 1) << QStringLiteral("uc") << 1;
    // The counters must also move backwards: the first uncorrected position falls from 3, the line
    // count, to 1, and the count rises from 0 to 1.
    QTest::newRow("a line uncorrected again") << QStringLiteral("ccc")
                                              << update({1},
                                                        [](TranscriptSegment &line) {
                                                            line.corrected = false;
                                                            return true;
                                                        })
                                              << edited(1, 1) << QStringLiteral("cuc") << 1;
    QTest::newRow("an edit that moves a line's time") << QStringLiteral(
        "uu") << update({1}, [](TranscriptSegment &line) {
        line.start = 10.0;
        return markCorrected(line);
    }) << assigned << QStringLiteral("uc") << 1;
    QTest::newRow("an edit that changes nothing")
        << QStringLiteral("cu") << update({0}, markCorrected) << QStringList() << QStringLiteral("cu") << 1;
    QTest::newRow("lines assigned") << QStringLiteral(
        "uu") << LinesChange([](StoreRig &rig) { rig.store.live().setSegments(linesOf(rig, u"ucuc")); })
                                    << assigned << QStringLiteral("ucuc") << 1;
    // As with an edit that changes nothing, equal lines give no line signal but still one
    // contentChanged.
    QTest::newRow("equal lines assigned") << QStringLiteral("cu") << LinesChange([](StoreRig &rig) {
        rig.store.live().setSegments(QList<TranscriptSegment>(rig.store.live().segments()));
    }) << QStringList() << QStringLiteral("cu")
                                          << 1;
    QTest::newRow("new session") << QStringLiteral("cu")
                                 << LinesChange([](StoreRig &rig) { rig.store.live().beginNew(); }) << assigned
                                 << QString() << 3; // the lines, the chat and the cards
}

void TestTranscriptStore::linesSayWhatChangedAndCountTheUncorrected()
{
    QFETCH(QString, before);
    QFETCH(LinesChange, change);
    QFETCH(QStringList, told);
    QFETCH(QString, after);
    QFETCH(int, contents);
    StoreRig rig;
    LiveSession &live = rig.store.live();
    // Assigned before the connections below, so that setting up the lines does not appear among
    // the recorded signals.
    live.setSegments(linesOf(rig, before));
    QStringList said;
    QObject::connect(&live, &LiveSession::segmentsAppended, &rig.store, [&] { said << QStringLiteral("appended"); });
    QObject::connect(&live, &LiveSession::segmentsEdited, &rig.store, [&](qsizetype first, qsizetype last) {
        said << QStringLiteral("edited %1-%2").arg(first).arg(last);
    });
    QObject::connect(&live, &LiveSession::segmentsAssigned, &rig.store, [&] { said << QStringLiteral("assigned"); });
    // Changes of other fields are dropped, so the record holds only what was said about the lines.
    QObject::connect(&live, &LiveSession::changed, &rig.store, [&](LiveSession::Field field) {
        if (field == LiveSession::Field::Segments)
            said << QStringLiteral("changed");
    });
    QSignalSpy content(&live, &LiveSession::contentChanged);

    change(rig);
    if (QTest::currentTestFailed())
        return;
    QCOMPARE(said, told);
    QCOMPARE(content.size(), contents);
    QCOMPARE(flagsOf(live.segments()), after);
    // The counters are compared with a fresh count over the expected flags: "cuc" gives 1
    // uncorrected line and position 1, while "ccc" gives 0 and position 3, the number of lines.
    QCOMPARE(live.uncorrectedCount(), after.count(u'u'));
    QCOMPARE(live.firstUncorrected(), after.contains(u'u') ? after.indexOf(u'u') : after.size());
}

// Runs the tests with a QCoreApplication, so no display is needed. The moc file is included below
// because the class with Q_OBJECT is defined in this source file.
QTEST_GUILESS_MAIN(TestTranscriptStore)
#include "tst_transcriptstore.moc"
