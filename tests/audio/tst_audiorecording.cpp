// Session audio files on FFmpeg: recording, reading back, joining, and recordings that were cut off.

#include "audio/audioconcat.h"
#include "audio/audiorecorder.h"
#include "platform/m4afile.h"
#include "testsupport.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

#include <chrono>
#include <cmath>
#include <csignal>
#include <future>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <sys/resource.h>

using namespace tovra;

// Qt Test runs all tests and rows on one object of this class, so they share m_dir and the files
// in it. A test that needs a file to be absent has to choose a name that no other test or row
// writes.
class TestAudioRecording : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void framesAreCountedPerWrite();
    void recordingDecodesToTheSameSound();
    void beginReplacesAFileAndCreatesFolders();
    void failedWritesAreNotCounted();
    void cutOffRecordingStaysReadable();
    void join_data();
    void join();
    void joinRefusesAnExistingOutput();
    void durationOfWhatIsNoRecording();
    void onlyRegularFilesAreOpened_data();
    void onlyRegularFilesAreOpened();
    void referencesToOtherFilesAreNotFollowed_data();
    void referencesToOtherFilesAreNotFollowed();

private:
    // Only builds the name; nothing is created on disk.
    QString path(const QString &name) const { return m_dir.filePath(name); }
    // Records `seconds` of a sine at `frequency` Hz in 1600-frame buffers.
    static void record(AudioRecorder &recorder, double seconds, double frequency = 440);
    static AudioBuffer sine(std::size_t frames, double frequency, std::size_t offset);
    static double dominantFrequency(const std::vector<float> &samples);
    void writeRecording(const QString &name, double seconds);

    // Removed with everything in it when the test object goes. Rows of join() rely on it outliving
    // a single row, as they reuse each other's inputs.
    QTemporaryDir m_dir;
};

// `offset` is the number of frames that came before this buffer. Counting the phase from there
// makes consecutive buffers one unbroken wave, whatever the frequency and the buffer length.
AudioBuffer TestAudioRecording::sine(std::size_t frames, double frequency, std::size_t offset)
{
    AudioBuffer buffer;
    buffer.samples.resize(frames);
    for (std::size_t i = 0; i < frames; ++i)
        buffer.samples[i] = float(0.5 * std::sin(2 * M_PI * frequency * double(offset + i) / AudioBuffer::sampleRate));
    return buffer;
}

void TestAudioRecording::record(AudioRecorder &recorder, double seconds, double frequency)
{
    const auto total = std::size_t(seconds * AudioBuffer::sampleRate);
    // The last buffer takes what is left and may be shorter than 1600 frames. The result of
    // append() is not looked at, so the loop goes on after a failed write, which
    // failedWritesAreNotCounted() needs.
    for (std::size_t done = 0; done < total; done += 1600)
        recorder.append(sine(std::min<std::size_t>(1600, total - done), frequency, done));
}

// A sine crosses zero upwards once per period, so crossings per second are its frequency. Without
// samples the result is 0 / 0, a NaN, and the callers' comparison with 440 then fails as it
// should.
double TestAudioRecording::dominantFrequency(const std::vector<float> &samples)
{
    // Upward zero crossings per second, over the middle of the signal (away from codec ramps).
    const std::size_t from = samples.size() / 4;
    // For 3 s, or 48000 frames, the window is 12000 to 36000, which is 1.5 s and about 660
    // crossings at 440 Hz. One crossing more or less moves the result by 0.7 Hz, well inside the 5
    // Hz the tests allow.
    const std::size_t to = samples.size() * 3 / 4;
    int crossings = 0;
    for (std::size_t i = from + 1; i < to; ++i) {
        // Zero belongs to the upper side, so a sample that is exactly 0 is counted once and not
        // twice.
        if (samples[i - 1] < 0 && samples[i] >= 0)
            ++crossings;
    }
    return crossings / (double(to - from) / AudioBuffer::sampleRate);
}

// Leaves a finished file and replaces one of the same name, so tests may call it again for
// "regular.m4a".
void TestAudioRecording::writeRecording(const QString &name, double seconds)
{
    AudioRecorder recorder;
    recorder.begin(path(name));
    record(recorder, seconds);
    recorder.finish();
}

void TestAudioRecording::framesAreCountedPerWrite()
{
    AudioRecorder recorder;
    recorder.append(sine(1600, 440, 0)); // before begin: nothing
    QCOMPARE(recorder.framesWritten(), qint64(0));

    recorder.begin(path(QStringLiteral("count.m4a")));
    for (int i = 0; i < 3; ++i)
        recorder.append(sine(1600, 440, std::size_t(i) * 1600));
    QCOMPARE(recorder.framesWritten(), qint64(4800)); // 0.3 s
    recorder.finish();
    recorder.append(sine(1600, 440, 0)); // after finish: nothing
    // The total stays readable after finish(); the next begin() sets it back to 0.
    QCOMPARE(recorder.framesWritten(), qint64(4800));

    recorder.begin(path(QStringLiteral("count2.m4a"))); // a fresh file, a fresh count
    QCOMPARE(recorder.framesWritten(), qint64(0));
    recorder.finish();
}

void TestAudioRecording::recordingDecodesToTheSameSound()
{
    AudioRecorder recorder;
    recorder.begin(path(QStringLiteral("sine.m4a")));
    record(recorder, 3.0, 440);
    recorder.finish();

    const auto samples = AudioFileReader::readAll(path(QStringLiteral("sine.m4a")));
    QVERIFY(samples);
    // Encoding does not keep the length to the frame, so 0.1 s, or 1600 frames, of difference is
    // accepted.
    QVERIFY2(std::abs(double(samples->size()) / AudioBuffer::sampleRate - 3.0) < 0.1,
             qPrintable(QString::number(samples->size())));
    QVERIFY(std::abs(dominantFrequency(*samples) - 440) < 5);
    QVERIFY(std::abs(AudioConcat::durationNow(path(QStringLiteral("sine.m4a"))) - 3.0) < 0.1);

    // Standard tools read it as AAC at 16 kHz, one channel.
    const QString ffprobe = QStandardPaths::findExecutable(QStringLiteral("ffprobe"));
    // A missing ffprobe fails the test instead of skipping it, so the format check cannot drop out
    // unnoticed.
    QVERIFY2(!ffprobe.isEmpty(), "ffprobe is installed by scripts/install-deps.sh");
    QProcess probe;
    // "-v error" keeps the banner away and "p=0" drops the section name, which leaves just the
    // three values to compare.
    probe.start(ffprobe,
                {QStringLiteral("-v"), QStringLiteral("error"), QStringLiteral("-show_entries"),
                 QStringLiteral("stream=codec_name,sample_rate,channels"), QStringLiteral("-of"),
                 QStringLiteral("csv=p=0"), path(QStringLiteral("sine.m4a"))});
    QVERIFY(probe.waitForFinished());
    QCOMPARE(probe.readAllStandardOutput().trimmed(), QByteArray("aac,16000,1"));
    // Shows that the audio is really compressed: 3 s at 32000 bits per second are 12000 bytes, and
    // 4096 more are allowed for the container. The same sound as 16-bit samples would take 96000
    // bytes.
    QVERIFY(QFileInfo(path(QStringLiteral("sine.m4a"))).size() < 3 * 32000 / 8 + 4096);
}

void TestAudioRecording::beginReplacesAFileAndCreatesFolders()
{
    // Neither folder exists yet, so begin() has to make both levels.
    const QString target = path(QStringLiteral("new/folder/session.m4a"));
    AudioRecorder recorder;
    recorder.begin(target);
    record(recorder, 1.0);
    recorder.finish();
    QVERIFY(QFile::exists(target));

    QFile garbage(path(QStringLiteral("replaced.m4a")));
    QVERIFY(garbage.open(QIODevice::WriteOnly));
    // Much longer than the 1 s recording that follows, so writing over the start without emptying
    // the file would leave a tail of these bytes.
    garbage.write(QByteArray(100000, 'x'));
    garbage.close();
    recorder.begin(path(QStringLiteral("replaced.m4a")));
    record(recorder, 1.0);
    recorder.finish();
    QVERIFY(std::abs(AudioConcat::durationNow(path(QStringLiteral("replaced.m4a"))) - 1.0) < 0.1);
}

void TestAudioRecording::failedWritesAreNotCounted()
{
    // A full disk, made with a file-size limit (which holds for root too).
    AudioRecorder recorder;
    recorder.begin(path(QStringLiteral("full.m4a")));
    record(recorder, 2.0);
    const qint64 before = recorder.framesWritten();
    QCOMPARE(before, qint64(32000));

    // The limit holds for the whole process, so the old value is kept to be put back.
    rlimit saved{};
    QCOMPARE(getrlimit(RLIMIT_FSIZE, &saved), 0);
    // By default SIGXFSZ ends the process. Ignored, it lets the write fail with an error, as on a
    // full disk.
    const auto previousHandler = std::signal(SIGXFSZ, SIG_IGN);
    rlimit limited = saved;
    // With the limit at the present size, a write that would make the file grow fails. Only the
    // soft limit is lowered, since a process without privileges could not raise the hard one
    // again.
    limited.rlim_cur = rlim_t(QFileInfo(path(QStringLiteral("full.m4a"))).size());
    QCOMPARE(setrlimit(RLIMIT_FSIZE, &limited), 0);
    record(recorder, 10.0);
    const qint64 after = recorder.framesWritten();
    // Put back before the checks below, because a failing QVERIFY returns at once and would leave
    // the limit on for the tests that follow. finish() also runs without it.
    QCOMPARE(setrlimit(RLIMIT_FSIZE, &saved), 0);
    std::signal(SIGXFSZ, previousHandler);
    recorder.finish();

    // The 10 s are 160000 frames. Some may be counted before the first write fails, so the test
    // asks only that the total stays below 32000 + 160000 and does not fall.
    QVERIFY2(after < before + 160000, qPrintable(QString::number(after)));
    QVERIFY(after >= before);
    // The first failure is handed out once, with its reason; a new file starts afresh.
    const std::optional<QString> failure = recorder.takeFailure();
    QVERIFY(failure && !failure->isEmpty());
    QVERIFY(!recorder.takeFailure());
    recorder.begin(path(QStringLiteral("full.m4a")));
    QVERIFY(recorder.append(AudioBuffer{std::vector<float>(1600, 0.1f)}));
    recorder.finish();
    QVERIFY(!recorder.takeFailure());
    // A file that cannot be created says so too.
    recorder.begin(QStringLiteral("/proc/no-such-folder/x.m4a"));
    // Nobody, not even root, can make a folder under /proc, so there is no file to write to:
    // append() returns false and the reason waits in takeFailure().
    QVERIFY(!recorder.append(AudioBuffer{std::vector<float>(1600, 0.1f)}));
    QVERIFY(recorder.takeFailure());
}

void TestAudioRecording::cutOffRecordingStaysReadable()
{
    // What is on disk while the recording runs is what a crash leaves behind.
    M4aWriter writer;
    QVERIFY(writer.open(path(QStringLiteral("live.m4a"))));
    const AudioBuffer five = sine(5 * 16000, 440, 0);
    QVERIFY(writer.write(five.samples.data(), five.samples.size()));
    // The copy has to be made before finish(), so that it lacks whatever finish() would still add.
    QVERIFY(QFile::copy(path(QStringLiteral("live.m4a")), path(QStringLiteral("crashed.m4a"))));
    QVERIFY(writer.finish());

    const double cut = AudioConcat::durationNow(path(QStringLiteral("crashed.m4a")));
    // Up to about a second of the 5 may not have reached the disk yet; the upper bound leaves 0.1
    // s for what the encoding adds.
    QVERIFY2(cut >= 3.9 && cut <= 5.1, qPrintable(QString::number(cut)));
    const auto samples = AudioFileReader::readAll(path(QStringLiteral("crashed.m4a")));
    QVERIFY(samples);
    // The length that is reported has to match what can really be decoded, also for a file that
    // was cut off.
    QVERIFY(std::abs(double(samples->size()) / AudioBuffer::sampleRate - cut) < 0.2);
    QVERIFY(std::abs(dominantFrequency(*samples) - 440) < 5);

    // It joins like any other recording.
    writeRecording(QStringLiteral("after.m4a"), 2.0);
    QVERIFY(AudioConcat::concatenateNow({path(QStringLiteral("crashed.m4a")), path(QStringLiteral("after.m4a"))},
                                        path(QStringLiteral("rescued.m4a"))));
    QVERIFY(std::abs(AudioConcat::durationNow(path(QStringLiteral("rescued.m4a"))) - (cut + 2.0)) < 0.2);
}

void TestAudioRecording::join_data()
{
    QTest::addColumn<QStringList>("inputs"); // names of the inputs, "empty", "noise" or "<seconds>s"
    QTest::addColumn<bool>("joined");
    QTest::addColumn<double>("seconds");
    QTest::addColumn<QString>("reason"); // the failure's message, up to any detail after the file name
    QTest::newRow("300 s and 120 s") << QStringList{QStringLiteral("300s"), QStringLiteral("120s")} << true << 420.0
                                     << "";
    QTest::newRow("a recording without audio is skipped")
        << QStringList{QStringLiteral("3s"), QStringLiteral("empty")} << true << 3.0 << "";
    QTest::newRow("only an empty recording")
        << QStringList{QStringLiteral("empty")} << false << 0.0 << "つなげる音声がありません";
    // The good recording does not save the join: an input that cannot be read fails it, while one
    // without audio is merely left out.
    QTest::newRow("an unreadable input") << QStringList{QStringLiteral("3s"), QStringLiteral("noise")} << false << 0.0
                                         << "in-noise.m4a を音声ファイルとして読めません: ";
    QTest::newRow("nothing") << QStringList{} << false << 0.0 << "つなげる音声がありません";
}

void TestAudioRecording::join()
{
    QFETCH(QStringList, inputs);
    QFETCH(bool, joined);
    QFETCH(double, seconds);
    QFETCH(QString, reason);

    QStringList paths;
    for (const QString &input : inputs) {
        const QString name = QStringLiteral("in-%1.m4a").arg(input);
        // Inputs are made once and shared between rows; "in-3s.m4a", for example, serves two of
        // them.
        if (!QFile::exists(path(name))) {
            if (input == u"empty") {
                // Opened and finished without a write: a proper file that holds no audio, unlike
                // the noise below.
                M4aWriter writer;
                QVERIFY(writer.open(path(name)));
                QVERIFY(writer.finish());
            } else if (input == u"noise") {
                QFile file(path(name));
                QVERIFY(file.open(QIODevice::WriteOnly));
                file.write(QByteArray(5000, '\x55'));
            } else {
                // Drops the unit: "300s" becomes "300" and then 300.0.
                writeRecording(name, input.chopped(1).toDouble());
            }
        }
        paths << path(name);
    }
    // Named after the row, because a join refuses an output that already exists.
    const QString output = path(QStringLiteral("joined-%1.m4a").arg(QString::fromUtf8(QTest::currentDataTag())));

    // The asynchronous variant is run here, the other tests call concatenateNow() directly. The
    // wait has its own limit because the first row joins seven minutes of audio.
    auto probe = test::startTask(AudioConcat::concatenate(paths, output));
    QVERIFY(test::spinUntil([&] { return probe->done; }, 60000));
    QCOMPARE(probe->value->ok(), joined);
    if (!joined)
        QVERIFY2(probe->value->error().message.startsWith(reason), qPrintable(probe->value->error().message));
    // The result may be a little longer than the inputs together but not shorter, which would mean
    // lost sound: 420 s may become up to 420.3 s.
    if (joined) {
        auto length = test::startTask(AudioConcat::duration(output));
        QVERIFY(test::spinUntil([&] { return length->done; }));
        // Each encoding adds its priming and pads its last frame (see M4aWriter).
        QVERIFY2(*length->value >= seconds && *length->value < seconds + 0.3,
                 qPrintable(QString::number(*length->value)));
    }
    for (const QString &input : paths)
        QVERIFY(QFile::exists(input)); // inputs are never touched
}

void TestAudioRecording::joinRefusesAnExistingOutput()
{
    writeRecording(QStringLiteral("a.m4a"), 1.0);
    QFile existing(path(QStringLiteral("taken.m4a")));
    QVERIFY(existing.open(QIODevice::WriteOnly));
    existing.write("mine");
    existing.close();
    const Result<void> joined =
        AudioConcat::concatenateNow({path(QStringLiteral("a.m4a"))}, path(QStringLiteral("taken.m4a")));
    QVERIFY(!joined);
    // The message names the file without its folder.
    QCOMPARE(joined.error().message, QStringLiteral("書き出し先の taken.m4a がすでにあります"));
    QVERIFY(existing.open(QIODevice::ReadOnly));
    // Unchanged content proves that the file was neither emptied nor replaced before the refusal.
    QCOMPARE(existing.readAll(), QByteArray("mine"));
}

void TestAudioRecording::durationOfWhatIsNoRecording()
{
    // A missing file and one that is not audio both give 0, so a caller cannot tell them apart by
    // the duration.
    QCOMPARE(AudioConcat::durationNow(path(QStringLiteral("missing.m4a"))), 0.0);
    QFile text(path(QStringLiteral("notes.m4a")));
    QVERIFY(text.open(QIODevice::WriteOnly));
    text.write("not audio at all");
    text.close();
    QCOMPARE(AudioConcat::durationNow(path(QStringLiteral("notes.m4a"))), 0.0);
}

void TestAudioRecording::onlyRegularFilesAreOpened_data()
{
    QTest::addColumn<QString>("kind");
    // Qt Test turns a streamed C string into a QString, so these values fit the QString column.
    QTest::newRow("FIFO") << "fifo";
    QTest::newRow("symbolic link to a recording") << "link";
    QTest::newRow("folder") << "folder";
}

void TestAudioRecording::onlyRegularFilesAreOpened()
{
    QFETCH(QString, kind);
    // The link leads to this good recording, so a refusal can only come from the link itself. It
    // is also the valid first input of the join below.
    writeRecording(QStringLiteral("regular.m4a"), 1.0);
    const QString odd = path(QStringLiteral("odd-%1.m4a").arg(kind));
    if (kind == u"fifo")
        QCOMPARE(::mkfifo(QFile::encodeName(odd).constData(), 0600), 0);
    else if (kind == u"link")
        QVERIFY(QFile::link(path(QStringLiteral("regular.m4a")), odd));
    else
        QVERIFY(QDir().mkpath(odd));
    const QString output = path(QStringLiteral("joined-%1.m4a").arg(kind));

    // Opening a FIFO for reading waits for a writer. The work runs aside, so that a hang shows as
    // a failure: the FIFO's other end is then opened and closed until the work ends.
    auto work = std::async(std::launch::async, [&] {
        // The three calls cover the separate ways to a file: the reader, the duration and the
        // join. Their results are checked later on the test's own thread, since QVERIFY in here
        // would only return from the lambda.
        const bool readable = AudioFileReader().open(odd);
        const double seconds = AudioConcat::durationNow(odd);
        const Result<void> joined = AudioConcat::concatenateNow({path(QStringLiteral("regular.m4a")), odd}, output);
        return std::tuple(readable, seconds, joined);
    });
    bool hung = false;
    // It loops because more than one of the three calls may block, and each pass can free just the
    // one that is waiting.
    while (work.wait_for(std::chrono::seconds(kind == u"fifo" ? 5 : 60)) != std::future_status::ready) {
        hung = true;
        // O_NONBLOCK keeps this side from hanging in turn: with no reader the open fails at once
        // and gives -1. With a reader waiting, both opens succeed, and the close then gives the
        // reader an end of file.
        const int writer = ::open(QFile::encodeName(odd).constData(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        if (writer >= 0)
            ::close(writer);
    }
    // The checks start only now. The future from std::async waits for its thread when destroyed,
    // so returning earlier, with the thread still blocked, would hang the test.
    const auto [readable, seconds, joined] = work.get();
    QVERIFY2(!hung, "opening the FIFO waited for a writer");
    QVERIFY(!readable);
    QCOMPARE(seconds, 0.0);
    QVERIFY(!joined);
    QVERIFY2(joined.error().message.startsWith(QFileInfo(odd).fileName()
                                               + QStringLiteral(" を音声ファイルとして読めません: ")),
             qPrintable(joined.error().message));
    QVERIFY(!QFileInfo::exists(output));
}

void TestAudioRecording::referencesToOtherFilesAreNotFollowed_data()
{
    // Files that FFmpeg would read as a list of other files; named like a recording, they must
    // not pull those files into a join.
    QTest::addColumn<QByteArray>("content");
    QTest::newRow("concat script") << QByteArray("ffconcat version 1.0\nfile 'private.m4a'\n");
    QTest::newRow("HLS playlist") << QByteArray("#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-TARGETDURATION:3\n"
                                                "#EXT-X-MEDIA-SEQUENCE:0\n#EXTINF:3.0,\nprivate.m4a\n"
                                                "#EXT-X-ENDLIST\n");
}

void TestAudioRecording::referencesToOtherFilesAreNotFollowed()
{
    QFETCH(QByteArray, content);
    // A fresh folder per row puts private.m4a right beside the list, where the relative name in it
    // would be found, and ensures that no output exists yet.
    QTemporaryDir folder;
    writeRecording(QStringLiteral("regular.m4a"), 1.0);
    {
        AudioRecorder recorder;
        recorder.begin(folder.filePath(QStringLiteral("private.m4a")));
        record(recorder, 3.0, 880);
        recorder.finish();
    }
    // Makes sure that the file named in the list can be read, so the failures below are not due to
    // a broken target.
    QVERIFY(std::abs(AudioConcat::durationNow(folder.filePath(QStringLiteral("private.m4a"))) - 3.0) < 0.1);
    const QString list = folder.filePath(QStringLiteral("list.m4a"));
    QFile file(list);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(content);
    file.close();

    QVERIFY(!AudioFileReader::readAll(list));
    QCOMPARE(AudioConcat::durationNow(list), 0.0);
    const QString output = folder.filePath(QStringLiteral("joined.m4a"));
    // The list has to fail the join like an unreadable input, not be passed over like a recording
    // without audio.
    const Result<void> joined = AudioConcat::concatenateNow({path(QStringLiteral("regular.m4a")), list}, output);
    QVERIFY(!joined);
    QVERIFY2(joined.error().message.startsWith(QStringLiteral("list.m4a を音声ファイルとして読めません: ")),
             qPrintable(joined.error().message));
    QVERIFY(!QFileInfo::exists(output));
    // Alone, too, the list is refused, so no good first input is needed for that.
    QVERIFY(!AudioConcat::concatenateNow({list}, output));
    QVERIFY(!QFileInfo::exists(output));
}

// Provides main() with a QCoreApplication and no GUI. The moc output has to be included below, as
// the Q_OBJECT class is defined in a source file and not in a header.
QTEST_GUILESS_MAIN(TestAudioRecording)
#include "tst_audiorecording.moc"
