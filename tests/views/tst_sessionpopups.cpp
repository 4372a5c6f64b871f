// The popups of the session views on a real X server: they close on a click outside and on
// Escape, as the desktop's popups do, and a closed popup stores nothing.
#include "sessionrows.h"
#include "sessionviewrig.h"
#include "testsupport.h"
#include "views/eventpicker.h"
#include "views/historydetailview.h"
#include "views/speakereditorbar.h"

#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>

using namespace tovra;
using namespace tovra::test;

// Each test stores one session, opens a HistoryDetailView on it, works a popup by mouse and
// keyboard, and then reads back the view and the stored session. Exposure, focus and closing
// arrive from the X server in their own time, so they are waited for and not checked at once.
class TestSessionPopups : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void init();
    void renameClosesWithoutStoring_data();
    void renameClosesWithoutStoring();
    void renameStoresOnReturn();
    void eventPickerCloses();

private:
    TranscriptSession storedSession();

    QTemporaryDir m_home;
};

void TestSessionPopups::initTestCase()
{
    TOVRA_REQUIRE_DAEMON("TOVRA_TEST_X11", "X server");
    QVERIFY(m_home.isValid());
    // The user directories have to point into the temporary one before init() first runs, because
    // init() removes the whole session directory.
    qputenv("XDG_RUNTIME_DIR", m_home.path().toUtf8());
    qputenv("XDG_DATA_HOME", m_home.filePath(QStringLiteral("data")).toUtf8());
    qputenv("XDG_CONFIG_HOME", m_home.filePath(QStringLiteral("config")).toUtf8());
    // With another platform plugin the clicks and the focus would not go through an X server.
    QCOMPARE(QGuiApplication::platformName(), QStringLiteral("xcb"));
}

void TestSessionPopups::init()
{
    // A write still under way from the previous test could put a file back after the directory is
    // removed.
    SessionPersistence::waitForSessionWrites();
    QDir(SessionPersistence::directory()).removeRecursively();
}

// Speaker 0 has a name and speaker 1 has none, which gives the rename tests one chip with a stored
// name and one with just a placeholder.
TranscriptSession TestSessionPopups::storedSession()
{
    TranscriptSession s = sessionAt(1, QStringLiteral("会議"), tokyo(2026, 12, 14, 10));
    s.segments = {line(1, QStringLiteral("はい"), 0), line(2, QStringLiteral("どうぞ"), 1)};
    s.speakerNames = QMap<QString, QString>{{QStringLiteral("0"), QStringLiteral("山田")}};
    // QVERIFY returns without a value and cannot be used in a function that returns a session, so
    // a failure is only logged.
    if (!SessionPersistence::save(s))
        qWarning("the session could not be stored");
    return s;
}

void TestSessionPopups::renameClosesWithoutStoring_data()
{
    QTest::addColumn<bool>("escape"); // else a click outside
    QTest::newRow("click outside") << false;
    QTest::newRow("escape") << true;
}

void TestSessionPopups::renameClosesWithoutStoring()
{
    QFETCH(bool, escape);
    SessionViewRig rig;
    const TranscriptSession s = storedSession();
    const QList<SessionIndexRow> rows = rowsOf({s});
    HistoryDetailView view(rig.deps(), s, rows, {}, {}, std::nullopt);
    view.resize(700, 500);
    view.show();
    QVERIFY(QTest::qWaitForWindowExposed(&view));
    SpeakerEditorBar *bar = view.speakerBar();
    SpeakerChipButton *chip = bar->chips().first();
    QTest::mouseClick(chip, Qt::LeftButton);
    QTRY_VERIFY(bar->popup() && bar->popup()->isVisible());
    // 0 is the number of the speaker being edited; no editing is std::nullopt, as checked after
    // the popup closes.
    QCOMPARE(bar->editing(), qint64(0));
    // The popup may be deleted or just hidden when it closes. The QPointer turns null in the first
    // case, so the wait below can accept both.
    QPointer<SpeakerRenamePopup> popup = bar->popup();
    QVERIFY(QTest::qWaitForWindowExposed(popup.data()));
    QCOMPARE(popup->field()->text(), QStringLiteral("山田"));
    QTRY_VERIFY(popup->field()->hasFocus());
    // The field now differs from the stored name, so a popup that stored its text on closing would
    // fail the checks at the end.
    QTest::keyClicks(popup->field(), QStringLiteral(" Suzuki"));

    // Taken after opening and typing, so that a change in it can come from the closing alone.
    const int revision = rig.history.revision();
    if (escape) {
        QTest::keyClick(popup->field(), Qt::Key_Escape);
    } else {
        // A press far from the popup, delivered through the window system.
        QWindow *window = view.windowHandle();
        // A click sent straight to a widget would pass by the popup handling, so this one goes to
        // the window. The point lies inside the 700 by 500 view, near its lower right corner.
        QTest::mouseClick(window, Qt::LeftButton, {}, QPoint(650, 450));
    }
    QTRY_VERIFY(!popup || !popup->isVisible());
    QCOMPARE(bar->editing(), std::nullopt);
    // The old name is checked in three places: the history has not changed, the view still shows
    // the name, and the stored session still holds it.
    QCOMPARE(rig.history.revision(), revision);
    QCOMPARE(view.speakerNames().value(QStringLiteral("0")), QStringLiteral("山田"));
    QCOMPARE(SessionPersistence::load(s.id)->speakerNames->value(QStringLiteral("0")), QStringLiteral("山田"));
}

void TestSessionPopups::renameStoresOnReturn()
{
    SessionViewRig rig;
    const TranscriptSession s = storedSession();
    const QList<SessionIndexRow> rows = rowsOf({s});
    HistoryDetailView view(rig.deps(), s, rows, {}, {}, std::nullopt);
    view.show();
    QVERIFY(QTest::qWaitForWindowExposed(&view));
    SpeakerEditorBar *bar = view.speakerBar();
    // The second chip belongs to the speaker without a name.
    QTest::mouseClick(bar->chips().at(1), Qt::LeftButton);
    QTRY_VERIFY(bar->popup() && bar->popup()->isVisible());
    QCOMPARE(bar->popup()->field()->placeholderText(), QStringLiteral("話者B"));
    QTRY_VERIFY(bar->popup()->field()->hasFocus());
    // The spaces around the name have to be gone when it is stored: "  Alex " becomes "Alex".
    QTest::keyClicks(bar->popup()->field(), QStringLiteral("  Alex "));
    QTest::keyClick(bar->popup()->field(), Qt::Key_Return, Qt::ControlModifier);
    QTRY_VERIFY(!bar->popup());
    QCOMPARE(SessionPersistence::load(s.id)->speakerNames->value(QStringLiteral("1")), QStringLiteral("Alex"));
}

void TestSessionPopups::eventPickerCloses()
{
    SessionViewRig rig;
    const TranscriptSession s = storedSession();
    SessionViewDeps deps = rig.deps();
    deps.googleClientID = QStringLiteral("client");
    const QList<SessionIndexRow> rows = rowsOf({s});
    HistoryDetailView view(deps, s, rows, {}, {}, std::nullopt);
    view.resize(700, 500);
    view.show();
    QVERIFY(QTest::qWaitForWindowExposed(&view));
    QTest::mouseClick(view.eventButton(), Qt::LeftButton);
    QTRY_VERIFY(view.eventPicker() && view.eventPicker()->isVisible());
    // Without a calendar service the load fails and says so in the popup.
    QTRY_VERIFY(view.eventLoadError().has_value());
    QTRY_VERIFY(!view.eventPicker()->errorLabel()->isHidden());
    QVERIFY(!view.eventPicker()->clearButton()->isEnabled());
    QTest::keyClick(view.eventPicker(), Qt::Key_Escape);
    // The view keeps its picker after closing, since the pointer is used again here; the rename
    // popup is instead expected to be gone after storing.
    QTRY_VERIFY(!view.eventPicker()->isVisible());

    // Reopened: the previous failure is shown until the new load ends; a click outside closes it.
    QTest::mouseClick(view.eventButton(), Qt::LeftButton);
    QTRY_VERIFY(view.eventPicker()->isVisible());
    // Sent to the window and not to a widget, for the same reason as in the rename test.
    QTest::mouseClick(view.windowHandle(), Qt::LeftButton, {}, QPoint(650, 450));
    QTRY_VERIFY(!view.eventPicker()->isVisible());
    QVERIFY(SessionPersistence::load(s.id));
}

QTEST_MAIN(TestSessionPopups)
#include "tst_sessionpopups.moc"
