/*
 * Checks how access to the microphone and to system audio is granted or refused, depending on what
 * a PulseAudio server offers. Most tests ask a running server, whose devices are taken away
 * through pactl; others point PULSE_SERVER at a socket that gives no answer, or judge a server
 * state built by hand. Requests are coroutines, which ask() drives through the event loop until
 * they finish. The environment variable and the server's devices are shared by the tests, so
 * cleanup() restores both after each one.
 */
#include "core/text/catalogue.h"
#include "platform/pulsepermissions.h"
#include "platform/pulseserverprobe.h"
#include "silentsocket.h"
#include "testsupport.h"

#include <QCoreApplication>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>

using namespace tovra;
using namespace std::chrono_literals;

namespace {

// The names run-with-daemons.sh gives the server's devices.
const QString testSink = QStringLiteral("tovra_test_output");
// Served by a sine generator, so the tests need no real microphone.
const QString testSource = QStringLiteral("tovra_test_input");
// PulseAudio names the monitor of a sink after the sink, with ".monitor" added.
const QString testMonitor = QStringLiteral("tovra_test_output.monitor");

enum class Request { Microphone, SystemAudio };

// The answer of a request together with the thread on which its caller went on.
struct Observed
{
    PermissionAnswer answer;
    bool resumedOnMainThread = false;
};

// The coroutine keeps only the pointer, so the Permissions object has to outlive the task. In
// ask() it does, unless the guard runs out first, since the caller holds it throughout.
Task<Observed> askAndObserve(Permissions *permissions, Request request)
{
    Observed observed;
    // Not a conditional expression: g++ 12 destroys a co_await's result inside one too early.
    if (request == Request::Microphone)
        observed.answer = co_await permissions->requestMicrophone();
    else
        observed.answer = co_await permissions->requestScreenRecording();
    // Read after the co_await, so it tells where the coroutine was resumed and not where it was
    // started. Callers may touch main-thread objects straight after the wait only if this holds.
    observed.resumedOnMainThread = QThread::currentThread() == QCoreApplication::instance()->thread();
    co_return observed;
}

// The answer of one request, driven by the event loop; nothing when the guard ran out first.
std::optional<Observed> ask(Permissions &permissions, Request request)
{
    auto probe = test::startTask(askAndObserve(&permissions, request));
    // An exception in the task also gives nothing, so an empty result means either no answer in
    // time or an error instead of an answer.
    if (!test::spinUntil([&] { return probe->done; }) || probe->error)
        return std::nullopt;
    return probe->value;
}

// Filling the placeholder with an empty string leaves the fixed part of the message, up to and
// including the colon and the space. This works as a prefix because the placeholder stands at the
// very end.
QString connectReasonPrefix()
{
    return Tr::tr("サウンドサーバー(PulseAudio / PipeWire)に接続できません: %1").arg(QString());
}

// Runs pactl against the test server; true when it succeeded.
bool pactl(const QStringList &arguments)
{
    QProcess process;
    // load-module prints the module's index; only errors are of interest.
    process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    process.setStandardOutputFile(QProcess::nullDevice());
    process.start(QStringLiteral("pactl"), arguments);
    // False when pactl could not be started, ran for more than 30 seconds, crashed or returned an
    // error code. The exit code means something only after a normal exit, so that is checked
    // first. The child inherits this process's environment and so talks to the server PULSE_SERVER
    // names at that moment.
    return process.waitForFinished(30000) && process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0;
}

// The monitor flag follows from the sink name, so the two can't contradict each other: no sink
// gives an input, any sink gives its monitor.
PulseSource source(const QString &name, const QString &monitoredSink = QString())
{
    PulseSource result;
    result.name = name;
    result.isMonitor = !monitoredSink.isEmpty();
    result.monitoredSink = monitoredSink;
    return result;
}

// The default names are taken as given and need not occur in sources, which lets a row describe a
// default device that has disappeared.
PulseServerState serverState(const QString &defaultSink, const QString &defaultSource,
                             const QList<PulseSource> &sources)
{
    PulseServerState state;
    state.serverName = QStringLiteral("pulseaudio");
    state.defaultSink = defaultSink;
    state.defaultSource = defaultSource;
    state.sources = sources;
    return state;
}

} // namespace

// The macros have to stand outside any namespace and before the first use of the types as test
// data columns.
Q_DECLARE_METATYPE(Request)
Q_DECLARE_METATYPE(PulseServerState)

class TestPulsePermissions : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void cleanup();

    void probeSeesTheServer();
    void grantedWithTheServerUp_data();
    void grantedWithTheServerUp();
    void unreachableServer_data();
    void unreachableServer();
    void serverMissingADevice_data();
    void serverMissingADevice();
    void devicesChosenFromTheServerState_data();
    void devicesChosenFromTheServerState();

private:
    // The address of the test server as the environment gave it, put back after a test has
    // replaced it.
    QByteArray m_server;
};

void TestPulsePermissions::initTestCase()
{
    TOVRA_REQUIRE_DAEMON("TOVRA_TEST_PULSE", "PulseAudio daemon");
    m_server = qgetenv("PULSE_SERVER");
    // With no address the client library would look for the user's own sound server, and the tests
    // would then unload its modules and change its default devices.
    QVERIFY(!m_server.isEmpty());
}

void TestPulsePermissions::cleanup()
{
    // Has to come first: both the probe and pactl below find the server through this variable, and
    // the unreachable-server test leaves it pointing to a dead socket.
    qputenv("PULSE_SERVER", m_server);
    // Put back what a test took away from the server, so each test starts from the same devices.
    const PulseServerState state = PulseServerProbe::query();
    QVERIFY2(state.answered(), qPrintable(state.errorText));
    // The state lists sources only, so the monitor stands for its sink; loading the null sink
    // brings both back.
    if (!state.findSource(testMonitor)) {
        QVERIFY(pactl({QStringLiteral("load-module"), QStringLiteral("module-null-sink"),
                       QStringLiteral("sink_name=") + testSink}));
    }
    if (!state.findSource(testSource)) {
        QVERIFY(pactl({QStringLiteral("load-module"), QStringLiteral("module-sine-source"),
                       QStringLiteral("source_name=") + testSource, QStringLiteral("rate=16000"),
                       QStringLiteral("frequency=440")}));
    }
    // The defaults come last, since they can only name devices that exist. They are set even when
    // nothing was reloaded, because the server picks another default by itself when one goes away.
    QVERIFY(pactl({QStringLiteral("set-default-sink"), testSink}));
    QVERIFY(pactl({QStringLiteral("set-default-source"), testSource}));
}

void TestPulsePermissions::probeSeesTheServer()
{
    const PulseServerState state = PulseServerProbe::query();

    QVERIFY2(state.answered(), qPrintable(state.errorText));
    QVERIFY(state.errorText.isEmpty());
    QVERIFY(!state.serverName.isEmpty());
    QCOMPARE(state.defaultSink, testSink);
    QCOMPARE(state.defaultSource, testSource);
    // Exactly the generated input and the null sink's monitor. Any further device would make the
    // choice of the defaults ambiguous for the other tests.
    QCOMPARE(state.sources.size(), 2);

    const PulseSource *input = state.findSource(testSource);
    QVERIFY(input);
    QVERIFY(!input->isMonitor);
    QVERIFY(input->monitoredSink.isEmpty());
    const PulseSource *monitor = state.findSource(testMonitor);
    QVERIFY(monitor);
    QVERIFY(monitor->isMonitor);
    QCOMPARE(monitor->monitoredSink, testSink);

    // Compares addresses, not contents: both ways of looking must lead to the same entry of the
    // state's list. The pointers are therefore good only as long as the state is.
    QCOMPARE(state.microphone(), input);
    QCOMPARE(state.outputMonitor(), monitor);
}

void TestPulsePermissions::grantedWithTheServerUp_data()
{
    QTest::addColumn<Request>("request");
    QTest::newRow("microphone") << Request::Microphone;
    QTest::newRow("system audio") << Request::SystemAudio;
}

void TestPulsePermissions::grantedWithTheServerUp()
{
    QFETCH(Request, request);
    PulsePermissions permissions;

    const std::optional<Observed> observed = ask(permissions, request);

    QVERIFY(observed);
    QVERIFY(observed->resumedOnMainThread);
    QVERIFY2(observed->answer.granted, qPrintable(observed->answer.reason));
    // A granted request carries no reason; the text is only for refusals.
    QCOMPARE(observed->answer.reason, QString());
}

void TestPulsePermissions::unreachableServer_data()
{
    QTest::addColumn<Request>("request");
    QTest::addColumn<QString>("socket"); // "none", "refusing" or "silent"
    QTest::addColumn<QString>("detail"); // the expected end of the reason; empty: any

    // The timeout has a fixed text of its own, so it can be compared in full. The other two
    // failures leave detail empty, and their rows only ask for some reason after the prefix.
    const QString noAnswer = Tr::tr("応答がありません");
    // Two requests with three kinds of socket make six rows.
    for (const auto &[name, request] :
         {std::pair{"microphone", Request::Microphone}, std::pair{"system audio", Request::SystemAudio}}) {
        QTest::addRow("%s, no socket", name) << request << QStringLiteral("none") << QString();
        QTest::addRow("%s, nobody listening", name) << request << QStringLiteral("refusing") << QString();
        // Connects, then waits for an answer that never comes: only the timeout ends it.
        QTest::addRow("%s, never answers", name) << request << QStringLiteral("silent") << noAnswer;
    }
}

void TestPulsePermissions::unreachableServer()
{
    QFETCH(Request, request);
    QFETCH(QString, socket);
    QFETCH(QString, detail);

    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString path = dir.filePath(QStringLiteral("native"));
    // Stays empty when there is to be no socket at all. Declared after the folder, it is closed
    // before the folder is deleted, and it lives until the answer has been checked.
    std::optional<test::SilentSocket> silent;
    if (socket != QLatin1String("none")) {
        silent.emplace(path, socket == QLatin1String("silent"));
        QVERIFY(silent->isReady());
    }
    // Has to be set before the request connects; cleanup() puts the real address back.
    test::setEnv("PULSE_SERVER", QStringLiteral("unix:") + path);
    // A short limit keeps the silent rows quick, as they end only when it runs out.
    PulsePermissions permissions(500ms);

    const std::optional<Observed> observed = ask(permissions, request);

    QVERIFY2(observed, "no answer before the guard ran out");
    QVERIFY(observed->resumedOnMainThread);
    QVERIFY(!observed->answer.granted);
    const QString &reason = observed->answer.reason;
    QVERIFY2(reason.startsWith(connectReasonPrefix()), qPrintable(reason));
    // What is left after the prefix is the detail, for the silent socket just the text of the
    // timeout.
    const QString given = reason.mid(connectReasonPrefix().size());
    QVERIFY2(!given.isEmpty(), qPrintable(reason));
    if (!detail.isEmpty())
        QCOMPARE(given, detail);
}

void TestPulsePermissions::serverMissingADevice_data()
{
    QTest::addColumn<QString>("module");
    QTest::addColumn<bool>("microphone");
    QTest::addColumn<bool>("systemAudio");

    // Without its input the server falls back to the sink's monitor as the default source,
    // which must not count as a microphone.
    QTest::newRow("no input") << QStringLiteral("module-sine-source") << false << true;
    // Unloading the null sink takes its monitor along, so system audio has nothing to record while
    // the generated input stays.
    QTest::newRow("no output") << QStringLiteral("module-null-sink") << true << false;
}

void TestPulsePermissions::serverMissingADevice()
{
    QFETCH(QString, module);
    QFETCH(bool, microphone);
    QFETCH(bool, systemAudio);

    // Given a name instead of an index, pactl unloads the instances of that module. cleanup() sees
    // the missing device and loads it again.
    QVERIFY(pactl({QStringLiteral("unload-module"), module}));
    PulsePermissions permissions;

    const std::optional<Observed> mic = ask(permissions, Request::Microphone);
    const std::optional<Observed> system = ask(permissions, Request::SystemAudio);

    QVERIFY(mic && system);
    QCOMPARE(mic->answer.granted, microphone);
    QCOMPARE(system->answer.granted, systemAudio);
    // Each refusal has its own text, which tells the user which device to choose; the side still
    // present must have none.
    QCOMPARE(mic->answer.reason,
             microphone ? QString()
                        : Tr::tr("マイク(既定の入力)が見つかりません。サウンドの設定で入力装置を選んでください。"));
    QCOMPARE(
        system->answer.reason,
        systemAudio
            ? QString()
            : Tr::tr(
                "システム音声を取り込むモニター入力が見つかりません。サウンドの設定で出力装置を確認してください。"));
}

void TestPulsePermissions::devicesChosenFromTheServerState_data()
{
    QTest::addColumn<PulseServerState>("state");
    QTest::addColumn<QString>("microphone"); // empty: none
    QTest::addColumn<QString>("outputMonitor"); // empty: none

    const PulseSource mic = source(QStringLiteral("mic"));
    const PulseSource speakersMonitor = source(QStringLiteral("speakers.monitor"), QStringLiteral("speakers"));
    const PulseSource hdmiMonitor = source(QStringLiteral("hdmi.monitor"), QStringLiteral("hdmi"));

    QTest::newRow("input and monitor") << serverState(QStringLiteral("speakers"), QStringLiteral("mic"),
                                                      {speakersMonitor, mic})
                                       << QStringLiteral("mic") << QStringLiteral("speakers.monitor");
    // The input "mic" is in the list but is not taken in place of the default: the user's choice
    // counts, even when it yields no microphone. The next two rows hold to the same rule for a
    // default that has gone and for none at all.
    QTest::newRow("default source is a monitor")
        << serverState(QStringLiteral("speakers"), QStringLiteral("speakers.monitor"), {speakersMonitor, mic})
        << QString() << QStringLiteral("speakers.monitor");
    QTest::newRow("default source is gone")
        << serverState(QStringLiteral("speakers"), QStringLiteral("usb-mic"), {speakersMonitor, mic}) << QString()
        << QStringLiteral("speakers.monitor");
    QTest::newRow("no default source") << serverState(QStringLiteral("speakers"), QString(), {speakersMonitor, mic})
                                       << QString() << QStringLiteral("speakers.monitor");
    // The other monitor stands first in the list, so taking the first one found would give
    // "hdmi.monitor" here.
    QTest::newRow("the default sink's monitor comes first")
        << serverState(QStringLiteral("speakers"), QStringLiteral("mic"), {hdmiMonitor, mic, speakersMonitor})
        << QStringLiteral("mic") << QStringLiteral("speakers.monitor");
    // Unlike the microphone, the monitor has a fallback: with none for the default sink, another
    // sink's monitor is accepted.
    QTest::newRow("only another sink's monitor")
        << serverState(QStringLiteral("speakers"), QStringLiteral("mic"), {mic, hdmiMonitor}) << QStringLiteral("mic")
        << QStringLiteral("hdmi.monitor");
    QTest::newRow("no monitor") << serverState(QStringLiteral("speakers"), QStringLiteral("mic"), {mic})
                                << QStringLiteral("mic") << QString();
    QTest::newRow("no sources") << serverState(QString(), QString(), {}) << QString() << QString();
}

void TestPulsePermissions::devicesChosenFromTheServerState()
{
    QFETCH(PulseServerState, state);
    QFETCH(QString, microphone);
    QFETCH(QString, outputMonitor);

    // A null pointer becomes an empty name, which is how the rows write "none".
    QCOMPARE(state.microphone() ? state.microphone()->name : QString(), microphone);
    QCOMPARE(state.outputMonitor() ? state.outputMonitor()->name : QString(), outputMonitor);
    // The answers are worked out from the state alone, without a connection, and are granted
    // exactly when the matching device was found.
    QCOMPARE(PulsePermissions::microphoneAnswer(state).granted, !microphone.isEmpty());
    QCOMPARE(PulsePermissions::systemAudioAnswer(state).granted, !outputMonitor.isEmpty());
}

QTEST_GUILESS_MAIN(TestPulsePermissions)
#include "tst_pulsepermissions.moc"
