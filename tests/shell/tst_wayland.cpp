// The program on a Wayland compositor (weston's headless backend, no Xwayland), where no window
// can raise itself: the first-run onboarding is the main window's child, modal to it and shown
// once the main window is exposed, so that the compositor stacks it above; and the built program
// records the test audio there.

#include "core/records/sessionpersistence.h"
#include "core/settings/appsettings.h"
#include "core/settings/settingsstore.h"
#include "programtesting.h"
#include "shelltesting.h"
#include "testsupport.h"

#include <QDialog>
#include <QDir>
#include <QFile>
#include <QGuiApplication>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>
#include <QWindow>

using namespace tovra;
using namespace tovra::test;

namespace {

// Notes whether the main window was exposed each time the sheet was shown.
class ShowWatch final : public QObject
{
public:
    ShowWatch(QWidget *sheet, QWidget *main)
        : m_main(main)
    {
        sheet->installEventFilter(this);
    }
    bool eventFilter(QObject *, QEvent *event) override
    {
        if (event->type() == QEvent::Show)
            shownOverExposedMain << (m_main->windowHandle() && m_main->windowHandle()->isExposed());
        return false;
    }
    QList<bool> shownOverExposedMain;

private:
    QWidget *m_main;
};

} // namespace

class TestWayland : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void onboardingIsTheMainWindowsChildOnTop();
    void programRecordsTestAudio();
};

void TestWayland::initTestCase()
{
    TOVRA_REQUIRE_DAEMON("TOVRA_TEST_WAYLAND", "Wayland compositor");
    QCOMPARE(QGuiApplication::platformName(), QStringLiteral("wayland"));
}

void TestWayland::onboardingIsTheMainWindowsChildOnTop()
{
    TraylessLaunch app(false);
    QVERIFY(app.launcher->run(QProcessEnvironment()));
    MainWindow *main = app.mainWindow();
    QVERIFY(main && main->isVisible());
    QDialog *sheet = main->onboardingSheet();
    QVERIFY(sheet);
    // Shown already while the main window waits for the compositor: before it, then.
    const bool shownEarly = sheet->isVisible() && !main->windowHandle()->isExposed();
    ShowWatch watch(sheet, main);
    QVERIFY(
        spinUntil([&] { return sheet->isVisible() && sheet->windowHandle() && sheet->windowHandle()->isExposed(); }));
    QVERIFY2(!shownEarly && !watch.shownOverExposedMain.contains(false),
             "the onboarding was shown before the main window was exposed");
    QCOMPARE(sheet->windowHandle()->transientParent(), main->windowHandle());
    QCOMPARE(sheet->parentWidget(), main);
    QCOMPARE(sheet->windowModality(), Qt::WindowModal);
    QVERIFY(main->windowHandle()->isExposed());
}

void TestWayland::programRecordsTestAudio()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    QVERIFY(makeProgramHome(dir.path()));
    const QString data = dir.filePath(QStringLiteral("data"));
    const QString config = dir.filePath(QStringLiteral("config"));
    setEnv("XDG_DATA_HOME", data);
    setEnv("XDG_CONFIG_HOME", config);
    QDir().mkpath(QFileInfo(SettingsStore::standardPath()).path());
    {
        const auto defaults = SettingsStore::openFile(SettingsStore::standardPath());
        AppSettings settings(*defaults);
        settings.setWebSuggestEnabled(false);
        settings.setLocaleID(QStringLiteral("en-US"));
    }
    const QString speech = dir.filePath(QStringLiteral("speech.wav"));
    QVERIFY2(writeSpeechWAV(speech, {QStringLiteral("goforward.raw")}),
             "pocketsphinx-testdata is installed by scripts/install-deps.sh");

    // The compositor's socket by its whole path: the program has a runtime folder of its own.
    const QString socket = qEnvironmentVariable("XDG_RUNTIME_DIR") + u'/' + qEnvironmentVariable("WAYLAND_DISPLAY");
    QProcess run;
    run.setProcessEnvironment(
        programEnvironment(dir.path(),
                           {QStringLiteral("PULSE_SERVER=unix:") + dir.filePath(QStringLiteral("no-pulse")),
                            QStringLiteral("QT_QPA_PLATFORM=wayland"), QStringLiteral("WAYLAND_DISPLAY=") + socket,
                            QStringLiteral("ORVANE_AUTOSTART=1"), QStringLiteral("ORVANE_TESTWAV=") + speech}));
    run.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    run.start(test::builtPath(TOVRA_PROGRAM), QStringList());
    QVERIFY(run.waitForStarted());
    QFile log(dir.filePath(QStringLiteral("runtime/tovra.log")));
    const auto logText = [&log] {
        log.close();
        return log.open(QIODevice::ReadOnly) ? QString::fromUtf8(log.readAll()) : QString();
    };
    QVERIFY2(
        spinUntil([&] { return logText().contains(u"updates stream finished") || run.state() == QProcess::NotRunning; },
                  60000),
        qPrintable(logText()));
    QCOMPARE(run.state(), QProcess::Running);
    run.terminate();
    QVERIFY(run.waitForFinished(10000));
    QCOMPARE(run.exitStatus(), QProcess::NormalExit);
    QCOMPARE(run.exitCode(), 0);
    QVERIFY(logText().contains(u"TESTWAV: finished feeding"));

    std::optional<TranscriptSession> saved = SessionPersistence::loadCurrent();
    QVERIFY(saved);
    QStringList said;
    for (const TranscriptSegment &segment : saved->segments)
        said << segment.text.toLower();
    QVERIFY2(said.join(u' ').contains(u"forward"), qPrintable(said.join(u' ')));
}

QTEST_MAIN(TestWayland)
#include "tst_wayland.moc"
