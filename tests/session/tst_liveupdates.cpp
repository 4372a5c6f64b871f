/*
 * Feeds engine updates into a recording controller and checks what the live session then holds:
 * provisional text held back by a throttle, finished lines with their place in the recording,
 * speaker labels, and status or failure messages. Each test builds its own StoreRig, starts a
 * recording, and hands over updates through a helper that settles the rig's clock before anything
 * is compared. Time moves only as far as that clock is advanced, which lets the throttle rows name
 * exact milliseconds. The recording must be started before the first update, because the updates
 * go through the engine of the running recording.
 */
#include "audio/audiorecorder.h"
#include "core/records/audiobuffer.h"
#include "storerig.h"

#include <QSignalSpy>
#include <QTest>

using namespace tovra;
using namespace tovra::test;

namespace {

QStringList texts(std::initializer_list<const char *> items)
{
    QStringList list;
    for (const char *item : items)
        list << QString::fromUtf8(item);
    return list;
}

TranscriptUpdate volatileUpdate(const QString &text)
{
    return TranscriptUpdate{TranscriptUpdate::Volatile{text, std::nullopt}};
}

TranscriptUpdate finalized(const QString &text, std::optional<double> start = std::nullopt,
                           std::optional<double> end = std::nullopt)
{
    return TranscriptUpdate{TranscriptUpdate::Finalized{text, start, end}};
}

TranscriptUpdate speaker(double start, double end, qint64 who)
{
    return TranscriptUpdate{TranscriptUpdate::Speaker{start, end, who}};
}

// A recording of the rig's controller whose engine says what the test hands it: a live one over
// the fake capture, or (testAudio) one that plays a sound file and records nothing.
bool startRecording(StoreRig &rig, bool testAudio = false)
{
    // The sound file has to be complete before the rig starts, so it is written and finished here.
    // Ten buffers of 1600 samples make 16000, one second at the rate finalizedLine counts with.
    if (testAudio) {
        rig.testAudioPath = rig.data.filePath(QStringLiteral("speech.m4a"));
        AudioRecorder file;
        file.begin(rig.testAudioPath);
        for (int i = 0; i < 10; ++i)
            file.append(AudioBuffer{std::vector<float>(1600, 0.1f)});
        file.finish();
    }
    return rig.startRecording();
}

// One update of the engine, as the controller takes it on the main thread.
void say(StoreRig &rig, TranscriptUpdate update)
{
    rig.engine().say(std::move(update));
    // Settling comes after the update is handed over, so callers can compare the session's state
    // straight away.
    rig.clock.settle();
}

} // namespace

class TestLiveUpdates : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void throttle_data();
    void throttle();
    void finalizedLine_data();
    void finalizedLine();
    void speakerUpdates();
    void statusAndFailure();
};

// The rows imply an interval of 100 ms after each showing. A text outside it appears at once; one
// inside it waits for the interval's end, and a later text replaces the waiting one.
void TestLiveUpdates::throttle_data()
{
    // Steps: "<ms>:<text>" a volatile text at that time since the start, "<ms>:!" a finalized line.
    QTest::addColumn<QStringList>("steps");
    QTest::addColumn<QStringList>("shown"); // "<ms>:<text>" each change of volatileText
    QTest::addColumn<int>("delayedShowings");

    // a shows at 1000, b at 1030 schedules a showing for 1100, and c at 1040 takes b's place, so b
    // is never seen and only one showing is scheduled.
    QTest::newRow("burst after a quiet second")
        << texts({"1000:a", "1030:b", "1040:c"}) << texts({"1000:a", "1100:c"}) << 1;
    // The boundary counts as outside the interval: b comes exactly 100 ms after a and is shown at
    // once.
    QTest::newRow("quiet spells") << texts({"1000:a", "1100:b", "1350:c"}) << texts({"1000:a", "1100:b", "1350:c"})
                                  << 0;
    // The finished line clears the text at 1050 without waiting for 1100, and b must not turn up
    // afterwards. The count is still 1 because the showing had been scheduled.
    QTest::newRow("finalized while a showing is pending")
        << texts({"1000:a", "1030:b", "1050:!"}) << texts({"1000:a", "1050:"}) << 1;
    QTest::newRow("same text again") << texts({"1000:a", "1200:a"}) << texts({"1000:a"}) << 0;
    // A delayed showing opens an interval of its own: b appears at 1100, so c at 1150 is too early
    // and waits until 1200, by which time d has replaced it.
    QTest::newRow("two windows") << texts({"1000:a", "1010:b", "1150:c", "1160:d"})
                                 << texts({"1000:a", "1100:b", "1200:d"}) << 2;
}

void TestLiveUpdates::throttle()
{
    QFETCH(QStringList, steps);
    QFETCH(QStringList, shown);
    QFETCH(int, delayedShowings);
    StoreRig rig;
    rig.settings.setCorrectionEnabled(false);
    rig.settings.setWebSuggestEnabled(false);
    QVERIFY(startRecording(rig));
    rig.store.assistance().setSuggestActive(false);
    // Taken after the start, so a row's times count from the running recording and the first step
    // at 1000 follows a quiet second.
    const QDateTime origin = rig.clock.now();
    QStringList seen;
    int delayed = 0;
    connect(&rig.store.live(), &LiveSession::changed, &rig.store, [&](LiveSession::Field field) {
        // A cleared text is recorded with nothing after the colon, as in "1050:".
        if (field == LiveSession::Field::VolatileText)
            seen << QStringLiteral("%1:%2").arg(origin.msecsTo(rig.clock.now())).arg(rig.store.live().volatileText());
    });
    for (const QString &step : steps) {
        const qint64 at = step.section(QLatin1Char(':'), 0, 0).toLongLong();
        const QString text = step.section(QLatin1Char(':'), 1);
        // Steps hold absolute times, so the clock moves by the difference, 30 ms from 1000 to
        // 1030. Rows must therefore be in ascending order. A showing due in between happens during
        // this advance, before the step's own text is said.
        rig.clock.advance(std::chrono::milliseconds(at - origin.msecsTo(rig.clock.now())));
        // A delayed showing is scheduled by a text that comes within the interval.
        const bool wasScheduled = rig.store.live().volatileFlushScheduled();
        say(rig, text == QLatin1String("!") ? finalized(QStringLiteral("確定")) : volatileUpdate(text));
        // Only the change from unscheduled to scheduled counts; a text that replaces one already
        // waiting adds nothing.
        if (!wasScheduled && rig.store.live().volatileFlushScheduled())
            ++delayed;
    }
    // Long enough for the last scheduled showing to happen, so the checks below see the final
    // state.
    rig.clock.advanceSeconds(1);
    QCOMPARE(seen, shown);
    QCOMPARE(delayed, delayedShowings);
    QVERIFY(!rig.store.live().volatileFlushScheduled());
    QVERIFY(!rig.store.live().pendingVolatile());
}

// The expected place is the recorded length minus the line's duration, end minus start. The
// engine's times matter only through that difference, since they need not share the recording's
// zero point.
void TestLiveUpdates::finalizedLine_data()
{
    QTest::addColumn<double>("recordedSeconds"); // < 0: no recorder (a test-audio run)
    QTest::addColumn<std::optional<double>>("start");
    QTest::addColumn<std::optional<double>>("end");
    QTest::addColumn<std::optional<double>>("audioStart");

    using O = std::optional<double>;
    QTest::newRow("no recorder") << -1.0 << O(1.0) << O(2.0) << O();
    // 3.0 recorded less a span of 11.5 - 10.0 = 1.5 gives 1.5.
    QTest::newRow("span before the newest frame") << 3.0 << O(10.0) << O(11.5) << O(1.5);
    // 1.0 - 2.0 would be negative, so the place is held at 0.0.
    QTest::newRow("span longer than the recording") << 1.0 << O(0.0) << O(2.0) << O(0.0);
    QTest::newRow("no times") << 2.0 << O() << O() << O(2.0);
    // A span of -1.0 would put the line at 3.0, past the end of the recording; it counts as zero
    // and leaves 2.0.
    QTest::newRow("end before start") << 2.0 << O(5.0) << O(4.0) << O(2.0);
}

void TestLiveUpdates::finalizedLine()
{
    QFETCH(double, recordedSeconds);
    QFETCH(std::optional<double>, start);
    QFETCH(std::optional<double>, end);
    QFETCH(std::optional<double>, audioStart);
    StoreRig rig;
    rig.settings.setCorrectionEnabled(false);
    rig.engineName = QStringLiteral("SpeechAnalyzer");
    QVERIFY(startRecording(rig, recordedSeconds < 0));
    rig.store.assistance().setSuggestActive(false);
    if (recordedSeconds >= 0) {
        // Played before the line is said, because the place is reckoned back from what has been
        // recorded by then.
        rig.play(recordedSeconds, 0.1f);
        QCOMPARE(rig.liveRecorder()->framesWritten(), qint64(recordedSeconds * 16000));
    } else {
        QVERIFY(!rig.liveRecorder());
    }
    say(rig, volatileUpdate(QStringLiteral("途中")));
    say(rig, volatileUpdate(QStringLiteral("途中の続き"))); // pending behind the throttle
    // Set by hand so that the check below can see the new line turn it false again.
    rig.store.live().setCurrentHistorized(true);
    QSignalSpy spy(&rig.store.live(), &LiveSession::changed);
    // Empties the log, so the later comparison meets only messages caused by the finished line.
    rig.systemLog.take();
    say(rig, finalized(QStringLiteral("確定した一行の文字起こしです"), start, end));

    QCOMPARE(rig.store.live().segments().size(), 1);
    const TranscriptSegment &s = rig.store.live().segments().first();
    QCOMPARE(s.text, QStringLiteral("確定した一行の文字起こしです"));
    // The engine's times are kept as given, even when the end lies before the start; only
    // audioStart is corrected.
    QCOMPARE(s.start, start);
    QCOMPARE(s.end, end);
    QCOMPARE(s.engine, QStringLiteral("SpeechAnalyzer"));
    QCOMPARE(s.createdAt, rig.clock.now());
    QVERIFY(!s.corrected && !s.originalText && !s.speakerID && !s.id.isNull());
    QCOMPARE(s.audioStart, audioStart);
    QCOMPARE(rig.store.live().volatileText(), QString());
    QVERIFY(!rig.store.live().pendingVolatile());
    QVERIFY(!rig.store.live().currentHistorized());
    QVERIFY(rig.store.archive().currentSaveTask().isValid());
    QCOMPARE(rig.systemLog.takeDebugMessages(u"update .finalized: "),
             QStringList{QStringLiteral("update .finalized: 確定した一行の文字起こしです")});
    // The throttle's delayed showing finds nothing left.
    rig.clock.advanceSeconds(0.2);
    QCOMPARE(rig.store.live().volatileText(), QString());
}

// A label goes to the newest unlabelled line with the same start and end. Two lines share 1.0 to
// 2.0 here, so speaker 7 lands on the second and speaker 8 on the first.
void TestLiveUpdates::speakerUpdates()
{
    StoreRig rig;
    rig.settings.setCorrectionEnabled(false);
    QVERIFY(startRecording(rig));
    rig.store.assistance().setSuggestActive(false);
    say(rig, finalized(QStringLiteral("古い"), 1.0, 2.0));
    say(rig, finalized(QStringLiteral("新しい"), 1.0, 2.0));
    say(rig, finalized(QStringLiteral("別"), 3.0, 4.0));
    auto speakers = [&] {
        QList<std::optional<qint64>> ids;
        for (const TranscriptSegment &s : rig.store.live().segments())
            ids << s.speakerID;
        return ids;
    };
    using S = std::optional<qint64>;
    QSignalSpy content(&rig.store.live(), &LiveSession::contentChanged);
    say(rig, speaker(1.0, 2.0, 7));
    QCOMPARE(speakers(), (QList<S>{S(), S(7), S()}));
    say(rig, speaker(1.0, 2.0, 8));
    QCOMPARE(speakers(), (QList<S>{S(8), S(7), S()}));
    say(rig, speaker(1.0, 2.0, 9)); // both labelled: nothing changes
    say(rig, speaker(3.0, 4.000001, 9)); // times must match exactly
    QCOMPARE(speakers(), (QList<S>{S(8), S(7), S()}));
    // Four updates were said, but only the two that set a label count as a change of content.
    QCOMPARE(content.size(), 2);
}

// The status text contains %1, which must come through literally in both the message and the log
// rather than be taken as a placeholder. Neither kind of update may add a line to the transcript.
void TestLiveUpdates::statusAndFailure()
{
    StoreRig rig;
    QVERIFY(startRecording(rig));
    say(rig, TranscriptUpdate{TranscriptUpdate::Status{QStringLiteral("モデルを読み込み中 %1")}});
    QCOMPARE(rig.store.statusMessage(), QStringLiteral("モデルを読み込み中 %1"));
    say(rig, TranscriptUpdate{TranscriptUpdate::Failure{QStringLiteral("デコードに失敗")}});
    QCOMPARE(rig.store.logs(),
             (QStringList{QStringLiteral("モデルを読み込み中 %1"), QStringLiteral("⚠️ デコードに失敗")}));
    QVERIFY(rig.store.live().segments().isEmpty());
}

QTEST_GUILESS_MAIN(TestLiveUpdates)
#include "tst_liveupdates.moc"
