// Runs the built program as a user would from the command line (on Qt's offscreen platform, with
// its window and tray item): recording a sound file through the system speech engine, ended by
// SIGTERM, then started again over what it left; and on a full disk, where the last save fails.

#include "core/records/sessionpersistence.h"
#include "core/settings/appsettings.h"
#include "core/settings/settingsstore.h"
#include "fulldisk.h"
#include "programtesting.h"
#include "testsupport.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

using namespace tovra;
using namespace tovra::test;

class TestProgram : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void recordsTestAudioAndKeepsItAcrossRuns();
    void failedLastSaveFailsTheExit();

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
    QVERIFY(makeProgramHome(m_dir.path()));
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
    // Not the machine's sound server either.
    const QStringList entries{QStringLiteral("PULSE_SERVER=unix:") + m_dir.filePath(QStringLiteral("no-pulse"))};
    process->setProcessEnvironment(programEnvironment(m_dir.path(), entries + extra));
    process->setProcessChannelMode(QProcess::ForwardedErrorChannel);
    process->start(test::builtPath(TOVRA_PROGRAM), QStringList());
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

void TestProgram::failedLastSaveFailsTheExit()
{
    const QString speech = m_dir.filePath(QStringLiteral("full.wav"));
    QVERIFY(writeSpeechWAV(speech, {QStringLiteral("goforward.raw")}));
    // A data folder of its own whose Tovra folder is a full file system. (A file-size limit would
    // hold for every file of the program, its graphics buffers too, not only its data.)
    const QString data = m_dir.filePath(QStringLiteral("full-data"));
    TOVRA_PREPARE_FULL_DISK(disk, FullDisk::Kind::FullFileSystem, data + QStringLiteral("/Tovra"));
    QVERIFY(disk->fill(0));
    QProcess *run = launch({QStringLiteral("XDG_DATA_HOME=") + data, QStringLiteral("ORVANE_AUTOSTART=1"),
                            QStringLiteral("ORVANE_TESTWAV=") + speech});
    QVERIFY(run->waitForStarted());

    // The autosave of the first lines fails, and the status line says so.
    QString output;
    const QString autosaveFailed = QStringLiteral("Could not autosave the live session (check the free disk space)");
    QVERIFY2(spinUntil(
                 [&] {
                     output += QString::fromUtf8(run->readAllStandardOutput());
                     return output.contains(autosaveFailed);
                 },
                 60000),
             qPrintable(output));
    run->terminate();
    QVERIFY(run->waitForFinished(10000));
    output += QString::fromUtf8(run->readAllStandardOutput());
    QCOMPARE(run->exitStatus(), QProcess::NormalExit);
    QCOMPARE(run->exitCode(), 1);
    QVERIFY2(output.contains(u"Tovra: Could not save the live session before quitting"), qPrintable(output));
}

QTEST_GUILESS_MAIN(TestProgram)
#include "tst_program.moc"
