// The audio player on the media framework: the program's choice of media backend, and a
// recording written as the session recorder writes it, played through that backend into the
// test's own sound server to its end.

#include "core/async/clock.h"
#include "platform/m4afile.h"
#include "testsupport.h"
#include "views/audioplayer.h"

#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <cmath>
#include <vector>

#include <sys/stat.h>

using namespace tovra;

namespace {

bool writeTone(const QString &path, double seconds)
{
    M4aWriter writer;
    if (!writer.open(path))
        return false;
    std::vector<float> samples(size_t(seconds * M4aWriter::sampleRate));
    for (size_t i = 0; i < samples.size(); ++i)
        samples[i] = 0.3f * float(std::sin(2 * M_PI * 440.0 * double(i) / M4aWriter::sampleRate));
    return writer.write(samples.data(), samples.size()) && writer.finish();
}

} // namespace

class TestAudioPlayback : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void playsToTheEnd();
    void seekBeforeLoadedIsApplied();
    void unreadableFile();
    void refusesWhatIsNoRegularFile_data();
    void refusesWhatIsNoRegularFile();

private:
    QTemporaryDir m_dir;
    QString m_file;
};

void TestAudioPlayback::initTestCase()
{
    // The program's choice, made as the program makes it before any media object exists; a
    // backend named in the environment stays.
    qputenv("QT_MEDIA_BACKEND", "gstreamer");
    chooseMediaBackend();
    QCOMPARE(qgetenv("QT_MEDIA_BACKEND"), QByteArray("gstreamer"));
    qunsetenv("QT_MEDIA_BACKEND");
    chooseMediaBackend();
    QCOMPARE(qgetenv("QT_MEDIA_BACKEND"), QByteArray("ffmpeg"));
    TOVRA_REQUIRE_DAEMON("TOVRA_TEST_PULSE", "PulseAudio daemon");
    QVERIFY(m_dir.isValid());
    m_file = m_dir.filePath(QStringLiteral("tone.m4a"));
    QVERIFY(writeTone(m_file, 1.5));
}

void TestAudioPlayback::playsToTheEnd()
{
    AudioPlayerModel player(makeMediaPlayerBackend(), Clock::system());
    QSignalSpy lengths(&player, &AudioPlayerModel::durationChanged);
    player.load(m_file);
    QVERIFY(lengths.wait(10000));
    QVERIFY2(player.duration() > 1.4 && player.duration() < 1.8, qPrintable(QString::number(player.duration())));
    // Through that backend, the only one loaded.
    QCOMPARE(test::loadedMediaPlugins(), QStringList{QStringLiteral("libffmpegmediaplugin.so")});

    QSignalSpy playing(&player, &AudioPlayerModel::isPlayingChanged);
    QSignalSpy positions(&player, &AudioPlayerModel::currentTimeChanged);
    player.play();
    QVERIFY(player.isPlaying());
    QVERIFY(player.timerRunning());
    QTRY_VERIFY_WITH_TIMEOUT(!player.isPlaying(), 15000);
    // The position moved while it played and went back to the start at the end.
    bool moved = false;
    for (const auto &args : positions)
        moved = moved || args.first().toDouble() > 0.2;
    QVERIFY(moved);
    QCOMPARE(player.currentTime(), 0.0);
    QVERIFY(!player.timerRunning());
}

void TestAudioPlayback::seekBeforeLoadedIsApplied()
{
    AudioPlayerModel player(makeMediaPlayerBackend(), Clock::system());
    QSignalSpy lengths(&player, &AudioPlayerModel::durationChanged);
    player.load(m_file);
    player.seek(1.0);
    if (lengths.isEmpty())
        QVERIFY(lengths.wait(10000));
    QCOMPARE(player.currentTime(), 1.0);
    player.seek(-5);
    QCOMPARE(player.currentTime(), 0.0);
    player.seek(99);
    QCOMPARE(player.currentTime(), player.duration());
}

void TestAudioPlayback::unreadableFile()
{
    const QString path = m_dir.filePath(QStringLiteral("not-audio.m4a"));
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write("this is not audio");
    file.close();
    AudioPlayerModel player(makeMediaPlayerBackend(), Clock::system());
    player.load(path);
    QTRY_VERIFY_WITH_TIMEOUT(!player.hasPlayer() && !player.isLoading(), 10000);
    QCOMPARE(player.duration(), 0.0);
    QVERIFY(player.isUnplayable());
    player.play();
    QVERIFY(!player.isPlaying());
    player.seek(3);
    QCOMPARE(player.currentTime(), 0.0);
}

void TestAudioPlayback::refusesWhatIsNoRegularFile_data()
{
    QTest::addColumn<QString>("what");
    QTest::newRow("FIFO") << QStringLiteral("fifo"); // the backend's open would wait for a writer
    QTest::newRow("link to a recording") << QStringLiteral("link");
}

void TestAudioPlayback::refusesWhatIsNoRegularFile()
{
    QFETCH(QString, what);
    const QString path = m_dir.filePath(what + QStringLiteral(".m4a"));
    QFile::remove(path);
    if (what == u"fifo")
        QCOMPARE(::mkfifo(QFile::encodeName(path).constData(), 0600), 0);
    else
        QVERIFY(QFile::link(m_file, path));

    AudioPlayerModel player(makeMediaPlayerBackend(), Clock::system());
    QSignalSpy unplayable(&player, &AudioPlayerModel::unplayableChanged);
    player.load(path); // returns at once: the file is not handed to the backend
    QVERIFY(!player.isLoading());
    QVERIFY(!player.hasPlayer());
    QVERIFY(player.isUnplayable());
    QCOMPARE(unplayable.size(), 1);
    player.play();
    QVERIFY(!player.isPlaying());
    QCOMPARE(player.duration(), 0.0);

    // The recording itself still plays in the same player.
    QSignalSpy lengths(&player, &AudioPlayerModel::durationChanged);
    player.load(m_file);
    QVERIFY(!player.isUnplayable());
    QVERIFY(lengths.wait(10000));
    QVERIFY(player.hasPlayer());
}

QTEST_MAIN(TestAudioPlayback)
#include "tst_audioplayback.moc"
