/*
 * Drives one live session through its life on disk with Qt Test: snapshot, delayed autosave, save
 * into the history, clearing, restoring, automatic titles, queued summaries, purge of old audio
 * and the end of the process. The cases build a rig, change its live session, and compare the
 * files, events, logs and status text that result. Time comes from the rig's clock, which stands
 * still until a case advances it. File work may run on other threads, so the order is usually:
 * change, advance the clock, wait for the writes, then read the file. Static helpers of
 * SessionPersistence reach the same files directly, standing in for an earlier run or for edits
 * made in the history.
 */
#include "audio/audiosourceprobe.h"
#include "core/base/uuidtext.h"
#include "core/records/sessionpersistence.h"
#include "core/settings/options.h"
#include "fulldisk.h"
#include "storerig.h"

#include <QDir>
#include <QFile>
#include <QTest>
#include <QThreadPool>

#include <ctime>

// The enum is a test data column, so QMetaType must know it. The macro has to stand at global
// scope and before the first addColumn or QFETCH with this type, hence the fully qualified name.
Q_DECLARE_METATYPE(tovra::test::FullDisk::Kind)

using namespace tovra;
using namespace tovra::test;

namespace {

// Builds the path a session's recording is expected at, from the session id alone. audioFileRule
// compares the snapshot's file name with the same pattern, so the two must change together.
QString audioPathOf(const QUuid &id)
{
    return QDir(SessionPersistence::audioDirectory()).filePath(uuidText(id) + QStringLiteral(".m4a"));
}

// Creates or truncates the file and fills it with size bytes. QFile makes no folders, so the
// parent must exist already. A failed QVERIFY leaves this helper but not its caller: the test is
// marked failed and the calling case runs on.
void writeBytes(const QString &path, qsizetype size)
{
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(QByteArray(size, 'x'));
}

// An event with all its fields filled, one hour long by default. Passing 86400 seconds makes it
// last a whole day, which saveSessionWritesHistory expects to see reported as all_day.
CalEvent meeting(const QDateTime &start, qint64 seconds = 3600)
{
    return CalEvent{QStringLiteral("ev-1"),       QStringLiteral("週次定例"), start,
                    start.addSecs(seconds),       QStringLiteral("primary"),  {QStringLiteral("a@example.com")},
                    QStringLiteral("recurring-7")};
}

// Builds the JSON the model is scripted to answer with: true and X give {"hasContent": true,
// "title": "X"}. The title goes in unescaped, so it must hold no quotes or backslashes. The
// two-argument arg() replaces both places in one pass, so a percent sign in the title is not taken
// for a placeholder.
QString titleReply(bool hasContent, const QString &title)
{
    return QStringLiteral("{\"hasContent\": %1, \"title\": \"%2\"}")
        .arg(hasContent ? QStringLiteral("true") : QStringLiteral("false"), title);
}

} // namespace

// Qt Test runs the private slots as cases, initTestCase first, and calls a slot once per row when
// a slot of the same name with _data exists. There are no fields: a case builds its rig as a
// local, so live state is not carried from one case or row to the next.
class TestSaving : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();

    void snapshotTitle_data();
    void snapshotTitle();
    void snapshotFields();
    void audioFileRule_data();
    void audioFileRule();

    void autosaveDebounce();
    void autosaveOfEmptiedContentRemovesFile();
    void autosaveOnAFullDisk_data();
    void autosaveOnAFullDisk();

    void saveSessionWritesHistory();
    void saveSessionTakesSourcesThenResetsTally();
    void saveSessionOfNothing();
    void saveSessionFailure();
    void saveAgainKeepsWhatHistoryChanged();
    void saveAgainMergesTheChat();
    void saveAgainOverAStoredFileThatCannotBeRead();

    void clearCurrentKeepsSavedRecording();
    void clearCurrentDiscardsUnsavedRecording();
    void clearCurrentWhileRecording();

    void restoreRefusals_data();
    void restoreRefusals();
    void restoreSession();
    void demoSeed();

    void autoTitle_data();
    void autoTitle();
    void autoTitleForAReplacedSession();
    void summaryQueue();

    void purgeKeepsLiveRecording();
    void termination_data();
    void termination();
};

void TestSaving::initTestCase()
{
    // Dates are formatted in the time zone of the first use: make it UTC for the default title.
    setEnv("TZ", QStringLiteral("UTC"));
    // Makes the C library take up the changed TZ now. Were another zone in use, the default title
    // expected below would show a different hour: 09:30 UTC reads 18:30 in Tokyo.
    tzset();
}

// The rows go down the order of precedence: automatic title, then event title, then a default made
// from the session's start. The first row sets both upper sources, so it shows which one wins.
void TestSaving::snapshotTitle_data()
{
    QTest::addColumn<bool>("autoTitle");
    QTest::addColumn<bool>("event");
    QTest::addColumn<QString>("expected");
    QTest::newRow("automatic title wins") << true << true << QStringLiteral("自動の件名");
    QTest::newRow("event title next") << false << true << QStringLiteral("週次定例");
    QTest::newRow("default title last") << false << false << QStringLiteral("セッション 2025-04-01 09:30");
}

void TestSaving::snapshotTitle()
{
    QFETCH(bool, autoTitle);
    QFETCH(bool, event);
    QFETCH(QString, expected);
    ArchiveRig rig;
    // A fixed start makes the date and time in the default title predictable, whatever the rig's
    // clock says.
    rig.live.setSessionStart(QDateTime(QDate(2025, 4, 1), QTime(9, 30), Qt::UTC));
    if (autoTitle)
        rig.live.setAutoTitle(QStringLiteral("自動の件名"));
    if (event)
        rig.live.setSessionEvent(meeting(rig.clock.now()));
    QCOMPARE(rig.archive.currentSession().title, expected);
}

// Takes two snapshots of one session, the first while recording and the second after it, to show
// which fields follow the recording flag and which follow the live content.
void TestSaving::snapshotFields()
{
    ArchiveRig rig;
    // With no engine name in the live session, the snapshot falls back to the display name of the
    // engine chosen in the settings. Once a name is set further down, that name wins over the
    // setting.
    rig.settings.setEngine(STTEngineKind::Whisper);
    rig.live.setSegments({rig.line(QStringLiteral("一")), rig.line(QStringLiteral("二"))});
    rig.live.setSessionEvent(meeting(rig.clock.now()));
    rig.recording = true;

    TranscriptSession live = rig.archive.currentSession();
    QCOMPARE(live.id, rig.live.sessionID());
    QCOMPARE(live.startedAt, rig.live.sessionStart());
    QVERIFY(!live.endedAt); // recording: no end yet
    QCOMPARE(live.engine, displayName(STTEngineKind::Whisper)); // no engine has run
    QCOMPARE(live.segments, rig.live.segments());
    QCOMPARE(live.eventId, QStringLiteral("ev-1"));
    QCOMPARE(live.eventTitle, QStringLiteral("週次定例"));
    QCOMPARE(live.eventEnd, rig.clock.now().addSecs(3600));
    QCOMPARE(live.attendees, QList<QString>{QStringLiteral("a@example.com")});
    QCOMPARE(live.recurringEventId, QStringLiteral("recurring-7"));
    // Fields with nothing behind them must be unset rather than present and empty, so that a
    // stored record can tell the two apart.
    QVERIFY(!live.suggestions && !live.summary && !live.speakerNames && !live.isWrapUp && !live.audioSources);
    QVERIFY(!live.audioFileName);

    rig.recording = false;
    rig.live.setCurrentEngineName(QStringLiteral("SpeechAnalyzer"));
    rig.live.appendSuggestion(WebSuggestion{QUuid::createUuid(), QStringLiteral("話題"), {}, rig.clock.now()});
    // The recording flag fell before this step, yet the end expected below is the time after it: a
    // stopped session's endedAt is the moment of the snapshot, not the moment recording ended.
    rig.clock.advanceSeconds(90);
    const TranscriptSession stopped = rig.archive.currentSession();
    QCOMPARE(stopped.endedAt, rig.clock.now());
    QCOMPARE(stopped.engine, QStringLiteral("SpeechAnalyzer"));
    QCOMPARE(stopped.suggestions->size(), 1);
    QCOMPARE(rig.live.fullText(), QStringLiteral("一\n二"));
}

// The size limit is strict: a file of exactly 1024 bytes is still left out, and 1025 bytes is the
// smallest size in these rows that gets named.
void TestSaving::audioFileRule_data()
{
    QTest::addColumn<int>("bytes"); // -1: no file
    QTest::addColumn<bool>("named");
    QTest::newRow("no file") << -1 << false;
    QTest::newRow("1000 bytes") << 1000 << false;
    QTest::newRow("1024 bytes") << 1024 << false;
    QTest::newRow("1025 bytes") << 1025 << true;
}

void TestSaving::audioFileRule()
{
    QFETCH(int, bytes);
    QFETCH(bool, named);
    ArchiveRig rig;
    // A negative size skips the write, which gives the row without a file. Zero would still create
    // an empty one.
    if (bytes >= 0)
        writeBytes(audioPathOf(rig.live.sessionID()), bytes);
    const std::optional<QString> name = rig.archive.currentSession().audioFileName;
    QCOMPARE(name.has_value(), named);
    if (named)
        QCOMPARE(*name, uuidText(rig.live.sessionID()) + QStringLiteral(".m4a"));
}

// Checks that a new line restarts the 1.2 s delay. Lines come at 0, 0.5 and 1.0 s, so the write is
// due at 2.2 s; a delay counted from the first line would have written at 1.2 s.
void TestSaving::autosaveDebounce()
{
    ArchiveRig rig;
    const QString path = SessionPersistence::currentSessionPath();
    for (int i = 0; i < 3; ++i) {
        rig.live.appendSegment(rig.line(QStringLiteral("行 %1").arg(i)));
        // After the third round the clock stands at 1.5 s. The steps of 0.699 and 0.001 s that
        // follow bring it to 2.199 s, just short of the due time, and then to 2.2 s.
        rig.clock.advanceSeconds(0.5);
    }
    // The third line came at 1.0 s; nothing is written until 2.2 s.
    rig.clock.advanceSeconds(0.699);
    // Waiting before a check for absence matters: a write started too early would otherwise still
    // be under way, and the missing file would prove nothing.
    StoreRig::waitForWrites();
    QVERIFY(!QFile::exists(path));
    rig.clock.advanceSeconds(0.001);
    StoreRig::waitForWrites();
    const std::optional<TranscriptSession> saved = SessionPersistence::loadCurrent();
    QVERIFY(saved);
    QCOMPARE(saved->segments.size(), 3);
    QCOMPARE(saved->id, rig.live.sessionID());
    QCOMPARE(rig.clock.pendingTimers(), 0); // one write, no second timer
    QVERIFY(!rig.archive.currentSaveTask().isValid());
}

// An autosave that finds the session empty deletes the file instead of writing an empty record.
// Otherwise the next start would find content the user had already left behind.
void TestSaving::autosaveOfEmptiedContentRemovesFile()
{
    ArchiveRig rig;
    rig.live.appendSegment(rig.line(QStringLiteral("消える行")));
    rig.clock.advanceSeconds(1.2);
    StoreRig::waitForWrites();
    QVERIFY(QFile::exists(SessionPersistence::currentSessionPath()));
    // Emptying the session is itself a change that starts the delay, so the file goes away after
    // another 1.2 s with no further action.
    rig.live.beginNew();
    rig.clock.advanceSeconds(1.2);
    StoreRig::waitForWrites();
    QVERIFY(!QFile::exists(SessionPersistence::currentSessionPath()));
}

// Runs the same story against two ways of making writes fail, with the row named after the kind.
void TestSaving::autosaveOnAFullDisk_data()
{
    QTest::addColumn<FullDisk::Kind>("kind");
    for (const FullDisk::Kind kind : {FullDisk::Kind::FileSizeLimit, FullDisk::Kind::FullFileSystem})
        QTest::newRow(qPrintable(FullDisk::name(kind))) << kind;
}

// Takes one store through failure, repeated failure, success, new failure and a failed last save.
// The rule under test is that a run of failed autosaves is reported once, and that a success in
// between lets the next failure be reported again.
void TestSaving::autosaveOnAFullDisk()
{
    QFETCH(FullDisk::Kind, kind);
    StoreRig rig;
    TOVRA_PREPARE_FULL_DISK(disk, kind, SessionPersistence::rootDirectory());
    // One full autosave round. The order counts: the line starts the delay, the clock runs it out,
    // the wait lets the write end, and settle delivers the outcome. Without the last step the
    // status text and the log would still be the old ones.
    const auto autosave = [&](const QString &line) {
        rig.store.live().appendSegment(rig.line(line));
        rig.clock.advanceSeconds(SessionArchive::autosaveDelaySeconds);
        StoreRig::waitForWrites();
        rig.clock.settle(); // the outcome back on the main thread
    };
    const QString said = QStringLiteral("ライブセッションを自動保存できませんでした(ディスクの空きを確認してください)");
    // Discards what was logged during set-up, so that the exact list compared after the first
    // failure holds nothing older.
    rig.systemLog.take();

    QVERIFY(disk->fill(100));
    autosave(QStringLiteral("一行目"));
    QCOMPARE(rig.store.statusMessage(), said);
    QCOMPARE(rig.store.logs(), QStringList{said});
    QCOMPARE(rig.systemLog.takeDebugMessages(u"autosave: "),
             QStringList{QStringLiteral("autosave: writing the live session failed")});
    // Failing again says nothing more.
    rig.store.setStatusMessage(QStringLiteral("停止中"));
    autosave(QStringLiteral("二行目"));
    // The failure text would still be standing from the first time, so a different text was put in
    // its place first. That it survives shows the second failure stayed silent.
    QCOMPARE(rig.store.statusMessage(), QStringLiteral("停止中"));
    QCOMPARE(rig.store.logs(), QStringList{said});

    // Room again: the autosave is written; a later failure is said again.
    disk->release();
    autosave(QStringLiteral("三行目"));
    // All three lines are there although two writes failed, because an autosave writes the whole
    // session and not just what is new. value_or turns a missing file into a count of 0 and so a
    // plain test failure, not a read of an empty optional.
    QCOMPARE(SessionPersistence::loadCurrent().value_or(TranscriptSession()).segments.size(), 3);
    QVERIFY(disk->fill(100));
    autosave(QStringLiteral("四行目"));
    QCOMPARE(rig.store.logs(), (QStringList{said, said}));

    // The last save at the end of the process fails too: the controller says so and keeps it.
    QVERIFY(!rig.store.lastWordFailed());
    QVERIFY(!rig.store.endForTermination());
    QVERIFY(rig.store.lastWordFailed());
    const QString lost = QStringLiteral("終了前にライブセッションを保存できませんでした");
    QCOMPARE(rig.store.statusMessage(), lost);
    QCOMPARE(rig.store.logs().last(), lost);
    disk->release();
    // The fourth line reached the file neither by autosave nor at termination, yet the last good
    // version with three lines is still readable: a failed write must not damage the file it was
    // meant to replace.
    QCOMPARE(SessionPersistence::loadCurrent().value_or(TranscriptSession()).segments.size(), 3);
}

// Follows a normal save from end to end: the record in the history, the live flags, the removal of
// the autosave, the queued summary and the parameters of the session_saved event.
void TestSaving::saveSessionWritesHistory()
{
    StoreRig rig;
    QList<TranscriptSegment> lines;
    // Speakers 3, 1, 3 are stored as 0, 1, 0: the saved copy numbers them by first appearance. Ids
    // that are neither in order nor starting at 0 are needed to tell this from keeping them
    // unchanged or sorting them.
    for (qint64 speaker : {3, 1, 3}) {
        TranscriptSegment s = rig.line(QStringLiteral("話者 %1").arg(speaker));
        s.speakerID = speaker;
        lines.append(s);
    }
    rig.store.live().setSegments(lines);
    rig.store.live().setSessionEvent(meeting(rig.clock.now(), 86400));
    rig.clock.advanceSeconds(1.2); // the autosave is written
    StoreRig::waitForWrites();
    QVERIFY(QFile::exists(SessionPersistence::currentSessionPath()));
    rig.clock.advanceSeconds(125.7);
    // This line has not been autosaved when the save begins, so the fourth segment can come from
    // the live session alone. It also starts a new delay, which the save has to cancel, as the
    // check of currentSaveTask shows.
    rig.store.live().appendSegment(rig.line(QStringLiteral("最後")));

    QVERIFY(rig.store.saveSession(QStringLiteral("stop")));
    // The wait is for the autosave file, which must be gone further down. Other cases load the
    // history record right after saveSession without waiting.
    StoreRig::waitForWrites();
    const std::optional<TranscriptSession> saved = SessionPersistence::load(rig.store.live().sessionID());
    QVERIFY(saved);
    QCOMPARE(saved->segments.size(), 4);
    QCOMPARE(saved->segments.at(0).speakerID, 0);
    QCOMPARE(saved->segments.at(1).speakerID, 1);
    QCOMPARE(saved->segments.at(2).speakerID, 0);
    QCOMPARE(rig.store.live().segments().at(0).speakerID, 3); // the live lines keep theirs
    QCOMPARE(saved->title, QStringLiteral("週次定例"));
    QVERIFY(rig.store.live().currentHistorized());
    QCOMPARE(rig.history.revision(), 1);
    QVERIFY(!QFile::exists(SessionPersistence::currentSessionPath()));
    QVERIFY(!rig.store.archive().currentSaveTask().isValid());
    // The summary job may still be waiting or may already have been taken up, so both places are
    // counted and the sum must be one.
    QCOMPARE(rig.store.archive().pendingSummarization().size() + (rig.store.archive().summarizationInFlight() ? 1 : 0),
             1);

    const QList<StoreRig::Event> events = rig.eventsNamed(QStringLiteral("session_saved"));
    QCOMPARE(events.size(), 1);
    const StoreRig::Event &e = events.first();
    QCOMPARE(e.param(QStringLiteral("trigger")), QStringLiteral("stop"));
    QCOMPARE(e.param(QStringLiteral("segment_count")), QStringLiteral("4"));
    // The clock moved 1.2 s and then 125.7 s, 126.9 s in all; the event carries whole seconds with
    // the fraction dropped, not rounded to 127.
    QCOMPARE(e.param(QStringLiteral("duration_sec")), QStringLiteral("126"));
    QCOMPARE(e.param(QStringLiteral("had_event")), QStringLiteral("true"));
    QCOMPARE(e.param(QStringLiteral("all_day")), QStringLiteral("true"));
    QCOMPARE(e.param(QStringLiteral("pause_count")), QStringLiteral("0"));
    QCOMPARE(e.param(QStringLiteral("max_silence_sec")), QStringLiteral("0"));
}

// Checks that a save first copies the probe's observations into the record and then empties the
// probe. The other way round the record would have no sources, and without the reset they would be
// counted again for the next session.
void TestSaving::saveSessionTakesSourcesThenResetsTally()
{
    // One conferencing application plays, seen by the probe's first poll.
    struct Apps final : OutputAppLister
    {
        // Gives the same single application at every poll, so the tally holds one source however
        // many polls happen before the probe is stopped.
        Result<QList<OutputApp>> currentOutputApps() override
        {
            OutputApp app;
            app.pid = 4242;
            app.processIDs = {4242};
            app.appID = QStringLiteral("us.zoom.xos");
            app.name = QStringLiteral("Zoom");
            return QList<OutputApp>{app};
        }
    };
    struct Windows final : WindowTitleLister
    {
        // With no window title to go by, the saved source is expected to carry the application's
        // own name.
        std::optional<QString> frontWindowTitle(const QList<qint64> &) override { return std::nullopt; }
    };
    StoreRig rig;
    // Declared before the store and after the rig on purpose. Locals are destroyed in reverse
    // order, so the store, which is handed a plain pointer to the probe, goes first, and the probe
    // goes before the clock it uses.
    AudioSourceProbe probe(std::make_shared<Apps>(), std::make_shared<Windows>(), rig.clock);
    TranscriptStore::Services services = rig.services();
    services.audioSources = &probe;
    TranscriptStore store(services);
    probe.start(3);
    // The first observation arrives asynchronously, so the case spins until it is there. Stopping
    // the probe afterwards keeps a later poll from adding to the tally, which must be empty at the
    // end.
    QVERIFY(spinUntil([&] { return !probe.observations().isEmpty(); }));
    probe.stop();
    store.live().appendSegment(rig.line(QStringLiteral("会議の行")));

    QVERIFY(store.saveSession(QStringLiteral("stop")));
    const std::optional<TranscriptSession> saved = SessionPersistence::load(store.live().sessionID());
    QVERIFY(saved && saved->audioSources);
    QCOMPARE(saved->audioSources->size(), 1);
    QCOMPARE(saved->audioSources->first().name, QStringLiteral("Zoom"));
    QVERIFY(probe.observations().isEmpty()); // the next session counts its own
}

// Saving an empty session counts as success but does nothing: no history file, no event, no new
// revision, and an autosave from an earlier run is left alone. The return value means that nothing
// was lost, not that something was written.
void TestSaving::saveSessionOfNothing()
{
    StoreRig rig;
    // An autosave left by an earlier run stays when there is nothing to save.
    TranscriptSession earlier;
    earlier.id = QUuid::createUuid();
    earlier.startedAt = rig.clock.now();
    earlier.segments = {rig.line(QStringLiteral("前回"))};
    QVERIFY(StoreRig::writeAutosave(earlier));
    QVERIFY(rig.store.saveSession(QStringLiteral("manual")));
    QVERIFY(QFile::exists(SessionPersistence::currentSessionPath()));
    QVERIFY(rig.events.isEmpty());
    QCOMPARE(rig.history.revision(), 0);
    QVERIFY(QDir(SessionPersistence::directory()).isEmpty());

    // Suggestions alone are a session.
    rig.store.live().appendSuggestion(WebSuggestion{QUuid::createUuid(), QStringLiteral("話題"), {}, rig.clock.now()});
    // The same call now writes a record, although the session has no segments. A check for
    // emptiness must therefore look beyond the transcript lines.
    QVERIFY(rig.store.saveSession(QStringLiteral("manual")));
    QVERIFY(SessionPersistence::load(rig.store.live().sessionID()));
}

// When the history cannot be written, the content must survive in the autosave and nothing may act
// as if the save had worked: no flag, revision, summary job or event.
void TestSaving::saveSessionFailure()
{
    StoreRig rig;
    // The sessions folder cannot be made: a file stands where it belongs.
    QDir().mkpath(SessionPersistence::rootDirectory());
    // A plain file named sessions blocks the creation of a folder with that name. The root folder
    // is made first because writeBytes creates none.
    writeBytes(SessionPersistence::rootDirectory() + QStringLiteral("/sessions"), 1);
    rig.store.live().appendSegment(rig.line(QStringLiteral("失われてはならない行")));
    rig.systemLog.take();

    QVERIFY(!rig.store.saveSession(QStringLiteral("stop")));
    // The flag has to stay down, since later steps such as termination use it to decide whether
    // the content still needs writing.
    QVERIFY(!rig.store.live().currentHistorized());
    QCOMPARE(rig.history.revision(), 0);
    QVERIFY(rig.store.archive().pendingSummarization().isEmpty());
    QVERIFY(!rig.store.archive().summarizationInFlight());
    QVERIFY(rig.eventsNamed(QStringLiteral("session_saved")).isEmpty());
    QCOMPARE(rig.store.statusMessage(), QStringLiteral("セッションを履歴に保存できませんでした"));
    QCOMPARE(rig.store.logs().last(), QStringLiteral("セッションを履歴に保存できませんでした"));
    QVERIFY(!rig.systemLog.takeDebugMessages(u"saveSession: history write failed").isEmpty());
    // The content is in the autosave file at once.
    StoreRig::waitForWrites();
    // The clock has not moved since the line was added, so this file cannot come from the normal
    // 1.2 s delay. The failed save itself started the write.
    const std::optional<TranscriptSession> autosave = SessionPersistence::loadCurrent();
    QVERIFY(autosave);
    QCOMPARE(autosave->segments.size(), 1);
}

// Shows how a second save merges with the stored record: segments and end time come from the live
// session, title and speaker names from the history, and the old summary is dropped because it
// covers just the first part.
void TestSaving::saveAgainKeepsWhatHistoryChanged()
{
    StoreRig rig;
    rig.store.live().appendSegment(rig.line(QStringLiteral("前半")));
    QVERIFY(rig.store.saveSession(QStringLiteral("stop")));
    const QUuid id = rig.store.live().sessionID();
    // Meanwhile the history renames the session, names a speaker and stores a summary.
    SessionPersistence::Change edit = [](TranscriptSession &record) {
        record.title = QStringLiteral("名前を変えた会議");
        record.speakerNames = QMap<QString, QString>{{QStringLiteral("0"), QStringLiteral("佐藤")}};
        record.summary = QStringLiteral("前半だけの要約");
    };
    // Changes the stored record and tells the live session nothing, so the next save can learn of
    // the new title and names by reading the file and in no other way.
    QVERIFY(SessionPersistence::updateSync(id, edit));

    // Recording continues into the same session, which is saved again.
    rig.store.live().appendSegment(rig.line(QStringLiteral("後半")));
    // Moves the end time away from that of the first save, so that an endedAt kept from the stored
    // record would be noticed.
    rig.clock.advanceSeconds(30);
    QVERIFY(rig.store.saveSession(QStringLiteral("stop")));
    const std::optional<TranscriptSession> saved = SessionPersistence::load(id);
    QVERIFY(saved);
    QCOMPARE(saved->segments.size(), 2);
    QCOMPARE(saved->endedAt, rig.clock.now());
    QCOMPARE(saved->title, QStringLiteral("名前を変えた会議"));
    QCOMPARE(saved->speakerNames->value(QStringLiteral("0")), QStringLiteral("佐藤"));
    QVERIFY(!saved->summary); // made anew over the whole session
    // Two saves give two revisions; the direct edit in between does not count here.
    QCOMPARE(rig.history.revision(), 2);

    // A saved session deleted from the history meanwhile is written whole again.
    SessionPersistence::remove(*saved);
    rig.store.live().appendSegment(rig.line(QStringLiteral("さらに")));
    QVERIFY(rig.store.saveSession(QStringLiteral("stop")));
    // With no record left to merge into, all three lines come from the live session, including the
    // two that had been saved before the record was removed.
    QCOMPARE(SessionPersistence::load(id)->segments.size(), 3);
}

// A second save has to read the stored record to merge with it. If that record cannot be parsed,
// the save fails and leaves the file byte for byte as it is, and the whole live content goes to
// the autosave instead.
void TestSaving::saveAgainOverAStoredFileThatCannotBeRead()
{
    StoreRig rig;
    rig.store.live().appendSegment(rig.line(QStringLiteral("前半")));
    QVERIFY(rig.store.saveSession(QStringLiteral("stop")));
    const QUuid id = rig.store.live().sessionID();
    // The stored file is damaged meanwhile; recording continues into the same session.
    const QString path = QDir(SessionPersistence::directory()).filePath(uuidText(id) + QStringLiteral(".json"));
    // The text breaks off inside a JSON string, so parsing must fail although the beginning looks
    // like a real record.
    const QByteArray damaged("{ \"id\": \"cut here");
    {
        // The file object lives in a block of its own, so it is flushed and closed before the save
        // reads the path.
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        QCOMPARE(file.write(damaged), damaged.size());
    }
    rig.store.live().appendSegment(rig.line(QStringLiteral("後半")));
    rig.systemLog.take();

    QVERIFY(!rig.store.saveSession(QStringLiteral("stop")));
    // The first save had raised this flag. It must be down now, or the second half would pass for
    // stored.
    QVERIFY(!rig.store.live().currentHistorized());
    QCOMPARE(rig.store.statusMessage(), QStringLiteral("セッションを履歴に保存できませんでした"));
    QVERIFY(!rig.systemLog.takeDebugMessages(u"saveSession: the stored file of ").isEmpty());
    QFile file(path);
    QVERIFY(file.open(QIODevice::ReadOnly));
    QCOMPARE(file.readAll(), damaged); // the damaged file as it was
    // Both halves are kept in the autosave.
    StoreRig::waitForWrites();
    const std::optional<TranscriptSession> autosave = SessionPersistence::loadCurrent();
    QVERIFY(autosave);
    QCOMPARE(autosave->segments.size(), 2);
}

// Two copies of one chat have grown apart, one in the history and one live. A save must keep the
// messages of both, use the live version of a message they share, and lose nothing when the live
// chat is empty.
void TestSaving::saveAgainMergesTheChat()
{
    StoreRig rig;
    const QDateTime t0 = rig.clock.now();
    const ChatMessage asked = ChatMessage::make(ChatMessage::Role::User, QStringLiteral("要点は?"), t0);
    // The last argument marks the reply as still streaming, so the first save stores half a
    // sentence. The same object is completed further down, which makes it a newer version of that
    // message and not an additional one.
    ChatMessage reply = ChatMessage::make(ChatMessage::Role::Assistant, QStringLiteral("予算の"), t0.addSecs(1), true);
    rig.store.live().setChat({asked, reply});
    rig.store.live().appendSegment(rig.line(QStringLiteral("前半")));
    QVERIFY(rig.store.saveSession(QStringLiteral("stop")));
    const QUuid id = rig.store.live().sessionID();

    // The history carries the chat on meanwhile.
    const ChatMessage more = ChatMessage::make(ChatMessage::Role::User, QStringLiteral("続きは?"), t0.addSecs(10));
    const ChatMessage answer =
        ChatMessage::make(ChatMessage::Role::Assistant, QStringLiteral("来週です"), t0.addSecs(11));
    QVERIFY(SessionPersistence::updateSync(id, [&](TranscriptSession &record) { record.chat << more << answer; }));

    // The live session goes on: the reply has come in whole, and one more question.
    reply.text = QStringLiteral("予算の話でした");
    reply.isStreaming = false;
    const ChatMessage later = ChatMessage::make(ChatMessage::Role::User, QStringLiteral("決定事項は?"), t0.addSecs(20));
    // The live list knows nothing of the two messages added through the history. Replacing the
    // stored chat with it would lose them.
    rig.store.live().setChat({asked, reply, later});
    rig.store.live().appendSegment(rig.line(QStringLiteral("後半")));
    QVERIFY(rig.store.saveSession(QStringLiteral("stop")));
    // The expected order follows the times 0, 1, 10, 11 and 20 s: the two messages from the
    // history stand between the completed reply and the last live question.
    const QList<ChatMessage> merged{asked, reply, more, answer, later};
    QCOMPARE(SessionPersistence::load(id).value_or(TranscriptSession()).chat, merged);

    // A live chat of its own with nothing in it drops nothing stored.
    rig.store.live().setChat({});
    rig.store.live().appendSegment(rig.line(QStringLiteral("さらに")));
    QVERIFY(rig.store.saveSession(QStringLiteral("stop")));
    const std::optional<TranscriptSession> saved = SessionPersistence::load(id);
    QVERIFY(saved);
    QCOMPARE(saved->chat, merged);
    QCOMPARE(saved->segments.size(), 3);
}

// Clearing must not delete a recording that a history record refers to, even when the live copy
// has changed since the save.
void TestSaving::clearCurrentKeepsSavedRecording()
{
    StoreRig rig;
    const QUuid id = rig.store.live().sessionID();
    // At 4096 bytes the file is above the 1024-byte limit, so the saved record names it. A smaller
    // one would leave no reference to protect.
    writeBytes(audioPathOf(id), 4096);
    rig.store.live().appendSegment(rig.line(QStringLiteral("保存する行")));
    QVERIFY(rig.store.saveSession(QStringLiteral("stop")));
    StoreRig::waitForWrites();
    // A chat message after the save makes the live copy unsaved again; the saved record still
    // refers to the recording.
    rig.store.live().setChat({ChatMessage::make(ChatMessage::Role::User, QStringLiteral("質問"), rig.clock.now())});
    rig.store.clearCurrent();
    QVERIFY(QFile::exists(audioPathOf(id)));
    const std::optional<TranscriptSession> saved = SessionPersistence::load(id);
    QVERIFY(saved);
    QCOMPARE(saved->audioFileName, uuidText(id) + QStringLiteral(".m4a"));
    QVERIFY(SessionPersistence::audioURL(*saved));
}

// The counterpart for a session without a history record: clearing removes its recording and its
// autosave, starts a new id and resets the state tied to the old session.
void TestSaving::clearCurrentDiscardsUnsavedRecording()
{
    StoreRig rig;
    const QUuid id = rig.store.live().sessionID();
    writeBytes(audioPathOf(id), 4096);
    rig.store.live().appendSegment(rig.line(QStringLiteral("破棄する行")));
    rig.clock.advanceSeconds(1.2);
    StoreRig::waitForWrites();
    // The cooldown is kept outside the live session, so clearing has to reset it separately. The
    // log line is there for the opposite reason: the log is expected to outlive the session.
    rig.store.assistance().setCorrectionCooldownUntil(rig.clock.now().addSecs(60));
    rig.store.appendLog(QStringLiteral("ログは残る"));

    rig.store.clearCurrent();
    StoreRig::waitForWrites();
    QVERIFY(!QFile::exists(audioPathOf(id)));
    QVERIFY(!QFile::exists(SessionPersistence::currentSessionPath()));
    QVERIFY(rig.store.live().segments().isEmpty());
    // A new id also means a new recording path, so later audio cannot end up under the discarded
    // session's name.
    QVERIFY(rig.store.live().sessionID() != id);
    QVERIFY(!rig.store.assistance().correctionCooldownUntil());
    QCOMPARE(rig.store.logs(), QStringList{QStringLiteral("ログは残る")});
    // The emptied content's own autosave timer only removes the file again.
    rig.clock.advanceSeconds(2);
    StoreRig::waitForWrites();
    QVERIFY(!QFile::exists(SessionPersistence::currentSessionPath()));
}

// Clearing during a recording moves it over to the new session: the old audio file is deleted and
// one for the new id exists at once, with no call here that starts recording again.
void TestSaving::clearCurrentWhileRecording()
{
    StoreRig rig;
    rig.engineName = QStringLiteral("SpeechAnalyzer");
    QVERIFY(rig.startRecording());
    const QUuid oldID = rig.store.live().sessionID();
    QVERIFY(QFile::exists(audioPathOf(oldID)));
    rig.store.live().appendSegment(rig.line(QStringLiteral("録音中の行")));

    rig.store.clearCurrent();
    QVERIFY(!QFile::exists(audioPathOf(oldID)));
    QVERIFY(QFile::exists(audioPathOf(rig.store.live().sessionID())));
    QCOMPARE(rig.store.statusMessage(), QStringLiteral("録音・録音中(PocketSphinx)"));
}

// The second column separates the refusals by what happens to the file. It stays when the store is
// busy or the content cannot be read, and it is removed when it was read but holds no transcript
// lines. For the row without an autosave, false just means there was none.
void TestSaving::restoreRefusals_data()
{
    QTest::addColumn<QString>("state"); // the controller's state or the autosave's content
    QTest::addColumn<bool>("autosaveKept");
    QTest::newRow("recording") << QStringLiteral("running") << true;
    QTest::newRow("live segments") << QStringLiteral("segments") << true;
    QTest::newRow("live chat") << QStringLiteral("chat") << true;
    QTest::newRow("no autosave") << QStringLiteral("none") << false;
    QTest::newRow("suggestions only") << QStringLiteral("suggestionsOnly") << false;
    QTest::newRow("unreadable autosave") << QStringLiteral("garbage") << true;
}

// Sets up the file first and the live state second, then checks that a refused restore changes
// neither the session id nor the calendar binding.
void TestSaving::restoreRefusals()
{
    QFETCH(QString, state);
    QFETCH(bool, autosaveKept);
    StoreRig rig;
    TranscriptSession record;
    record.id = QUuid::createUuid();
    record.title = QStringLiteral("前回");
    record.startedAt = rig.clock.now().addSecs(-600);
    record.segments = {rig.line(QStringLiteral("前回の行"))};
    if (state == u"suggestionsOnly") {
        record.segments.clear();
        record.suggestions = QList<WebSuggestion>{WebSuggestion{QUuid::createUuid(), QStringLiteral("話題"), {}, {}}};
    }
    if (state == u"garbage") {
        QDir().mkpath(SessionPersistence::rootDirectory());
        // Ten x characters are not JSON, so loading fails while the file itself exists.
        writeBytes(SessionPersistence::currentSessionPath(), 10);
    } else if (state != u"none") {
        // Written before the live state is set up. The clock is not advanced in this case, so a
        // delayed autosave of the live session cannot replace this record before the final check.
        QVERIFY(StoreRig::writeAutosave(record));
    }
    if (state == u"running")
        QVERIFY(rig.startRecording());
    if (state == u"segments")
        rig.store.live().setSegments({rig.line(QStringLiteral("今の行"))});
    if (state == u"chat")
        rig.store.live().setChat({ChatMessage::make(ChatMessage::Role::User, QStringLiteral("今"), rig.clock.now())});
    const QUuid before = rig.store.live().sessionID();

    QVERIFY(!rig.store.restoreCurrentSessionIfPresent());
    StoreRig::waitForWrites();
    QCOMPARE(rig.store.live().sessionID(), before);
    // This flag belongs to a successful restore, as restoreSession shows, and must not be left
    // behind by a refused one.
    QVERIFY(!rig.store.calendarBinding().suppressBoundaryRolloverOnce());
    QCOMPARE(QFile::exists(SessionPersistence::currentSessionPath()), autosaveKept);
}

// Restores a full record and checks what is taken over as it stands and what is rebuilt, above all
// the event, of which the record holds a title and times but no id.
void TestSaving::restoreSession()
{
    StoreRig rig;
    TranscriptSession record;
    record.id = QUuid::createUuid();
    record.title = QStringLiteral("週次定例");
    record.startedAt = rig.clock.now().addSecs(-600);
    record.engine = QStringLiteral("WhisperKit");
    record.segments = {rig.line(QStringLiteral("一")), rig.line(QStringLiteral("二"))};
    record.chat = {ChatMessage::make(ChatMessage::Role::User, QStringLiteral("要点は?"), rig.clock.now())};
    record.eventTitle = QStringLiteral("週次定例");
    // The event began 900 s ago and ends in 2700 s, so it is still under way at the time of the
    // restore.
    record.eventStart = rig.clock.now().addSecs(-900);
    record.eventEnd = rig.clock.now().addSecs(2700);
    record.summary = QStringLiteral("要約");
    QVERIFY(StoreRig::writeAutosave(record));

    QVERIFY(rig.store.restoreCurrentSessionIfPresent());
    QCOMPARE(rig.store.live().sessionID(), record.id);
    QCOMPARE(rig.store.live().sessionStart(), record.startedAt);
    QCOMPARE(rig.store.live().segments(), record.segments);
    QCOMPARE(rig.store.live().chat(), record.chat);
    QVERIFY(!rig.store.live().autoTitle()); // the title comes from the event
    QVERIFY(rig.store.live().sessionEvent());
    // The record has no event id, so the session's own id is used instead, together with a
    // calendar id that marks the event as rebuilt.
    QCOMPARE(rig.store.live().sessionEvent()->id, uuidText(record.id));
    QCOMPARE(rig.store.live().sessionEvent()->calendarId, QStringLiteral("recovered"));
    QCOMPARE(rig.store.live().currentEvent(), rig.store.live().sessionEvent());
    QVERIFY(rig.store.calendarBinding().suppressBoundaryRolloverOnce());
    // Content from an autosave counts as unsaved until it is saved into the history. The restored
    // row of the termination case depends on this.
    QVERIFY(!rig.store.live().currentHistorized());
    QCOMPARE(rig.store.statusMessage(), QStringLiteral("停止中(前回のセッションを復元しました)"));
    QVERIFY(!rig.systemLog.takeDebugMessages(u"current session restored: segments=2 chat=1").isEmpty());
    QVERIFY(rig.store.archive().currentSaveTask().isValid()); // autosaved again

    // An event title without its times binds nothing and drops the stored title.
    StoreRig other;
    // The start stays in place: one missing time is enough for the event not to be rebuilt.
    record.eventEnd.reset();
    QVERIFY(StoreRig::writeAutosave(record));
    QVERIFY(other.store.restoreCurrentSessionIfPresent());
    QVERIFY(!other.store.live().sessionEvent() && !other.store.live().autoTitle());
    // With neither an event nor an automatic title, the snapshot falls back to the default title.
    // The prefix is compared alone because the rest depends on the start time.
    QVERIFY(other.store.archive().currentSession().title.startsWith(QStringLiteral("セッション ")));
}

// Loading the demo file differs from a restore: the live id stays, the stored title becomes the
// automatic title, and the event is set as the current one without being bound to the session.
void TestSaving::demoSeed()
{
    StoreRig rig;
    QVERIFY(!rig.store.loadDemoSeedIfPresent());
    TranscriptSession seed;
    seed.id = QUuid::createUuid();
    seed.title = QStringLiteral("デモ");
    seed.startedAt = rig.clock.now();
    seed.segments = {rig.line(QStringLiteral("デモの行"))};
    seed.eventTitle = QStringLiteral("デモ会議");
    seed.eventStart = rig.clock.now();
    seed.eventEnd = rig.clock.now().addSecs(1800);
    QDir().mkpath(SessionPersistence::rootDirectory());
    QVERIFY(StoreRig::writeAutosave(seed));
    // The record is written as an autosave and then renamed, which gives the demo file the stored
    // format and leaves no autosave behind.
    QVERIFY(QFile::rename(SessionPersistence::currentSessionPath(), SessionPersistence::demoSessionPath()));
    const QUuid id = rig.store.live().sessionID();

    QVERIFY(rig.store.loadDemoSeedIfPresent());
    QCOMPARE(rig.store.live().sessionID(), id);
    QCOMPARE(rig.store.live().autoTitle(), QStringLiteral("デモ"));
    QCOMPARE(rig.store.live().segments().size(), 1);
    QVERIFY(!rig.store.live().sessionEvent());
    QCOMPARE(rig.store.live().currentEvent()->calendarId, QStringLiteral("demo"));
    // As in a restore, the event id is taken from the record's own id, here the seed's, although
    // the live session did not adopt that id.
    QCOMPARE(rig.store.live().currentEvent()->id, uuidText(seed.id));
}

void TestSaving::autoTitle_data()
{
    QTest::addColumn<QString>("state");
    QTest::addColumn<QString>("reply"); // empty: the model is not asked
    QTest::addColumn<QString>("expected"); // empty: no title
    QTest::newRow("bound to an event") << QStringLiteral("event") << QString() << QString();
    QTest::newRow("already titled") << QStringLiteral("titled") << QString() << QStringLiteral("前の件名");
    QTest::newRow("no segments") << QStringLiteral("empty") << QString() << QString();
    QTest::newRow("content and title") << QString() << titleReply(true, QStringLiteral("予算の見直し"))
                                       << QStringLiteral("予算の見直し");
    QTest::newRow("content, empty title") << QString() << titleReply(true, QString()) << QString();
    // The reply does carry a title, but hasContent is false, so the title must be ignored.
    QTest::newRow("no content") << QString() << titleReply(false, QStringLiteral("雑談")) << QString();
}

// Runs the title task to its end for the rows above. A bound event, an existing title or an empty
// transcript must stop it before the model is asked; otherwise exactly one request goes out.
void TestSaving::autoTitle()
{
    QFETCH(QString, state);
    QFETCH(QString, reply);
    QFETCH(QString, expected);
    ArchiveRig rig;
    if (state != u"empty")
        rig.live.setSegments({rig.line(QStringLiteral("来期の予算をどう見直すか、")),
                              rig.line(QStringLiteral("部署ごとに検討しましょう。"))});
    if (state == u"event")
        rig.live.setSessionEvent(meeting(rig.clock.now()));
    if (state == u"titled")
        rig.live.setAutoTitle(QStringLiteral("前の件名"));
    if (!reply.isEmpty())
        rig.script->answer(reply);
    auto probe = startTask(rig.archive.autoTitleIfNeeded(), rig.clock);
    rig.clock.settle();
    QVERIFY(probe->done && !probe->error);
    QCOMPARE(rig.script->calls.size(), reply.isEmpty() ? 0 : 1);
    // The expected text spans the end of the first line and the start of the second, so it also
    // proves that the lines are joined by a line break in the prompt.
    if (!reply.isEmpty())
        QVERIFY(rig.script->calls.first().user.contains(QStringLiteral("来期の予算をどう見直すか、\n部署ごとに")));
    // A title that is not set compares as empty text, which is how the rows express that none is
    // expected.
    QCOMPARE(rig.live.autoTitle().value_or(QString()), expected);
}

// The task outlives the session it was started for. When the answer comes, the live session is a
// different one and must not receive the title.
void TestSaving::autoTitleForAReplacedSession()
{
    StoreRig rig;
    rig.store.live().setSegments({rig.line(QStringLiteral("来期の予算をどう見直すか話しました。"))});
    rig.script->answer(titleReply(true, QStringLiteral("予算の見直し")), 10);
    auto probe = startTask(rig.store.archive().autoTitleIfNeeded(), rig.clock);
    // One second is enough for the request to go out but short of the 10 s the scripted answer
    // takes, so the clearing falls between the two.
    rig.clock.advanceSeconds(1);
    QCOMPARE(rig.script->calls.size(), 1);
    // The session is discarded while the title is being made: the title is not the new one's.
    rig.store.clearCurrent();
    rig.clock.advanceSeconds(10);
    // Losing its session is no error for the task: it still runs to its end.
    QVERIFY(probe->done && !probe->error);
    QVERIFY(!rig.store.live().autoTitle());
}

// Summaries are made one at a time in queue order. An id already waiting is not queued twice, and
// one whose record has a summary by its turn costs no request.
void TestSaving::summaryQueue()
{
    ArchiveRig rig;
    auto makeSaved = [&](const QString &title, std::optional<QString> summary) {
        TranscriptSession s;
        s.id = QUuid::createUuid();
        s.title = title;
        s.startedAt = rig.clock.now();
        // The title is part of the spoken text, so a request can be matched to its session by
        // looking for it in the prompt.
        s.segments = {rig.line(title + QStringLiteral("について長く話し合いました。結論も出ました。"))};
        s.summary = std::move(summary);
        // QVERIFY expands to a plain return, which does not compile in a lambda that returns an
        // id, so it sits in an inner lambda of its own. After a failed save the test is marked
        // failed, but the id is still returned.
        [&] { QVERIFY(SessionPersistence::save(s)); }();
        return s.id;
    };
    const QUuid a = makeSaved(QStringLiteral("A"), std::nullopt);
    const QUuid b = makeSaved(QStringLiteral("B"), std::nullopt);
    const QUuid c = makeSaved(QStringLiteral("C"), QStringLiteral("既にある要約"));
    rig.script->answer(QStringLiteral("- Aの要約"), 5);
    rig.script->answer(QStringLiteral("- Bの要約"), 5);

    rig.archive.autoSummarize(a);
    rig.archive.autoSummarize(b);
    rig.archive.autoSummarize(a); // A is in flight, not waiting: queued once more
    rig.archive.autoSummarize(b); // B waits: ignored
    rig.archive.autoSummarize(c);
    // The first call for A starts at once and leaves the queue, B waits, A is accepted again
    // because it is no longer waiting, the second B is dropped, and C joins at the end: B, A, C.
    QCOMPARE(rig.archive.pendingSummarization(), (QList<QUuid>{b, a, c}));
    QVERIFY(rig.archive.summarizationInFlight());

    // The file is read on the pool; the model answers 5 s after it is asked.
    QVERIFY(spinUntil([&] { return rig.script->calls.size() == 1; }));
    // The clock may move only after the request has been seen. Advanced earlier, the 5 s would
    // pass before the model was asked, and the answer would not come.
    rig.clock.advanceSeconds(5);
    // The new revision is the sign that the summary has been stored, so the file is read after it
    // and not before.
    QVERIFY(spinUntil([&] { return rig.history.revision() == 1; }));
    QCOMPARE(SessionPersistence::load(a)->summary, QStringLiteral("- Aの要約"));
    // B still has no summary when A is done, which shows that the two did not run side by side.
    QVERIFY(!SessionPersistence::load(b)->summary);
    QVERIFY(spinUntil([&] { return rig.script->calls.size() == 2; }));
    QVERIFY(rig.script->calls.last().user.contains(QStringLiteral("Bについて")));
    rig.clock.advanceSeconds(5);
    QVERIFY(spinUntil([&] { return rig.history.revision() == 2; }));
    QCOMPARE(SessionPersistence::load(b)->summary, QStringLiteral("- Bの要約"));
    // A again finds its summary, C has one: no more requests, no more revisions.
    QVERIFY(spinUntil(
        [&] { return !rig.archive.summarizationInFlight() && rig.archive.pendingSummarization().isEmpty(); }));
    rig.clock.settle();
    QVERIFY(rig.archive.pendingSummarization().isEmpty());
    // A's second turn and C's turn have both passed by now, so unchanged counts mean that they
    // ended without a request and without a write.
    QCOMPARE(rig.history.revision(), 2);
    QCOMPARE(rig.script->calls.size(), 2);
}

// The purge goes by the age of the audio files but must spare the recording of the live session,
// however old its file is.
void TestSaving::purgeKeepsLiveRecording()
{
    ArchiveRig rig;
    const QString live = audioPathOf(rig.live.sessionID());
    const QString old = audioPathOf(QUuid::createUuid());
    const QString recent = audioPathOf(QUuid::createUuid());
    for (const QString &path : {live, old, recent})
        writeBytes(path, 2048);
    // The live file gets the same age as the old one, so its survival can be put down to its being
    // live and not to its date.
    for (const QString &path : {live, old}) {
        QFile file(path);
        QVERIFY(file.open(QIODevice::ReadWrite));
        // setFileTime needs an open file, and ReadWrite opens it without cutting its content. At
        // 40 days the files are past the limit of 30 set further down.
        QVERIFY(file.setFileTime(rig.clock.now().addDays(-40), QFileDevice::FileModificationTime));
    }
    rig.settings.setAudioRetentionDays(0); // for ever
    rig.archive.purgeExpiredAudio();
    rig.clock.settle();
    // Gives a purge that should not have started the time to do its work; without the wait the old
    // file might still exist merely because nothing had run yet.
    QThreadPool::globalInstance()->waitForDone();
    QVERIFY(QFile::exists(old));

    rig.settings.setAudioRetentionDays(30);
    rig.archive.purgeExpiredAudio();
    // Deletion happens in the background, so the case waits for the old file to go before it looks
    // at the other two.
    QVERIFY(spinUntil([&] { return !QFile::exists(old); }));
    QVERIFY(QFile::exists(live));
    QVERIFY(QFile::exists(recent));
}

// The last save is needed just for content that is not in the history yet. For a saved or an empty
// session, no autosave file may be left behind.
void TestSaving::termination_data()
{
    QTest::addColumn<QString>("state");
    QTest::addColumn<bool>("written");
    QTest::newRow("unsaved, recording") << QStringLiteral("running") << true;
    QTest::newRow("restored, never saved") << QStringLiteral("restored") << true;
    QTest::newRow("already in history") << QStringLiteral("historized") << false;
    QTest::newRow("empty") << QStringLiteral("empty") << false;
}

void TestSaving::termination()
{
    QFETCH(QString, state);
    QFETCH(bool, written);
    StoreRig rig;
    if (state == u"restored") {
        TranscriptSession record;
        record.id = QUuid::createUuid();
        record.startedAt = rig.clock.now();
        record.segments = {rig.line(QStringLiteral("前回の行"))};
        QVERIFY(StoreRig::writeAutosave(record));
        QVERIFY(rig.store.restoreCurrentSessionIfPresent());
        // Takes the restored file away, so that one found at the end must have been written by
        // endForTermination. The clock stands still, so the delayed autosave started by the
        // restore cannot be its source.
        QFile::remove(SessionPersistence::currentSessionPath());
    } else if (state != u"empty") {
        rig.store.live().appendSegment(rig.line(QStringLiteral("最後の行")));
    }
    if (state == u"running")
        QVERIFY(rig.startRecording()); // continues the session with its line
    if (state == u"historized") {
        QVERIFY(rig.store.saveSession(QStringLiteral("stop")));
        // Lets the removal of the autosave finish before termination, so that the check for a
        // missing file does not race with it.
        StoreRig::waitForWrites();
    }

    QVERIFY(rig.store.endForTermination()); // synchronous: the file is there when it returns
    QVERIFY(!rig.store.lastWordFailed());
    QCOMPARE(QFile::exists(SessionPersistence::currentSessionPath()), written);
    // Whatever state it began in, the store must end at rest: not running, no recorder, and no
    // autosave pending that could still fire after the last write.
    QVERIFY(!rig.store.isRunning());
    QVERIFY(!rig.liveRecorder());
    QVERIFY(!rig.store.archive().currentSaveTask().isValid());
    if (written)
        QCOMPARE(SessionPersistence::loadCurrent()->segments.size(), 1);
}

// Runs the cases under a QCoreApplication, so no display is needed. The include that follows
// brings in the moc code, which is required because the Q_OBJECT class is defined in a source file
// and not in a header.
QTEST_GUILESS_MAIN(TestSaving)
#include "tst_saving.moc"
