#include "core/records/sessionpersistence.h"
#include "storerig.h"

#include <QFile>
#include <QSignalSpy>
#include <QTest>

using namespace tovra;
using namespace tovra::test;

Q_DECLARE_METATYPE(TranscriptStore::Field)

namespace {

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
    QCOMPARE(s.recording().vadState(), TranscriptStore::VADState::Recording);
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
    QTest::addColumn<int>("kind");
    QTest::addColumn<int>("expected");
    // kind: 0 isRunning kept (a start the permissions refuse), 1 isRunning new value (a start),
    // 2 the same gate again (the end of a capture assigns none over none), 3 statusMessage same text, 4 sessionEvent
    // equal field by field, 5 sessionEvent differing in one field, 6 absent manual event id assigned absent, 7 one
    // segment appended in place
    QTest::newRow("same flag") << 0 << 0;
    QTest::newRow("new flag") << 1 << 1;
    QTest::newRow("same gate again") << 2 << 1;
    QTest::newRow("same status") << 3 << 0;
    QTest::newRow("equal event") << 4 << 0;
    QTest::newRow("event with other attendees") << 5 << 1;
    QTest::newRow("absent stays absent") << 6 << 0;
    QTest::newRow("segment appended") << 7 << 1;
}

void TestTranscriptStore::observation()
{
    QFETCH(int, kind);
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
    TranscriptStore::Field field{};
    switch (kind) {
    case 0:
        rig.permissions.microphone = false;
        QVERIFY(rig.run(rig.store.start()));
        QVERIFY(!rig.store.isRunning());
        field = TranscriptStore::Field::IsRunning;
        break;
    case 1:
        QVERIFY(rig.startRecording());
        field = TranscriptStore::Field::IsRunning;
        break;
    case 2:
        rig.store.recording().endCapture();
        field = TranscriptStore::Field::Gate;
        break;
    case 3:
        rig.store.setStatusMessage(QStringLiteral("停止中"));
        field = TranscriptStore::Field::StatusMessage;
        break;
    case 4:
        rig.store.live().setSessionEvent(CalEvent(event));
        field = TranscriptStore::Field::SessionEvent;
        break;
    case 5: {
        CalEvent other = event;
        other.attendees.append(QStringLiteral("b@example.com"));
        rig.store.live().setSessionEvent(other);
        field = TranscriptStore::Field::SessionEvent;
        break;
    }
    case 6:
        rig.store.live().setManualEventID(std::nullopt);
        field = TranscriptStore::Field::ManualEventID;
        break;
    case 7:
        rig.store.live().appendSegment(rig.line(QStringLiteral("こんにちは")));
        field = TranscriptStore::Field::Segments;
        break;
    }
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
