// Keyboard and mouse on a private X server, as a user reaches the shell: the shortcuts of the
// tray's commands pressed while its menu is open and in the main window, and the suggestion
// popup's window following its bubble while the grip is dragged.

#include "core/settings/appsettings.h"
#include "shell/applaunch.h"
#include "shell/appwindows.h"
#include "shell/historysearchpanel.h"
#include "shell/mainwindow.h"
#include "shell/statusitem.h"
#include "shelltesting.h"
#include "testsupport.h"
#include "views/suggestionbubble.h"
#include "viewshots.h"

#include <QApplication>
#include <QLineEdit>
#include <QMenu>
#include <QPointer>
#include <QTemporaryDir>
#include <QTest>
#include <QWindow>

using namespace tovra;
using namespace tovra::test;

namespace {

// The program's windows over a test graph, launched as the program launches them: the tray item,
// the main window of AppWindows (the onboarding behind it) and the settings window it opens.
// Quitting only counts.
struct Launch
{
    Launch()
    {
        rig.state->settings().setOnboardingCompleted(true);
        AppLauncher::Hooks hooks;
        hooks.makeWindow = [this] { return windows.mainWindow([] { return true; }, [this] { ++quits; }); };
        hooks.windowKeepsFrame = true;
        hooks.trayAvailable = [] { return true; };
        hooks.quit = [this] { ++quits; };
        hooks.startRecording = []() -> Task<void> { co_return; };
        hooks.backfill = []() -> Task<void> { co_return; };
        hooks.purge = [] {};
        launcher = std::make_unique<AppLauncher>(*rig.state, std::move(hooks));
        launched = launcher->run(QProcessEnvironment());
    }

    MainWindow *main() const { return windows.mainWindow(); }
    bool settingsShown() const { return windows.settingsWindow() && windows.settingsWindow()->isVisible(); }

    ShellRig rig;
    AppWindows windows{*rig.state};
    int quits = 0;
    std::unique_ptr<AppLauncher> launcher;
    bool launched = false;
};

} // namespace

class TestShellInput : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void shortcutsOfTheOpenMenu_data();
    void shortcutsOfTheOpenMenu();
    void shortcutsOfTheMainWindow_data();
    void shortcutsOfTheMainWindow();
    void popupFollowsTheGrip_data();
    void popupFollowsTheGrip();

private:
    QTemporaryDir m_home;
};

void TestShellInput::initTestCase()
{
    TOVRA_REQUIRE_DAEMON("TOVRA_TEST_X11", "X server");
    QVERIFY(m_home.isValid());
    setEnv("XDG_RUNTIME_DIR", m_home.path());
    setEnv("XDG_DATA_HOME", m_home.filePath(QStringLiteral("data")));
    setEnv("XDG_CONFIG_HOME", m_home.filePath(QStringLiteral("config")));
    QCOMPARE(QGuiApplication::platformName(), QStringLiteral("xcb"));
}

void TestShellInput::shortcutsOfTheOpenMenu_data()
{
    QTest::addColumn<int>("key");
    QTest::addColumn<bool>("windowShown"); // else closed to the tray, the menu the only way in
    QTest::newRow("Ctrl+, over the window") << int(Qt::Key_Comma) << true;
    QTest::newRow("Ctrl+, with the window closed") << int(Qt::Key_Comma) << false;
    QTest::newRow("Ctrl+Q over the window") << int(Qt::Key_Q) << true;
    QTest::newRow("Ctrl+Q with the window closed") << int(Qt::Key_Q) << false;
}

// The keys the menu shows, pressed while it is open: the menu closes and does what its entry does.
void TestShellInput::shortcutsOfTheOpenMenu()
{
    QFETCH(int, key);
    QFETCH(bool, windowShown);
    Launch app;
    QVERIFY(app.launched);
    QVERIFY(QTest::qWaitForWindowExposed(app.main()));
    if (!windowShown) {
        app.main()->close();
        QVERIFY(app.main()->isHidden());
    }
    app.launcher->statusItem()->showStatusMenu();
    QPointer<QMenu> menu = qobject_cast<QMenu *>(QApplication::activePopupWidget());
    QVERIFY(menu);
    QCOMPARE(menu->objectName(), QStringLiteral("statusMenu"));
    QVERIFY(QTest::qWaitForWindowExposed(menu.data()));

    QTest::keyClick(menu->windowHandle(), Qt::Key(key), Qt::ControlModifier);
    QTRY_VERIFY(!menu || !menu->isVisible());
    if (key == Qt::Key_Q) {
        QTRY_COMPARE(app.quits, 1);
        QVERIFY(!app.settingsShown());
    } else {
        QTRY_VERIFY(app.settingsShown());
        QVERIFY(app.main()->isVisible()); // brought back first when it was closed
        QCOMPARE(app.quits, 0);
    }
}

void TestShellInput::shortcutsOfTheMainWindow_data()
{
    QTest::addColumn<int>("key");
    QTest::newRow("Ctrl+,") << int(Qt::Key_Comma);
    QTest::newRow("Ctrl+Q") << int(Qt::Key_Q);
}

// The same keys in the main window, typed while the search field has the focus.
void TestShellInput::shortcutsOfTheMainWindow()
{
    QFETCH(int, key);
    Launch app;
    QVERIFY(app.launched);
    MainWindow *main = app.main();
    QVERIFY(QTest::qWaitForWindowActive(main));
    QLineEdit *field = main->search().field();
    QVERIFY(field);
    field->setFocus();
    QTRY_VERIFY(field->hasFocus());

    QTest::keyClick(main->windowHandle(), Qt::Key(key), Qt::ControlModifier);
    if (key == Qt::Key_Q) {
        QTRY_COMPARE(app.quits, 1);
        QVERIFY(!app.settingsShown());
    } else {
        QTRY_VERIFY(app.settingsShown());
        QCOMPARE(app.quits, 0);
    }
    QVERIFY(field->text().isEmpty()); // nothing typed into the field
}

void TestShellInput::popupFollowsTheGrip_data()
{
    QTest::addColumn<int>("drag"); // vertical, downwards positive
    QTest::addColumn<int>("height"); // the bubble's height afterwards, from 440
    QTest::newRow("up: shrinks") << -120 << 320;
    QTest::newRow("down: grows") << 200 << 640;
    QTest::newRow("far up: the smallest height") << -400 << 200;
}

// The grip dragged with the mouse: the popup's window is as tall as its bubble during the drag
// and after it, both ways, and the bubble fills it.
void TestShellInput::popupFollowsTheGrip()
{
    QFETCH(int, drag);
    QFETCH(int, height);
    ShellRig rig;
    StatusItem item(*rig.state, {});
    item.showSuggestionPopover();
    QWidget *popup = item.popover();
    QVERIFY(popup);
    QVERIFY(QTest::qWaitForWindowExposed(popup));
    auto *bubble = popup->findChild<SuggestionBubbleView *>();
    QVERIFY(bubble);
    QCOMPARE(bubble->height(), 440);
    QCOMPARE(popup->height(), 440);
    const QPoint top = popup->geometry().topLeft();

    QWindow *window = popup->windowHandle();
    BubbleResizeBar *grip = bubble->resizeBar();
    const QPoint start = grip->mapTo(popup, grip->rect().center());
    QTest::mousePress(window, Qt::LeftButton, {}, start);
    // Steps smaller than the grip, so that the pointer stays on it as the window follows.
    const int steps = (std::abs(drag) + 5) / 6;
    for (int i = 1; i <= steps; ++i) {
        QTest::mouseMove(window, start + QPoint(0, drag * i / steps));
        QTRY_COMPARE(popup->height(), bubble->height());
    }
    QTest::mouseRelease(window, Qt::LeftButton, {}, start + QPoint(0, drag));
    QCOMPARE(bubble->height(), height);
    QTRY_COMPARE(popup->height(), height);
    QTRY_COMPARE(window->height(), height);
    QCOMPARE(bubble->geometry(), popup->rect());
    QCOMPARE(popup->geometry().topLeft(), top); // it hangs from where it opened
    QCOMPARE(rig.state->defaults().object(SuggestionBubbleView::heightKey),
             std::optional<SettingsStore::Value>(double(height)));
    QVERIFY(saveShots(*popup, QStringLiteral("tray-popup-%1").arg(height)));
}

QTEST_MAIN(TestShellInput)
#include "tst_shellinput.moc"
