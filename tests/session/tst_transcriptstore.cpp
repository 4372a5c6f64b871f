#include "core/records/sessionpersistence.h"
#include "storerig.h"

#include <QFile>
#include <QSignalSpy>
#include <QTest>

#include <functional>

using namespace tovra;
using namespace tovra::test;

Q_DECLARE_METATYPE(TranscriptStore::Field)

namespace {

// A change made to the controller (event: the session's event before it).
using Change = std::function<void(StoreRig &rig, const CalEvent &event)>;

// How many times changed() named the field.
int notified(const QSignalSpy &spy, TranscriptStore::Field field)
{
    int count = 0;
    for (const QList<QVariant> &args : spy)
        if (args.at(0).value<TranscriptStore::Field>() == field)
            ++count;
    return count;
}

} // namespace

Q_DECLARE_METATYPE(Change)

class TestTranscriptStore : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void construction();
    void observation_data();
    void observation();
    void equalContentStillMarksUnsavedAndAutosaves();
};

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
    QCOMPARE(s.recording().vox().lastChangeAt, rig.clock.now());
    QCOMPARE(s.recording().lastAudioActivityAt(), rig.clock.now());
    QVERIFY(s.live().lastVolatileApplyAt() < rig.clock.now().addYears(-1000));
    QVERIFY(!s.live().currentHistorized());
    QCOMPARE(rig.history.revision(), 0);
    QCOMPARE(s.recording().inputLevel(), 0.0f);
    QVERIFY(!s.archive().currentSaveTask().isValid());
    // Construction starts no timer and no task.
    QCOMPARE(rig.clock.pendingTimers(), 0);
}

void TestTranscriptStore::observation_data()
{
    using F = TranscriptStore::Field;
    QTest::addColumn<Change>("change");
    QTest::addColumn<TranscriptStore::Field>("field");
    QTest::addColumn<int>("expected");
    QTest::newRow("same flag") << Change([](StoreRig &rig, const CalEvent &) {
        rig.permissions.microphone = false; // a start the permissions refuse
        QVERIFY(rig.run(rig.store.start()));
        QVERIFY(!rig.store.isRunning());
    }) << F::IsRunning << 0;
    QTest::newRow("new flag") << Change([](StoreRig &rig, const CalEvent &) { QVERIFY(rig.startRecording()); })
                              << F::IsRunning << 1;
    // The end of a capture assigns none over none.
    QTest::newRow("same gate again") << Change([](StoreRig &rig, const CalEvent &) {
        rig.store.recording().endCapture();
    }) << F::Gate << 1;
    QTest::newRow("same status") << Change([](StoreRig &rig, const CalEvent &) {
        rig.store.setStatusMessage(QStringLiteral("停止中"));
    }) << F::StatusMessage << 0;
    QTest::newRow("equal event") << Change([](StoreRig &rig, const CalEvent &event) {
        rig.store.live().setSessionEvent(CalEvent(event));
    }) << F::SessionEvent << 0;
    QTest::newRow("event with other attendees") << Change([](StoreRig &rig, const CalEvent &event) {
        CalEvent other = event;
        other.attendees.append(QStringLiteral("b@example.com"));
        rig.store.live().setSessionEvent(other);
    }) << F::SessionEvent << 1;
    QTest::newRow("absent stays absent") << Change([](StoreRig &rig, const CalEvent &) {
        rig.store.live().setManualEventID(std::nullopt);
    }) << F::ManualEventID << 0;
    QTest::newRow("segment appended") << Change([](StoreRig &rig, const CalEvent &) {
        rig.store.live().appendSegment(rig.line(QStringLiteral("こんにちは")));
    }) << F::Segments << 1;
}

void TestTranscriptStore::observation()
{
    QFETCH(Change, change);
    QFETCH(TranscriptStore::Field, field);
    QFETCH(int, expected);
    StoreRig rig;
    const CalEvent event{QStringLiteral("e1"),
                         QStringLiteral("定例"),
                         rig.clock.now(),
                         rig.clock.now().addSecs(3600),
                         QStringLiteral("primary"),
                         {QStringLiteral("a@example.com")},
                         std::nullopt};
    rig.store.live().setSessionEvent(event);
    QSignalSpy spy(&rig.store, &TranscriptStore::changed);
    change(rig, event);
    if (QTest::currentTestFailed())
        return;
    QCOMPARE(notified(spy, field), expected);
}

void TestTranscriptStore::equalContentStillMarksUnsavedAndAutosaves()
{
    StoreRig rig;
    rig.store.live().setSegments({rig.line(QStringLiteral("一行目"))});
    rig.clock.advanceSeconds(2);
    StoreRig::waitForWrites();
    QVERIFY(QFile::exists(SessionPersistence::currentSessionPath()));
    QFile::remove(SessionPersistence::currentSessionPath());
    rig.store.live().setCurrentHistorized(true);

    QSignalSpy spy(&rig.store, &TranscriptStore::changed);
    QSignalSpy content(&rig.store, &TranscriptStore::contentChanged);
    rig.store.live().setSegments(QList<TranscriptSegment>(rig.store.live().segments()));
    QCOMPARE(notified(spy, TranscriptStore::Field::Segments), 0);
    QCOMPARE(content.size(), 1);
    QVERIFY(!rig.store.live().currentHistorized());
    QCOMPARE(notified(spy, TranscriptStore::Field::CurrentHistorized), 1);
    // The autosave is written once the content has been quiet for 1.2 s, not before.
    rig.clock.advanceSeconds(1.199);
    StoreRig::waitForWrites();
    QVERIFY(!QFile::exists(SessionPersistence::currentSessionPath()));
    rig.clock.advanceSeconds(0.001);
    StoreRig::waitForWrites();
    QVERIFY(QFile::exists(SessionPersistence::currentSessionPath()));
}

QTEST_GUILESS_MAIN(TestTranscriptStore)
#include "tst_transcriptstore.moc"
