// The whole application as a user meets it, on a private X server, sound server and keyring: the
// first launch with its onboarding, a recording of test speech from the main window, the saved
// session with a title from a fake OpenAI-compatible server, the search, a chat answer streamed
// by that server, the quit; a second launch over the same home that finds everything again; and
// a SIGTERM during a recording whose autosave the next launch restores. The program is driven
// through its test driver (a test build only) and pictures of each step go to $TOVRA_SHOTS.
// Last, the Whisper engine over a local Whisper server, in English and in Japanese.

#include "core/records/sessionpersistence.h"
#include "core/settings/appsettings.h"
#include "core/settings/options.h"
#include "core/settings/settingsstore.h"
#include "fakewhisperserver.h"
#include "localhttpserver.h"
#include "programtesting.h"
#include "testsupport.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

using namespace tovra;
using namespace tovra::test;

Q_DECLARE_METATYPE(tovra::test::FakeWhisperServer::Shape)

namespace {

const QString autoTitle = QStringLiteral("Robot Walk Plan");
const QStringList answerPieces{QStringLiteral("The robot "), QStringLiteral("goes forward "),
                               QStringLiteral("ten meters.")};

// One running program and its driver.
class Program
{
public:
    explicit Program(QProcess *process)
        : m_process(process)
    {}

    // Sends one command and waits for its answer.
    QJsonObject send(const QString &command, int guardMs = 20000)
    {
        m_process->write(command.toUtf8() + '\n');
        QJsonObject reply;
        const bool answered = spinUntil(
            [&] {
                m_output += m_process->readAllStandardOutput();
                const qsizetype at = m_output.indexOf("E2E ");
                if (at < 0)
                    return false;
                const qsizetype end = m_output.indexOf('\n', at);
                if (end < 0)
                    return false;
                reply = QJsonDocument::fromJson(m_output.mid(at + 4, end - at - 4)).object();
                m_log += m_output.left(end + 1);
                m_output.remove(0, end + 1);
                return true;
            },
            guardMs);
        if (!answered)
            reply.insert(QStringLiteral("error"), QStringLiteral("no answer to ") + command);
        return reply;
    }
    // Asks for the state until the predicate holds.
    bool waitFor(const std::function<bool(const QJsonObject &)> &holds, int guardMs = 60000)
    {
        QElapsedTimer timer;
        timer.start();
        while (timer.elapsed() < guardMs) {
            m_last = send(QStringLiteral("state"));
            if (holds(m_last))
                return true;
            QTest::qWait(100);
        }
        return false;
    }
    const QJsonObject &last() const { return m_last; }
    QString log() const { return QString::fromUtf8(m_log + m_output); }
    QProcess *process() const { return m_process; }

private:
    QProcess *m_process;
    QByteArray m_output;
    QByteArray m_log;
    QJsonObject m_last;
};

QString joined(const QJsonValue &list)
{
    QStringList parts;
    for (const QJsonValue &v : list.toArray())
        parts << (v.isString() ? v.toString() : QString::fromUtf8(QJsonDocument(v.toObject()).toJson()));
    return parts.join(u'\n');
}

} // namespace

class TestEndToEnd : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void firstRunRecordsTitlesSearchesAndChats();
    void secondRunFindsEverythingAgain();
    void sigtermDuringARecordingIsRestored();
    void liveRecordingKeepsItsAudio();
    void whisperServerTranscribes_data();
    void whisperServerTranscribes();
    void cleanupTestCase();

private:
    QProcess *launch(const QStringList &extra);
    bool shot(Program &program, const QString &name);

    QTemporaryDir m_dir;
    LocalHTTPServer m_server;
    QString m_sessionID;
};

void TestEndToEnd::initTestCase()
{
    TOVRA_REQUIRE_DAEMON("TOVRA_TEST_X11", "X server");
    TOVRA_REQUIRE_DAEMON("TOVRA_TEST_PULSE", "sound server");
    TOVRA_REQUIRE_DAEMON("TOVRA_TEST_KEYRING", "keyring");
    QVERIFY(m_dir.isValid());
    QVERIFY(makeProgramHome(m_dir.path()));
    QVERIFY(writeSpeechWAV(m_dir.filePath(QStringLiteral("speech.wav")),
                           {QStringLiteral("goforward.raw"), QStringLiteral("something.raw")}));

    // The fake OpenAI-compatible server: the title (or a summary) for a plain request, the answer
    // in three pieces for a streamed one.
    QVERIFY(m_server.listen());
    m_server.setHandler([](const LocalHTTPServer::Request &request) {
        LocalHTTPServer::Response response;
        if (!request.target.endsWith("/chat/completions")) {
            response.status = 404;
            return response;
        }
        const QJsonObject body = QJsonDocument::fromJson(request.body).object();
        response.status = 200;
        if (body.value(u"stream").toBool()) {
            response.headers = {{"Content-Type", "text/event-stream"}};
            for (const QString &piece : answerPieces) {
                const QJsonObject chunk{{QStringLiteral("choices"),
                                         QJsonArray{QJsonObject{{QStringLiteral("delta"),
                                                                 QJsonObject{{QStringLiteral("content"), piece}}}}}}};
                response.slices.append({"data: " + QJsonDocument(chunk).toJson(QJsonDocument::Compact) + "\n\n"});
            }
            response.slices.append({"data: [DONE]\n\n"});
            response.chunked = true;
        } else {
            response.headers = {{"Content-Type", "application/json"}};
            // The title service asks for JSON; everything else (summaries) gets plain text.
            const bool titling = request.body.contains("hasContent");
            const QString content = titling ? QStringLiteral("{\"hasContent\": true, \"title\": \"%1\"}").arg(autoTitle)
                                            : QStringLiteral("- The robot goes forward ten meters.");
            const QJsonObject message{{QStringLiteral("role"), QStringLiteral("assistant")},
                                      {QStringLiteral("content"), content}};
            response.body = QJsonDocument(QJsonObject{{QStringLiteral("choices"),
                                                       QJsonArray{QJsonObject{{QStringLiteral("message"), message}}}}})
                                .toJson(QJsonDocument::Compact);
        }
        return response;
    });

    // The settings the user would choose: English speech, the local server for every role, no
    // web search, no usage statistics. The onboarding is done in the program.
    setEnv("XDG_CONFIG_HOME", m_dir.filePath(QStringLiteral("config")));
    QDir().mkpath(QFileInfo(SettingsStore::standardPath()).path());
    {
        const auto defaults = SettingsStore::openFile(SettingsStore::standardPath());
        AppSettings settings(*defaults);
        settings.setLocaleID(QStringLiteral("en-US"));
        settings.setWebSuggestEnabled(false);
        settings.setAnalyticsEnabled(false);
        settings.setCorrectionEnabled(false);
        settings.setConsultBackend(AIBackend::OpenAICompatible);
        settings.setConsultModel(QStringLiteral("fake-model"));
        settings.setAPIBaseURL(m_server.baseURL().toString(QUrl::StripTrailingSlash) + QStringLiteral("/v1"));
    }
}

void TestEndToEnd::cleanupTestCase()
{}

QProcess *TestEndToEnd::launch(const QStringList &extra)
{
    auto *process = new QProcess(this);
    const QStringList entries{QStringLiteral("TOVRA_TEST_DRIVER=1"),
                              QStringLiteral("ORVANE_TESTWAV=") + m_dir.filePath(QStringLiteral("speech.wav"))};
    QProcessEnvironment env = programEnvironment(m_dir.path(), entries + extra);
    env.remove(QStringLiteral("QT_MEDIA_BACKEND")); // the program's own choice
    if (!env.contains(QStringLiteral("TOVRA_SHOTS")))
        env.insert(QStringLiteral("TOVRA_SHOTS"), test::builtPath(TOVRA_DEFAULT_SHOTS));
    process->setProcessEnvironment(env);
    process->setProcessChannelMode(QProcess::ForwardedErrorChannel);
    process->start(test::builtPath(TOVRA_PROGRAM), QStringList());
    return process;
}

bool TestEndToEnd::shot(Program &program, const QString &name)
{
    return program.send(QStringLiteral("shot ") + name).value(u"ok").toBool();
}

void TestEndToEnd::firstRunRecordsTitlesSearchesAndChats()
{
    Program app(launch({}));
    QVERIFY(app.process()->waitForStarted());
    QVERIFY2(app.waitFor([](const QJsonObject &s) { return s.value(u"windows").toArray().size() >= 2; }, 30000),
             qPrintable(app.log()));
    QVERIFY(!app.last().value(u"onboarded").toBool());
    QVERIFY(shot(app, QStringLiteral("01-onboarding")));

    // The onboarding, step by step: accept the terms where asked, then "later" on the last step.
    for (int step = 0; step < 8 && !app.send(QStringLiteral("state")).value(u"onboarded").toBool(); ++step) {
        for (const char *box : {"terms", "consent"})
            app.send(QStringLiteral("click ") + QLatin1String(box));
        if (!app.send(QStringLiteral("click next")).value(u"ok").toBool())
            QVERIFY2(app.send(QStringLiteral("click later")).value(u"ok").toBool(),
                     qPrintable(joined(app.send(QStringLiteral("widgets")).value(u"widgets"))));
        shot(app, QStringLiteral("02-onboarding-step%1").arg(step));
    }
    QVERIFY2(app.send(QStringLiteral("state")).value(u"onboarded").toBool(),
             qPrintable(joined(app.send(QStringLiteral("widgets")).value(u"widgets"))));
    QVERIFY(shot(app, QStringLiteral("03-main-window")));

    // Record the test speech from the main window until its lines are in.
    QVERIFY(app.send(QStringLiteral("record")).value(u"ok").toBool());
    QVERIFY2(app.waitFor([](const QJsonObject &s) {
        return s.value(u"running").toBool() && joined(s.value(u"segments")).toLower().contains(u"something");
    }),
             qPrintable(QString::fromUtf8(QJsonDocument(app.last()).toJson())));
    QVERIFY(shot(app, QStringLiteral("04-live-lines")));

    // Stop: the session is saved and titled by the fake server.
    QVERIFY(app.send(QStringLiteral("record")).value(u"ok").toBool());
    QVERIFY2(app.waitFor([](const QJsonObject &s) {
        const QJsonArray sessions = s.value(u"sessions").toArray();
        return !s.value(u"running").toBool() && !sessions.isEmpty()
            && sessions.first().toObject().value(u"title").toString() == autoTitle
            && joined(s.value(u"listed")).contains(autoTitle);
    }),
             qPrintable(QString::fromUtf8(QJsonDocument(app.last()).toJson())));
    const QJsonObject saved = app.last().value(u"sessions").toArray().first().toObject();
    m_sessionID = saved.value(u"id").toString();
    QVERIFY(saved.value(u"text").toString().toLower().contains(u"forward"));
    QVERIFY(shot(app, QStringLiteral("05-saved")));

    // The search finds a spoken word.
    QVERIFY(app.send(QStringLiteral("search forward")).value(u"ok").toBool());
    QVERIFY(app.waitFor([](const QJsonObject &s) { return joined(s.value(u"results")).contains(autoTitle); }));
    QVERIFY(shot(app, QStringLiteral("06-search")));
    app.send(QStringLiteral("search "));

    // A question in the live chat gets the streamed answer.
    QVERIFY(app.send(QStringLiteral("select live")).value(u"ok").toBool());
    QVERIFY2(app.send(QStringLiteral("set tovra::ChatInputField How far does the robot go?")).value(u"ok").toBool(),
             qPrintable(joined(app.send(QStringLiteral("widgets")).value(u"widgets"))));
    QJsonObject sent = app.send(QStringLiteral("click Send"));
    if (!sent.value(u"ok").toBool())
        sent = app.send(QStringLiteral("click 送信"));
    QVERIFY2(sent.value(u"ok").toBool(), qPrintable(joined(app.send(QStringLiteral("widgets")).value(u"widgets"))));
    QVERIFY2(app.waitFor(
                 [](const QJsonObject &s) { return joined(s.value(u"chat")).contains(answerPieces.join(QString())); }),
             qPrintable(QString::fromUtf8(QJsonDocument(app.last()).toJson())));
    QVERIFY(shot(app, QStringLiteral("07-chat")));

    // The tray menu's "設定…" shows the window and then the settings window.
    QVERIFY(app.send(QStringLiteral("menu settings")).value(u"ok").toBool());
    QVERIFY(app.waitFor(
        [](const QJsonObject &s) { return s.value(u"windows").toArray().contains(QStringLiteral("settingsWindow")); },
        10000));
    QVERIFY(shot(app, QStringLiteral("08-settings")));

    // Quit as the menu does.
    QVERIFY(app.send(QStringLiteral("quit")).value(u"ok").toBool());
    QVERIFY(app.process()->waitForFinished(15000));
    QCOMPARE(app.process()->exitStatus(), QProcess::NormalExit);
    QCOMPARE(app.process()->exitCode(), 0);
}

void TestEndToEnd::secondRunFindsEverythingAgain()
{
    QVERIFY(!m_sessionID.isEmpty());
    Program app(launch({}));
    QVERIFY(app.process()->waitForStarted());
    QVERIFY(app.waitFor([&](const QJsonObject &s) { return joined(s.value(u"listed")).contains(autoTitle); }, 30000));
    QVERIFY(app.last().value(u"onboarded").toBool());
    QCOMPARE(app.last().value(u"windows").toArray().size(), 1); // no onboarding this time
    QVERIFY(app.send(QStringLiteral("select ") + m_sessionID).value(u"ok").toBool());
    QVERIFY(shot(app, QStringLiteral("09-second-run-saved")));
    QVERIFY(app.send(QStringLiteral("search meters")).value(u"ok").toBool());
    QVERIFY(app.waitFor([](const QJsonObject &s) { return joined(s.value(u"results")).contains(autoTitle); }));
    QVERIFY(app.send(QStringLiteral("quit")).value(u"ok").toBool());
    QVERIFY(app.process()->waitForFinished(15000));
    QCOMPARE(app.process()->exitCode(), 0);
}

void TestEndToEnd::sigtermDuringARecordingIsRestored()
{
    Program app(launch({QStringLiteral("ORVANE_AUTOSTART=1")}));
    QVERIFY(app.process()->waitForStarted());
    QVERIFY(app.waitFor([](const QJsonObject &s) {
        return s.value(u"running").toBool() && joined(s.value(u"segments")).toLower().contains(u"forward");
    }));
    const QJsonArray before = app.last().value(u"segments").toArray();
    const qsizetype lines = before.size();
    app.process()->terminate();
    QVERIFY(app.process()->waitForFinished(15000));
    QCOMPARE(app.process()->exitCode(), 0);

    Program next(launch({}));
    QVERIFY(next.process()->waitForStarted());
    // The autosave is back (the settings start a recording at launch, which continues it).
    QVERIFY(next.waitFor([&](const QJsonObject &s) { return s.value(u"segments").toArray().size() >= lines; }, 30000));
    QCOMPARE(next.last().value(u"segments").toArray().first(), before.first());
    QVERIFY(shot(next, QStringLiteral("10-restored")));
    QVERIFY(next.send(QStringLiteral("quit")).value(u"ok").toBool());
    QVERIFY(next.process()->waitForFinished(15000));
}

// A recording from the sound server, not from a test file: the test speech is played into the
// private server's output, whose monitor the program records. The saved session keeps the audio
// file, and its view plays it through the real media backend.
void TestEndToEnd::liveRecordingKeepsItsAudio()
{
    QVERIFY(QFile::exists(speechDataFolder + QStringLiteral("goforward.raw")));
    {
        // Run on its own, the onboarding is behind it as after the first run.
        const auto store = SettingsStore::openFile(SettingsStore::standardPath());
        AppSettings(*store).setOnboardingCompleted(true);
    }
    // Under the sanitizers (the only build that reads it): Qt's FFmpeg plugin has no frame
    // pointers, and only the slow unwinder reaches the plugin frame that the suppressions of
    // tests/support/lsan.supp name for what it leaves at exit.
    QString asan = qEnvironmentVariable("ASAN_OPTIONS");
    asan += (asan.isEmpty() ? QString() : QStringLiteral(":")) + QStringLiteral("fast_unwind_on_malloc=0");
    Program app(launch({QStringLiteral("ORVANE_TESTWAV="), QStringLiteral("ASAN_OPTIONS=") + asan}));
    QVERIFY(app.process()->waitForStarted());
    QVERIFY(app.waitFor([](const QJsonObject &s) { return s.value(u"onboarded").toBool(); }, 30000));
    // A launch over a home that ended during a recording may go on with it: stop that first.
    if (app.send(QStringLiteral("state")).value(u"running").toBool()) {
        QVERIFY(app.send(QStringLiteral("record")).value(u"ok").toBool());
        QVERIFY(app.waitFor([](const QJsonObject &s) { return !s.value(u"running").toBool(); }));
    }
    // The lines already on screen (a live session restored from an earlier quit, which this
    // recording continues): the test speech must bring new ones.
    const qsizetype earlier = app.send(QStringLiteral("state")).value(u"segments").toArray().size();

    QVERIFY(app.send(QStringLiteral("record")).value(u"ok").toBool());
    QVERIFY2(app.waitFor([](const QJsonObject &s) { return s.value(u"running").toBool(); }),
             qPrintable(QString::fromUtf8(QJsonDocument(app.last()).toJson())));
    // The speech, again and again until its lines are in.
    QProcess speaker;
    speaker.setProcessChannelMode(QProcess::ForwardedChannels);
    const auto speak = [&] {
        speaker.start(QStringLiteral("paplay"),
                      {QStringLiteral("--device=tovra_test_output"), m_dir.filePath(QStringLiteral("speech.wav"))});
    };
    QObject::connect(&speaker, &QProcess::finished, &speaker, speak);
    speak();
    QVERIFY(speaker.waitForStarted());
    const bool heard = app.waitFor(
        [&](const QJsonObject &s) {
            return joined(QJsonArray::fromStringList(s.value(u"segments").toVariant().toStringList().mid(earlier)))
                .toLower()
                .contains(u"forward");
        },
        90000);
    QObject::disconnect(&speaker, &QProcess::finished, nullptr, nullptr);
    speaker.kill();
    speaker.waitForFinished();
    QVERIFY2(heard, qPrintable(QString::fromUtf8(QJsonDocument(app.last()).toJson())));
    QVERIFY(shot(app, QStringLiteral("11-live-from-sound-server")));

    // Stop: the session in the history holds the new lines and names its audio file.
    const QString lastLine = app.last().value(u"segments").toArray().last().toString();
    QVERIFY(app.send(QStringLiteral("record")).value(u"ok").toBool());
    QJsonObject saved;
    QVERIFY2(app.waitFor([&](const QJsonObject &s) {
        if (s.value(u"running").toBool())
            return false;
        for (const QJsonValue &session : s.value(u"sessions").toArray())
            if (session.toObject().value(u"text").toString().contains(lastLine))
                saved = session.toObject();
        return !saved.isEmpty();
    }),
             qPrintable(QString::fromUtf8(QJsonDocument(app.last()).toJson())));
    const QString audio = saved.value(u"audio").toString();
    QVERIFY2(!audio.isEmpty(), qPrintable(QString::fromUtf8(QJsonDocument(saved).toJson())));
    setEnv("XDG_DATA_HOME", m_dir.filePath(QStringLiteral("data")));
    const std::optional<QString> path = SessionPersistence::audioFilePath(audio);
    QVERIFY(path);
    QVERIFY2(QFileInfo(*path).size() > 4096, qPrintable(*path));

    // Its view plays the file: the length is the recording's and the position moves on.
    const QJsonObject selected = app.send(QStringLiteral("select ") + saved.value(u"id").toString());
    QVERIFY2(selected.value(u"ok").toBool(), qPrintable(QString::fromUtf8(QJsonDocument(selected).toJson())));
    QVERIFY2(app.waitFor(
                 [](const QJsonObject &s) { return s.value(u"player").toObject().value(u"duration").toDouble() > 2.0; },
                 20000),
             qPrintable(QString::fromUtf8(QJsonDocument(app.last()).toJson())));
    QVERIFY(app.send(QStringLiteral("click playButton")).value(u"ok").toBool());
    QVERIFY2(app.waitFor(
                 [](const QJsonObject &s) {
                     const QJsonObject player = s.value(u"player").toObject();
                     return player.value(u"playing").toBool() && player.value(u"position").toDouble() > 0.5;
                 },
                 20000),
             qPrintable(QString::fromUtf8(QJsonDocument(app.last()).toJson())));
    // Through the program's media backend, the only one it loaded.
    QCOMPARE(loadedMediaPlugins(app.process()->processId()), QStringList{QStringLiteral("libffmpegmediaplugin.so")});
    QVERIFY(shot(app, QStringLiteral("12-saved-plays-its-audio")));
    QVERIFY(app.send(QStringLiteral("click playButton")).value(u"ok").toBool());
    QVERIFY(app.send(QStringLiteral("quit")).value(u"ok").toBool());
    QVERIFY(app.process()->waitForFinished(15000));
    QCOMPARE(app.process()->exitCode(), 0);
}

// The test speech recorded through the Whisper engine, whose runtime is a local Whisper server
// that answers with the clips' known words and times: the live and the final lines, with their
// times in the recording, reach the session, the window and the saved session; a stretch the
// server's measures call no speech does not.
void TestEndToEnd::whisperServerTranscribes_data()
{
    QTest::addColumn<QString>("locale");
    QTest::addColumn<FakeWhisperServer::Shape>("shape");
    QTest::addColumn<QStringList>("lines");
    QTest::addColumn<QString>("ghost");
    QTest::newRow("English, a faster-whisper server")
        << "en-US" << FakeWhisperServer::Shape::SegmentWords
        << QStringList{QStringLiteral("go forward ten meters"), QStringLiteral("go somewhere and do something")}
        << "ghost";
    QTest::newRow("Japanese, OpenAI's answer")
        << "ja-JP" << FakeWhisperServer::Shape::TopLevelWords
        << QStringList{QStringLiteral("前へ進んで十メートル"), QStringLiteral("どこかへ行って何かをして")} << "幽霊";
}

void TestEndToEnd::whisperServerTranscribes()
{
    QFETCH(QString, locale);
    QFETCH(FakeWhisperServer::Shape, shape);
    QFETCH(QStringList, lines);
    QFETCH(QString, ghost);
    FakeWhisperServer whisper;
    QVERIFY(whisper.listen());
    whisper.models = {QStringLiteral("Systran/faster-whisper-small")};
    whisper.answerKnownClips(shape);
    {
        const auto defaults = SettingsStore::openFile(SettingsStore::standardPath());
        AppSettings settings(*defaults);
        settings.setLocaleID(locale);
        settings.setEngine(STTEngineKind::Whisper);
        settings.setWhisperServerURL(whisper.address());
        settings.setWhisperServerModel(QStringLiteral("Systran/faster-whisper-small"));
        settings.setOnboardingCompleted(true); // done by the first run; so also when run alone
    }
    // Where each clip's first and last word are in the recording (each clip is followed by two
    // seconds of silence).
    QList<std::pair<double, double>> spans;
    double offset = 0;
    for (const KnownClip &clip : knownClips()) {
        spans.append({offset + clip.english.first().start, offset + clip.english.last().end});
        offset += double(QFileInfo(speechDataFolder + clip.file).size()) / 32000.0 + 2.0;
    }

    // A program an earlier test left running would share the home: end it first. A live
    // session an earlier test left (its autosave) would be continued: start afresh.
    for (QProcess *earlier : findChildren<QProcess *>()) {
        if (earlier->state() == QProcess::NotRunning)
            continue;
        earlier->terminate();
        QVERIFY(earlier->waitForFinished(15000));
    }
    QDirIterator autosaves(m_dir.path(), {QStringLiteral("current-session.json")}, QDir::Files,
                           QDirIterator::Subdirectories);
    while (autosaves.hasNext())
        QVERIFY(QFile::remove(autosaves.next()));

    Program app(launch({}));
    QVERIFY(app.process()->waitForStarted());
    QVERIFY(app.waitFor([](const QJsonObject &s) { return s.value(u"onboarded").toBool(); }, 30000));
    QCOMPARE(app.last().value(u"liveLines").toArray().size(), 0);
    const qsizetype sessionsBefore = app.last().value(u"sessions").toArray().size();
    QStringList earlierSessions;
    for (const QJsonValue &session : app.last().value(u"sessions").toArray())
        earlierSessions << session.toObject().value(u"id").toString();
    QVERIFY(app.send(QStringLiteral("record")).value(u"ok").toBool());
    QVERIFY2(app.waitFor([&](const QJsonObject &s) { return s.value(u"segments").toArray().size() >= lines.size(); }),
             qPrintable(QString::fromUtf8(QJsonDocument(app.last()).toJson()) + app.log()));
    QVERIFY(shot(app, QStringLiteral("11-whisper-") + locale));
    auto compareLines = [&](const QJsonArray &got) {
        QVERIFY2(got.size() == lines.size(), QJsonDocument(got).toJson().constData());
        for (qsizetype i = 0; i < lines.size(); ++i) {
            const QJsonObject line = got.at(i).toObject();
            QCOMPARE(line.value(u"text").toString(), lines.at(i));
            QCOMPARE(line.value(u"engine").toString(), QStringLiteral("WhisperKit"));
            QVERIFY2(std::abs(line.value(u"start").toDouble() - spans.at(i).first) < 0.25,
                     qPrintable(QString::number(line.value(u"start").toDouble())));
            QVERIFY2(std::abs(line.value(u"end").toDouble() - spans.at(i).second) < 0.25,
                     qPrintable(QString::number(line.value(u"end").toDouble())));
        }
    };
    compareLines(app.last().value(u"liveLines").toArray());
    if (QTest::currentTestFailed())
        return;
    QVERIFY(!joined(app.last().value(u"segments")).contains(ghost));
    // Both passes went to the server: the live ones without word timings, the final ones with.
    QCOMPARE(whisper.malformed(), 0);
    int finals = 0;
    for (const TranscriptionRequest &request : whisper.transcriptions()) {
        QCOMPARE(request.fields.value("language"), QByteArrayList{locale.left(2).toUtf8()});
        QCOMPARE(request.fields.value("model"), QByteArrayList{"Systran/faster-whisper-small"});
        finals += request.wordTimings() ? 1 : 0;
    }
    QCOMPARE(finals, int(lines.size()));
    QVERIFY(whisper.transcriptions().size() > lines.size());

    // Stopped, the session is saved with the same lines and times.
    QVERIFY(app.send(QStringLiteral("record")).value(u"ok").toBool());
    QVERIFY2(app.waitFor([&](const QJsonObject &s) {
        return !s.value(u"running").toBool() && s.value(u"sessions").toArray().size() > sessionsBefore;
    }),
             qPrintable(QString::fromUtf8(QJsonDocument(app.last()).toJson())));
    QJsonArray saved;
    for (const QJsonValue &session : app.last().value(u"sessions").toArray()) {
        if (!earlierSessions.contains(session.toObject().value(u"id").toString()))
            saved = session.toObject().value(u"lines").toArray();
    }
    compareLines(saved);
    if (QTest::currentTestFailed())
        return;
    QVERIFY(shot(app, QStringLiteral("12-whisper-saved-") + locale));
    QVERIFY(app.send(QStringLiteral("quit")).value(u"ok").toBool());
    QVERIFY(app.process()->waitForFinished(15000));
    QCOMPARE(app.process()->exitCode(), 0);
}

QTEST_GUILESS_MAIN(TestEndToEnd)
#include "tst_e2e.moc"
