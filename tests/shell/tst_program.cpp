// Runs the built program as a user would from the command line (on Qt's offscreen platform, with
// its window and tray item): recording a sound file through the system speech engine, ended by
// SIGTERM, then started again over what it left.

#include "core/records/sessionpersistence.h"
#include "core/settings/appsettings.h"
#include "core/settings/settingsstore.h"
#include "testsupport.h"

#include <QDataStream>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

using namespace tovra;
using namespace tovra::test;

namespace {

const QString testData = QStringLiteral("/usr/share/pocketsphinx/test/data/");

// 16 kHz 16-bit mono PCM recordings, each followed by two seconds of silence, as one WAV file.
bool writeSpeechWAV(const QString &path, const QStringList &recordings)
{
    QByteArray pcm;
    for (const QString &name : recordings) {
        QFile raw(testData + name);
        if (!raw.open(QIODevice::ReadOnly))
            return false;
        pcm += raw.readAll();
        pcm += QByteArray(2 * 16000 * 2, '\0');
    }
    QByteArray head;
    QDataStream out(&head, QIODevice::WriteOnly);
    out.setByteOrder(QDataStream::LittleEndian);
    out.writeRawData("RIFF", 4);
    out << quint32(36 + pcm.size());
    out.writeRawData("WAVEfmt ", 8);
    out << quint32(16) << quint16(1) << quint16(1) << quint32(16000) << quint32(32000) << quint16(2) << quint16(16);
    out.writeRawData("data", 4);
    out << quint32(pcm.size());
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(head + pcm) == head.size() + pcm.size();
}

} // namespace

class TestProgram : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void recordsTestAudioAndKeepsItAcrossRuns();

private:
    // The program with the home and XDG folders of the test; `extra` added to its environment.
    QProcess *launch(const QStringList &extra);
    // The debug log's messages so far.
    QString debugLog() const;

    QTemporaryDir m_dir;
};

void TestProgram::initTestCase()
{
    QVERIFY(m_dir.isValid());
    for (const char *folder : {"home", "data", "config", "cache", "runtime"})
        QVERIFY(QDir().mkpath(m_dir.filePath(QString::fromLatin1(folder))));
    QVERIFY(QFile::setPermissions(m_dir.filePath(QStringLiteral("runtime")),
                                  QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
    setEnv("XDG_DATA_HOME", m_dir.filePath(QStringLiteral("data")));
    setEnv("XDG_CONFIG_HOME", m_dir.filePath(QStringLiteral("config")));
    // No web search from the test: the settings file the program reads turns suggestions off.
    QDir().mkpath(QFileInfo(SettingsStore::standardPath()).path());
    const auto defaults = SettingsStore::openFile(SettingsStore::standardPath());
    AppSettings settings(*defaults);
    settings.setWebSuggestEnabled(false);
    settings.setLocaleID(QStringLiteral("en-US"));
}

QProcess *TestProgram::launch(const QStringList &extra)
{
    auto *process = new QProcess(this);
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("HOME"), m_dir.filePath(QStringLiteral("home")));
    env.insert(QStringLiteral("XDG_DATA_HOME"), m_dir.filePath(QStringLiteral("data")));
    env.insert(QStringLiteral("XDG_CONFIG_HOME"), m_dir.filePath(QStringLiteral("config")));
    env.insert(QStringLiteral("XDG_CACHE_HOME"), m_dir.filePath(QStringLiteral("cache")));
    env.insert(QStringLiteral("XDG_RUNTIME_DIR"), m_dir.filePath(QStringLiteral("runtime")));
    // Neither the machine's logind nor its sound server.
    env.insert(QStringLiteral("DBUS_SYSTEM_BUS_ADDRESS"),
               QStringLiteral("unix:path=") + m_dir.filePath(QStringLiteral("no-bus")));
    env.insert(QStringLiteral("PULSE_SERVER"), QStringLiteral("unix:") + m_dir.filePath(QStringLiteral("no-pulse")));
    env.remove(QStringLiteral("ORVANE_AUTOSTART"));
    env.remove(QStringLiteral("ORVANE_TESTWAV"));
    for (const QString &entry : extra)
        env.insert(entry.section(u'=', 0, 0), entry.section(u'=', 1));
    process->setProcessEnvironment(env);
    process->setProcessChannelMode(QProcess::ForwardedErrorChannel);
    process->start(QStringLiteral(TOVRA_PROGRAM), QStringList());
    return process;
}

QString TestProgram::debugLog() const
{
    QFile log(m_dir.filePath(QStringLiteral("runtime/tovra.log")));
    return log.open(QIODevice::ReadOnly) ? QString::fromUtf8(log.readAll()) : QString();
}

void TestProgram::recordsTestAudioAndKeepsItAcrossRuns()
{
    const QString first = m_dir.filePath(QStringLiteral("first.wav"));
    const QString second = m_dir.filePath(QStringLiteral("second.wav"));
    QVERIFY2(writeSpeechWAV(first, {QStringLiteral("goforward.raw"), QStringLiteral("something.raw")}),
             "pocketsphinx-testdata is installed by scripts/install-deps.sh");
    QVERIFY(writeSpeechWAV(second, {QStringLiteral("numbers.raw")}));

    // A recording of the first file, ended by SIGTERM once the file has been played.
    QProcess *run = launch({QStringLiteral("ORVANE_AUTOSTART=1"), QStringLiteral("ORVANE_TESTWAV=") + first});
    QVERIFY(run->waitForStarted());
    QVERIFY2(spinUntil([&] { return debugLog().contains(u"updates stream finished"); }, 60000), qPrintable(debugLog()));
    run->terminate();
    QVERIFY(run->waitForFinished(10000));
    QCOMPARE(run->exitStatus(), QProcess::NormalExit);
    QCOMPARE(run->exitCode(), 0);
    const QString output = QString::fromUtf8(run->readAllStandardOutput());
    QVERIFY2(output.contains(u"Playing the test audio (PocketSphinx)"), qPrintable(output));
    QVERIFY(debugLog().contains(u"TESTWAV: finished feeding"));

    std::optional<TranscriptSession> saved = SessionPersistence::loadCurrent();
    QVERIFY(saved);
    QStringList said;
    for (const TranscriptSegment &segment : saved->segments) {
        said << segment.text.toLower();
        QCOMPARE(segment.engine, QStringLiteral("SpeechAnalyzer"));
        QVERIFY(!segment.audioStart); // nothing is recorded from a test file
    }
    const QString text = said.join(u' ');
    for (const char *word : {"forward", "ten", "meters", "somewhere", "something"})
        QVERIFY2(text.contains(QLatin1String(word)), qPrintable(text));
    const QUuid session = saved->id;
    const qsizetype firstLines = saved->segments.size();

    // A start without recording finds the session waiting and leaves it; the window stays open
    // until the program is ended.
    QProcess *look = launch({});
    QVERIFY(look->waitForStarted());
    QString report;
    const QString waiting = QStringLiteral("autosaved live session is waiting (%1 line(s))").arg(firstLines);
    QVERIFY2(spinUntil(
                 [&] {
                     report += QString::fromUtf8(look->readAllStandardOutput());
                     return report.contains(waiting);
                 },
                 30000),
             qPrintable(report));
    QCOMPARE(look->state(), QProcess::Running);
    look->terminate();
    QVERIFY(look->waitForFinished(10000));
    QCOMPARE(look->exitCode(), 0);
    QCOMPARE(SessionPersistence::loadCurrent()->segments.size(), firstLines);

    // Recording again continues it: the restored lines stay and the new ones follow.
    QFile::remove(m_dir.filePath(QStringLiteral("runtime/tovra.log")));
    QProcess *again = launch({QStringLiteral("ORVANE_AUTOSTART=1"), QStringLiteral("ORVANE_TESTWAV=") + second});
    QVERIFY(again->waitForStarted());
    QVERIFY2(spinUntil([&] { return debugLog().contains(u"updates stream finished"); }, 60000), qPrintable(debugLog()));
    QVERIFY(debugLog().contains(u"current session restored"));
    again->terminate();
    QVERIFY(again->waitForFinished(10000));
    QCOMPARE(again->exitCode(), 0);
    saved = SessionPersistence::loadCurrent();
    QVERIFY(saved);
    QCOMPARE(saved->id, session);
    QVERIFY2(saved->segments.size() > firstLines, qPrintable(QString::number(saved->segments.size())));
    QCOMPARE(saved->segments.first().text.toLower(), said.first());
}

QTEST_GUILESS_MAIN(TestProgram)
#include "tst_program.moc"
