// The recording pipeline on fakes (engine, capture streams, permissions) and a real Whisper
// model manager over a local hub: the steps of a run and every way a start fails, the audio a
// continued session keeps, a recording file that stops taking audio (a full disk), the test-audio
// mode, the capture's log lines and the restart policy in virtual time, and the audio offsets of
// lines finalized together.

#include "audio/audioconcat.h"
#include "audio/systemspeechengine.h"
#include "audio/whispermodelmanager.h"
#include "core/settings/options.h"
#include "fulldisk.h"
#include "localhttpserver.h"
#include "pipelinerig.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QTemporaryDir>
#include <QTest>

Q_DECLARE_METATYPE(tovra::test::FullDisk::Kind)

using namespace tovra;
using namespace tovra::test;

namespace {

TranscriptUpdate finalized(const QString &text, std::optional<double> start, std::optional<double> end)
{
    return TranscriptUpdate{TranscriptUpdate::Finalized{text, start, end}};
}

} // namespace

class TestRecording : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();

    void engineOfTheSettings_data();
    void engineOfTheSettings();
    void startRunsAndStops();
    void failedStarts_data();
    void failedStarts();
    void aLanguageWithoutAModelNamesItsSetting();
    void continuationKeepsEarlierAudio();
    void failedJoinKeepsBothFiles();
    void fullDiskWhileRecording_data();
    void fullDiskWhileRecording();
    void testAudioMode();
    void whisperModelWait();
    void whisperModelFailure();

    void captureLogLines_data();
    void captureLogLines();
    void restartPolicy_data();
    void restartPolicy();
    void failedRestartKeepsRecording();
    void silentCaptureIsReplaced();
    void linesFinalizedTogether();
    void lineAfterAPauseLiesWhereItsAudioIs();
    void thresholdReachesTheGate();

private:
    QTemporaryDir m_home;
};

void TestRecording::initTestCase()
{
    // Whisper models live under the home folder's Documents.
    QVERIFY(m_home.isValid());
    setEnv("HOME", m_home.path());
    setEnv("XDG_CONFIG_HOME", m_home.filePath(QStringLiteral("config")));
}

void TestRecording::engineOfTheSettings_data()
{
    QTest::addColumn<STTEngineKind>("kind");
    QTest::addColumn<QString>("name");
    QTest::newRow("system") << STTEngineKind::System << QStringLiteral("SpeechAnalyzer");
    QTest::newRow("system, speakers") << STTEngineKind::SystemSpeakers << QStringLiteral("SpeechAnalyzer+Nemotron3");
    QTest::newRow("whisper") << STTEngineKind::Whisper << QStringLiteral("WhisperKit");
    QTest::newRow("whisper, speakers") << STTEngineKind::WhisperSpeakers << QStringLiteral("WhisperKit+Nemotron3");
}

void TestRecording::engineOfTheSettings()
{
    QFETCH(STTEngineKind, kind);
    QFETCH(QString, name);
    PipelineRig rig;
    rig.settings.setEngine(kind);
    const auto engine = RecordingPipeline::makeEngine(rig.settings, nullptr);
    QVERIFY(engine);
    QCOMPARE(engine->name(), name);
}

void TestRecording::startRunsAndStops()
{
    PipelineRig rig;
    rig.settings.setVadAutoPause(false);
    QCOMPARE(rig.pipeline.prepare(), QStringLiteral("FakeEngine"));
    auto starting = startTask(rig.pipeline.start(false, rig.sessionFile), rig.clock);
    QVERIFY(spinUntil([&] {
        rig.clock.settle();
        return starting->done;
    }));
    QCOMPARE(starting->value, std::optional(RecordingPipeline::Started::Live));
    QVERIFY(rig.pipeline.isRecording());
    QCOMPARE(rig.engines.size(), std::size_t(1));
    QCOMPARE(rig.engine().starts, 1);
    QCOMPARE(rig.permissions.asked, 1);
    QVERIFY(rig.liveCapture() && rig.liveGate() && rig.liveRecorder() && rig.heldEngine(rig.pipeline, rig.clock));
    const QStringList debug = rig.systemLog.takeDebugMessages();
    QVERIFY(debug.contains(QStringLiteral("start(): engine=FakeEngine locale=") + rig.settings.localeID()
                           + QStringLiteral(" model=") + rig.settings.whisperModelID()));
    QVERIFY(debug.contains(QStringLiteral("permissions: mic=true screen=true(参考値・判定はキャプチャ試行で行う)")));
    QVERIFY(debug.contains(QStringLiteral("capture.start() OK (in-process SCStream)")));

    // Three seconds of sound reach the recorder and the engine; a line comes back.
    rig.play(3.0);
    QCOMPARE(rig.liveRecorder()->framesWritten(), qint64(48000));
    QCOMPARE(rig.engine().framesFed.load(), std::int64_t(48000));
    QVERIFY(rig.pipeline.inputLevel() > 0.2f);
    rig.engine().say(finalized(QStringLiteral("hello there"), 0.5, 2.0));
    rig.clock.settle();
    QCOMPARE(rig.lines.size(), 1);
    QCOMPARE(rig.lines.first().audioStart, std::optional<double>(0.5));
    // What the engine still holds at the end becomes a line before the run is closed.
    rig.engine().lastWords.push_back(finalized(QStringLiteral("last words"), 2.5, 3.0));

    std::shared_ptr<FakeEngine> engine = rig.engines.back();
    std::weak_ptr<SystemAudioCapture> capture = rig.liveCapture();
    QVERIFY(rig.stop());
    QVERIFY(!rig.pipeline.isRecording());
    QCOMPARE(engine->finishes, 1);
    // The streams went with their capture.
    QVERIFY(capture.expired());
    QVERIFY(!rig.heldEngine(rig.pipeline, rig.clock) && !rig.liveGate() && !rig.liveRecorder());
    QCOMPARE(rig.pipeline.inputLevel(), 0.0f);
    QCOMPARE(rig.lines.size(), 2);
    QCOMPARE(rig.lines.last().text, QStringLiteral("last words"));
    QVERIFY(QFileInfo(rig.sessionFile).size() > RecordingPipeline::minimumAudioBytes);
    QVERIFY(rig.systemLog.takeDebugMessages().contains(QStringLiteral("updates stream finished")));
}

void TestRecording::failedStarts_data()
{
    QTest::addColumn<QString>("failure"); // engine, microphone, capture
    QTest::addColumn<QString>("status");
    QTest::addColumn<QString>("logLine");
    QTest::addColumn<bool>("needsPermission");
    QTest::addColumn<int>("finishes");

    QTest::newRow("engine") << QStringLiteral("engine") << QStringLiteral("エンジン起動失敗: モデルがありません")
                            << QStringLiteral("エンジン起動失敗: モデルがありません") << false << 0;
    QTest::newRow("microphone") << QStringLiteral("microphone") << QStringLiteral("マイクの許可が必要です。")
                                << QStringLiteral("権限不足: mic=false") << true << 1;
    QTest::newRow("capture")
        << QStringLiteral("capture")
        << QStringLiteral(
               "画面収録の許可が必要です。システム設定 > プライバシーとセキュリティ > 画面収録 で許可してください。")
        << QStringLiteral(
               "音声キャプチャ起動失敗(画面収録の許可が必要かもしれません): サウンドサーバーに接続できません")
        << true << 1;
}

void TestRecording::failedStarts()
{
    QFETCH(QString, failure);
    QFETCH(QString, status);
    QFETCH(QString, logLine);
    QFETCH(bool, needsPermission);
    QFETCH(int, finishes);

    PipelineRig rig;
    if (failure == u"microphone")
        rig.permissions.microphone = false;
    if (failure == u"capture")
        rig.captureFailure = Error{QStringLiteral("サウンドサーバーに接続できません"), CaptureStreams::Unreachable};
    if (failure == u"engine")
        rig.engineStartError = QStringLiteral("モデルがありません");

    QCOMPARE(rig.start(), std::optional(RecordingPipeline::Started::Failed));
    QVERIFY(!rig.pipeline.isRecording());
    QVERIFY(!rig.heldEngine(rig.pipeline, rig.clock));
    QVERIFY(!rig.liveGate());
    QVERIFY(!rig.liveRecorder());
    QVERIFY(!rig.liveCapture());
    QCOMPARE(rig.statusLine, status);
    QCOMPARE(rig.logs.last(), logLine);
    QCOMPARE(rig.needsPermission, needsPermission);
    QCOMPARE(rig.engine().finishes, finishes);
    // The update consumer has ended either way.
    bool consumerEnded = false;
    QVERIFY(spinUntil([&] {
        rig.clock.settle();
        consumerEnded = consumerEnded || rig.systemLog.takeDebugMessages().contains(u"updates stream finished");
        return consumerEnded;
    }));
}

// The recognition language has no speech model here (ja-JP, a Japanese desktop's default, with the
// system's real engine): the failure says so, names the setting that mends it and is a warning.
void TestRecording::aLanguageWithoutAModelNamesItsSetting()
{
    PipelineRig rig;
    RecordingPipeline::Services services = rig.services();
    services.makeEngine = nullptr; // the real engines
    RecordingPipeline pipeline(services);
    rig.observe(pipeline);
    rig.settings.setLocaleID(QStringLiteral("ja-JP"));
    QVERIFY(!SystemSpeechEngine::hasModelFor(QStringLiteral("ja-JP"), SystemSpeechEngine::installedLocales()));
    QCOMPARE(rig.start(pipeline), std::optional(RecordingPipeline::Started::Failed));
    QVERIFY(!pipeline.isRecording());
    QCOMPARE(
        rig.statusLine,
        QStringLiteral("ja-JP の音声モデルがありません。「設定 > 一般 > 文字起こしの言語」で %1 "
                       "を選んでください。")
                .arg(SystemSpeechEngine::installedLocales().join(QStringLiteral(", ")))
            + QStringLiteral(" Whisper サーバーなら文字起こしできます: whisper.cpp の「whisper-server -m <モデル>」か "
                             "faster-whisper のサーバーを起動し、設定 → AI モデル → Whisper サーバー にそのアドレスを"
                             "入れて、ライブ書き起こしを Whisper にしてください。"));
    // The log keeps the engine's own words.
    QVERIFY(rig.logs.last().startsWith(
        QStringLiteral("エンジン起動失敗: PocketSphinx には ja-JP の音声モデルがありません")));
    QVERIFY(rig.statusIsWarning);
    QVERIFY(!rig.needsPermission);
}

void TestRecording::continuationKeepsEarlierAudio()
{
    PipelineRig rig;
    rig.settings.setVadAutoPause(false);
    QVERIFY(rig.started());
    rig.play(3.0);
    rig.engine().say(finalized(QStringLiteral("first part"), 1.0, 2.0));
    QVERIFY(rig.stop());
    const QString file = rig.sessionFile;
    const double before = AudioConcat::durationNow(file);
    QVERIFY2(std::fabs(before - 3.0) < 0.1, qPrintable(QString::number(before)));

    // The next start continues the session: the new audio goes into a part file first.
    QVERIFY(rig.started(true));
    QVERIFY(!rig.partFiles().isEmpty());
    QCOMPARE(rig.placeOfLineNow(), std::optional<double>(before));
    QCOMPARE(AudioConcat::durationNow(file), before); // untouched while recording
    rig.play(2.0);
    rig.engine().say(finalized(QStringLiteral("second part"), 0.5, 1.5));
    rig.clock.settle();
    QCOMPARE(rig.lines.size(), 2);
    const double offset = *rig.lines.last().audioStart;
    QVERIFY2(std::fabs(offset - (before + 0.5)) < 1e-6, qPrintable(QString::number(offset)));
    const QString part = rig.partFiles().last();
    QVERIFY(rig.stop());

    const double after = AudioConcat::durationNow(file);
    // Each encoded piece carries its encoder's padding (a few hundredths of a second).
    QVERIFY2(std::fabs(after - (before + 2.0)) < 0.25, qPrintable(QString::number(after)));
    QVERIFY(!QFileInfo::exists(part));
    QVERIFY(!rig.pipeline.cutRecording());
    QCOMPARE(QFileInfo(file).dir().entryList(QDir::Files), QStringList{QFileInfo(file).fileName()});
}

void TestRecording::failedJoinKeepsBothFiles()
{
    PipelineRig rig;
    rig.settings.setVadAutoPause(false);
    // A session file that cannot be read as audio.
    const QString file = rig.sessionFile;
    {
        QFile garbage(file);
        QVERIFY(garbage.open(QIODevice::WriteOnly));
        garbage.write(QByteArray(4096, 'x'));
    }
    QVERIFY(rig.started(true));
    const QString part = rig.partFiles().last();
    rig.play(2.0);
    QVERIFY(rig.stop());

    QCOMPARE(QFileInfo(file).size(), qint64(4096));
    QVERIFY(QFileInfo(part).size() > RecordingPipeline::minimumAudioBytes);
    QVERIFY2(
        rig.logs.last().startsWith(QStringLiteral("続きの録音を結合できませんでした(") + QFileInfo(part).fileName()),
        qPrintable(rig.logs.last()));
    QVERIFY(!rig.systemLog.takeDebugMessages(u"audio: joining the continuation failed: ").isEmpty());

    // The next continuation records beside the part that was kept, never over it.
    const qint64 kept = QFileInfo(part).size();
    QVERIFY(rig.started(true));
    QVERIFY(rig.partFiles().last() != part);
    rig.play(1.0);
    QVERIFY(rig.stop());
    QCOMPARE(QFileInfo(part).size(), kept);
}

void TestRecording::fullDiskWhileRecording_data()
{
    QTest::addColumn<FullDisk::Kind>("kind");
    for (const FullDisk::Kind kind : {FullDisk::Kind::FileSizeLimit, FullDisk::Kind::FullFileSystem})
        QTest::newRow(qPrintable(FullDisk::name(kind))) << kind;
}

void TestRecording::fullDiskWhileRecording()
{
    QFETCH(FullDisk::Kind, kind);
    PipelineRig rig;
    TOVRA_PREPARE_FULL_DISK(disk, kind, QFileInfo(rig.sessionFile).absolutePath());
    QVERIFY(rig.started());
    rig.play(1.5);
    QVERIFY(rig.logs.filter(u"録音ファイル").isEmpty());
    rig.systemLog.take();

    // The disk takes nothing more: the recording file stops growing.
    QVERIFY(disk->fill(kind == FullDisk::Kind::FileSizeLimit ? QFileInfo(rig.sessionFile).size() : 0));
    rig.play(3.0);
    const qint64 written = rig.liveRecorder()->framesWritten();
    rig.play(2.0);
    disk->release();
    QCOMPARE(rig.liveRecorder()->framesWritten(), written);

    // Said once, in the status line, the log panel and the debug log.
    const QString said = QStringLiteral("録音ファイルに書き込めません。録音は保存されていません: ");
    const QStringList panel = rig.logs.filter(said);
    QCOMPARE(panel.size(), 1);
    QVERIFY2(panel.first().size() > said.size(), qPrintable(panel.first())); // with the reason
    QCOMPARE(rig.statusLine, panel.first());
    QCOMPARE(rig.systemLog.takeDebugMessages(u"audio: writing the recording failed: ").size(), 1);
    // The status line keeps saying it while the session records on.
    rig.pipeline.setVadState(RecordingPipeline::VadState::Waiting);
    QCOMPARE(rig.statusLine, panel.first());
    rig.pipeline.setVadState(RecordingPipeline::VadState::Recording);
    QCOMPARE(rig.statusLine, panel.first());
    QVERIFY(rig.stop());
    QCOMPARE(rig.logs.filter(said).size(), 1);
}

void TestRecording::testAudioMode()
{
    PipelineRig rig;
    rig.testAudioPath = QStringLiteral("/nowhere/speech.wav");
    QCOMPARE(rig.start(), std::optional(RecordingPipeline::Started::TestAudio));
    QVERIFY(rig.pipeline.isRecording());
    QCOMPARE(rig.permissions.asked, 0);
    QVERIFY(rig.streams.empty());
    QVERIFY(!rig.liveRecorder());
    QVERIFY(rig.systemLog.takeDebugMessages().contains(QStringLiteral("TESTWAV feeding: /nowhere/speech.wav")));
    // Without a recorder a line has no place in an audio file.
    rig.engine().say(finalized(QStringLiteral("line"), 0.0, 1.0));
    rig.clock.settle();
    if (!rig.lines.isEmpty())
        QCOMPARE(rig.lines.first().audioStart, std::nullopt);
    QVERIFY(rig.stop());
    QVERIFY(!rig.pipeline.isRecording());
}

namespace {

// A model hub with one model of three files; the last one is held until released, or fails.
struct ModelHub
{
    static inline const QString model = QStringLiteral("openai_whisper-tiny");
    LocalHTTPServer server;
    bool failFiles = false;

    ModelHub()
    {
        server.setHandler([this](const LocalHTTPServer::Request &request) {
            LocalHTTPServer::Response response;
            const QString path = request.url().path();
            const QString prefix = QStringLiteral("/argmaxinc/whisperkit-coreml/resolve/main/");
            if (path == u"/api/models/argmaxinc/whisperkit-coreml") {
                QJsonArray siblings;
                for (const QString &file : files())
                    siblings.append(
                        QJsonObject{{QStringLiteral("rfilename"), model + u'/' + file}, {QStringLiteral("size"), 500}});
                response.status = 200;
                response.headers = {{"Content-Type", "application/json"}};
                response.body = QJsonDocument(QJsonObject{{QStringLiteral("siblings"), siblings}}).toJson();
            } else if (path.startsWith(prefix)) {
                response.status = failFiles ? 500 : 200;
                response.body = QByteArray(500, 'm');
                response.hold = !failFiles && path.endsWith(u"TextDecoder.mlmodelc/coremldata.bin");
            } else {
                response.status = 404;
            }
            return response;
        });
    }
    static QStringList files()
    {
        return {QStringLiteral("AudioEncoder.mlmodelc/coremldata.bin"),
                QStringLiteral("MelSpectrogram.mlmodelc/coremldata.bin"),
                QStringLiteral("TextDecoder.mlmodelc/coremldata.bin")};
    }
};

} // namespace

void TestRecording::whisperModelWait()
{
    QDir(m_home.filePath(QStringLiteral("Documents"))).removeRecursively();
    ModelHub hub;
    QVERIFY(hub.server.listen());
    QNetworkAccessManager network;
    PipelineRig rig;
    WhisperModelManager manager(network, hub.server.baseURL(), rig.clock);
    rig.whisperModels = &manager;
    RecordingPipeline::Services services = rig.services();
    services.localModelFolder = {}; // the real folder test
    RecordingPipeline pipeline(services);
    rig.settings.setEngine(STTEngineKind::Whisper);
    rig.settings.setWhisperModelID(ModelHub::model);

    QStringList statuses;
    QObject::connect(&pipeline, &RecordingPipeline::status, &pipeline, [&](const QString &text) {
        if (statuses.value(statuses.size() - 1) != text)
            statuses << text;
    });
    pipeline.prepare();
    auto start = startTask(pipeline.start(false, rig.sessionFile), rig.clock);
    QVERIFY(spinUntil([&] {
        rig.clock.settle();
        return hub.server.heldCount() == 1;
    }));
    QVERIFY(manager.activities().contains(ModelHub::model));
    QVERIFY(!start->done);
    // The manager measures its progress every 0.5 s; the start shows it every 0.2 s.
    for (int i = 0; i < 10; ++i) {
        rig.clock.advanceSeconds(0.2);
        QTest::qWait(5);
    }
    QVERIFY2(statuses.contains(QStringLiteral("Whisper モデルをダウンロード中… 66%")), qPrintable(statuses.join(u'|')));
    QCOMPARE(statuses.first(), QStringLiteral("Whisper モデルをダウンロード中… 0%"));
    QVERIFY(rig.engines.back()->starts == 0);

    hub.server.releaseHeld({200, {}, QByteArray(500, 'm')});
    QVERIFY(spinUntil([&] {
        rig.clock.advanceSeconds(0.2);
        return start->done;
    }));
    QCOMPARE(rig.engines.back()->starts, 1);
    QVERIFY(pipeline.isRecording());
    QVERIFY(manager.errors().isEmpty());
    QVERIFY(rig.stop(pipeline));
}

void TestRecording::whisperModelFailure()
{
    QDir(m_home.filePath(QStringLiteral("Documents"))).removeRecursively();
    ModelHub hub;
    hub.failFiles = true;
    QVERIFY(hub.server.listen());
    QNetworkAccessManager network;
    PipelineRig rig;
    WhisperModelManager manager(network, hub.server.baseURL(), rig.clock);
    rig.whisperModels = &manager;
    RecordingPipeline::Services services = rig.services();
    services.localModelFolder = {};
    RecordingPipeline pipeline(services);
    rig.observe(pipeline);
    rig.settings.setEngine(STTEngineKind::WhisperSpeakers);
    rig.settings.setWhisperModelID(ModelHub::model);

    pipeline.prepare();
    auto start = startTask(pipeline.start(false, rig.sessionFile), rig.clock);
    QVERIFY(spinUntil([&] {
        rig.clock.advanceSeconds(0.2);
        return start->done;
    }));
    QCOMPARE(start->value, std::optional(RecordingPipeline::Started::Failed));
    QVERIFY(!pipeline.isRecording());
    QVERIFY(!rig.heldEngine(pipeline, rig.clock));
    QCOMPARE(rig.engines.back()->starts, 0);
    QCOMPARE(rig.statusLine, QStringLiteral("モデルのダウンロードに失敗しました"));
    const QString error = manager.errors().value(ModelHub::model);
    QVERIFY(!error.isEmpty());
    QCOMPARE(rig.logs.last(), QStringLiteral("Whisper モデルDL失敗: ") + error);
}

void TestRecording::captureLogLines_data()
{
    QTest::addColumn<QString>("line");
    QTest::addColumn<bool>("needsPermission");
    QTest::newRow("denied") << QStringLiteral("access denied by the server") << true;
    QTest::newRow("DENIED") << QStringLiteral("ACCESS DENIED") << true;
    QTest::newRow("TCC") << QStringLiteral("TCC refused") << true;
    QTest::newRow("tcc") << QStringLiteral("tcc refused") << false;
    QTest::newRow("拒否") << QStringLiteral("接続が拒否されました") << true;
    QTest::newRow("plain") << QStringLiteral("stream restarted") << false;
}

void TestRecording::captureLogLines()
{
    QFETCH(QString, line);
    QFETCH(bool, needsPermission);
    PipelineRig rig;
    rig.pipeline.handleCaptureLog(line);
    QCOMPARE(rig.logs, QStringList{QStringLiteral("CLI: ") + line});
    QCOMPARE(rig.needsPermission, needsPermission);
    QVERIFY(rig.systemLog.takeDebugMessages().isEmpty()); // the panel is not the debug log
}

void TestRecording::restartPolicy_data()
{
    QTest::addColumn<QList<double>>("times"); // seconds after the start, code 1 each
    QTest::addColumn<bool>("stillRunning");
    QTest::addColumn<QString>("lastLine");

    const QString fourthRestart = QStringLiteral("CLI が異常終了(code 1)。取り込みを再起動して復帰を試みます (1/3)");
    QTest::newRow("fourth at 25 s stops") << QList<double>{0, 10, 20, 25} << false << QString();
    QTest::newRow("fourth at 51 s counts afresh") << QList<double>{0, 10, 20, 51} << true << fourthRestart;
    QTest::newRow("three restart") << QList<double>{
        0, 10, 20} << true << QStringLiteral("CLI が異常終了(code 1)。取り込みを再起動して復帰を試みます (3/3)");
}

void TestRecording::restartPolicy()
{
    QFETCH(QList<double>, times);
    QFETCH(bool, stillRunning);
    QFETCH(QString, lastLine);

    PipelineRig rig;
    QVERIFY(rig.started());
    const FakeEngine *engine = rig.heldEngine(rig.pipeline, rig.clock);
    const VadGate *gate = rig.liveGate().get();
    const AudioRecorder *recorder = rig.liveRecorder().get();
    double at = 0;
    for (const double t : times) {
        rig.clock.advanceSeconds(t - at);
        at = t;
        rig.pipeline.handleCaptureTermination(1);
        rig.clock.settle();
    }
    QVERIFY(spinUntil([&] {
        rig.clock.settle();
        return stillRunning ? rig.pipeline.isRecording()
                            : rig.pipeline.closing().isValid() && rig.pipeline.closing().isFinished();
    }));
    const QStringList logs = rig.logs;
    QCOMPARE(logs.count(QStringLiteral("CLI 終了 (code: 1)")), times.size());
    if (stillRunning) {
        QCOMPARE(logs.last(), QStringLiteral("音声が途切れたため取り込みを再起動します"));
        QCOMPARE(logs.at(logs.size() - 2), lastLine);
        // A new capture over the same engine, gate and recorder for every restart.
        QCOMPARE(rig.streams.size(), std::size_t(times.size() + 1));
        QVERIFY(rig.stream().started);
        QCOMPARE(rig.heldEngine(rig.pipeline, rig.clock), engine);
        QCOMPARE(rig.liveGate().get(), gate);
        QCOMPARE(rig.liveRecorder().get(), recorder);
        QVERIFY(rig.liveCapture() && rig.onlyNewestCapture());
        QVERIFY(!rig.needsPermission);
        QVERIFY(!rig.systemLog.takeDebugMessages(u"キャプチャ監視: 無音継続を検知 → CLI を再起動").isEmpty());
        QCOMPARE(rig.capturesLost, 0);
        // No restart is left under way: a capture that falls silent is replaced again.
        const std::size_t captures = rig.streams.size();
        rig.clock.advanceSeconds(RecordingPipeline::captureStallSeconds + 1);
        rig.play(0.1, 0.0f);
        QCOMPARE(rig.streams.size(), captures + 1);
        QVERIFY(rig.stop());
    } else {
        QCOMPARE(rig.streams.size(), std::size_t(4)); // three restarts, no fourth
        QVERIFY(rig.needsPermission);
        QCOMPARE(rig.statusLine, QStringLiteral("音声を取得できませんでした。マイクと画面収録の許可が必要です。"));
        QVERIFY(logs.contains(QStringLiteral("CLI が異常終了(code 1)。取り込みを再起動して復帰を試みます (3/3)")));
        // The recording cannot go on: its owner is told once, and stops it.
        QCOMPARE(rig.capturesLost, 1);
        QVERIFY(!rig.liveCapture());
    }
}

void TestRecording::failedRestartKeepsRecording()
{
    PipelineRig rig;
    QVERIFY(rig.started());
    // A normal end only says so.
    rig.pipeline.handleCaptureTermination(0);
    QCOMPARE(rig.logs.last(), QStringLiteral("CLI 終了 (code: 0)"));
    QCOMPARE(rig.streams.size(), std::size_t(1));

    rig.captureFailure = Error{QStringLiteral("サウンドサーバーに接続できません"), CaptureStreams::Unreachable};
    rig.pipeline.handleCaptureTermination(1);
    // The normal end was not counted: this is the first restart.
    QVERIFY(rig.logs.contains(QStringLiteral("CLI が異常終了(code 1)。取り込みを再起動して復帰を試みます (1/3)")));
    QVERIFY(rig.pipeline.isRecording());
    QVERIFY(!rig.liveCapture());
    QCOMPARE(rig.systemLog.takeDebugMessages(u"キャプチャ再起動に失敗: "),
             QStringList{QStringLiteral("キャプチャ再起動に失敗: サウンドサーバーに接続できません")});
    // No restart is left under way: the next end is answered with another.
    rig.pipeline.handleCaptureTermination(1);
    QCOMPARE(rig.logs.last(), QStringLiteral("音声が途切れたため取り込みを再起動します"));
    QVERIFY(rig.stop());
    QVERIFY(!rig.pipeline.isRecording());
}

void TestRecording::silentCaptureIsReplaced()
{
    PipelineRig rig;
    QVERIFY(rig.started());
    rig.play(1.0);
    rig.clock.advanceSeconds(RecordingPipeline::captureStallSeconds + 1);
    rig.play(0.1, 0.0f);
    QCOMPARE(rig.streams.size(), std::size_t(2));
    QVERIFY(rig.stream().started);
    QCOMPARE(rig.logs.last(), QStringLiteral("音声が途切れたため取り込みを再起動します"));
    // The silence is counted from the replacement on: a capture as long silent goes on.
    rig.clock.advanceSeconds(RecordingPipeline::captureStallSeconds);
    rig.play(0.1, 0.0f);
    QCOMPARE(rig.streams.size(), std::size_t(2));
    rig.clock.advanceSeconds(0.01);
    rig.play(0.1, 0.0f);
    QCOMPARE(rig.streams.size(), std::size_t(3));
    // Not a termination: the next one is the first restart.
    rig.pipeline.handleCaptureTermination(1);
    QVERIFY(rig.logs.contains(QStringLiteral("CLI が異常終了(code 1)。取り込みを再起動して復帰を試みます (1/3)")));
    QVERIFY(rig.stop());
}

void TestRecording::linesFinalizedTogether()
{
    PipelineRig rig;
    rig.settings.setVadAutoPause(false);
    QVERIFY(rig.started());
    rig.play(6.0);
    // A sentence split: three lines of one utterance arrive at once, at engine time 6.
    rig.engine().say(finalized(QStringLiteral("One."), 1.0, 2.5));
    rig.engine().say(finalized(QStringLiteral("Two."), 2.5, 4.0));
    rig.engine().say(finalized(QStringLiteral("Three."), 4.0, 6.0));
    rig.clock.settle();
    QCOMPARE(rig.lines.size(), 3);
    QCOMPARE(rig.lines.at(0).audioStart, std::optional<double>(1.0));
    QCOMPARE(rig.lines.at(1).audioStart, std::optional<double>(2.5));
    QCOMPARE(rig.lines.at(2).audioStart, std::optional<double>(4.0));
    // The same place for a later line of these times, no audio having come in between.
    rig.engine().say(finalized(QStringLiteral("Three, again."), 4.0, 6.0));
    rig.clock.settle();
    QCOMPARE(rig.lines.size(), 4);
    QCOMPARE(rig.lines.at(3).audioStart, std::optional<double>(4.0));
    QVERIFY(rig.stop());
}

void TestRecording::lineAfterAPauseLiesWhereItsAudioIs()
{
    // Voice, a pause that closes the gate, voice that opens it again, and another pause: the
    // line of the last half second fed is finalized only once the recording has gone on.
    PipelineRig rig;
    QVERIFY(rig.started());
    // Buffer by buffer, the clock moving with the sound (the gate measures silence by it).
    const auto play = [&rig](double seconds, float level) {
        for (int i = 0; i < int(std::lround(seconds * 10)); ++i) {
            rig.play(0.1, level);
            rig.clock.advanceSeconds(0.1);
        }
    };
    play(1.0, 0.3f);
    play(5.0, 0.0f);
    play(1.0, 0.3f);
    qint64 lastFedAt = 0; // the recording's frames when the engine was last fed
    for (int i = 0; i < 50; ++i) {
        const std::int64_t before = rig.engine().framesFed.load();
        play(0.1, 0.0f);
        if (rig.engine().framesFed.load() != before)
            lastFedAt = rig.liveRecorder()->framesWritten();
    }
    QCOMPARE(rig.pipeline.currentVoxStats().pauseCount, 2);
    QVERIFY(rig.liveRecorder()->framesWritten() > lastFedAt + 16000);
    const double fed = double(rig.engine().framesFed.load()) / 16000;
    rig.engine().say(finalized(QStringLiteral("after the pause"), fed - 0.5, fed));
    rig.clock.settle();
    QCOMPARE(rig.lines.size(), 1);
    QVERIFY(rig.lines.first().audioStart);
    QVERIFY2(
        std::fabs(*rig.lines.first().audioStart - (double(lastFedAt) / 16000 - 0.5)) < 1e-6,
        qPrintable(
            QStringLiteral("at %1, fed until %2").arg(*rig.lines.first().audioStart).arg(double(lastFedAt) / 16000)));
    QVERIFY(rig.stop());
}

void TestRecording::thresholdReachesTheGate()
{
    PipelineRig rig;
    rig.pipeline.updateVadThreshold(); // no gate: nothing happens
    QVERIFY(rig.started());
    rig.settings.setVadThreshold(0.125);
    rig.pipeline.updateVadThreshold();
    QCOMPARE(rig.liveGate()->threshold(), 0.125f);
    QVERIFY(rig.stop());
}

QTEST_GUILESS_MAIN(TestRecording)
#include "tst_recording.moc"
