// The program's windows on a 1920 × 1080 screen at 200 % (960 × 540 logical pixels) under a
// window manager (openbox on a private X server of that size): the main window, the onboarding
// over it and the settings window each fit the screen's available area, frame and all, and the
// onboarding's buttons lie on the screen where a click reaches them, at every step, in Japanese
// and in English; so do the dialogs and popups a user can open from them (the questions, the save
// and folder choosers, the event picker). Pictures of the screen go into the shots folder.

#include "core/settings/appsettings.h"
#include "core/text/catalogue.h"
#include "settings_ui/dataimportdialog.h"
#include "settings_ui/onboardingview.h"
#include "settings_ui/settingswindow.h"
#include "shell/versiongate.h"
#include "shelltesting.h"
#include "testsupport.h"
#include "views/dialogfilechooser.h"
#include "views/eventpicker.h"
#include "viewshots.h"

#include <QApplication>
#include <QCheckBox>
#include <QDialog>
#include <QDir>
#include <QMessageBox>
#include <QPushButton>
#include <QScreen>
#include <QTest>
#include <QTimer>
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

// Qt measures a window's frame from the window manager's frame around it when the window is
// configured; a window configured just before the manager framed it (a loaded machine) shows no
// frame until it is configured again. One still without a frame after a while is resized and put
// back, which has the manager configure it anew.
bool spinUntilFramed(QWidget *window)
{
    if (spinUntil([&] { return framed(window); }, 3000))
        return true;
    if (window->isVisible()) {
        const QSize size = window->size();
        window->resize(size + QSize(1, 1));
        window->resize(size);
    }
    return spinUntil([&] { return framed(window); });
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
QString unreachable(QAbstractButton *button, const QRect &area)
{
    const QString name = button->objectName().isEmpty() ? button->text() : button->objectName();
    const QRect global(button->mapToGlobal(QPoint(0, 0)), button->size());
    if (!area.contains(global))
        return QStringLiteral("the button %1 lies at %2,%3, off the screen").arg(name).arg(global.x()).arg(global.y());
    if (QApplication::widgetAt(global.center()) != button)
        return QStringLiteral("the button %1 is covered").arg(name);
    return {};
}

// Why the window (a dialog, a popup) does not fit the screen: its frame outside the available
// area, or a button of it off the screen or covered. Empty when it fits.
QStringList misfits(QWidget *window, const QRect &area)
{
    QStringList found;
    if (const QString why = outside(window, area); !why.isEmpty())
        found << why;
    for (QAbstractButton *button : window->findChildren<QAbstractButton *>()) {
        if (button->isVisible() && button->window() == window) {
            if (const QString why = unreachable(button, area); !why.isEmpty())
                found << why;
        }
    }
    return found;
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
    void dialogsFitTheScreen_data();
    void dialogsFitTheScreen();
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
    QVERIFY(spinUntil([&] { return main->onboardingSheet() != nullptr; }));
    QVERIFY(spinUntilFramed(main));
    QVERIFY(spinUntilFramed(main->onboardingSheet()));
    QDialog *sheet = main->onboardingSheet();
    sheet->setObjectName(QStringLiteral("onboarding"));
    auto *flow = sheet->findChild<OnboardingView *>();
    QVERIFY(flow);
    QString why = outside(main, area);
    QVERIFY2(why.isEmpty(), qPrintable(why));

    for (int step = 0; step <= OnboardingView::lastStep; ++step) {
        QCOMPARE(flow->step(), step);
        QVERIFY(spinUntilFramed(sheet));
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
    QVERIFY(spinUntilFramed(settings));
    why = outside(settings, area);
    QVERIFY2(why.isEmpty(), qPrintable(why));
    settings->repaint();
    QVERIFY(saveScreen(QStringLiteral("smallscreen-%1-settings").arg(language)));
    settings->close();
}

void TestSmallScreen::dialogsFitTheScreen_data()
{
    QTest::addColumn<QString>("dialog");
    QTest::addColumn<bool>("english");
    for (const char *dialog : {"quit", "delete", "export", "import", "events", "update"})
        for (const bool english : {false, true})
            QTest::addRow("%s, %s", dialog, english ? "en" : "ja") << QString::fromLatin1(dialog) << english;
}

// Each dialog or popup a user opens over the main window fits the screen with its buttons where a
// click reaches them: the quit and delete questions, the export's save chooser, the data import's
// folder chooser, the event picker opened from a button at the screen's foot, and the screen that
// covers the window when the version in use may no longer run.
void TestSmallScreen::dialogsFitTheScreen()
{
    QFETCH(QString, dialog);
    QFETCH(bool, english);
    QVERIFY(Catalogue::setEnglish(english));
    const QString shot = QStringLiteral("smallscreen-%1-%2").arg(english ? u"en" : u"ja", dialog);
    const QRect area = QGuiApplication::primaryScreen()->availableGeometry();
    TraylessLaunch app(true);
    QVERIFY(app.launcher->run(QProcessEnvironment()));
    MainWindow *main = app.mainWindow();
    QVERIFY(main);
    QVERIFY(spinUntilFramed(main));
    QStringList faults;
    bool looked = false;
    // Looks at the window once it is framed, and still so once the window manager has settled it
    // (a dialog may be mapped again while it is placed), keeps a picture of the screen, and
    // closes it.
    const auto look = [&](QWidget *shown) {
        const auto settled = [&] { return framed(shown) && !shown->frameGeometry().isEmpty(); };
        looked = shown && spinUntilFramed(shown) && spinUntil(settled);
        if (looked) {
            QTest::qWait(200);
            looked = spinUntilFramed(shown) && spinUntil(settled);
        }
        if (looked) {
            shown->repaint();
            faults << misfits(shown, area);
            looked = saveScreen(shot);
        }
        if (shown)
            shown->close();
    };
    // A modal dialog of its own loop: looked at from inside it, and closed whatever is found.
    const auto lookAtModal = [&] {
        QTimer::singleShot(0, main, [&] {
            QWidget *modal = nullptr;
            spinUntil([&] { return (modal = QApplication::activeModalWidget()) != nullptr; });
            look(modal);
        });
    };
    if (dialog == u"quit") {
        main->close();
        look(main->quitConfirmation());
    } else if (dialog == u"delete") {
        SessionIndexRow row;
        row.id = QUuid::createUuid();
        row.startedAt = QDateTime::currentDateTimeUtc();
        row.title = QStringLiteral("プロダクト週次定例(エンジニアリング全体・四半期の振り返りと来期の計画)");
        main->requestDelete(row);
        look(main->deleteConfirmation());
    } else if (dialog == u"export") {
        lookAtModal();
        DialogFileChooser().chooseSaveFile(main, QStringLiteral("プロダクト週次定例 2026-12-14 10-00.md"),
                                           QStringLiteral("md"), QStringLiteral("Markdown"));
    } else if (dialog == u"import") {
        lookAtModal();
        chooseImportFolder(main);
    } else if (dialog == u"update") {
        main->setObsolete(true);
        auto *cover = main->findChild<UpdateRequiredView *>();
        QVERIFY(cover);
        QVERIFY(cover->isVisible());
        QTest::qWait(200); // drawn on the screen before the picture
        int buttons = 0;
        for (QAbstractButton *button : cover->findChildren<QAbstractButton *>()) {
            if (!button->isVisible())
                continue;
            ++buttons;
            if (const QString why = unreachable(button, area); !why.isEmpty())
                faults << why;
        }
        QVERIFY(buttons > 0);
        QVERIFY(saveScreen(shot));
        main->setObsolete(false);
        looked = true;
    } else {
        // A window at the screen's foot, its button at the window's foot.
        QWidget host;
        auto *anchor = new QPushButton(QStringLiteral("予定"), &host);
        host.resize(300, 80);
        anchor->setGeometry(10, 40, 120, 30);
        host.move(area.right() - 320, area.bottom() - 120);
        host.show();
        QVERIFY(spinUntilFramed(&host));
        EventPickerPopup picker(app.rig.state->settings(), &host);
        QList<CalEvent> events;
        const QDateTime start = QDateTime::currentDateTimeUtc();
        for (int i = 0; i < 12; ++i)
            events.append({QStringLiteral("e%1").arg(i),
                           QStringLiteral("設計レビュー %1").arg(i),
                           start.addSecs(i * 1800),
                           start.addSecs(i * 1800 + 3600),
                           QStringLiteral("primary"),
                           {},
                           std::nullopt});
        picker.setState(events, false, std::nullopt, QStringLiteral("設計レビュー 0"));
        picker.popUpAt(*anchor);
        QVERIFY(spinUntil([&] { return picker.isVisible() && picker.windowHandle()->isExposed(); }));
        picker.repaint();
        const QRect shown = picker.frameGeometry();
        if (!area.contains(shown))
            faults << QStringLiteral("the picker %1,%2 %3×%4 is not inside the screen")
                          .arg(shown.x())
                          .arg(shown.y())
                          .arg(shown.width())
                          .arg(shown.height());
        if (const QString why = unreachable(picker.clearButton(), area); !why.isEmpty())
            faults << why;
        QVERIFY(saveScreen(shot));
        looked = true;
    }
    QVERIFY2(looked, "the dialog did not show");
    QVERIFY2(faults.isEmpty(), qPrintable(faults.join(u'\n')));
}

QTEST_MAIN(TestSmallScreen)
#include "tst_smallscreen.moc"
