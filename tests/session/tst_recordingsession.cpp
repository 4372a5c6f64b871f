// The controller's recording of a session over the recording pipeline, on fakes (engine, capture
// streams, permissions): what a start and a stop do around the pipeline and every way a start
// fails, the continue rules, the continuation joined at the end of the process, a start while the
// stop before it still titles, a clear while the stop still closes its run, the saving state of a stop whose model
// never answers, live services held back while their backend cannot answer, the stop that follows a lost capture, and
// the calendar monitor a start begins.

#include "audio/audioconcat.h"
#include "audio/systemspeechengine.h"
#include "core/records/sessionpersistence.h"
#include "core/settings/backendtable.h"
#include "core/settings/options.h"
#include "core/text/catalogue.h"
#include "llm/devicebackends.h"
#include "llm/localmodelmanager.h"
#include "localhttpserver.h"
#include "platform/unavailablelocalmodelruntime.h"
#include "recordingrig.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QTest>

#include <memory>

using namespace tovra;
using namespace tovra::test;

namespace {

TranscriptUpdate finalized(const QString &text, std::optional<double> start, std::optional<double> end)
{
    return TranscriptUpdate{TranscriptUpdate::Finalized{text, start, end}};
}

QString audioPath(const TranscriptStore &store)
{
    return QDir(SessionPersistence::audioDirectory())
        .filePath(store.live().sessionID().toString(QUuid::WithoutBraces).toUpper() + QStringLiteral(".m4a"));
}

} // namespace

class TestRecordingSession : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();

    void startRunsAndStopSaves();
    void startAndStopTwice();
    void pipelineReportsReachTheController_data();
    void pipelineReportsReachTheController();
    void continueRules_data();
    void continueRules();
    void terminationJoinsTheContinuation();
    void startWhileTheStopTitles();
    void clearWhileTheStopCloses_data();
    void clearWhileTheStopCloses();
    void savingWhileTheModelNeverAnswers();
    void servicesWithoutABackendThatAnswers();
    void failuresOfABackendThatAnswers_data();
    void failuresOfABackendThatAnswers();

    void calendarMonitorAtStart_data();
    void calendarMonitorAtStart();

private:
    QTemporaryDir m_home;
};

void TestRecordingSession::initTestCase()
{
    // Whisper models live under the home folder's Documents.
    QVERIFY(m_home.isValid());
    setEnv("HOME", m_home.path());
    setEnv("XDG_CONFIG_HOME", m_home.filePath(QStringLiteral("config")));
}

void TestRecordingSession::startRunsAndStopSaves()
{
    RecordingRig rig;
    rig.settings.setCorrectionEnabled(false);
    rig.settings.setVadAutoPause(false);
    QVERIFY(rig.run(rig.store.start()));
    QVERIFY(rig.store.isRunning());
    QVERIFY(!rig.store.isStarting());
    QCOMPARE(rig.store.statusMessage(), QStringLiteral("録音・文字起こし中(FakeEngine)"));
    QCOMPARE(rig.store.live().currentEngineName(), QStringLiteral("FakeEngine"));
    QCOMPARE(rig.engines.size(), std::size_t(1));
    QCOMPARE(rig.engine().starts, 1);
    QCOMPARE(rig.permissions.asked, 1);
    QVERIFY(rig.liveCapture() && rig.liveGate() && rig.liveRecorder()
            && rig.heldEngine(rig.store.recording(), rig.clock));
    QCOMPARE(rig.eventsNamed(QStringLiteral("recording_start")).size(), 1);
    const QStringList debug = rig.systemLog.takeDebugMessages();
    QVERIFY(debug.contains(QStringLiteral("start(): engine=FakeEngine locale=") + rig.settings.localeID()
                           + QStringLiteral(" model=") + rig.settings.whisperModelID()));
    QVERIFY(debug.contains(QStringLiteral("permissions: mic=true screen=true(参考値・判定はキャプチャ試行で行う)")));
    QVERIFY(debug.contains(QStringLiteral("capture.start() OK (in-process SCStream)")));

    // Three seconds of sound reach the recorder and the engine; a line comes back.
    rig.play(3.0);
    QCOMPARE(rig.liveRecorder()->framesWritten(), qint64(48000));
    QCOMPARE(rig.engine().framesFed.load(), std::int64_t(48000));
    QVERIFY(rig.store.recording().inputLevel() > 0.2f);
    rig.engine().say(finalized(QStringLiteral("hello there"), 0.5, 2.0));
    rig.clock.settle();
    QCOMPARE(rig.store.live().segments().size(), 1);
    QCOMPARE(rig.store.live().segments().first().audioStart, std::optional<double>(0.5));
    // What the engine still holds at the end becomes a line before the session is saved.
    rig.engine().lastWords.push_back(finalized(QStringLiteral("last words"), 2.5, 3.0));

    std::shared_ptr<FakeEngine> engine = rig.engines.back();
    std::weak_ptr<SystemAudioCapture> capture = rig.liveCapture();
    QVERIFY(rig.run(rig.store.stop()));
    QVERIFY(!rig.store.isRunning());
    QCOMPARE(engine->finishes, 1);
    // The streams went with their capture.
    QVERIFY(capture.expired());
    QVERIFY(!rig.heldEngine(rig.store.recording(), rig.clock) && !rig.liveGate() && !rig.liveRecorder());
    QCOMPARE(rig.store.recording().inputLevel(), 0.0f);
    QCOMPARE(rig.store.statusMessage(), QStringLiteral("停止中"));
    QCOMPARE(rig.store.live().segments().size(), 2);
    QCOMPARE(rig.store.live().segments().last().text, QStringLiteral("last words"));
    QVERIFY(rig.store.live().currentHistorized());
    const auto stops = rig.eventsNamed(QStringLiteral("recording_stop"));
    QCOMPARE(stops.size(), 1);
    // Counted as the stop begins, before the engine's last line.
    QCOMPARE(stops.first().param(QStringLiteral("segment_count")), QStringLiteral("1"));
    QCOMPARE(stops.first().param(QStringLiteral("vox_enabled")), QStringLiteral("false"));
    QCOMPARE(rig.eventsNamed(QStringLiteral("session_saved")).size(), 1);
    // The saved session refers to its audio file.
    QVERIFY(QFileInfo(audioPath(rig.store)).size() > RecordingPipeline::minimumAudioBytes);
    const auto saved = SessionPersistence::load(rig.store.live().sessionID());
    QVERIFY(saved);
    QCOMPARE(saved->segments.size(), 2);
    QCOMPARE(saved->audioFileName, std::optional<QString>(QFileInfo(audioPath(rig.store)).fileName()));
    QVERIFY(rig.systemLog.takeDebugMessages().contains(QStringLiteral("updates stream finished")));
}

void TestRecordingSession::startAndStopTwice()
{
    RecordingRig rig;
    rig.settings.setCorrectionEnabled(false);
    // Two starts at once: the second finds the first under way and does nothing.
    auto first = startTask(rig.store.start(), rig.clock);
    auto second = startTask(rig.store.start(), rig.clock);
    QVERIFY(spinUntil([&] {
        rig.clock.settle();
        return first->done && second->done;
    }));
    QVERIFY(rig.store.isRunning());
    QCOMPARE(rig.engines.size(), std::size_t(1));
    QCOMPARE(rig.streams.size(), std::size_t(1));
    // A start while running changes nothing either.
    QVERIFY(rig.run(rig.store.start()));
    QCOMPARE(rig.engines.size(), std::size_t(1));

    QVERIFY(rig.run(rig.store.stop()));
    QVERIFY(rig.run(rig.store.stop()));
    QCOMPARE(rig.engine().finishes, 1);
    QCOMPARE(rig.eventsNamed(QStringLiteral("recording_stop")).size(), 1);
}

// What the pipeline reports of a start and of a lost capture reaches the controller's own state
// (the pipeline's own answers are tested at the pipeline): the status line and whether it warns,
// the log panel, a refused permission, the usage events, and a stop when the capture is lost.
// The next status of the controller's own is no warning.
void TestRecordingSession::pipelineReportsReachTheController_data()
{
    QTest::addColumn<QString>("report"); // engine, microphone, capture, language, testAudio, captureLost
    QTest::addColumn<bool>("running");
    QTest::addColumn<QString>("status");
    QTest::addColumn<bool>("warning");
    QTest::addColumn<bool>("needsPermission");
    QTest::addColumn<int>("starts"); // "recording_start" sent
    QTest::addColumn<int>("stops"); // "recording_stop" sent, after a stop

    QTest::newRow("engine") << QStringLiteral("engine") << false
                            << QStringLiteral("エンジン起動失敗: モデルがありません") << true << false << 0 << 0;
    QTest::newRow("microphone") << QStringLiteral("microphone") << false << QStringLiteral("マイクの許可が必要です。")
                                << false << true << 0 << 0;
    QTest::newRow("capture")
        << QStringLiteral("capture") << false
        << QStringLiteral(
               "画面収録の許可が必要です。システム設定 > プライバシーとセキュリティ > 画面収録 で許可してください。")
        << false << true << 0 << 0;
    QTest::newRow("a language without a model")
        << QStringLiteral("language") << false
        << QStringLiteral("ja-JP の音声モデルがありません。「設定 > 一般 > 文字起こしの言語」で %1 を選んでください。")
                .arg(SystemSpeechEngine::installedLocales().join(QStringLiteral(", ")))
            + QStringLiteral(" Whisper サーバーなら文字起こしできます: whisper.cpp の「whisper-server -m <モデル>」か "
                             "faster-whisper のサーバーを起動し、設定 → AI モデル → Whisper サーバー にそのアドレスを"
                             "入れて、ライブ書き起こしを Whisper にしてください。")
        << true << false << 0 << 0;
    QTest::newRow("test audio") << QStringLiteral("testAudio") << true << QStringLiteral("テスト再生中(FakeEngine)")
                                << false << false << 0 << 1;
    QTest::newRow("capture lost") << QStringLiteral("captureLost") << false << QStringLiteral("停止中") << false << true
                                  << 1 << 1;
}

void TestRecordingSession::pipelineReportsReachTheController()
{
    QFETCH(QString, report);
    QFETCH(bool, running);
    QFETCH(QString, status);
    QFETCH(bool, warning);
    QFETCH(bool, needsPermission);
    QFETCH(int, starts);
    QFETCH(int, stops);

    RecordingRig rig;
    rig.settings.setCorrectionEnabled(false);
    // The language's failure comes from the system's real engine.
    std::unique_ptr<TranscriptStore> realEngines;
    if (report == u"language") {
        TranscriptStore::Services services = rig.services();
        services.recording.makeEngine = nullptr;
        realEngines = std::make_unique<TranscriptStore>(services);
    }
    TranscriptStore &store = realEngines ? *realEngines : rig.store;
    if (report == u"microphone")
        rig.permissions.microphone = false;
    if (report == u"capture")
        rig.captureFailure = Error{QStringLiteral("サウンドサーバーに接続できません"), CaptureStreams::Unreachable};
    if (report == u"engine")
        rig.engineStartError = QStringLiteral("モデルがありません");
    if (report == u"language")
        rig.settings.setLocaleID(QStringLiteral("ja-JP"));
    if (report == u"testAudio")
        rig.testAudioPath = QStringLiteral("/nowhere/speech.wav");

    QVERIFY(rig.run(store.start()));
    if (report == u"captureLost") {
        // Three restarts within the window, then a fourth end: the recording cannot go on.
        for (int i = 0; i < 4; ++i) {
            rig.clock.advanceSeconds(5);
            store.recording().handleCaptureTermination(1);
            rig.clock.settle();
        }
        QVERIFY(spinUntil([&] {
            rig.clock.settle();
            return !store.isRunning() && !store.isSavingSession();
        }));
    }
    QCOMPARE(store.isRunning(), running);
    QVERIFY(!store.isStarting());
    QCOMPARE(store.statusMessage(), status);
    QCOMPARE(store.statusIsWarning(), warning);
    QCOMPARE(store.needsPermission(), needsPermission);
    QCOMPARE(rig.eventsNamed(QStringLiteral("recording_start")).size(), starts);
    QVERIFY(rig.run(store.stop()));
    QVERIFY(!store.isRunning());
    QCOMPARE(rig.eventsNamed(QStringLiteral("recording_stop")).size(), stops);
    store.setStatusMessage(QStringLiteral("停止中"));
    QVERIFY(!store.statusIsWarning());
}

void TestRecordingSession::continueRules_data()
{
    QTest::addColumn<std::optional<bool>>("argument");
    QTest::addColumn<bool>("hasContent");
    QTest::addColumn<bool>("continues");

    QTest::newRow("content, no argument") << std::optional<bool>() << true << true;
    QTest::newRow("empty, no argument") << std::optional<bool>() << false << false;
    QTest::newRow("empty, continue") << std::optional<bool>(true) << false << true;
    QTest::newRow("content, new session") << std::optional<bool>(false) << true << false;
}

void TestRecordingSession::continueRules()
{
    QFETCH(std::optional<bool>, argument);
    QFETCH(bool, hasContent);
    QFETCH(bool, continues);

    RecordingRig rig;
    rig.settings.setCorrectionEnabled(false);
    if (hasContent)
        rig.store.live().setSegments({rig.line(QStringLiteral("earlier line"))});
    rig.store.appendLog(QStringLiteral("earlier log"));
    const CalEvent event{QStringLiteral("e1"), QStringLiteral("Weekly"), rig.clock.now(),
                         rig.clock.now().addSecs(3600)};
    rig.store.live().setSessionEvent(event);
    const QUuid id = rig.store.live().sessionID();

    QVERIFY(rig.run(rig.store.start(argument)));
    QVERIFY(rig.store.isRunning());
    QCOMPARE(rig.store.live().sessionID() == id, continues);
    QCOMPARE(rig.store.logs().contains(QStringLiteral("earlier log")), continues);
    QCOMPARE(rig.store.live().sessionEvent().has_value(), continues);
    QCOMPARE(rig.store.live().segments().size(), qsizetype(continues && hasContent ? 1 : 0));
    QVERIFY(FakeAudioPath::partFiles(audioPath(rig.store)).isEmpty()); // no earlier audio to keep
    QVERIFY(rig.run(rig.store.stop()));
}

void TestRecordingSession::terminationJoinsTheContinuation()
{
    RecordingRig rig;
    rig.settings.setCorrectionEnabled(false);
    rig.settings.setVadAutoPause(false);
    QVERIFY(rig.run(rig.store.start()));
    rig.play(2.0);
    rig.engine().say(finalized(QStringLiteral("before"), 0.0, 1.0));
    QVERIFY(rig.run(rig.store.stop()));
    const QString file = audioPath(rig.store);
    const double before = AudioConcat::durationNow(file);

    QVERIFY(rig.run(rig.store.start()));
    const QStringList parts = FakeAudioPath::partFiles(audioPath(rig.store));
    QVERIFY(!parts.isEmpty());
    const QString part = parts.last();
    rig.play(2.0);
    rig.engine().say(finalized(QStringLiteral("after"), 0.0, 1.0));
    rig.clock.settle();
    // The process ends while recording: the join happens before the last autosave.
    rig.store.endForTermination();
    QVERIFY(!QFileInfo::exists(part));
    QVERIFY(AudioConcat::durationNow(file) > before + 1.9);
    const auto autosaved = SessionPersistence::loadCurrent();
    QVERIFY(autosaved);
    QCOMPARE(autosaved->segments.size(), 2);
    QVERIFY(*autosaved->segments.last().audioStart >= before);
}

void TestRecordingSession::startWhileTheStopTitles()
{
    RecordingRig rig;
    rig.settings.setCorrectionEnabled(false);
    rig.settings.setVadAutoPause(false);
    rig.settings.setWebSuggestEnabled(false);
    QVERIFY(rig.run(rig.store.start()));
    rig.play(2.0);
    rig.engine().say(finalized(QStringLiteral("before the stop"), 0.5, 1.5));
    const QUuid id = rig.store.live().sessionID();
    const QString file = audioPath(rig.store);

    // The title service takes 10 s; record is pressed again meanwhile.
    rig.script->answer(QStringLiteral("{\"hasContent\": true, \"title\": \"予算の会議\"}"), 10);
    const QDateTime stoppedAt = rig.clock.now();
    auto stopping = startTask(rig.store.stop(), rig.clock);
    QVERIFY(spinUntil([&] {
        rig.clock.settle();
        return rig.script->calls.size() == 1;
    }));
    QVERIFY(!stopping->done);
    const double before = AudioConcat::durationNow(file);
    QVERIFY(rig.run(rig.store.start()));
    QVERIFY(rig.store.isRunning());
    QCOMPARE(rig.store.live().sessionID(), id); // the session goes on
    const AudioRecorder *recorder = rig.liveRecorder().get();
    QVERIFY(recorder);
    rig.play(1.0);

    rig.clock.advanceSeconds(10);
    QVERIFY(spinUntil([&] {
        rig.clock.settle();
        return stopping->done;
    }));
    // The old stop saved its session with its own end, and left the new run alone.
    QVERIFY(rig.store.isRunning());
    QCOMPARE(rig.liveRecorder().get(), recorder);
    QCOMPARE(rig.store.live().autoTitle(), std::optional<QString>(QStringLiteral("予算の会議")));
    QCOMPARE(rig.store.statusMessage(), QStringLiteral("録音・文字起こし中(FakeEngine)"));
    StoreRig::waitForWrites();
    std::optional<TranscriptSession> saved = SessionPersistence::load(id);
    QVERIFY(saved);
    QCOMPARE(saved->endedAt, std::optional<QDateTime>(stoppedAt));
    QCOMPARE(saved->title, QStringLiteral("予算の会議"));

    // Lines of the new run keep their place in the session's audio.
    rig.play(1.0);
    rig.engine().say(finalized(QStringLiteral("after the start"), 1.2, 1.8));
    rig.clock.settle();
    const std::optional<double> at = rig.store.live().segments().last().audioStart;
    QVERIFY(at);
    QVERIFY2(std::fabs(*at - (before + 1.2)) < 1e-6, qPrintable(QString::number(*at)));
    QVERIFY(rig.run(rig.store.stop()));
    saved = SessionPersistence::load(id);
    QVERIFY(saved);
    QCOMPARE(saved->segments.size(), 2);
    QCOMPARE(saved->title, QStringLiteral("予算の会議"));
    QVERIFY(saved->endedAt > stoppedAt);
    QVERIFY(*saved->segments.last().audioStart < AudioConcat::durationNow(file));
}

void TestRecordingSession::clearWhileTheStopCloses_data()
{
    QTest::addColumn<bool>("recordAgain"); // record is pressed again while the stop still closes
    QTest::newRow("clear") << false;
    QTest::newRow("clear, then record") << true;
}

void TestRecordingSession::clearWhileTheStopCloses()
{
    QFETCH(bool, recordAgain);
    RecordingRig rig;
    rig.settings.setCorrectionEnabled(false);
    rig.settings.setVadAutoPause(false);
    rig.settings.setWebSuggestEnabled(false);
    rig.engineFinishSeconds = 5; // the engine takes 5 s to finalize what it holds
    QVERIFY(rig.run(rig.store.start()));
    rig.play(2.0);
    rig.engine().say(finalized(QStringLiteral("before the stop"), 0.5, 1.5));
    rig.clock.settle();
    const QUuid cleared = rig.store.live().sessionID();
    const QString clearedAudio = audioPath(rig.store);
    // What the engine still holds: a hypothesis, a line and its speaker.
    rig.engine().lastWords.push_back(TranscriptUpdate{TranscriptUpdate::Volatile{QStringLiteral("last"), 1.6}});
    rig.engine().lastWords.push_back(finalized(QStringLiteral("last words"), 1.6, 1.9));
    rig.engine().lastWords.push_back(TranscriptUpdate{TranscriptUpdate::Speaker{1.6, 1.9, 2}});

    auto stopping = startTask(rig.store.stop(), rig.clock);
    rig.clock.settle();
    QVERIFY(!stopping->done);
    QCOMPARE(rig.engine().finishes, 1);
    rig.store.clearCurrent();
    QVERIFY(rig.store.live().sessionID() != cleared);
    std::shared_ptr<Probe<void>> starting;
    if (recordAgain)
        starting = startTask(rig.store.start(), rig.clock);
    rig.clock.advanceSeconds(5);
    QVERIFY(spinUntil([&] {
        rig.clock.settle();
        return stopping->done && (!starting || starting->done);
    }));

    // The cleared session's last words went with it: the new session holds none of them.
    const QUuid fresh = rig.store.live().sessionID();
    QVERIFY(fresh != cleared);
    QVERIFY(rig.store.live().segments().isEmpty());
    QVERIFY(rig.store.live().volatileText().isEmpty());
    StoreRig::waitForWrites();
    QVERIFY(!QFile::exists(clearedAudio));
    QVERIFY(!SessionPersistence::load(cleared));
    if (!recordAgain) {
        QVERIFY(!QFile::exists(SessionPersistence::currentSessionPath()));
        return;
    }
    // The new run's lines are the new session's, in its own recording.
    QVERIFY(rig.store.isRunning());
    rig.play(1.0);
    rig.engine().say(finalized(QStringLiteral("new session"), 0.2, 0.8));
    rig.clock.settle();
    QCOMPARE(rig.store.live().segments().size(), 1);
    const std::optional<double> at = rig.store.live().segments().first().audioStart;
    QVERIFY(at);
    QVERIFY2(std::fabs(*at - 0.2) < 1e-6, qPrintable(QString::number(*at)));
    rig.engineFinishSeconds = 0;
    rig.engine().finishSeconds = 0;
    QVERIFY(rig.run(rig.store.stop()));
    const std::optional<TranscriptSession> saved = SessionPersistence::load(fresh);
    QVERIFY(saved);
    QCOMPARE(saved->segments.size(), 1);
    QCOMPARE(saved->segments.first().text, QStringLiteral("new session"));
    QVERIFY(QFile::exists(audioPath(rig.store)));
}

void TestRecordingSession::savingWhileTheModelNeverAnswers()
{
    RecordingRig rig;
    rig.settings.setVadAutoPause(false);
    rig.settings.setWebSuggestEnabled(false);
    rig.settings.setCorrectionTriggerSegments(100); // only the stop's closing pass asks
    QVERIFY(rig.run(rig.store.start()));
    rig.play(2.0);
    rig.engine().say(finalized(QStringLiteral("来期の予算について話しましょう"), 0.5, 1.5));
    rig.clock.settle();
    const QUuid id = rig.store.live().sessionID();

    // The model never answers: neither the closing correction nor the title.
    rig.script->answer(QStringLiteral("[1] 来期の予算"), 1e9);
    rig.script->answer(QStringLiteral("{\"hasContent\": true, \"title\": \"予算\"}"), 1e9);
    QList<bool> saving;
    QStringList statuses;
    QObject::connect(&rig.store, &TranscriptStore::changed, &rig.store, [&](TranscriptStore::Field field) {
        if (field == TranscriptStore::Field::IsSavingSession)
            saving << rig.store.isSavingSession();
        else if (field == TranscriptStore::Field::StatusMessage)
            statuses << rig.store.statusMessage();
    });
    const auto saved = [&] {
        StoreRig::waitForWrites();
        return SessionPersistence::load(id).has_value();
    };

    auto stopping = startTask(rig.store.stop(), rig.clock);
    // The closing correction is out: the session is being saved, and the status line says so.
    QVERIFY(spinUntil([&] {
        rig.clock.settle();
        return rig.script->calls.size() == 1;
    }));
    QVERIFY(!rig.store.isRunning());
    QVERIFY(rig.store.isSavingSession());
    QCOMPARE(rig.store.statusMessage(), QStringLiteral("保存中…"));
    rig.clock.advanceSeconds(LiveAssistance::correctionTimeLimitSeconds - 1);
    QVERIFY(rig.store.isSavingSession());
    QVERIFY(!saved());

    // Its limit ends the correction; the title is asked for, and the state holds.
    rig.clock.advanceSeconds(1);
    QVERIFY(spinUntil([&] {
        rig.clock.settle();
        return rig.script->calls.size() == 2;
    }));
    QVERIFY(rig.store.isSavingSession());
    QCOMPARE(rig.store.statusMessage(), QStringLiteral("保存中…"));
    rig.clock.advanceSeconds(SessionArchive::titleTimeLimitSeconds - 1);
    QVERIFY(!stopping->done);
    QVERIFY(rig.store.isSavingSession());
    QVERIFY(!saved());

    // The title's limit ends it too: the session is saved under its default name, and only then
    // does the state end.
    rig.clock.advanceSeconds(1);
    QVERIFY(spinUntil([&] {
        rig.clock.settle();
        return stopping->done;
    }));
    QVERIFY(saved());
    QVERIFY(!rig.store.isSavingSession());
    QCOMPARE(rig.store.statusMessage(), QStringLiteral("停止中"));
    QCOMPARE(saving, (QList<bool>{true, false}));
    QCOMPARE(statuses,
             (QStringList{QStringLiteral("停止処理中…"), QStringLiteral("保存中…"), QStringLiteral("停止中")}));
    QCOMPARE(SessionPersistence::load(id)->title, rig.store.live().defaultTitle());

    // Why the title is missing, and that the closing correction had no answer, are said once each
    // in the live view's notice (with the role to look at) and the log panel.
    const QString stalled = QStringLiteral("60 秒以内に応答がありませんでした");
    const QString title = QStringLiteral("件名を作れませんでした。既定の名前で保存します(%1): %2 設定 → AI モデル → "
                                         "役割ごとのモデル の「相談」で、バックエンドとモデルを確認してください。")
                              .arg(BackendTable::of(rig.settings.consultBackend()).label(), stalled);
    const QString correction = QStringLiteral("AI 補正に失敗しました(%1): %2 設定 → AI モデル → 役割ごとのモデル の"
                                              "「補正」で、バックエンドとモデルを確認してください。")
                                   .arg(BackendTable::of(rig.settings.correctionBackend()).label(), stalled);
    QCOMPARE(rig.store.assistance().assistNotice(), correction + u'\n' + title);
    QCOMPARE(rig.store.logs().count(title), 1);
    QCOMPARE(rig.store.logs().count(QStringLiteral("補正エラー: ") + stalled), 1);
}

namespace {

// The program's language-model clients over a network of their own: the servers a test starts
// answer them; no key, no on-device or local model.
struct RealModels
{
    std::unique_ptr<SettingsStore> managerDefaults = SettingsStore::inMemory();
    QNetworkAccessManager network;
    LocalModelManager manager{*managerDefaults, std::make_shared<UnavailableLocalModelRuntime>(), network,
                              QUrl(QStringLiteral("http://127.0.0.1:9/"))};
    DeviceBackends device{std::make_shared<UnavailableOnDeviceModel>(), manager};
    InMemorySecretStore secrets;
    LLMProviderFactory factory{secrets, network, device};
};

// An OpenAI-compatible answer with this content, streamed when the request asks for a stream.
LocalHTTPServer::Response chatAnswer(const LocalHTTPServer::Request &request, const QString &content)
{
    LocalHTTPServer::Response response;
    response.status = 200;
    if (QJsonDocument::fromJson(request.body).object().value(u"stream").toBool()) {
        const QJsonObject delta{{QStringLiteral("content"), content}};
        const QJsonObject choice{{QStringLiteral("delta"), delta}};
        const QJsonObject chunk{{QStringLiteral("choices"), QJsonArray{choice}}};
        response.headers = {{"Content-Type", "text/event-stream"}};
        response.slices = {{"data: " + QJsonDocument(chunk).toJson(QJsonDocument::Compact) + "\n\n"},
                           {"data: [DONE]\n\n"}};
        response.chunked = true;
        return response;
    }
    const QJsonObject message{{QStringLiteral("role"), QStringLiteral("assistant")},
                              {QStringLiteral("content"), content}};
    const QJsonObject choice{{QStringLiteral("message"), message}};
    response.headers = {{"Content-Type", "application/json"}};
    response.body = QJsonDocument(QJsonObject{{QStringLiteral("choices"), QJsonArray{choice}}}).toJson();
    return response;
}

} // namespace

void TestRecordingSession::servicesWithoutABackendThatAnswers()
{
    // The backends of this build: the on-device model reports itself unavailable, no local model
    // runs; an OpenAI-compatible server (a local one) answers once it is chosen.
    LocalHTTPServer server;
    QVERIFY(server.listen());
    server.setHandler(
        [](const LocalHTTPServer::Request &request) { return chatAnswer(request, QStringLiteral("[1] 補正済み")); });
    RealModels models;
    RecordingRig rig(models.factory);
    AppSettings &settings = rig.settings;
    settings.setVadAutoPause(false);
    settings.setCorrectionTriggerSegments(1);
    settings.setWebSuggestIntervalSeconds(0);
    // Both services on the on-device model, as the stored defaults have them.
    settings.setCorrectionBackend(AIBackend::OnDevice);
    settings.setSuggestBackend(AIBackend::OnDevice);
    QVERIFY(settings.correctionEnabled() && settings.webSuggestEnabled());
    // The runs and the notice as the live view is told of them.
    const LiveServiceState &shown = rig.store.serviceState();
    int correctionRuns = 0;
    QObject::connect(&shown, &LiveServiceState::changed, &rig.store, [&](LiveServiceState::Field field) {
        if (field == LiveServiceState::Field::IsCorrecting && shown.isCorrecting())
            ++correctionRuns;
    });
    // A suggestion run begins by asking the server for the topic worth looking up.
    const auto suggestionRuns = [&] {
        const QList<LocalHTTPServer::Request> &requests = server.requests();
        return int(std::count_if(requests.cbegin(), requests.cend(), [](const LocalHTTPServer::Request &request) {
            return request.body.contains(QStringLiteral("主題を見極める").toUtf8())
                || request.body.contains("identify a topic worth looking up");
        }));
    };
    const auto logged = [&](const QString &what) {
        return int(std::count_if(rig.store.logs().cbegin(), rig.store.logs().cend(),
                                 [&](const QString &line) { return line.contains(what); }));
    };
    const QString correctionNotice = QStringLiteral("AI 補正は動いていません");
    const QString suggestionNotice = QStringLiteral("関連情報(Web サジェスト)は動いていません");
    // Lines long enough for a suggestion run each.
    const auto sayLines = [&](int count) {
        for (int i = 0; i < count; ++i) {
            rig.play(1.0);
            rig.engine().say(finalized(
                QStringLiteral("来期の予算と採用計画について、各部署の要望を順番に確認していきます。").repeated(6), 0.2,
                0.8));
            rig.clock.advanceSeconds(1);
        }
    };

    for (int recording = 1; recording <= 2; ++recording) {
        QVERIFY(rig.run(rig.store.start()));
        QVERIFY(shown.assistNotice().isEmpty());
        sayLines(4);
        // No run starts; each service is said once in this recording, not once per line.
        QCOMPARE(correctionRuns, 0);
        QCOMPARE(suggestionRuns(), 0);
        QCOMPARE(server.requests().size(), 0);
        QCOMPARE(logged(correctionNotice), recording);
        QCOMPARE(logged(suggestionNotice), recording);
        const QStringList notice = shown.assistNotice().split(u'\n');
        QCOMPARE(notice.size(), 2);
        QVERIFY(notice.at(0).startsWith(correctionNotice));
        QVERIFY(notice.at(1).startsWith(suggestionNotice));
        for (const QString &line : notice) {
            // The reason, and where to change the backend, in the settings window's names.
            QVERIFY2(line.contains(UnavailableOnDeviceModel::reason()), qPrintable(line));
            QVERIFY2(line.contains(QStringLiteral("設定 → AI モデル → 役割ごとのモデル")), qPrintable(line));
            // Each once.
            QVERIFY2(line.count(QStringLiteral("AI モデル")) == 1, qPrintable(line));
        }
        QVERIFY(notice.at(0).contains(QStringLiteral("「補正」")));
        QVERIFY(notice.at(1).contains(QStringLiteral("「サジェスト」")));
        // The stop's closing correction does not ask either.
        QVERIFY(rig.run(rig.store.stop()));
        QCOMPARE(correctionRuns, 0);
        QCOMPARE(logged(correctionNotice), recording);
    }

    // A backend that answers: the runs start as before, and the notice goes.
    settings.setAPIBaseURL(server.baseURL().toString() + QStringLiteral("/v1"));
    settings.setAPIModel(QStringLiteral("qwen3"));
    settings.setCorrectionBackend(AIBackend::OpenAICompatible);
    settings.setSuggestBackend(AIBackend::OpenAICompatible);
    QVERIFY(rig.run(rig.store.start()));
    sayLines(1);
    QVERIFY2(spinUntil([&] {
                 rig.clock.settle();
                 return correctionRuns == 1 && suggestionRuns() == 1 && server.requests().size() >= 2;
             }),
             qPrintable(QStringLiteral("%1 %2 %3 | %4")
                            .arg(correctionRuns)
                            .arg(suggestionRuns())
                            .arg(server.requests().size())
                            .arg(rig.store.logs().join(u'\n'))));
    QVERIFY(shown.assistNotice().isEmpty());
    QCOMPARE(logged(correctionNotice), 2);
    QVERIFY(spinUntil([&] {
        rig.clock.settle();
        return !rig.store.assistance().isCorrecting() && !rig.store.assistance().isSuggesting();
    }));
    QVERIFY(std::any_of(rig.store.live().segments().cbegin(), rig.store.live().segments().cend(),
                        [](const TranscriptSegment &line) { return line.text == QStringLiteral("補正済み"); }));
    QVERIFY(rig.run(rig.store.stop()));
}

void TestRecordingSession::failuresOfABackendThatAnswers_data()
{
    QTest::addColumn<int>("status");
    QTest::addColumn<QByteArray>("type");
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<bool>("english");
    QTest::addColumn<QString>("failure"); // "%server" stands for the server's URL
    QTest::addColumn<QString>("hint"); // the role's setting, %1 for the role; empty when the failure names one

    const QByteArray refusal = R"({"error":{"message":"Incorrect API key provided","type":"invalid_request_error"}})";
    const QByteArray page = "<html><body><h1>Welcome to nginx!</h1></body></html>";
    QTest::newRow("a refused key") << 401 << QByteArray("application/json") << refusal << false
                                   << QStringLiteral(
                                          "OpenAI 互換 API / ローカル のサーバー %server が要求を断りました"
                                          "(HTTP 401): Incorrect API key provided 設定 → AI モデル → OpenAI "
                                          "互換 API / ローカル の「API キー」を確認してください(前後の空白や改行"
                                          "も)。")
                                   << QString();
    QTest::newRow("a refused key, English")
        << 401 << QByteArray("application/json") << refusal << true
        << QStringLiteral(
               "The OpenAI-compatible API / local server %server refused the request (HTTP 401): Incorrect "
               "API key provided Check the “API key” in Settings → AI models → OpenAI-compatible API / local "
               "(also for spaces or line breaks around it).")
        << QString();
    QTest::newRow("a page where JSON belongs")
        << 200 << QByteArray("text/html") << page << false
        << QStringLiteral("サーバーの応答を読み取れません(想定した形式ではありません)。")
        << QStringLiteral("設定 → AI モデル → 役割ごとのモデル の「%1」で、バックエンドとモデルを確認してください。");
    QTest::newRow("a page where JSON belongs, English")
        << 200 << QByteArray("text/html") << page << true
        << QStringLiteral("The server's answer cannot be read (it is not in the expected form).")
        << QStringLiteral("Check the backend and model of “%1” in Settings → AI models → Model for each role.");
}

// A backend that answers, but not with an answer: each task's failure is said once per recording
// in the live view's notice and the log panel, naming the task, its backend and the setting to
// check, the server's message as its text and never its body.
void TestRecordingSession::failuresOfABackendThatAnswers()
{
    QFETCH(int, status);
    QFETCH(QByteArray, type);
    QFETCH(QByteArray, body);
    QFETCH(bool, english);
    QFETCH(QString, failure);
    QFETCH(QString, hint);

    LocalHTTPServer server;
    QVERIFY(server.listen());
    server.setHandler([=](const LocalHTTPServer::Request &) { return LocalHTTPServer::answer(status, type, body); });
    RealModels models;
    RecordingRig rig(models.factory);
    AppSettings &settings = rig.settings;
    settings.setVadAutoPause(false);
    settings.setCorrectionTriggerSegments(1);
    settings.setWebSuggestIntervalSeconds(0);
    settings.setAPIBaseURL(server.baseURL().toString() + QStringLiteral("/v1"));
    settings.setAPIModel(QStringLiteral("qwen3"));
    settings.setCorrectionBackend(AIBackend::OpenAICompatible);
    settings.setSuggestBackend(AIBackend::OpenAICompatible);
    settings.setConsultBackend(AIBackend::OpenAICompatible);
    settings.setIdleAutoHistoryEnabled(false); // the stop alone saves the session
    QVERIFY(Catalogue::setEnglish(english));
    const auto japanese = qScopeGuard([] { Catalogue::setEnglish(false); });

    QString said = failure;
    said.replace(QStringLiteral("%server"),
                 server.baseURL().toDisplayString() + QStringLiteral("/v1/chat/completions"));
    const QString backend = BackendTable::of(AIBackend::OpenAICompatible).label();
    const auto line = [&](const char *pattern, const char *role) {
        QString text = Tr::tr(pattern).arg(backend, said);
        if (!hint.isEmpty())
            text += u' ' + hint.arg(Tr::tr(role));
        return text;
    };
    const QStringList expected{
        line("AI 補正に失敗しました(%1): %2", "補正"),
        line("関連情報(Web サジェスト)を取得できませんでした(%1): %2", "サジェスト"),
        line("件名を作れませんでした。既定の名前で保存します(%1): %2", "相談"),
        line("要約を作れませんでした(%1): %2", "相談"),
    };
    const auto notice = [&] { return rig.store.assistance().assistNotice().split(u'\n', Qt::SkipEmptyParts); };

    for (int recording = 1; recording <= 2; ++recording) {
        QVERIFY(rig.run(rig.store.start()));
        QVERIFY(rig.store.assistance().assistNotice().isEmpty());
        for (int i = 0; i < 3; ++i) {
            rig.play(1.0);
            rig.engine().say(finalized(
                QStringLiteral("来期の予算と採用計画について、各部署の要望を順番に確認していきます。").repeated(6), 0.2,
                0.8));
            rig.clock.advanceSeconds(1);
        }
        QVERIFY2(spinUntil([&] {
                     rig.clock.settle();
                     return notice().size() == 2;
                 }),
                 qPrintable(rig.store.logs().join(u'\n')));
        QCOMPARE(notice(), expected.mid(0, 2));
        // The stop's title, then the saved session's summary.
        QVERIFY(rig.run(rig.store.stop()));
        QVERIFY2(spinUntil([&] {
                     rig.clock.settle();
                     return notice().size() == 4;
                 }),
                 qPrintable(rig.store.logs().join(u'\n')));
        QCOMPARE(notice(), expected);
        // The log panel: the correction's own line for each of its failures, the others once
        // per recording; never the server's body.
        QVERIFY(rig.store.logs().contains(Tr::tr("補正エラー: %1").arg(said)));
        for (const QString &each : expected.mid(1))
            QCOMPARE(rig.store.logs().count(each), recording);
        for (const QString &logged : rig.store.logs())
            QVERIFY2(!logged.contains(QString::fromUtf8(body)), qPrintable(logged));
        // The next recording comes after the pauses the failures set.
        rig.clock.advanceSeconds(LiveAssistance::correctionCooldownSeconds);
    }
}

void TestRecordingSession::calendarMonitorAtStart_data()
{
    QTest::addColumn<bool>("boundaries");
    QTest::addColumn<QString>("calendarID");
    QTest::addColumn<QString>("logLine");
    QTest::newRow("off") << false << QString() << QString();
    QTest::newRow("primary") << true << QString() << QStringLiteral("calendar monitor starting (cal=primary)");
    QTest::newRow("named") << true << QStringLiteral("team@example.com")
                           << QStringLiteral("calendar monitor starting (cal=team@example.com)");
}

void TestRecordingSession::calendarMonitorAtStart()
{
    QFETCH(bool, boundaries);
    QFETCH(QString, calendarID);
    QFETCH(QString, logLine);
    RecordingRig rig;
    rig.settings.setCorrectionEnabled(false);
    rig.settings.setCalendarBoundaryEnabled(boundaries);
    rig.settings.setCalendarID(calendarID);
    QVERIFY(rig.run(rig.store.start()));
    QVERIFY(rig.store.isRunning());
    QCOMPARE(rig.calendarServicesMade, boundaries ? 1 : 0);
    const QStringList lines = rig.systemLog.takeDebugMessages(u"calendar monitor starting");
    QCOMPARE(lines, logLine.isEmpty() ? QStringList() : QStringList{logLine});
    QVERIFY(rig.run(rig.store.stop()));
}

QTEST_GUILESS_MAIN(TestRecordingSession)
#include "tst_recordingsession.moc"
