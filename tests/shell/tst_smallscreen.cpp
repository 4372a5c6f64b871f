// The program's windows on a 1920 × 1080 screen at 200 % (960 × 540 logical pixels) under a
// window manager (openbox on a private X server of that size): the main window, the onboarding
// over it and the settings window each fit the screen's available area, frame and all, and the
// onboarding's buttons lie on the screen where a click reaches them, at every step, in Japanese
// and in English. Pictures of the screen go into the shots folder.

#include "core/text/catalogue.h"
#include "settings_ui/onboardingview.h"
#include "settings_ui/settingswindow.h"
#include "shelltesting.h"
#include "testsupport.h"
#include "viewshots.h"

#include <QApplication>
#include <QCheckBox>
#include <QDialog>
#include <QDir>
#include <QPushButton>
#include <QScreen>
#include <QTest>
#include <QWindow>

using namespace tovra;
using namespace tovra::test;

namespace {

// Once the window manager has framed the window (its frame is larger than its client area).
bool framed(const QWidget *window)
{
    return window->isVisible() && window->windowHandle() && window->windowHandle()->isExposed()
        && window->frameGeometry() != window->geometry();
}

QString outside(const QWidget *window, const QRect &area)
{
    if (area.contains(window->frameGeometry()))
        return {};
    const QRect frame = window->frameGeometry();
    return QStringLiteral("%1's frame %2,%3 %4×%5 is not inside the available area %6×%7")
        .arg(window->objectName().isEmpty() ? QString::fromLatin1(window->metaObject()->className())
                                            : window->objectName())
        .arg(frame.x())
        .arg(frame.y())
        .arg(frame.width())
        .arg(frame.height())
        .arg(area.width())
        .arg(area.height());
}

// Why the button cannot be clicked where it is shown; empty when it can.
QString unreachable(QPushButton *button, const QRect &area)
{
    const QRect global(button->mapToGlobal(QPoint(0, 0)), button->size());
    if (!area.contains(global))
        return QStringLiteral("the button %1 lies at %2,%3, off the screen")
            .arg(button->objectName())
            .arg(global.x())
            .arg(global.y());
    if (QApplication::widgetAt(global.center()) != button)
        return QStringLiteral("the button %1 is covered").arg(button->objectName());
    return {};
}

bool saveScreen(const QString &name)
{
    QDir().mkpath(shotsFolder());
    return QGuiApplication::primaryScreen()->grabWindow(0).save(shotsFolder() + u'/' + name + QStringLiteral(".png"));
}

} // namespace

class TestSmallScreen : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void cleanup();
    void windowsFitTheScreen_data();
    void windowsFitTheScreen();
};

void TestSmallScreen::initTestCase()
{
    TOVRA_REQUIRE_DAEMON("TOVRA_TEST_WM", "window manager");
    QCOMPARE(QGuiApplication::platformName(), QStringLiteral("xcb"));
    // The test's registration makes the screen 1920 × 1080 at 200 %.
    QCOMPARE(QGuiApplication::primaryScreen()->geometry().size(), QSize(960, 540));
}

void TestSmallScreen::cleanup()
{
    Catalogue::setEnglish(false);
}

void TestSmallScreen::windowsFitTheScreen_data()
{
    QTest::addColumn<bool>("english");
    QTest::newRow("japanese") << false;
    QTest::newRow("english") << true;
}

void TestSmallScreen::windowsFitTheScreen()
{
    QFETCH(bool, english);
    QVERIFY(Catalogue::setEnglish(english));
    const QString language = english ? QStringLiteral("en") : QStringLiteral("ja");
    const QRect area = QGuiApplication::primaryScreen()->availableGeometry();

    TraylessLaunch app(false);
    QVERIFY(app.launcher->run(QProcessEnvironment()));
    MainWindow *main = app.mainWindow();
    QVERIFY(main);
    QVERIFY(spinUntil([&] { return framed(main) && main->onboardingSheet() && framed(main->onboardingSheet()); }));
    QDialog *sheet = main->onboardingSheet();
    sheet->setObjectName(QStringLiteral("onboarding"));
    auto *flow = sheet->findChild<OnboardingView *>();
    QVERIFY(flow);
    QString why = outside(main, area);
    QVERIFY2(why.isEmpty(), qPrintable(why));

    for (int step = 0; step <= OnboardingView::lastStep; ++step) {
        QCOMPARE(flow->step(), step);
        QVERIFY(spinUntil([&] { return framed(sheet); }));
        why = outside(sheet, area);
        QVERIFY2(why.isEmpty(), qPrintable(QStringLiteral("step %1: %2").arg(step).arg(why)));
        sheet->repaint(); // the step just shown, on the screen before the picture
        QVERIFY(saveScreen(QStringLiteral("smallscreen-%1-onboarding-step%2").arg(language).arg(step)));
        int shown = 0;
        for (const char *name : {"back", "next", "later", "startRecording"}) {
            auto *button = sheet->findChild<QPushButton *>(QString::fromLatin1(name));
            QVERIFY(button);
            if (!button->isVisible())
                continue;
            ++shown;
            why = unreachable(button, area);
            QVERIFY2(why.isEmpty(), qPrintable(QStringLiteral("step %1: %2").arg(step).arg(why)));
        }
        QVERIFY(shown >= 1);
        // Next and Back take a click where they are shown; the consent step asks for its ticks
        // first.
        if (step == OnboardingView::lastStep)
            break;
        auto *next = sheet->findChild<QPushButton *>(QStringLiteral("next"));
        if (step == 2) {
            for (QCheckBox *tick : flow->findChild<QWidget *>(QStringLiteral("step2"))->findChildren<QCheckBox *>()) {
                if (!tick->isChecked())
                    tick->click();
            }
        }
        if (step == 1) {
            auto *back = sheet->findChild<QPushButton *>(QStringLiteral("back"));
            QTest::mouseClick(back, Qt::LeftButton);
            QCOMPARE(flow->step(), 0);
            QTest::mouseClick(next, Qt::LeftButton);
            QCOMPARE(flow->step(), 1);
        }
        QVERIFY(next->isEnabled());
        QTest::mouseClick(next, Qt::LeftButton);
        QVERIFY(spinUntil([&] { return flow->step() == step + 1; }));
    }

    sheet->reject();
    QVERIFY(spinUntil([&] { return !main->onboardingSheet(); }));
    app.windows->openSettings();
    SettingsWindow *settings = app.windows->settingsWindow();
    QVERIFY(settings);
    QVERIFY(spinUntil([&] { return framed(settings); }));
    why = outside(settings, area);
    QVERIFY2(why.isEmpty(), qPrintable(why));
    settings->repaint();
    QVERIFY(saveScreen(QStringLiteral("smallscreen-%1-settings").arg(language)));
    settings->close();
}

QTEST_MAIN(TestSmallScreen)
#include "tst_smallscreen.moc"
