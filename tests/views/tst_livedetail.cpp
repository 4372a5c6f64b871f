/*
 * Drives the live session's detail view and checks what a user, a screen reader and the stores see
 * of it. Apart from the test of the menu button alone, the tests build a SessionViewRig, then a
 * LiveDetailView on the rig's dependencies; they change the rig's store, settings or services, or
 * click a widget, and read the result back from the other side. State set before the view is built
 * tests its first reading, state set afterwards tests its following of signals. The language
 * catalogue and the icon theme are shared by the whole process, so a test that changes one puts it
 * back before it ends. The last tests also lay the view out at fixed sizes, save pictures, and
 * check that texts fit and controls are accessible.
 */
#include "accessibletree.h"
#include "core/text/catalogue.h"
#include "layoutcheck.h"
#include "sessionrows.h"
#include "sessionviewrig.h"
#include "testsupport.h"
#include "views/livedetailview.h"
#include "views/livelevelbar.h"
#include "views/logpanel.h"
#include "views/relatedstrip.h"
#include "views/timelinelist.h"
#include "views/timelinemodel.h"
#include "views/timelineview.h"
#include "viewshots.h"
#include "widgets/capsuleswitch.h"
#include "widgets/elidedlabel.h"
#include "widgets/symbolicons.h"
#include "widgets/viewcolors.h"

#include <QAccessible>
#include <QApplication>
#include <QClipboard>
#include <QIcon>
#include <QLabel>
#include <QMenu>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollBar>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QTimeZone>
#include <QToolButton>

using namespace tovra;
using namespace tovra::test;

// Lets a QVariant hold a TextScale, which is how the data table of the smallest-size test stores
// its scale column. The macro has to stand outside every namespace.
Q_DECLARE_METATYPE(tovra::TextScale)

namespace {

// Builds an event on 14 December 2026, Tokyo time, that lasts 3600 seconds: hour 10 with minute 30
// ends at 11:30. The menu texts expected below, such as 10:00–11:00, depend on that one-hour
// length.
CalEvent calEvent(const char *id, const char *title, int hour, int minute = 0, QStringList attendees = {})
{
    const QDateTime start = tokyo(2026, 12, 14, hour, minute);
    return CalEvent{QString::fromUtf8(id),     QString::fromUtf8(title), start,       start.addSecs(3600),
                    QStringLiteral("primary"), std::move(attendees),     std::nullopt};
}

// The id is fixed, so two calls give the same message. A test that needs a second message in the
// same chat has to set another id, as the streaming test does with 902.
ChatMessage question()
{
    ChatMessage m;
    m.id = uuidOf(900);
    m.text = QStringLiteral("要点は?");
    m.createdAt = tokyo(2026, 12, 14, 10, 5);
    return m;
}

// One topic with a single link. The accessibility test looks for the link's title, "Qt Widgets",
// in the tree, so a change here has to be made there too.
WebSuggestion run()
{
    WebSuggestion w;
    w.topic = QStringLiteral("Qt");
    WebSuggestion::Item item;
    item.id = uuidOf(901);
    item.title = QStringLiteral("Qt Widgets");
    item.url = QStringLiteral("https://doc.qt.io");
    w.items = {item};
    return w;
}

// The detail pane of the main window at the window's smallest size (900 × 560 less the sidebar).
constexpr QSize paneAtMinimum(604, 560);

} // namespace

// Qt Test runs the private slots in the order of their declaration. A slot whose name ends in
// _data fills the table for the slot of the same name without the ending, which then runs once for
// each row; initTestCase runs before them all.
class TestLiveDetail : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void enabledStates_data();
    void enabledStates();
    void eventControl_data();
    void eventControl();
    void choosingAnEventWritesFourValues();
    void eventMenuCutsTheTitleNotTheCount();
    void suggestionSwitchWritesThreeValues_data();
    void suggestionSwitchWritesThreeValues();
    void correctionAndFollowSwitches();
    void switchesAreToggles_data();
    void switchesAreToggles();
    void statusBar_data();
    void statusBar();
    void replyGrowsInPlace();
    void linesAreReadInPlace();
    void linesAreInTheAccessibleTree();
    void lineCounts_data();
    void lineCounts();
    void levelBar_data();
    void levelBar();
    void correctingShowsTheWand();
    void savingAndHeldBackServices();
    void logPanelFollowsTheController();
    void permissionButtonsSayWhatToCheck();
    void relatedOnlyWithACurrentEvent();
    void clearAsksFirst();
    void exportThroughTheChooser();
    void textsFitAtTheSmallestSize_data();
    void textsFitAtTheSmallestSize();
    void walkableAtItsFullest_data();
    void walkableAtItsFullest();
    void shots();

private:
    // Lives as long as the test object, so the directories named in the environment and the
    // exported file stay available through the run and are removed at its end.
    QTemporaryDir m_home;
};

// A failure here ends the run before the first test, so no test works with the user's own
// directories or in another time zone.
void TestLiveDetail::initTestCase()
{
    QVERIFY(m_home.isValid());
    // The runtime directory is the temporary directory itself, which exists already; the data and
    // configuration paths are only names below it. They are set before the first rig is built, so
    // that what looks them up later finds these.
    qputenv("XDG_RUNTIME_DIR", m_home.path().toUtf8());
    qputenv("XDG_DATA_HOME", m_home.filePath(QStringLiteral("data")).toUtf8());
    qputenv("XDG_CONFIG_HOME", m_home.filePath(QStringLiteral("config")).toUtf8());
    // The times shown are Tokyo's: the test runs in that zone (CMake sets it), whatever the machine's.
    QCOMPARE(QTimeZone::systemTimeZoneId(), QByteArray("Asia/Tokyo"));
}

// The rows hold three rules: saving needs both a running session and lines, exporting needs lines
// only, and clearing needs lines, chat or suggestions, whether running or not.
void TestLiveDetail::enabledStates_data()
{
    QTest::addColumn<bool>("running");
    QTest::addColumn<bool>("lines");
    QTest::addColumn<bool>("chat");
    QTest::addColumn<bool>("suggestions");
    QTest::addColumn<bool>("save");
    QTest::addColumn<bool>("exportable");
    QTest::addColumn<bool>("clear");
    QTest::newRow("stopped, empty") << false << false << false << false << false << false << false;
    QTest::newRow("stopped with lines: no save") << false << true << false << false << false << true << true;
    QTest::newRow("running before the first line") << true << false << false << false << false << false << false;
    QTest::newRow("running with lines") << true << true << false << false << true << true << true;
    QTest::newRow("chat only: clear, no export") << true << false << true << false << false << false << true;
    QTest::newRow("suggestions only: clear, no export") << false << false << false << true << false << false << true;
}

// The view is built on an empty, stopped session and changed afterwards, so the buttons must
// follow the changes and not just be right at construction.
void TestLiveDetail::enabledStates()
{
    QFETCH(bool, running);
    QFETCH(bool, lines);
    QFETCH(bool, chat);
    QFETCH(bool, suggestions);
    QFETCH(bool, save);
    QFETCH(bool, exportable);
    QFETCH(bool, clear);
    SessionViewRig rig;
    const QList<SessionIndexRow> rows;
    LiveDetailView view(rig.deps(), rows, {});
    // Started before the content is set, so that the lines, chat and suggestions below belong to
    // the session already running.
    if (running)
        QVERIFY(rig.startRecording());
    if (lines)
        rig.store.live().setSegments({line(1, QStringLiteral("こんにちは"))});
    if (chat)
        rig.store.live().setChat({question()});
    if (suggestions)
        rig.store.live().setSuggestions({run()});
    QCOMPARE(view.saveButton()->isEnabled(), save);
    QCOMPARE(view.exportButton()->isEnabled(), exportable);
    QCOMPARE(view.clearButton()->isEnabled(), clear);
}

// The count in the menu's text is the number of candidates less one: three candidates give 他2件. It
// stays so when the current event is not a candidate, where two candidates give 他1件. A menu needs
// at least two candidates; a single one shows as a label, and only while it is current.
void TestLiveDetail::eventControl_data()
{
    QTest::addColumn<int>("candidates");
    QTest::addColumn<int>("current"); // index into the candidates, -1 none, -2 an event not among them
    QTest::addColumn<QString>("menuLabel"); // empty: no menu
    QTest::addColumn<QString>("label"); // empty: no label
    QTest::addColumn<int>("checked"); // the item with the check mark, -1 none

    QTest::newRow("none") << 0 << -1 << QString() << QString() << -1;
    QTest::newRow("one candidate, current: a label") << 1 << 0 << QString() << QStringLiteral("朝会") << -1;
    QTest::newRow("one candidate, no current: nothing") << 1 << -1 << QString() << QString() << -1;
    QTest::newRow("three, none current") << 3 << -1 << QStringLiteral("予定を選択（他2件）") << QString() << -1;
    QTest::newRow("three, second current") << 3 << 1 << QStringLiteral("設計レビュー（他2件）") << QString() << 1;
    QTest::newRow("current not among them") << 2 << -2 << QStringLiteral("外部の予定（他1件）") << QString() << -1;
}

void TestLiveDetail::eventControl()
{
    QFETCH(int, candidates);
    QFETCH(int, current);
    QFETCH(QString, menuLabel);
    QFETCH(QString, label);
    QFETCH(int, checked);
    SessionViewRig rig;
    const QList<CalEvent> all{calEvent("e1", "朝会", 9), calEvent("e2", "設計レビュー", 10),
                              calEvent("e3", "1on1", 11)};
    const QList<SessionIndexRow> rows;
    LiveDetailView view(rig.deps(), rows, {});
    // isVisible() is true only below a shown window, so without this the checks for a visible menu
    // or label would fail.
    view.show();
    // The first so many events of the list: 0 gives none, 2 gives e1 and e2. An index in the
    // current column therefore names the same event in both lists.
    rig.liveServices.setEventCandidates(all.mid(0, candidates));
    if (current >= 0)
        rig.store.live().setCurrentEvent(all.at(current));
    else if (current == -2)
        rig.store.live().setCurrentEvent(calEvent("x", "外部の予定", 12));

    QCOMPARE(view.eventMenuButton()->isVisible(), !menuLabel.isEmpty());
    if (!menuLabel.isEmpty()) {
        QCOMPARE(view.eventMenuButton()->fullText(), menuLabel);
        const QList<QAction *> actions = view.eventMenuButton()->menu()->actions();
        // One item for each candidate. A current event from outside the candidates gives the
        // button its text but gets no item of its own.
        QCOMPARE(actions.size(), candidates);
        // Index 1 exists in each row that reaches this point, as those rows have two or three
        // candidates.
        QCOMPARE(actions.at(1)->text(), QStringLiteral("10:00–11:00  設計レビュー"));
        // Each item carries its event's id as data, and only the item at the expected index may
        // carry the current event's. With -1 expected, no index is equal to it, so no item may
        // match.
        for (int i = 0; i < actions.size(); ++i)
            QCOMPARE(actions.at(i)->data().toString() == rig.store.live().currentEvent().value_or(CalEvent{}).id,
                     i == checked);
    }
    QCOMPARE(view.eventLabel()->isVisible(), !label.isEmpty());
    if (!label.isEmpty())
        QCOMPARE(view.eventLabel()->fullText(), label);
}

// The four values are the manually chosen id, the session's event, the current event and the
// status message.
void TestLiveDetail::choosingAnEventWritesFourValues()
{
    SessionViewRig rig;
    rig.store.live().setCurrentEngineName(QStringLiteral("PocketSphinx"));
    const QList<CalEvent> all{calEvent("e1", "朝会", 9), calEvent("e2", "設計 & レビュー", 10)};
    rig.liveServices.setEventCandidates(all);
    // The second event is made current first, so that the first choice below is of an event
    // already in force. A handler that returned early for an unchanged event would leave the other
    // values unwritten.
    rig.store.live().setCurrentEvent(all.at(1));
    // A status that differs from the running one. Without it, the later comparison with
    // runningStatus() could hold although the choice wrote nothing.
    rig.store.setStatusMessage(QStringLiteral("別の表示"));
    const QList<SessionIndexRow> rows;
    LiveDetailView view(rig.deps(), rows, {});
    // A title with "&" is shown as it is, not as a mnemonic.
    QCOMPARE(view.eventMenuButton()->menu()->actions().at(1)->text(), QStringLiteral("10:00–11:00  設計 && レビュー"));
    // Choosing the event that is already current still writes all four.
    view.eventMenuButton()->menu()->actions().at(1)->trigger();
    QCOMPARE(rig.store.live().manualEventID(), QStringLiteral("e2"));
    QCOMPARE(rig.store.live().sessionEvent()->id, QStringLiteral("e2"));
    QCOMPARE(rig.store.live().currentEvent()->id, QStringLiteral("e2"));
    QCOMPARE(rig.store.statusMessage(), rig.store.runningStatus());
    // Choosing the other event must replace all that the first choice wrote, and the button's own
    // text as well: with two candidates the count is 1.
    view.eventMenuButton()->menu()->actions().at(0)->trigger();
    QCOMPARE(rig.store.live().manualEventID(), QStringLiteral("e1"));
    QCOMPARE(rig.store.live().sessionEvent()->id, QStringLiteral("e1"));
    QCOMPARE(view.eventMenuButton()->fullText(), QStringLiteral("朝会（他1件）"));
}

// Tests the button by itself, since its width has to be set to the pixel. Its text has two parts,
// a title that may be cut and a count that should stay readable.
void TestLiveDetail::eventMenuCutsTheTitleNotTheCount()
{
    ElidedMenuButton button;
    // The button is the menu's parent and deletes it, as setMenu() does not take ownership.
    button.setMenu(new QMenu(&button));
    button.setPopupMode(QToolButton::InstantPopup);
    const QString title = QStringLiteral("Product roadmap review & planning (Engineering core)");
    const QString suffix = QStringLiteral(" (+2 more)");
    button.setTextParts(title, suffix);
    button.show();
    // A little wider than the button asks for, so nothing has to be cut.
    button.resize(button.sizeHint().width() + 20, button.sizeHint().height());
    // In a button's text a single "&" marks a mnemonic, so the shown text doubles it. The tool tip
    // and fullText() keep the title as it was given.
    QCOMPARE(button.text(), QStringLiteral("Product roadmap review && planning (Engineering core) (+2 more)"));
    QCOMPARE(button.toolTip(), title + suffix);

    // Too narrow for the whole text: the title must lose its end to an ellipsis while the count
    // stays complete behind it.
    button.resize(160, button.height());
    const QString shown = button.text();
    QVERIFY2(shown.endsWith(suffix), qPrintable(shown));
    QVERIFY2(shown.startsWith(QStringLiteral("Product")), qPrintable(shown));
    QVERIFY(shown.contains(u'…'));
    // The hint is that of the text now shown, so this proves that the cut text fits with the
    // button's frame and menu arrow, not just by itself.
    QVERIFY(button.sizeHint().width() <= 160);
    QCOMPARE(button.fullText(), title + suffix);

    // With no room for the title beside the count, the title wins.
    button.resize(button.sizeHint().width() - button.fontMetrics().horizontalAdvance(button.text())
                      + button.fontMetrics().horizontalAdvance(suffix),
                  button.height());
    QVERIFY2(button.text().startsWith(QStringLiteral("Pr")) && button.text().endsWith(u'…'), qPrintable(button.text()));

    // Widening brings the whole text back, which works only if the button keeps the two parts and
    // cuts them afresh at each resize instead of cutting the text it shows.
    button.resize(1000, button.height());
    QCOMPARE(button.text(), QStringLiteral("Product roadmap review && planning (Engineering core) (+2 more)"));
}

// In each row at least one of the other values disagrees with the switch. A click that flipped
// each value by itself would fail: from on, off, off it would give off, on, on, where off, off,
// off is expected.
void TestLiveDetail::suggestionSwitchWritesThreeValues_data()
{
    QTest::addColumn<bool>("active");
    QTest::addColumn<bool>("webSuggest");
    QTest::addColumn<bool>("topics");
    QTest::newRow("on with the others off") << true << false << false;
    QTest::newRow("off with the others on") << false << true << true;
    QTest::newRow("off, mixed") << false << false << true;
}

// The switch shows the first value, and a click writes the opposite of that value to all three.
void TestLiveDetail::suggestionSwitchWritesThreeValues()
{
    QFETCH(bool, active);
    QFETCH(bool, webSuggest);
    QFETCH(bool, topics);
    SessionViewRig rig;
    // Set before the view is built, so that the check ahead of the click is of the state the
    // switch read at construction.
    rig.store.assistance().setSuggestActive(active);
    rig.settings.setWebSuggestEnabled(webSuggest);
    rig.settings.setShowTranscriptTopics(topics);
    const QList<SessionIndexRow> rows;
    LiveDetailView view(rig.deps(), rows, {});
    QCOMPARE(view.suggestSwitch()->isOn(), active);
    view.suggestSwitch()->click();
    QCOMPARE(rig.store.assistance().suggestActive(), !active);
    QCOMPARE(rig.settings.webSuggestEnabled(), !active);
    QCOMPARE(rig.settings.showTranscriptTopics(), !active);
    QCOMPARE(view.suggestSwitch()->isOn(), !active);
    // The tool tip names the state now in force and what a click would do next, so it is compared
    // after the click, with the new state.
    QCOMPARE(view.suggestSwitch()->toolTip(),
             !active ? QStringLiteral("関連情報の生成と表示: ON(クリックでOFF)")
                     : QStringLiteral("関連情報の生成と表示: OFF(クリックでON)"));
    QCOMPARE(view.suggestSwitch()->symbol(), !active ? Symbol::LightBulb : Symbol::LightBulbSlash);
}

// The two switches keep their state in different places: correction is a setting that the click
// writes, following belongs to the view and is asked of the view.
void TestLiveDetail::correctionAndFollowSwitches()
{
    SessionViewRig rig;
    rig.settings.setCorrectionEnabled(true);
    const QList<SessionIndexRow> rows;
    LiveDetailView view(rig.deps(), rows, {});
    QCOMPARE(view.correctionSwitch()->toolTip(), QStringLiteral("AI 文脈補正: ON(クリックでOFF)"));
    view.correctionSwitch()->click();
    QVERIFY(!rig.settings.correctionEnabled());
    QCOMPARE(view.correctionSwitch()->toolTip(), QStringLiteral("AI 文脈補正: OFF(クリックでON)"));
    QCOMPARE(view.correctionSwitch()->symbol(), Symbol::WandAndStarsInverse);
    view.correctionSwitch()->click();
    QVERIFY(rig.settings.correctionEnabled());

    // Following is on in a new view without any setup, so the first click turns it off.
    QVERIFY(view.followBottom());
    view.followSwitch()->click();
    QVERIFY(!view.followBottom());
    QCOMPARE(view.followSwitch()->toolTip(), QStringLiteral("自動スクロール停止中(クリックで最下部へ移動して再開)"));
    view.followSwitch()->click();
    QVERIFY(view.followBottom());
}

// Three switches, each on and off, in two languages, make twelve rows. The number in the first
// column has to agree with the order of the names here and with the list and the switch statement
// in the test.
void TestLiveDetail::switchesAreToggles_data()
{
    QTest::addColumn<int>("which"); // 0 correction, 1 related links, 2 auto-follow
    QTest::addColumn<bool>("on");
    QTest::addColumn<bool>("english");
    QTest::addColumn<QString>("name");
    const char *const names[][2] = {{"補正", "Correction"}, {"関連情報", "Related links"}, {"自動追従", "Auto-follow"}};
    for (int which = 0; which < 3; ++which) {
        for (const bool on : {true, false}) {
            for (const bool english : {false, true}) {
                const QString name = QString::fromUtf8(names[which][english ? 1 : 0]);
                // The name differs between the languages, so it also keeps the row titles apart
                // without a language column in them.
                QTest::addRow("%s, %s", qPrintable(name), on ? "on" : "off") << which << on << english << name;
            }
        }
    }
}

// Each switch of the bar is a toggle to assistive technology: named as it reads, checked while
// on, switched by a click and by the toggle action a screen reader asks for, the state it then
// reports the one in force.
void TestLiveDetail::switchesAreToggles()
{
    QFETCH(int, which);
    QFETCH(bool, on);
    QFETCH(bool, english);
    QFETCH(QString, name);
    SessionViewRig rig;
    rig.settings.setCorrectionEnabled(on);
    rig.store.assistance().setSuggestActive(on);
    const QList<SessionIndexRow> rows;
    // English holds only while the view is built. The name checked below must therefore be the one
    // the view took at construction. It is put back at once because a failed check returns from
    // the test and would leave the next ones in English.
    QVERIFY(Catalogue::setEnglish(english));
    LiveDetailView view(rig.deps(), rows, {});
    QVERIFY(Catalogue::setEnglish(false));
    CapsuleSwitch *toggle =
        QList<CapsuleSwitch *>{view.correctionSwitch(), view.suggestSwitch(), view.followSwitch()}[which];
    // Reads the state from where it is kept, not from the switch, so that a switch that changed
    // only its looks is found out.
    const auto inForce = [&] {
        switch (which) {
        case 0:
            return rig.settings.correctionEnabled();
        case 1:
            return rig.store.assistance().suggestActive();
        default:
            return view.followBottom();
        }
    };
    // Following has no setting to prepare, so its off state is reached by a click.
    if (which == 2 && !on)
        toggle->click(); // it follows from the start
    QCOMPARE(inForce(), on);
    // The helper returns its findings as a list, so a failure prints what was found; an empty list
    // is a pass.
    QCOMPARE(test::toggleFaults(*toggle, name, on, inForce), QStringList{});
    // After being switched by the helper, the toggle has to be back in the state it started from.
    QCOMPARE(toggle->isOn(), on);
}

// Running decides first: a stopped session has the secondary colour whatever the gate says, and
// waiting tells blue from red only while recording.
void TestLiveDetail::statusBar_data()
{
    QTest::addColumn<bool>("running");
    QTest::addColumn<bool>("waiting");
    QTest::addColumn<NamedColor>("dot");
    QTest::newRow("stopped") << false << false << NamedColor::Secondary;
    QTest::newRow("stopped while the gate says waiting") << false << true << NamedColor::Secondary;
    QTest::newRow("recording") << true << false << NamedColor::Red;
    QTest::newRow("paused on silence") << true << true << NamedColor::Blue;
}

void TestLiveDetail::statusBar()
{
    QFETCH(bool, running);
    QFETCH(bool, waiting);
    QFETCH(NamedColor, dot);
    SessionViewRig rig;
    const QList<SessionIndexRow> rows;
    LiveDetailView view(rig.deps(), rows, {});
    if (running)
        QVERIFY(rig.startRecording());
    // Set after the start, so the state under test is the last one written whichever way the row
    // starts.
    rig.store.recording().setVadState(waiting ? TranscriptStore::VadState::Waiting
                                              : TranscriptStore::VadState::Recording);
    QCOMPARE(view.statusDot()->color(), dot);
    // Lines only: chat messages are not counted.
    rig.store.live().setSegments(
        {line(1, QStringLiteral("a")), line(2, QStringLiteral("b")), line(3, QStringLiteral("c"))});
    rig.store.live().setChat({question()});
    QCOMPARE(view.lineCountLabel()->text(), QStringLiteral("3 行"));
    // A status may hold text that looks like markup. It has to appear letter by letter, which the
    // plain text format ensures; left to guess, a label would show it in bold.
    rig.store.setStatusMessage(QStringLiteral("<b>録音中</b>"));
    QCOMPARE(view.statusLabel()->fullText(), QStringLiteral("<b>録音中</b>"));
    QCOMPARE(view.statusLabel()->textFormat(), Qt::PlainText);
    const QColor secondary = ViewColors::named(NamedColor::Secondary, view.palette());
    QCOMPARE(view.statusLabel()->palette().color(QPalette::WindowText), secondary);
    // A failed start is said in the warning colour, until the next status.
    rig.store.setStatusMessage(QStringLiteral("エンジン起動失敗: …"), true);
    QCOMPARE(view.statusLabel()->palette().color(QPalette::WindowText),
             ViewColors::named(NamedColor::Orange, view.palette()));
    rig.store.setStatusMessage(QStringLiteral("停止中"));
    QCOMPARE(view.statusLabel()->palette().color(QPalette::WindowText), secondary);
    rig.liveServices.setIsCorrecting(true);
    // The view is never shown in this test, so isVisible() would be false in either case.
    // isHidden() tells whether the widget itself was hidden.
    QVERIFY(!view.correctingIndicator()->isHidden());
    rig.liveServices.setIsCorrecting(false);
    QVERIFY(view.correctingIndicator()->isHidden());
}

// The controller's reply changed in place shows in its row at each change.
void TestLiveDetail::replyGrowsInPlace()
{
    // A reply arrives piece by piece under one id. The row looked up at the start is used to the
    // end, so a model that removed and inserted the row, or moved it, would fail.
    SessionViewRig rig;
    const QList<SessionIndexRow> rows;
    LiveDetailView view(rig.deps(), rows, {});
    ChatMessage reply = question();
    // Copied from the question, the reply would share its id; updateChatMessage() finds the
    // message by id, so the two have to differ.
    reply.id = uuidOf(902);
    reply.role = ChatMessage::Role::Assistant;
    reply.text.clear();
    reply.isStreaming = true;
    rig.store.live().setChat({question(), reply});
    const TimelineModel &model = view.timeline()->model();
    const int row = model.rowOf(TimelineModel::messageID(reply));
    QVERIFY(row >= 0);
    // Three updates while streaming must give three signals, one for each. The closing update
    // comes after the count has been compared and is judged by its text and its streaming flag.
    QSignalSpy grew(&model, &TimelineModel::contentGrew);
    for (const QString &text : {QStringLiteral("予算"), QStringLiteral("予算は"), QStringLiteral("予算は据え置き")}) {
        rig.store.live().updateChatMessage(reply.id, text, true);
        QCOMPARE(model.messageAt(row)->text, text);
    }
    QCOMPARE(grew.size(), 3);
    // The last argument ends the streaming, and the text given with it still has to arrive in the
    // row.
    rig.store.live().updateChatMessage(reply.id, QStringLiteral("予算は据え置きです"), false);
    QCOMPARE(model.messageAt(row)->text, QStringLiteral("予算は据え置きです"));
    QVERIFY(!model.messageAt(row)->isStreaming);
}

void TestLiveDetail::linesAreReadInPlace()
{
    // The timeline reads the session's own lines and touches only the rows a change is about: a
    // long meeting costs each new line, speaker and correction that line's row, never a copy of
    // the lines or a new layout of every row.
    SessionViewRig rig;
    LiveSession &live = rig.store.live();
    // Adds an end three seconds after the start. The speaker label below is given for a span of
    // time, so the lines need both ends.
    const auto heard = [](int n, const QString &text) {
        TranscriptSegment segment = line(n, text);
        segment.end = *segment.start + 3;
        return segment;
    };
    live.setSegments({heard(0, QStringLiteral("一")), heard(1, QStringLiteral("二")), heard(2, QStringLiteral("三"))});
    const QList<SessionIndexRow> rows;
    LiveDetailView view(rig.deps(), rows, {});
    view.resize(paneAtMinimum);
    view.show();
    // Lets the pending layout finish before the content height is taken, as the height is compared
    // again after a line is added.
    QCoreApplication::processEvents();
    const TimelineModel &model = view.timeline()->model();
    const TimelineListView &list = *view.timeline()->list();
    QCOMPARE(model.rowCount(), 3);
    // Compares addresses, not contents: the model must hand out the session's own list. An equal
    // copy would fail.
    QCOMPARE(&model.segments(), &live.segments());
    QSignalSpy inserted(&model, &QAbstractItemModel::rowsInserted);
    QSignalSpy changed(&model, &QAbstractItemModel::dataChanged);
    QSignalSpy reset(&model, &QAbstractItemModel::modelReset);
    const int height = list.contentHeight();

    live.appendSegment(heard(3, QStringLiteral("四")));
    // rowsInserted carries the parent, the first row and the last row. First and last are both 3,
    // so exactly the new line was inserted.
    QCOMPARE(inserted.size(), 1);
    QCOMPARE(inserted.first().at(1).toInt(), 3);
    QCOMPARE(inserted.first().at(2).toInt(), 3);
    QCOMPARE(model.segmentAt(3)->text, QStringLiteral("四"));
    QVERIFY(list.contentHeight() > height);
    // QList shares its data between copies until one is changed. A copy kept anywhere would make
    // the list not detached, and the next append would first have to copy every line.
    QVERIFY(live.segments().isDetached()); // nobody holds a copy of the session's lines

    // Speaker 2 is given for the seconds 12 to 15, which must fall on the line at row 3 and no
    // other: one dataChanged, with row 3 as its first and last row.
    QVERIFY(live.labelSpeaker(TranscriptUpdate::Speaker{12, 15, 2}));
    QCOMPARE(changed.size(), 1);
    QCOMPARE(changed.first().at(0).toModelIndex().row(), 3);
    QCOMPARE(changed.first().at(1).toModelIndex().row(), 3);
    QCOMPARE(model.segmentAt(3)->speakerID, std::optional<qint64>(2));

    // A correction keeps the heard text in originalText and puts the new one in its place. Only
    // row 1 may be reported, which takes the count of changes from one to two.
    live.updateSegments({1}, [](TranscriptSegment &segment) {
        segment.originalText = segment.text;
        // This is the katakana ニ, while the line was heard as the kanji 二. They look nearly alike
        // but differ, so the comparison below does tell the corrected text from the old.
        segment.text = QStringLiteral("ニ");
        segment.corrected = true;
        return true;
    });
    QCOMPARE(changed.size(), 2);
    QCOMPARE(changed.last().at(0).toModelIndex().row(), 1);
    QCOMPARE(changed.last().at(1).toModelIndex().row(), 1);
    QCOMPARE(model.data(model.index(1), Qt::DisplayRole).toString(), QStringLiteral("ニ"));
    // Up to here each change was told row by row; a reset would have made the list lay out all of
    // its rows again.
    QCOMPARE(reset.size(), 0);

    // A line heard before the last chat message goes before it: the rows are merged anew.
    ChatMessage asked = question();
    asked.createdAt = line(9, QString()).createdAt;
    live.setChat({asked});
    // Setting the chat may itself have reset the model, so the count starts afresh and covers the
    // added line alone.
    reset.clear();
    live.appendSegment(heard(4, QStringLiteral("五")));
    QCOMPARE(reset.size(), 1);
    QCOMPARE(model.idAt(4), TimelineModel::segmentID(live.segments().at(4)));
    QCOMPARE(model.idAt(5), TimelineModel::messageID(asked));
    QVERIFY(live.segments().isDetached());

    // A new session empties the list the model reads from, so the model must drop its rows along
    // with it.
    live.beginNew();
    QCOMPARE(model.entryCount(), 0);
    QVERIFY(model.segments().isEmpty());
}

void TestLiveDetail::linesAreInTheAccessibleTree()
{
    // A screen reader finds every line of the meeting with its speaker and time, and is told of
    // each new one.
    SessionViewRig rig;
    LiveSession &live = rig.store.live();
    // The last argument is the speaker: 0 is read out as 話者A and 1 as 話者B.
    live.setSegments({line(0, QStringLiteral("おはようございます"), 0), line(1, QStringLiteral("始めましょう"), 1)});
    const QList<SessionIndexRow> rows;
    LiveDetailView view(rig.deps(), rows, {});
    view.resize(paneAtMinimum);
    view.show();
    QVERIFY(QTest::qWaitForWindowExposed(&view));
    const QStringList texts = accessibleTexts(&view);
    // The pattern takes any text without spaces as the time, so the test fixes the order of
    // speaker, time and line but not how the time is written.
    QVERIFY2(anyMatches(texts, QStringLiteral("話者A, \\S+: おはようございます")), qPrintable(texts.join(u'|')));
    QVERIFY2(anyMatches(texts, QStringLiteral("話者B, \\S+: 始めましょう")), qPrintable(texts.join(u'|')));

    // Set up after the view has been shown and read once, so that the single creation counted
    // below is that of the added line.
    AccessibleEvents events;
    live.appendSegment(line(2, QStringLiteral("議題は三つです"), 0));
    const QList<AccessibleEvents::Told> created = events.of(QAccessible::ObjectCreated);
    QCOMPARE(created.size(), 1);
    QCOMPARE(created.first().role, QAccessible::ListItem);
    QVERIFY2(anyMatches({created.first().name}, QStringLiteral("話者A, \\S+: 議題は三つです")),
             qPrintable(created.first().name));
    QVERIFY(anyMatches(accessibleTexts(&view), QStringLiteral("話者A, \\S+: 議題は三つです")));
}

// Japanese has one form for every number, English needs the singular for exactly one; zero takes
// the plural.
void TestLiveDetail::lineCounts_data()
{
    QTest::addColumn<bool>("english");
    QTest::addColumn<int>("lines");
    QTest::addColumn<QString>("shown");
    QTest::newRow("ja, one") << false << 1 << QStringLiteral("1 行");
    QTest::newRow("ja, three") << false << 3 << QStringLiteral("3 行");
    QTest::newRow("en, none") << true << 0 << QStringLiteral("0 lines");
    QTest::newRow("en, one: singular") << true << 1 << QStringLiteral("1 line");
    QTest::newRow("en, three") << true << 3 << QStringLiteral("3 lines");
}

void TestLiveDetail::lineCounts()
{
    // The status bar's count of lines and the log panel's count of its lines.
    QFETCH(bool, english);
    QFETCH(int, lines);
    QFETCH(QString, shown);
    // Switched before the view is built, so that both counts are made in the language of the row.
    QVERIFY(Catalogue::setEnglish(english));
    SessionViewRig rig;
    QList<TranscriptSegment> segments;
    // As many log entries as transcript lines, so that one expected text serves for both counts.
    for (int i = 0; i < lines; ++i) {
        segments.append(line(i, QStringLiteral("行")));
        rig.store.appendLog(QStringLiteral("ログ %1").arg(i));
    }
    rig.store.live().setSegments(segments);
    const QList<SessionIndexRow> rows;
    LiveDetailView view(rig.deps(), rows, {});
    // Both texts are read while the row's language is in force and compared after it is put back,
    // since a failed comparison returns at once.
    const QString status = view.lineCountLabel()->text();
    const QString log = view.logPanel()->countLabel()->text();
    QVERIFY(Catalogue::setEnglish(false));
    QCOMPARE(status, shown);
    QCOMPARE(log, shown);
}

// The bar is shown only while recording with automatic pause on. Green begins at the threshold
// itself, not above it. The fill is the level divided by 0.15 and ends at 1: 0.05 gives a third,
// and 0.4 would give about 2.7 but fills the bar. The second row expects green in a hidden bar, as
// the bar takes its values whether shown or not.
void TestLiveDetail::levelBar_data()
{
    QTest::addColumn<bool>("running");
    QTest::addColumn<bool>("autoPause");
    QTest::addColumn<float>("level");
    QTest::addColumn<double>("threshold");
    QTest::addColumn<bool>("shown");
    QTest::addColumn<bool>("green");
    QTest::addColumn<float>("fill");
    QTest::newRow("stopped: absent") << false << true << 0.0F << 0.02 << false << false << 0.0F;
    QTest::newRow("auto pause off: absent") << true << false << 0.05F << 0.02 << false << true << 1.0F / 3;
    QTest::newRow("below the threshold") << true << true << 0.01F << 0.02 << true << false << 0.01F / 0.15F;
    QTest::newRow("at the threshold: green") << true << true << 0.02F << 0.02 << true << true << 0.02F / 0.15F;
    QTest::newRow("beyond full scale") << true << true << 0.4F << 0.3 << true << true << 1.0F;
}

void TestLiveDetail::levelBar()
{
    QFETCH(bool, running);
    QFETCH(bool, autoPause);
    QFETCH(float, level);
    QFETCH(double, threshold);
    QFETCH(bool, shown);
    QFETCH(bool, green);
    QFETCH(float, fill);
    SessionViewRig rig;
    rig.settings.setVadAutoPause(autoPause);
    rig.settings.setVadThreshold(threshold);
    const QList<SessionIndexRow> rows;
    LiveDetailView view(rig.deps(), rows, {});
    if (running)
        QVERIFY(rig.startRecording());
    rig.level(level);
    QCOMPARE(!view.levelBar()->isHidden(), shown);
    // The setting is a double and the bar holds a float, so the expected value needs the same
    // narrowing: 0.02 as a double is not equal to 0.02 as a float.
    QCOMPARE(view.levelBar()->threshold(), float(threshold));
    QCOMPARE(view.levelBar()->level(), level);
    QCOMPARE(view.levelBar()->aboveThreshold(), green);
    // qFuzzyCompare() compares relative to the size of its arguments and is of no use near zero.
    // Adding 1 to both sides makes the rows with an empty bar comparable.
    QVERIFY(qFuzzyCompare(1 + LiveLevelBar::fraction(level, LiveLevelBar::fullScale), 1 + fill));
    // Not a number and negative levels both count as empty. NaN has a case of its own because
    // every ordering comparison with it is false, so it can slip through a plain limit.
    QCOMPARE(LiveLevelBar::fraction(std::numeric_limits<float>::quiet_NaN(), 0.15F), 0.0F);
    QCOMPARE(LiveLevelBar::fraction(-1, 0.15F), 0.0F);
}

void TestLiveDetail::correctingShowsTheWand()
{
    SessionViewRig rig;
    // Already correcting when the view is built, so the indicator has to be right without a change
    // of state to prompt it.
    rig.liveServices.setIsCorrecting(true);
    const QList<SessionIndexRow> rows;
    LiveDetailView view(rig.deps(), rows, {});
    view.show();
    QVERIFY(view.correctingIndicator()->isVisible());
    QCOMPARE(view.correctingLabel()->text(), QStringLiteral("補正中"));
    // The wand beside the text, as tall as the text's capitals, in the text's blue.
    const QLabel *icon = view.correctingIcon();
    QVERIFY(icon->isVisible());
    const QPixmap shown = icon->pixmap();
    QVERIFY(!shown.isNull());
    // The icon's side is the ascent of the label's font, so it has to grow with the text scale.
    const int side = QFontMetrics(view.correctingLabel()->font()).ascent();
    const QColor blue = ViewColors::named(NamedColor::Blue, view.palette());
    // Compares the finished images, so size, colour and device pixel ratio all have to agree with
    // the text beside it.
    QCOMPARE(shown.toImage(),
             SymbolIcons::pixmap(Symbol::WandAndStars, side, blue, view.devicePixelRatioF()).toImage());
    QVERIFY(icon->geometry().right() < view.correctingLabel()->geometry().left());
    // Without an icon theme the shape drawn here stands in.
    const QString theme = QIcon::themeName();
    QIcon::setThemeName(QStringLiteral("tovra-test-no-such-theme"));
    // The scale changes after the theme does: the new size makes the view build its icon again,
    // this time with no theme to take it from.
    rig.settings.setTextScale(TextScale::XLarge);
    const int larger = QFontMetrics(view.correctingLabel()->font()).ascent();
    QVERIFY(larger > side);
    QCOMPARE(view.correctingIcon()->pixmap().toImage(),
             SymbolIcons::drawn(Symbol::WandAndStars, larger, blue, view.devicePixelRatioF()).toImage());
    // Put back for the tests that follow, which draw their icons with the theme too.
    QIcon::setThemeName(theme);
    rig.settings.setTextScale(TextScale::Large);
}

void TestLiveDetail::savingAndHeldBackServices()
{
    SessionViewRig rig;
    const QList<SessionIndexRow> rows;
    LiveDetailView view(rig.deps(), rows, {});
    view.resize(820, 520);
    view.show();
    QVERIFY(view.savingIndicator()->isHidden());
    QVERIFY(!view.assistNoticeLabel()->isVisible());

    // A stop still saving: the busy bar beside the status line that says so.
    rig.audioPath.engineFinishSeconds = 30;
    QVERIFY(rig.startRecording());
    const auto stopping = rig.stopHeld();
    rig.store.setStatusMessage(QStringLiteral("保存中…"));
    QVERIFY(view.savingIndicator()->isVisible());
    QCOMPARE(view.savingIndicator()->maximum(), 0); // busy, no share
    QCOMPARE(view.statusLabel()->fullText(), QStringLiteral("保存中…"));
    QVERIFY(view.savingIndicator()->geometry().right() < view.statusLabel()->geometry().left());
    // The clock is moved on by hand, so the test does not wait out the 30 seconds. The event loop
    // then has to run until the stop reports that it is done.
    rig.clock.advanceSeconds(30);
    QVERIFY(spinUntil([&] { return stopping->done; }));
    QVERIFY(view.savingIndicator()->isHidden());

    // Services held back: the controller's notice as plain text in the warning colour, above the
    // operations bar, and gone with it.
    const QString notice =
        QStringLiteral("AI 補正は動いていません: <b>理由</b>\n関連情報(Web サジェスト)は動いていません: 理由");
    rig.liveServices.setAssistNotice(notice);
    QVERIFY(view.assistNoticeLabel()->isVisible());
    QCOMPARE(view.assistNoticeLabel()->text(), notice);
    QCOMPARE(view.assistNoticeLabel()->textFormat(), Qt::PlainText);
    QCOMPARE(view.assistNoticeLabel()->palette().color(QPalette::WindowText),
             ViewColors::named(NamedColor::Orange, view.palette()));
    // The widgets may sit in different containers, so their positions are compared in the view's
    // coordinates: timeline above notice, notice above the button bar.
    QVERIFY(view.assistNoticeLabel()->mapTo(&view, QPoint(0, 0)).y()
            < view.saveButton()->mapTo(&view, QPoint(0, 0)).y());
    QVERIFY(view.assistNoticeLabel()->mapTo(&view, QPoint(0, 0)).y() > view.timeline()->mapTo(&view, QPoint(0, 0)).y());
    rig.liveServices.setAssistNotice(QString());
    QVERIFY(!view.assistNoticeLabel()->isVisible());
}

// Follows the panel through its life: opened by the button, filled, scrolled, trimmed at the
// limit, emptied by a new recording and closed. Each step builds on the lines left by the one
// before, so their order matters.
void TestLiveDetail::logPanelFollowsTheController()
{
    SessionViewRig rig;
    rig.store.appendLog(QStringLiteral("録音を開始しました"));
    const QList<SessionIndexRow> rows;
    LiveDetailView view(rig.deps(), rows, {});
    view.resize(820, 520);
    view.show();
    LogPanel *panel = view.logPanel();
    QVERIFY(!panel->isVisible());
    QVERIFY(!view.logButton()->isChecked());

    // The status bar's button opens it, under the transcript, with what the controller holds.
    view.logButton()->click();
    QVERIFY(view.isLogShown());
    QVERIFY(panel->isVisible());
    QVERIFY(view.logButton()->isChecked());
    QVERIFY(panel->geometry().top() >= view.timeline()->geometry().bottom());
    QVERIFY(panel->height() >= 96);
    // What the panel says it shows and what the text widget holds are compared separately, as one
    // could be updated without the other.
    QCOMPARE(panel->shownLines(), QStringList{QStringLiteral("録音を開始しました")});
    QCOMPARE(panel->textView()->toPlainText(), QStringLiteral("録音を開始しました"));
    QCOMPARE(panel->countLabel()->text(), QStringLiteral("1 行"));

    // New lines arrive and are followed to the end.
    rig.store.appendLog(QStringLiteral("補正エラー: 時間切れ"));
    rig.store.appendLog(QStringLiteral("カレンダー取得エラー(後で再試行): 401"));
    QCOMPARE(panel->shownLines(), rig.store.logs());
    for (int i = 0; i < 60; ++i)
        rig.store.appendLog(QStringLiteral("音声が途切れたため取り込みを再起動します %1").arg(i));
    QCOMPARE(panel->textView()->toPlainText(), rig.store.logs().join(u'\n'));
    // One line from before the view, two errors and the 60 from the loop make 63.
    QCOMPARE(panel->countLabel()->text(), QStringLiteral("63 行"));
    QScrollBar *bar = panel->textView()->verticalScrollBar();
    // Without something to scroll, the position would count as the end in any case, and the next
    // check would prove nothing.
    QVERIFY(bar->maximum() > 0);
    QVERIFY(panel->isAtEnd());

    // A reader who scrolled up stays there while lines keep coming.
    bar->setValue(0);
    rig.store.appendLog(QStringLiteral("まとめの生成に失敗しました"));
    QCOMPARE(bar->value(), 0);
    QVERIFY(!panel->isAtEnd());
    QCOMPARE(panel->shownLines().last(), QStringLiteral("まとめの生成に失敗しました"));
    // Returning to the end turns following on again, which the check after the next batch of lines
    // depends on.
    bar->setValue(bar->maximum());

    // Past the controller's limit the oldest lines go, in the panel too.
    for (int i = 0; i < int(TranscriptStore::maxLogLines); ++i)
        rig.store.appendLog(QStringLiteral("行 %1").arg(i));
    QCOMPARE(rig.store.logs().size(), TranscriptStore::maxLogLines);
    QCOMPARE(panel->shownLines(), rig.store.logs());
    // One text block for each line: trimming must not leave an empty block behind at the beginning
    // or the end.
    QCOMPARE(panel->textView()->document()->blockCount(), int(TranscriptStore::maxLogLines));
    QCOMPARE(panel->textView()->toPlainText(), rig.store.logs().join(u'\n'));
    QVERIFY(panel->isAtEnd());

    // Copy takes every line; a cleared log shows its placeholder.
    panel->copyButton()->click();
    QCOMPARE(QGuiApplication::clipboard()->text(), rig.store.logs().join(u'\n'));
    QVERIFY(rig.startRecording()); // a new session's recording begins with an empty log
    QVERIFY(panel->shownLines().isEmpty());
    QVERIFY(panel->textView()->toPlainText().isEmpty());
    QVERIFY(!panel->copyButton()->isEnabled());
    rig.store.appendLog(QStringLiteral("再開"));
    // The first line after emptying must not come with a line break left over from the old
    // contents.
    QCOMPARE(panel->textView()->toPlainText(), QStringLiteral("再開"));

    // Its close button and the status bar's button close it.
    panel->closeButton()->click();
    QVERIFY(!view.isLogShown());
    QVERIFY(!view.logButton()->isChecked());
    view.logButton()->click();
    QVERIFY(view.isLogShown());
    view.logButton()->click();
    QVERIFY(!panel->isVisible());
}

// A refused start brings up both buttons. Clicking one only changes the hint under them, and the
// next successful start takes all of it away.
void TestLiveDetail::permissionButtonsSayWhatToCheck()
{
    SessionViewRig rig;
    const QList<SessionIndexRow> rows;
    LiveDetailView view(rig.deps(), rows, {});
    QVERIFY(view.screenPermissionButton()->isHidden());
    QVERIFY(rig.startRefused());
    QVERIFY(!view.screenPermissionButton()->isHidden());
    QVERIFY(!view.micPermissionButton()->isHidden());
    view.screenPermissionButton()->click();
    QVERIFY(!view.permissionHint()->isHidden());
    QVERIFY(view.permissionHint()->text().contains(QStringLiteral("モニターソース")));
    // The second button replaces the first one's text, as both write to the same hint.
    view.micPermissionButton()->click();
    QVERIFY(view.permissionHint()->text().contains(QStringLiteral("既定の入力")));
    // Nothing was handed to the desktop to open: the buttons explain in words what to check.
    QVERIFY(rig.opener.opened.isEmpty());
    QVERIFY(rig.startRecording()); // the next start no longer needs it
    QVERIFY(view.permissionHint()->isHidden());
    QVERIFY(view.screenPermissionButton()->isHidden());
}

void TestLiveDetail::relatedOnlyWithACurrentEvent()
{
    SessionViewRig rig;
    // The same title and attendees as the current event below, a week earlier, which makes the
    // session a match.
    TranscriptSession past = sessionAt(1, QStringLiteral("設計レビュー"), tokyo(2026, 12, 7, 10));
    past.attendees = QStringList{QStringLiteral("a@example.com"), QStringLiteral("b@example.com")};
    const QList<SessionIndexRow> rows = rowsOf({past});
    LiveDetailView view(rig.deps(), rows, {});
    view.show();
    QVERIFY(view.matches().isEmpty());
    QVERIFY(view.relatedStrip()->isHidden());
    rig.store.live().setCurrentEvent(calEvent("e", "設計レビュー", 10, 0, *past.attendees));
    // The matches, the cards and the list shared through the rig all have to change together.
    QCOMPARE(view.matches().size(), 1);
    QCOMPARE(view.relatedStrip()->cards().size(), 1);
    QVERIFY(view.relatedStrip()->cards().first()->isVisible());
    QCOMPARE(rig.liveRelated.matches().size(), 1);
    // A session saved later (the host hands in the reloaded list) joins both.
    TranscriptSession part = sessionAt(2, QStringLiteral("設計レビュー"), tokyo(2026, 12, 14, 10));
    part.attendees = past.attendees;
    const QList<SessionIndexRow> both = rowsOf({past, part});
    view.setAllSessions(both);
    QCOMPARE(view.relatedStrip()->cards().size(), 2);
    QCOMPARE(rig.liveRelated.matches().size(), 2);
    // The list handed in again after a change elsewhere keeps the very cards; a renamed
    // session's card shows its new name.
    const QList<RelatedCard *> shown = view.relatedStrip()->cards();
    // A new list with equal contents, as a reload produces it. The comparison below is of card
    // pointers, so building equal cards anew would fail.
    const QList<SessionIndexRow> again = rowsOf({past, part});
    view.setAllSessions(again);
    QCOMPARE(view.relatedStrip()->cards(), shown);
    TranscriptSession renamed = past;
    renamed.title = QStringLiteral("設計レビュー(第1回)");
    const QList<SessionIndexRow> withRenamed = rowsOf({renamed, part});
    view.setAllSessions(withRenamed);
    QStringList titles;
    for (const RelatedCard *card : view.relatedStrip()->cards())
        titles << card->title();
    // Sorted because the test is about the names on the cards, not about their order.
    titles.sort();
    QCOMPARE(titles, (QStringList{QStringLiteral("設計レビュー"), QStringLiteral("設計レビュー(第1回)")}));
    view.setAllSessions(both);
    // Without a current event there is nothing to relate to, so the cards and the shared matches
    // both go, although the sessions stay.
    rig.store.live().setCurrentEvent(std::nullopt);
    QVERIFY(view.relatedStrip()->cards().isEmpty());
    QVERIFY(rig.liveRelated.matches().isEmpty());
}

void TestLiveDetail::clearAsksFirst()
{
    SessionViewRig rig;
    rig.store.live().setSegments({line(1, QStringLiteral("捨てる"))});
    const QList<SessionIndexRow> rows;
    LiveDetailView view(rig.deps(), rows, {});
    view.clearButton()->click();
    // The question is open while the test goes on, so it can be taken from the view and answered
    // through its buttons. The buttons are found by their text, which makes the wording part of
    // the check.
    QMessageBox *confirm = view.clearConfirmation();
    QVERIFY(confirm);
    QCOMPARE(confirm->text(), QStringLiteral("現在のセッションをクリアしますか?"));
    QAbstractButton *cancel = nullptr;
    for (QAbstractButton *b : confirm->buttons()) {
        if (b->text() == QStringLiteral("キャンセル"))
            cancel = b;
    }
    QVERIFY(cancel);
    cancel->click();
    QCOMPARE(rig.store.live().segments().size(), 1);
    // The dialog may disappear only once the event loop has run, hence the retrying check. The
    // second click has to open a new question and not meet the old one.
    QTRY_VERIFY(!view.clearConfirmation());
    view.clearButton()->click();
    for (QAbstractButton *b : view.clearConfirmation()->buttons()) {
        if (b->text() == QStringLiteral("クリア(履歴に残さず破棄)"))
            b->click();
    }
    QVERIFY(rig.store.live().segments().isEmpty());
}

void TestLiveDetail::exportThroughTheChooser()
{
    SessionViewRig rig;
    rig.store.live().setSegments({line(1, QStringLiteral("本文"))});
    rig.store.live().setSessionEvent(calEvent("e", "../社外/定例\n", 10));
    const QList<SessionIndexRow> rows;
    LiveDetailView view(rig.deps(), rows, {});
    // The chooser has no answer yet, as when the user cancels. The proposed name is recorded all
    // the same.
    view.exportButton()->click();
    QCOMPARE(rig.files.proposed.size(), 1);
    // The name is made from the event's title "../社外/定例" and its line break: the leading dots go,
    // each slash becomes a dash, the line break is dropped. The proposal can thus not point to
    // another directory.
    QCOMPARE(rig.files.proposed.first(), QStringLiteral("-社外-定例.md"));
    rig.files.answer = m_home.filePath(QStringLiteral("live.md"));
    view.exportButton()->click();
    QFile file(*rig.files.answer);
    QVERIFY(file.open(QIODevice::ReadOnly));
    QVERIFY(QString::fromUtf8(file.readAll()).contains(QStringLiteral("本文")));
    // The directory "missing" is never created, so the file cannot be opened for writing. The
    // failure is reported in the label that also holds the permission hint.
    rig.files.answer = m_home.filePath(QStringLiteral("missing/live.md"));
    view.exportButton()->click();
    QVERIFY(view.permissionHint()->text().startsWith(QStringLiteral("書き出しに失敗しました: ")));
}

// Two languages, two text scales and two kinds of start give eight rows. English with the largest
// scale is there because both lengthen the texts.
void TestLiveDetail::textsFitAtTheSmallestSize_data()
{
    QTest::addColumn<bool>("english");
    QTest::addColumn<TextScale>("scale");
    QTest::addColumn<bool>("permission");
    for (const bool english : {false, true})
        for (const TextScale scale : {TextScale::Standard, TextScale::XLarge})
            for (const bool permission : {false, true})
                QTest::addRow("%s, %s, %s", english ? "en" : "ja", scale == TextScale::Standard ? "default" : "largest",
                              permission ? "permission asked" : "recording")
                    << english << scale << permission;
}

void TestLiveDetail::textsFitAtTheSmallestSize()
{
    QFETCH(bool, english);
    QFETCH(TextScale, scale);
    QFETCH(bool, permission);
    // English stays on to the end here, since the status message and the hint are put into words
    // only while the test runs.
    QVERIFY(Catalogue::setEnglish(english));
    SessionViewRig rig;
    rig.settings.setTextScale(scale);
    rig.audioPath.engineName = QStringLiteral("PocketSphinx");
    QVERIFY(permission ? rig.startRefused() : rig.startRecording());
    rig.store.recording().setVadState(TranscriptStore::VadState::Recording);
    const QList<CalEvent> events{calEvent("e1", "プロダクト週次定例", 10), calEvent("e2", "採用面談", 10, 30)};
    rig.liveServices.setEventCandidates(events);
    rig.store.live().setCurrentEvent(events.first());
    rig.store.setStatusMessage(permission ? Tr::tr("音声を取得できませんでした。マイクと画面収録の許可が必要です。")
                                          : rig.store.runningStatus());
    rig.store.live().setSegments({line(1, QStringLiteral("それでは始めます。"))});
    rig.liveServices.setIsCorrecting(true);
    rig.store.appendLog(QStringLiteral("録音を開始しました"));
    // In the main window the pane's width is the window's less the sidebar, whatever the view
    // would like: the view is laid into a pane of that size.
    QWidget pane;
    // The pane is declared before the view, so the view is destroyed first and takes itself off
    // its parent. In the other order the pane would try to delete an object on the stack.
    pane.resize(paneAtMinimum);
    const QList<SessionIndexRow> rows;
    LiveDetailView view(rig.deps(), rows, {}, &pane);
    // The pane has no layout, so nothing widens it when the view would like more room, and texts
    // that do not fit show up.
    view.setGeometry(pane.rect());
    pane.show();
    view.showLog(true);
    if (permission)
        view.screenPermissionButton()->click();
    // Opening the log and the hint changes the layout; it has to be settled before the picture is
    // taken and the texts are measured.
    QApplication::processEvents();
    // One name for each row, so that the pictures do not overwrite one another:
    // live-detail-min-en-largest-permission, for example.
    const QString name = QStringLiteral("live-detail-min-%1-%2%3")
                             .arg(english ? u"en" : u"ja", scale == TextScale::Standard ? u"default" : u"largest",
                                  permission ? u"-permission" : u"");
    // Taken before the texts are checked, so a row that fails there still leaves its picture.
    QVERIFY(saveShots(pane, name));
    TOVRA_VERIFY_TEXTS_FIT(pane, name);
    QVERIFY(Catalogue::setEnglish(false));
}

void TestLiveDetail::walkableAtItsFullest_data()
{
    QTest::addColumn<bool>("english");
    QTest::newRow("ja") << false;
    QTest::newRow("en") << true;
}

// The live view with all it can show (a recording with its event and candidates, a related past
// session, web suggestions, a question, the log open), at the main window's least size, as a
// screen reader and a keyboard user meet it: every control named apart and as it reads, every
// Tab stop showing its focus, no container taking a stop, the lines and the question in the tree.
void TestLiveDetail::walkableAtItsFullest()
{
    QFETCH(bool, english);
    SessionViewRig rig;
    QVERIFY(rig.startRecording());
    const CalEvent review = calEvent("e1", "設計レビュー", 10, 0, {QStringLiteral("佐藤")});
    rig.liveServices.setEventCandidates({review, calEvent("e2", "採用面談", 10, 30)});
    rig.store.live().setCurrentEvent(review);
    rig.store.live().setSegments(
        {line(1, QStringLiteral("それでは始めます。")), line(2, QStringLiteral("宿題の確認から"))});
    rig.store.live().setChat({question()});
    rig.store.live().setSuggestions({run()});
    // Shares its title and attendee with the current event, which is what brings up the related
    // strip; the strip is checked below, before the walk.
    TranscriptSession past = sessionAt(1, QStringLiteral("設計レビュー"), tokyo(2026, 12, 7, 10));
    past.attendees = review.attendees;
    const QList<SessionIndexRow> rows = rowsOf({past});
    QVERIFY(Catalogue::setEnglish(english));
    LiveDetailView view(rig.deps(), rows, {});
    QVERIFY(Catalogue::setEnglish(false));
    view.resize(paneAtMinimum);
    view.show();
    QVERIFY(QTest::qWaitForWindowExposed(&view));
    view.logButton()->click();
    QVERIFY(!view.relatedStrip()->isHidden());
    QApplication::processEvents();
    // The texts listed have to be found in the tree: both lines, the question and the title of the
    // suggested link. The row's name goes along to tell the languages apart in a failure.
    TOVRA_VERIFY_ACCESSIBLE(view,
                            (QStringList{QStringLiteral("それでは始めます。"), QStringLiteral("宿題の確認から"),
                                         QStringLiteral("要点は?"), QStringLiteral("Qt Widgets")}),
                            QString::fromUtf8(QTest::currentDataTag()));
}

// Takes the view through its main states and saves a picture of each, checking only that the steps
// and the saving succeed. One rig serves for all of them, so each state is reached from the one
// before and has to be cleared away before the next.
void TestLiveDetail::shots()
{
    SessionViewRig rig;
    rig.settings.setTextScale(TextScale::Standard);
    rig.audioPath.engineName = QStringLiteral("PocketSphinx");
    const QList<CalEvent> events{calEvent("e1", "プロダクト週次定例", 10, 0, {QStringLiteral("佐藤")}),
                                 calEvent("e2", "採用面談", 10, 30)};
    // The calendar's candidates, as each start's first poll finds them.
    const auto started = [&](bool refused) {
        // A failed QVERIFY inside a lambda returns from the lambda only. The test is marked as
        // failed but goes on.
        QVERIFY(refused ? rig.startRefused() : rig.startRecording());
        rig.liveServices.setEventCandidates(events);
    };
    const auto stopped = [&] { QVERIFY(rig.run(rig.store.stop())); };
    started(false);
    rig.store.recording().setVadState(TranscriptStore::VadState::Recording);
    rig.store.live().setCurrentEvent(events.first());
    rig.store.setStatusMessage(rig.store.runningStatus());
    rig.store.live().setSegments({line(1, QStringLiteral("それでは始めます。")),
                                  line(2, QStringLiteral("先週の宿題から確認しましょう。")),
                                  line(3, QStringLiteral("ログイン画面はレビュー待ちです。"))});
    // A third of the bar's full scale, so the picture shows it partly filled.
    rig.level(0.05F);
    rig.liveServices.setIsCorrecting(true);
    TranscriptSession past = sessionAt(1, QStringLiteral("プロダクト週次定例"), tokyo(2026, 12, 7, 10));
    past.attendees = QStringList{QStringLiteral("佐藤")};
    const QList<SessionIndexRow> rows = rowsOf({past});
    LiveDetailView view(rig.deps(), rows, {});
    view.resize(820, 520);
    view.show();
    QVERIFY(saveShots(view, QStringLiteral("live-detail")));
    view.resize(600, 480);
    QVERIFY(saveShots(view, QStringLiteral("live-detail-narrow")));
    // The recording has to end before the refused start, which is a new attempt.
    stopped();
    started(true);
    rig.store.setStatusMessage(QStringLiteral("録音を開始できませんでした: サウンドサーバーに接続できません"));
    view.resize(820, 520);
    QVERIFY(saveShots(view, QStringLiteral("live-detail-permission")));
    // A start that failed for the recognition language, in the warning colour, in both languages.
    started(false);
    stopped();
    for (const bool inEnglish : {false, true}) {
        // Only the message is made in English. The catalogue is back in Japanese before the
        // picture, so the rest of the view keeps its language.
        Catalogue::setEnglish(inEnglish);
        // %1 is the language without a model, %2 the path through the settings and %3 the language
        // to choose. The path is put together from translated parts, and giving all three in one
        // call keeps inserted text from being searched for further placeholders.
        rig.store.setStatusMessage(Tr::tr("%1 の音声モデルがありません。「%2」で %3 を選んでください。")
                                       .arg(QStringLiteral("ja-JP"),
                                            Tr::tr("設定") + QStringLiteral(" > ") + Tr::tr("一般")
                                                + QStringLiteral(" > ") + Tr::tr("文字起こしの言語"),
                                            QStringLiteral("en-US")),
                                   true);
        Catalogue::setEnglish(false);
        QVERIFY(saveShots(
            view, inEnglish ? QStringLiteral("live-detail-language-en") : QStringLiteral("live-detail-language")));
    }
    started(true);
    rig.store.setStatusMessage(QStringLiteral("録音を開始できませんでした: サウンドサーバーに接続できません"));
    for (const QString &line :
         {QStringLiteral("録音を開始しました"), QStringLiteral("補正エラー: サーバーが応答しません (HTTP 503)"),
          QStringLiteral("カレンダー取得エラー(後で再試行): ネットワークに接続できません"),
          QStringLiteral("音声が途切れたため取り込みを再起動します"), QStringLiteral("まとめの生成に失敗しました")})
        rig.store.appendLog(line);
    view.showLog(true);
    QVERIFY(saveShots(view, QStringLiteral("live-detail-log")));
    // Closed again, so that the pictures of the saving state are not short of the panel's height.
    view.showLog(false);
    rig.audioPath.engineFinishSeconds = 30; // the stops from here on are held while they save
    started(false);
    auto stopping = rig.stopHeld();
    rig.store.setStatusMessage(QStringLiteral("保存中…"));
    // A notice of realistic length, so that the pictures show how it wraps at the usual and at the
    // narrow width.
    rig.liveServices.setAssistNotice(
        QStringLiteral("AI 補正は動いていません: オンデバイスモデルを利用できません: "
                       "この環境にはオンデバイスの言語モデルがありません。"
                       "Ollama か API(OpenAI・Anthropic・Gemini)を選んでください — 設定 → AI モデル → "
                       "役割ごとのモデル の「補正」で、この環境で動くバックエンドを選ぶか、その API "
                       "キーや接続先を設定してください。"));
    QVERIFY(saveShots(view, QStringLiteral("live-detail-saving")));
    view.resize(600, 480);
    QVERIFY(saveShots(view, QStringLiteral("live-detail-saving-narrow")));
    // The held stop has to finish before the next start, and the notice is emptied so that it does
    // not appear in the English pictures.
    rig.clock.advanceSeconds(30);
    QVERIFY(spinUntil([&] { return stopping->done; }));
    rig.liveServices.setAssistNotice(QString());

    // English texts are longer: the bars still fit at the usual width.
    QVERIFY(Catalogue::setEnglish(true));
    started(false);
    rig.store.setStatusMessage(rig.store.runningStatus());
    const QList<SessionIndexRow> englishRows = rowsOf({past});
    // A second view, built while English is on, beside the first one on the same rig. Both follow
    // the same store; only this one is in the pictures from here on.
    LiveDetailView english(rig.deps(), englishRows, {});
    english.resize(820, 520);
    english.show();
    QVERIFY(saveShots(english, QStringLiteral("live-detail-en")));
    english.showLog(true);
    QVERIFY(saveShots(english, QStringLiteral("live-detail-log-en")));
    english.showLog(false);
    // The finishing time set earlier still applies, so this stop too is held until the clock moves
    // on by 30 seconds.
    stopping = rig.stopHeld();
    rig.store.setStatusMessage(Tr::tr("保存中…"));
    rig.liveServices.setAssistNotice(
        QStringLiteral("AI correction is not running: The on-device model is not available: … — in "
                       "Settings → AI models → Model for each role, choose a backend that works here "
                       "for “Correction”, or set up its API key or address."));
    QVERIFY(saveShots(english, QStringLiteral("live-detail-saving-en")));
    rig.clock.advanceSeconds(30);
    QVERIFY(spinUntil([&] { return stopping->done; }));
    rig.liveServices.setAssistNotice(QString());
    QVERIFY(Catalogue::setEnglish(false));
}

// Makes the application object that widgets need and runs the tests. The moc output is included
// after it because the class with Q_OBJECT is declared in a source file, not in a header.
QTEST_MAIN(TestLiveDetail)
#include "tst_livedetail.moc"
