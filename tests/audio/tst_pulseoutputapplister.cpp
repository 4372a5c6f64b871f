/*
 * Tests the listing of applications that play sound, against a running PulseAudio daemon. Real
 * paplay processes play a long quiet WAV file with chosen stream properties, and the test waits
 * for their streams to show up in an unfiltered listing before it asks the lister under test.
 * Other cases point PULSE_SERVER at a socket that is absent or mute to check the error codes, and
 * fork a child to check how processes of one program are grouped. The server address is saved once
 * at the start and put back after each test, since the environment is shared by the whole process.
 */
#include "audio/audiosourceclassifier.h"
#include "platform/pulseconnection.h"
#include "platform/pulseoutputapplister.h"
#include "silentsocket.h"
#include "testsupport.h"

#include <QCoreApplication>
#include <QDataStream>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

#include <algorithm>
#include <csignal>
#include <memory>

#include <sys/wait.h>
#include <unistd.h>

using namespace tovra;
using namespace std::chrono_literals;

namespace {

// Has to match the identifier the lister leaves out by default, or the marked stream in
// listsOtherApplications would be listed as a second application.
const QString ownAppID = QStringLiteral("jp.co.kelb.Tovra");

// A WAV file of quiet 16 kHz mono audio, long enough to outlast every test (the null sink plays
// it in real time).
bool writeWAV(const QString &path, int seconds)
{
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        return false;
    // Two bytes per mono 16-bit frame: 120 seconds give 1,920,000 frames and 3,840,000 data bytes.
    const quint32 frames = quint32(seconds) * 16000;
    const quint32 dataBytes = frames * 2;
    QDataStream out(&file);
    // QDataStream writes big-endian unless told otherwise, while RIFF numbers are little-endian.
    out.setByteOrder(QDataStream::LittleEndian);
    // Raw writes for the tags, because the stream operator would put a length before each string.
    out.writeRawData("RIFF", 4);
    // The RIFF size counts what follows it: 4 bytes of WAVE, 24 of the format chunk, 8 of the data
    // chunk's header, then the samples.
    out << quint32(36 + dataBytes);
    out.writeRawData("WAVEfmt ", 8);
    // Format chunk: 16 bytes long, PCM, one channel, 16000 frames and 32000 bytes a second, 2
    // bytes a frame, 16 bits a sample.
    out << quint32(16) << quint16(1) << quint16(1) << quint32(16000) << quint32(32000) << quint16(2) << quint16(16);
    out.writeRawData("data", 4);
    out << dataBytes;
    // The sign flips every 20 frames, so a period is 40 frames: a 400 Hz square wave.
    for (quint32 i = 0; i < frames; ++i)
        out << qint16((i / 20) % 2 ? 300 : -300);
    // The flush brings out write errors that buffering would hide until the file is closed.
    return out.status() == QDataStream::Ok && file.flush();
}

// paplay playing the file into the default sink, with stream properties of the test's choice.
class Player
{
public:
    // A failed start is not reported here; callers check isRunning() before they rely on pid().
    Player(const QString &wav, const QStringList &properties)
    {
        QStringList arguments{QStringLiteral("--client-name=tovra-test-player")};
        for (const QString &property : properties)
            arguments << QStringLiteral("--property=") + property;
        arguments << wav;
        m_process.setProcessChannelMode(QProcess::ForwardedChannels);
        m_process.start(QStringLiteral("paplay"), arguments);
        m_process.waitForStarted(10000);
    }
    Player(const Player &) = delete;
    Player &operator=(const Player &) = delete;
    ~Player()
    {
        // The wait after the kill reaps the process, so none outlives its Player.
        m_process.kill();
        m_process.waitForFinished(10000);
    }

    bool isRunning() const { return m_process.state() == QProcess::Running; }
    // QProcess gives 0 once the process has ended, so this identifies the stream only while it
    // plays.
    qint64 pid() const { return m_process.processId(); }

private:
    QProcess m_process;
};

// A lister that leaves nothing out, to see every stream the server has.
Result<QList<OutputApp>> everyStream()
{
    // Both exclusions are switched off, because streamsUp also waits for streams that the default
    // options would leave out.
    PulseOutputAppLister::Options options;
    options.ownAppID.clear();
    options.ownPID = 0;
    return PulseOutputAppLister(options).currentOutputApps();
}

// Waits until the server has the streams of all these processes.
bool streamsUp(const QList<qint64> &pids)
{
    // A running paplay may not have connected yet, so the server is asked repeatedly. A failed
    // query counts as not yet, and one missing process is enough to go on waiting.
    return test::spinUntil([&] {
        const Result<QList<OutputApp>> apps = everyStream();
        if (!apps)
            return false;
        for (const qint64 pid : pids) {
            if (std::none_of(apps.value().begin(), apps.value().end(),
                             [pid](const OutputApp &app) { return app.pid == pid; }))
                return false;
        }
        return true;
    });
}

} // namespace

// QtTest stores table columns as QVariant, which needs these types declared.
Q_DECLARE_METATYPE(std::optional<QString>)
Q_DECLARE_METATYPE(AudioSourceKind)

namespace QTest {

// Lets a failed QCOMPARE print the value. The quotes tell an empty string from no value, and the
// result is allocated with new[], as QtTest expects to free it.
template<>
char *toString(const std::optional<QString> &value)
{
    return value ? toString(QStringLiteral("\"%1\"").arg(*value)) : qstrdup("none");
}

} // namespace QTest

class TestPulseOutputAppLister : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void cleanup();

    void listsOtherApplications_data();
    void listsOtherApplications();
    void leavesOutItsOwnProcess();
    void serverUnreachable_data();
    void serverUnreachable();
    void sameProgramProcesses();

private:
    QTemporaryDir m_dir;
    QString m_wav;
    QByteArray m_server;
};

void TestPulseOutputAppLister::initTestCase()
{
    TOVRA_REQUIRE_DAEMON("TOVRA_TEST_PULSE", "PulseAudio daemon");
    m_server = qgetenv("PULSE_SERVER");
    QVERIFY(m_dir.isValid());
    m_wav = m_dir.filePath(QStringLiteral("quiet.wav"));
    QVERIFY(writeWAV(m_wav, 120));
}

void TestPulseOutputAppLister::cleanup()
{
    qputenv("PULSE_SERVER", m_server);
}

void TestPulseOutputAppLister::listsOtherApplications_data()
{
    QTest::addColumn<QStringList>("properties");
    QTest::addColumn<std::optional<QString>>("appID");
    QTest::addColumn<std::optional<QString>>("name");
    QTest::addColumn<std::optional<QString>>("binary");
    QTest::addColumn<AudioSourceKind>("kind");

    using Text = std::optional<QString>;
    // libpulse names the program by its executable; paplay is often a link to pacat.
    const Text paplay =
        QFileInfo(QStandardPaths::findExecutable(QStringLiteral("paplay"))).canonicalFilePath().section(u'/', -1);
    QTest::newRow("identifier of the stream")
        << QStringList{QStringLiteral("application.name=SomeApp"), QStringLiteral("application.id=org.videolan.vlc")}
        << Text(QStringLiteral("org.videolan.vlc")) << Text(QStringLiteral("SomeApp")) << paplay
        << AudioSourceKind::Media;
    // The stream's own binary property replaces the executable's name, and with no identifier the
    // kind has to come from that binary.
    QTest::newRow("known program without an identifier")
        << QStringList{QStringLiteral("application.name=Firefox"), QStringLiteral("application.process.binary=firefox")}
        << Text() << Text(QStringLiteral("Firefox")) << Text(QStringLiteral("firefox")) << AudioSourceKind::Browser;
    // The portal's identifier wins over the application.id that the stream also carries.
    QTest::newRow("Flatpak application through the portal")
        << QStringList{QStringLiteral("application.name=Spotify"), QStringLiteral("application.id=spotify"),
                       QStringLiteral("pipewire.access.portal.app_id=com.spotify.Client")}
        << Text(QStringLiteral("com.spotify.Client")) << Text(QStringLiteral("Spotify")) << paplay
        << AudioSourceKind::Media;
    // An empty application.name has to come out as no name, not as an empty one.
    QTest::newRow("unknown program") << QStringList{QStringLiteral("application.name=")} << Text() << Text() << paplay
                                     << AudioSourceKind::Other;
}

void TestPulseOutputAppLister::listsOtherApplications()
{
    QFETCH(QStringList, properties);
    QFETCH(std::optional<QString>, appID);
    QFETCH(std::optional<QString>, name);
    QFETCH(std::optional<QString>, binary);
    QFETCH(AudioSourceKind, kind);

    // Beside it, a stream marked as this program's own, as the capture layer marks its streams.
    const Player player(m_wav, properties);
    const Player own(m_wav, {QStringLiteral("application.name=Tovra"), QStringLiteral("application.id=") + ownAppID});
    QVERIFY(player.isRunning() && own.isRunning());
    // Waiting for both matters: were the own stream not up yet, the single result below would not
    // show that it was left out.
    QVERIFY(streamsUp({player.pid(), own.pid()}));

    const Result<QList<OutputApp>> listed = PulseOutputAppLister().currentOutputApps();

    QVERIFY2(listed, qPrintable(listed.ok() ? QString() : listed.error().message));
    QCOMPARE(listed.value().size(), 1);
    const OutputApp &app = listed.value().front();
    QCOMPARE(app.pid, player.pid());
    QCOMPARE(app.processIDs, QList<qint64>{player.pid()}); // its parent, the test, is another program
    QCOMPARE(app.appID, appID);
    QCOMPARE(app.name, name);
    QCOMPARE(app.binary, binary);
    // The kind is reached in steps: an identifier is resolved from the stream's or the binary,
    // normalized if there is one, then classified. For the Firefox row only the binary "firefox"
    // leads to Browser; a missing identifier is passed on as it is.
    std::optional<QString> resolved = AudioSourceClassifier::resolvedAppID(app.appID, app.binary);
    if (resolved)
        resolved = AudioSourceClassifier::normalizedAppID(*resolved);
    QCOMPARE(AudioSourceClassifier::kindForAppID(resolved), kind);
}

void TestPulseOutputAppLister::leavesOutItsOwnProcess()
{
    const Player player(m_wav, {QStringLiteral("application.id=org.videolan.vlc")});
    QVERIFY(player.isRunning());
    QVERIFY(streamsUp({player.pid()}));

    PulseOutputAppLister::Options options;
    // Only the process id can exclude this player, as the same application.id is listed under the
    // default options in the test above.
    options.ownPID = player.pid();
    const Result<QList<OutputApp>> listed = PulseOutputAppLister(options).currentOutputApps();

    QVERIFY(listed);
    QCOMPARE(listed.value().size(), 0);
}

void TestPulseOutputAppLister::serverUnreachable_data()
{
    QTest::addColumn<bool>("listening"); // false: no socket at all; true: one that never answers
    QTest::addColumn<int>("failure");

    QTest::newRow("no server") << false << int(PulseConnection::Failure::Unreachable);
    QTest::newRow("server never answers") << true << int(PulseConnection::Failure::TimedOut);
}

void TestPulseOutputAppLister::serverUnreachable()
{
    QFETCH(bool, listening);
    QFETCH(int, failure);

    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString path = dir.filePath(QStringLiteral("native"));
    std::unique_ptr<test::SilentSocket> socket;
    if (listening) {
        socket = std::make_unique<test::SilentSocket>(path, true);
        QVERIFY(socket->isReady());
    }
    test::setEnv("PULSE_SERVER", QStringLiteral("unix:") + path);
    PulseOutputAppLister::Options options;
    // Bounds the wait on the mute socket, which accepts the connection but never replies.
    options.timeout = 300ms;

    const Result<QList<OutputApp>> listed = PulseOutputAppLister(options).currentOutputApps();

    QVERIFY(!listed);
    QCOMPARE(listed.error().code, failure);
    QVERIFY(!listed.error().message.isEmpty());
}

void TestPulseOutputAppLister::sameProgramProcesses()
{
    // A child of this test runs the same executable; the test's own parent (CTest, a shell) does
    // not, so the walk stops at the test.
    const pid_t child = ::fork();
    QVERIFY(child >= 0);
    // The child must never return into the test runner. It sleeps until killed, and _exit would
    // skip destructors and buffers copied from the parent.
    if (child == 0) {
        ::pause();
        ::_exit(0);
    }
    const qint64 self = QCoreApplication::applicationPid();
    // Asked while the child still lives. It is killed and reaped before the checks, since a
    // failing QCOMPARE returns at once and would leave it behind; reaping also makes its id vanish
    // for the last check.
    const QList<qint64> line = PulseOutputAppLister::sameProgramProcesses(child);
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);

    // The order counts: the process asked about comes first, then its parent.
    QCOMPARE(line, (QList<qint64>{child, self}));
    // A process that is gone is just itself.
    QCOMPARE(PulseOutputAppLister::sameProgramProcesses(child), QList<qint64>{child});
}

QTEST_GUILESS_MAIN(TestPulseOutputAppLister)
#include "tst_pulseoutputapplister.moc"
