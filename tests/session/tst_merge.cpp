/*
 * Merges one saved session into another and reads the outcome back from disk. A test writes a
 * target and a source session, with recordings where it needs them, runs the merge by their ids,
 * and then loads both again. On success the target's file holds the lines, chat and cards of both,
 * and the source is gone. On refusal or a failed save, both sessions must still be as they were.
 * Sessions have to be saved before the merge, since it is given nothing but ids, and pending
 * writes are waited for before any file is examined.
 */
#include "audio/audioconcat.h"
#include "audio/audiorecorder.h"
#include "core/base/uuidtext.h"
#include "core/records/sessionpersistence.h"
#include "fulldisk.h"
#include "storerig.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTest>

#include <algorithm>
#include <cmath>

using namespace tovra;
using namespace tovra::test;

namespace {

// A recording of the given length (a quiet tone) under the audio folder; its file name.
QString writeRecording(const QUuid &id, double seconds)
{
    // The file is named after the session's id. Only the name is returned, as that is what a
    // session stores; audioPath turns it back into a full path.
    const QString name = uuidText(id) + QStringLiteral(".m4a");
    AudioRecorder recorder;
    recorder.begin(QDir(SessionPersistence::audioDirectory()).filePath(name));
    AudioBuffer buffer;
    buffer.samples.resize(1600);
    for (std::size_t i = 0; i < buffer.samples.size(); ++i)
        buffer.samples[i] = 0.1f * float(std::sin(double(i) * 0.2));
    // Ten buffers of 1600 samples make one second, so 300 seconds take 3000 appends. Anything
    // finer than a tenth of a second is cut off.
    for (int n = 0; n < int(seconds * 10); ++n)
        recorder.append(buffer);
    recorder.finish();
    return name;
}

// The engine times are the same for each line, so tests tell lines apart by text and audioStart.
// Without a speaker argument the line carries speaker 0, not an empty speaker.
TranscriptSegment segment(const QString &text, std::optional<double> audioStart, qint64 speaker = 0)
{
    TranscriptSegment s = TranscriptSegment::make(text, QStringLiteral("SpeechAnalyzer"), 0.0, 1.0,
                                                  QDateTime::currentDateTimeUtc(), audioStart);
    s.speakerID = speaker;
    return s;
}

// An end of nullopt stands for a session that is still open. Recording, lines, chat and cards are
// left for the test to fill in before it saves.
TranscriptSession session(const QString &title, const QDateTime &start, std::optional<QDateTime> end)
{
    TranscriptSession s;
    s.id = QUuid::createUuid();
    s.title = title;
    s.startedAt = start;
    s.endedAt = end;
    s.engine = QStringLiteral("SpeechAnalyzer");
    return s;
}

// The title doubles as the topic, which is how contentAndEnd recognises a card after the merge.
WebSuggestion card(const QString &title)
{
    WebSuggestion w;
    w.id = QUuid::createUuid();
    w.topic = title;
    w.items = {{QUuid::createUuid(), title, QStringLiteral("https://example.com/") + title, QString()}};
    w.createdAt = QDateTime::currentDateTimeUtc();
    return w;
}

QString audioPath(const QString &name)
{
    return QDir(SessionPersistence::audioDirectory()).filePath(name);
}

} // namespace

class TestMerge : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void joinsRecordingsAndMovesLines();
    void withoutJoinedAudio_data();
    void withoutJoinedAudio();
    void contentAndEnd_data();
    void contentAndEnd();
    void keepsWhatTheTargetFileHoldsNow();
    void refusals_data();
    void refusals();
    void failedSaveKeepsTheSource();

private:
    // Runs the merge to its end; its answer.
    static bool merge(StoreRig &rig, const TranscriptSession &source, const TranscriptSession &target)
    {
        auto probe = startTask(rig.history.merge(source.id, target.id), rig.clock);
        // QVERIFY returns from the enclosing function without a value, which a function returning
        // bool cannot do, hence the lambda. A timeout is recorded as a failure there, but this
        // function carries on.
        [&] { QVERIFY(spinUntil([&] { return probe->done; }, 60000)); }();
        // The callers read session files right after this, so the writes have to be finished
        // first.
        StoreRig::waitForWrites();
        // A merge that never produced an answer counts as refused.
        return probe->value.value_or(false);
    }
};

// The full case: both sessions have a readable recording, so the two are joined and the source's
// lines move along with their audio.
void TestMerge::joinsRecordingsAndMovesLines()
{
    StoreRig rig;
    const QDateTime t0 = QDateTime::fromSecsSinceEpoch(QDateTime::currentSecsSinceEpoch() - 3600, Qt::UTC);
    TranscriptSession target = session(QStringLiteral("前半"), t0, t0.addSecs(300));
    // The source starts 100 s after the target ended. That pause is not in either recording and
    // must not show up in the moved positions.
    TranscriptSession source = session(QStringLiteral("後半"), t0.addSecs(400), t0.addSecs(520));
    target.audioFileName = writeRecording(target.id, 300);
    source.audioFileName = writeRecording(source.id, 120);
    target.segments = {segment(QStringLiteral("はじめ"), 5.0, 1)};
    // Present only so that the merge has a summary to drop; it would not cover the added lines.
    target.summary = QStringLiteral("古い要約");
    source.segments = {segment(QStringLiteral("つづき"), 10.0, 1),
                       segment(QStringLiteral("位置なし"), std::nullopt, 2)};
    QVERIFY(SessionPersistence::save(target));
    QVERIFY(SessionPersistence::save(source));
    // Read after the saves, so the difference checked later comes from the merge alone.
    const int revision = rig.history.revision();

    QVERIFY(merge(rig, source, target));

    const std::optional<TranscriptSession> merged = SessionPersistence::load(target.id);
    QVERIFY(merged);
    QCOMPARE(merged->segments.size(), 3);
    QCOMPARE(merged->segments[0].audioStart, std::optional<double>(5.0));
    QVERIFY(merged->segments[1].audioStart);
    // The source's 10.0 is shifted by the length of the target's recording, 300, and not by the
    // 400 s between the two starts. The tolerance allows for an encoded length that is not exactly
    // 300.
    QVERIFY(std::abs(*merged->segments[1].audioStart - 310.0) < 0.2);
    // A line that had no place in its own recording gets none in the joined one.
    QCOMPARE(merged->segments[2].audioStart, std::nullopt);
    QCOMPARE(merged->segments[2].speakerID, std::optional<qint64>(2)); // speaker numbers untouched
    QCOMPARE(merged->audioFileName, target.audioFileName);
    QVERIFY(!merged->summary);
    // The joined audio sits under the target's old file name, so sessions keep pointing at the
    // right file: 300 + 120 = 420 seconds.
    const double joined = AudioConcat::durationNow(audioPath(*target.audioFileName));
    QVERIFY2(std::abs(joined - 420.0) < 0.5, qPrintable(QString::number(joined)));
    // Both the source's session file and its recording are gone, since the target now holds their
    // content.
    QVERIFY(!SessionPersistence::load(source.id));
    QVERIFY(!QFile::exists(audioPath(*source.audioFileName)));
    // No working file of the join may stay behind in the audio folder.
    QVERIFY(QDir(SessionPersistence::audioDirectory()).entryList({QStringLiteral("merge-*")}).isEmpty());
    // One step for the whole merge, though it changes one session and removes another.
    QCOMPARE(rig.history.revision(), revision + 1);
    // The merged session is queued for a new summary; on a busy machine the queue may already have
    // handed it to the model.
    const bool summaryAsked =
        std::any_of(rig.script->calls.cbegin(), rig.script->calls.cend(),
                    [](const Script::Call &call) { return call.user.contains(QStringLiteral("つづき")); });
    QVERIFY(rig.store.archive().summarizationInFlight()
            || rig.store.archive().pendingSummarization().contains(target.id) || summaryAsked);
    const auto sent = rig.eventsNamed(QStringLiteral("history_merged"));
    QCOMPARE(sent.size(), 1);
    QCOMPARE(sent[0].param(QStringLiteral("audio_merged")), QStringLiteral("true"));
}

// Three ways to end up without joined audio. The merge still succeeds in each; what is lost is the
// audio position of the moved lines.
void TestMerge::withoutJoinedAudio_data()
{
    QTest::addColumn<bool>("targetAudio");
    QTest::addColumn<bool>("sourceAudio");
    QTest::addColumn<bool>("brokenSource"); // the source's recording cannot be read
    QTest::newRow("target without recording") << false << true << false;
    QTest::newRow("source without recording") << true << false << false;
    QTest::newRow("join fails") << true << true << true;
}

void TestMerge::withoutJoinedAudio()
{
    QFETCH(bool, targetAudio);
    QFETCH(bool, sourceAudio);
    QFETCH(bool, brokenSource);
    StoreRig rig;
    const QDateTime t0 = QDateTime::fromSecsSinceEpoch(QDateTime::currentSecsSinceEpoch() - 3600, Qt::UTC);
    TranscriptSession target = session(QStringLiteral("前半"), t0, t0.addSecs(60));
    TranscriptSession source = session(QStringLiteral("後半"), t0.addSecs(100), t0.addSecs(160));
    if (targetAudio)
        target.audioFileName = writeRecording(target.id, 3);
    if (sourceAudio)
        source.audioFileName = writeRecording(source.id, 2);
    // The file keeps its name and still exists, so the failure comes from reading its content and
    // not from a missing recording.
    if (brokenSource) {
        QFile file(audioPath(*source.audioFileName));
        QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write("<html>not audio</html>");
    }
    source.segments = {segment(QStringLiteral("つづき"), 1.0)};
    QVERIFY(SessionPersistence::save(target));
    QVERIFY(SessionPersistence::save(source));
    // Read before the merge, to show afterwards that a failed join has not touched the target's
    // file. The lambda gives empty bytes if the file cannot be opened.
    const QByteArray targetBytes = targetAudio ? [&] {
        QFile f(audioPath(*target.audioFileName));
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
    }()
                                               : QByteArray();

    QVERIFY(merge(rig, source, target));

    const std::optional<TranscriptSession> merged = SessionPersistence::load(target.id);
    QVERIFY(merged);
    QCOMPARE(merged->segments.size(), 1);
    // The line had 1.0 in the source's recording. Kept as it was, that number would point at an
    // unrelated moment of the target's audio, or at no audio at all.
    QCOMPARE(merged->segments[0].audioStart, std::nullopt);
    // A target without a recording stays without one; it does not take over the source's file.
    QCOMPARE(merged->audioFileName, target.audioFileName);
    if (targetAudio) {
        QFile f(audioPath(*target.audioFileName));
        QVERIFY(f.open(QIODevice::ReadOnly));
        QCOMPARE(f.readAll(), targetBytes); // the target's own recording, unchanged
    }
    // The source's recording is removed even when it could not be joined.
    if (sourceAudio)
        QVERIFY(!QFile::exists(audioPath(*source.audioFileName)));
    QVERIFY(QDir(SessionPersistence::audioDirectory()).entryList({QStringLiteral("merge-*")}).isEmpty());
    // value(0) gives a default-made event when none was sent, where an index would run past the
    // end of the list.
    QCOMPARE(rig.eventsNamed(QStringLiteral("history_merged")).value(0).param(QStringLiteral("audio_merged")),
             QStringLiteral("false"));
    if (brokenSource)
        QVERIFY(rig.systemLog.takeDebugMessages().contains(
            QStringLiteral("mergeHistory: 音声の連結に失敗(統合後の音声シークは無効化)")));
}

// Covers cards on neither, one or both sides, and a source that has ended or is still open. An
// ended source hands its end time to the target; an open one leaves the target's own.
void TestMerge::contentAndEnd_data()
{
    QTest::addColumn<int>("targetCards");
    QTest::addColumn<int>("sourceCards");
    QTest::addColumn<bool>("sourceEnded");
    QTest::newRow("no cards, source ended") << 0 << 0 << true;
    QTest::newRow("target's cards, source open") << 2 << 0 << false;
    QTest::newRow("source's cards") << 0 << 1 << true;
    QTest::newRow("both") << 1 << 2 << false;
}

void TestMerge::contentAndEnd()
{
    QFETCH(int, targetCards);
    QFETCH(int, sourceCards);
    QFETCH(bool, sourceEnded);
    StoreRig rig;
    // Whole seconds leave no fraction to lose on the way through the file, which matters because
    // startedAt and endedAt are compared for equality below.
    const QDateTime t0 = QDateTime::fromSecsSinceEpoch(QDateTime::currentSecsSinceEpoch() - 3600, Qt::UTC);
    TranscriptSession target = session(QStringLiteral("前半"), t0, t0.addSecs(60));
    TranscriptSession source =
        session(QStringLiteral("後半"), t0.addSecs(100), sourceEnded ? std::optional(t0.addSecs(900)) : std::nullopt);
    // The list is created with the first card. With a count of zero the optional stays unset,
    // which is a different state from an empty list.
    for (int i = 0; i < targetCards; ++i)
        target.suggestions = target.suggestions.value_or(QList<WebSuggestion>()) << card(QStringLiteral("t%1").arg(i));
    for (int i = 0; i < sourceCards; ++i)
        source.suggestions = source.suggestions.value_or(QList<WebSuggestion>()) << card(QStringLiteral("s%1").arg(i));
    target.chat = {ChatMessage::make(ChatMessage::Role::User, QStringLiteral("前の質問"), t0)};
    // Both messages carry t0, so their times cannot decide the order; the source's message is
    // expected second because the target's chat comes first.
    source.chat = {ChatMessage::make(ChatMessage::Role::Assistant, QStringLiteral("後の答え"), t0)};
    QVERIFY(SessionPersistence::save(target));
    QVERIFY(SessionPersistence::save(source));

    QVERIFY(merge(rig, source, target));

    const std::optional<TranscriptSession> merged = SessionPersistence::load(target.id);
    QVERIFY(merged);
    QCOMPARE(merged->chat.size(), 2);
    QCOMPARE(merged->chat[1].text, QStringLiteral("後の答え"));
    if (targetCards + sourceCards == 0) {
        // Two unset lists must merge into an unset one, not into an empty list.
        QVERIFY(!merged->suggestions);
    } else {
        QVERIFY(merged->suggestions);
        QCOMPARE(merged->suggestions->size(), targetCards + sourceCards);
        // The source's cards follow the target's. In the row with 1 and 2 cards the order ends in
        // s0, s1, so the last topic is s1.
        if (sourceCards)
            QCOMPARE(merged->suggestions->last().topic, QStringLiteral("s%1").arg(sourceCards - 1));
    }
    // With an ended source this is t0 + 900 s, otherwise the target's t0 + 60 s.
    QCOMPARE(merged->endedAt, sourceEnded ? source.endedAt : target.endedAt);
    QCOMPARE(merged->title, target.title);
    QCOMPARE(merged->startedAt, target.startedAt);
}

// The merge has to start from the target as it is on disk. Working from an older copy would
// silently undo a rename or drop chat messages added since.
void TestMerge::keepsWhatTheTargetFileHoldsNow()
{
    StoreRig rig;
    const QDateTime t0 = QDateTime::fromSecsSinceEpoch(QDateTime::currentSecsSinceEpoch() - 3600, Qt::UTC);
    TranscriptSession target = session(QStringLiteral("前半"), t0, t0.addSecs(60));
    TranscriptSession source = session(QStringLiteral("後半"), t0.addSecs(100), t0.addSecs(160));
    source.segments = {segment(QStringLiteral("つづき"), std::nullopt)};
    QVERIFY(SessionPersistence::save(target));
    QVERIFY(SessionPersistence::save(source));
    // Renamed and chatted about in history after the caller took its copy.
    TranscriptSession renamed = target;
    renamed.title = QStringLiteral("改名済み");
    renamed.chat = {ChatMessage::make(ChatMessage::Role::User, QStringLiteral("あとから"), t0)};
    // The copy has the same id, so this replaces the target's file written just above.
    QVERIFY(SessionPersistence::save(renamed));

    QVERIFY(merge(rig, source, target));

    const std::optional<TranscriptSession> merged = SessionPersistence::load(target.id);
    QVERIFY(merged);
    QCOMPARE(merged->title, QStringLiteral("改名済み"));
    // The source has no chat, so the single message can only be the one added with the rename.
    QCOMPARE(merged->chat.size(), 1);
    QCOMPARE(merged->segments.size(), 1);
}

// Cases in which the merge must answer false and leave the files alone. A shared recording is
// refused because a merge deletes the source's recording, which here is the target's as well.
void TestMerge::refusals_data()
{
    QTest::addColumn<QString>("kind");
    QTest::newRow("into itself") << QStringLiteral("self");
    QTest::newRow("same recording") << QStringLiteral("shared audio");
    QTest::newRow("target deleted") << QStringLiteral("gone");
}

void TestMerge::refusals()
{
    QFETCH(QString, kind);
    StoreRig rig;
    const QDateTime t0 = QDateTime::fromSecsSinceEpoch(QDateTime::currentSecsSinceEpoch() - 3600, Qt::UTC);
    TranscriptSession target = session(QStringLiteral("前半"), t0, t0.addSecs(60));
    TranscriptSession source = session(QStringLiteral("後半"), t0.addSecs(100), t0.addSecs(160));
    target.segments = {segment(QStringLiteral("はじめ"), 1.0)};
    source.segments = {segment(QStringLiteral("つづき"), 1.0)};
    target.audioFileName = writeRecording(target.id, 2);
    if (kind == QStringLiteral("shared audio"))
        source.audioFileName = target.audioFileName;
    QVERIFY(SessionPersistence::save(target));
    QVERIFY(SessionPersistence::save(source));
    // Only the session file is removed. The recording stays, so the check below can tell whether
    // the refused merge touched it.
    if (kind == QStringLiteral("gone"))
        QVERIFY(QFile::remove(
            QDir(SessionPersistence::directory()).filePath(uuidText(target.id) + QStringLiteral(".json"))));
    const int revision = rig.history.revision();

    // For "self" the target is passed on both sides; the saved source then takes no part and must
    // simply survive.
    QVERIFY(!merge(rig, kind == QStringLiteral("self") ? target : source, target));

    if (kind != QStringLiteral("gone")) {
        const std::optional<TranscriptSession> kept = SessionPersistence::load(target.id);
        QVERIFY(kept);
        // One line still, so nothing of the source was added before the refusal.
        QCOMPARE(kept->segments.size(), 1);
    } else {
        // Saving a merged result here would bring back a session the user had deleted.
        QVERIFY(!SessionPersistence::load(target.id)); // not brought back
    }
    QVERIFY(SessionPersistence::load(source.id));
    QVERIFY(QFile::exists(audioPath(*target.audioFileName)));
    // Nothing changed, so neither the revision nor the event list may suggest a merge.
    QCOMPARE(rig.history.revision(), revision);
    QVERIFY(rig.eventsNamed(QStringLiteral("history_merged")).isEmpty());
}

// When the merged session cannot be written, the source must not be deleted, as it would then hold
// the only copy of its lines. The target's old file has to stay readable too.
void TestMerge::failedSaveKeepsTheSource()
{
    StoreRig rig;
    const QDateTime t0 = QDateTime::fromSecsSinceEpoch(QDateTime::currentSecsSinceEpoch() - 3600, Qt::UTC);
    TranscriptSession target = session(QStringLiteral("前半"), t0, t0.addSecs(60));
    TranscriptSession source = session(QStringLiteral("後半"), t0.addSecs(100), t0.addSecs(160));
    target.segments = {segment(QStringLiteral("はじめ"), std::nullopt)};
    // Forty lines of at least 23 bytes of UTF-8 text each come to 920 bytes or more, well over the
    // 200 spare bytes allowed below.
    for (int i = 0; i < 40; ++i)
        source.segments.append(segment(QStringLiteral("長いつづきの行 %1").arg(i), std::nullopt));
    QVERIFY(SessionPersistence::save(target));
    QVERIFY(SessionPersistence::save(source));
    const QString targetFile =
        QDir(SessionPersistence::directory()).filePath(uuidText(target.id) + QStringLiteral(".json"));

    // Starts as true, so the check for false passes only if the merge really answered.
    bool merged = true;
    {
        // The inner block bounds the life of the limit, so it covers the merge but not the reading
        // back that follows.
        TOVRA_PREPARE_FULL_DISK(disk, FullDisk::Kind::FileSizeLimit, SessionPersistence::directory());
        QVERIFY(disk->fill(QFileInfo(targetFile).size() + 200)); // room for the target, not the merge
        merged = merge(rig, source, target);
    }

    QVERIFY(!merged);
    const std::optional<TranscriptSession> kept = SessionPersistence::load(target.id);
    QVERIFY(kept);
    // The failed write must leave the old file whole, neither cut short nor partly merged.
    QCOMPARE(kept->segments.size(), 1);
    const std::optional<TranscriptSession> stillThere = SessionPersistence::load(source.id);
    QVERIFY(stillThere);
    // All forty lines are still in the source, so the merge can be tried again.
    QCOMPARE(stillThere->segments.size(), 40);
    QVERIFY(rig.eventsNamed(QStringLiteral("history_merged")).isEmpty());
}

QTEST_GUILESS_MAIN(TestMerge)
#include "tst_merge.moc"
