// The tray item: the status menu by state, the level meter's geometry and colours, the icon as
// the controller changes, the suggestion popup's trigger, the toggle with an obsolete build, and
// pictures of the icon's states.

#include "core/settings/appsettings.h"
#include "core/text/catalogue.h"
#include "shell/statusitem.h"
#include "shell/versiongate.h"
#include "shelltesting.h"
#include "testsupport.h"
#include "viewshots.h"
#include "widgets/viewcolors.h"

#include <QApplication>
#include <QMenu>
#include <QPainter>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <cmath>
#include <limits>

using namespace tovra;
using namespace tovra::test;

// Drives the tray item through fake shells and checks what a user would see and what each click
// does. Every test that needs an item builds its own rig first and the StatusItem after it, so the
// item, which refers to the rig's state, is destroyed before that state. Control runs from a
// recording or suggestion change in the store, through an explicit updateIcon() or
// checkSuggestionPopover() call, to the item's accessors, which are then compared. The menu's and
// the meter's rules are also checked without an item, through plain functions fed from data
// tables. What the tests share is the process environment set in initTestCase() and the
// appearance, which iconShots() puts back to light.
Q_DECLARE_METATYPE(tovra::StatusMenuState)

namespace {

using Action = StatusMenuEntry::Action;

// One suggestion run holding the given number of items. Every call makes new ids, so two runs of
// equal size still differ, and the popup tests can work with item counts alone.
WebSuggestion run(int items)
{
    WebSuggestion suggestion{QUuid::createUuid(), QStringLiteral("topic"), {}, QDateTime::currentDateTimeUtc()};
    for (int i = 0; i < items; ++i)
        suggestion.items.append({QUuid::createUuid(), QStringLiteral("Result %1").arg(i),
                                 QStringLiteral("https://example.com/%1").arg(i), QString()});
    return suggestion;
}

} // namespace

class TestStatusItem : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void menuByState_data();
    void menuByState();
    void menuOfTheItem();
    void meterSamples_data();
    void meterSamples();
    void meterGeometry();
    void iconFollowsTheRecording();
    void popupOpensOncePerGrowth();
    void toggleWithAnObsoleteBuild();
    void clicks_data();
    void clicks();
    void noMenuForATrayWithoutHost();
    void iconShots();

private:
    QTemporaryDir m_dir;
};

// Runs before every other test, so each rig is built with the data and runtime folders already
// pointing into the temporary folder and not into the user's own. The folder lives as long as the
// test object and is removed with it.
void TestStatusItem::initTestCase()
{
    QVERIFY(m_dir.isValid());
    setEnv("XDG_DATA_HOME", m_dir.filePath(QStringLiteral("data")));
    setEnv("XDG_RUNTIME_DIR", m_dir.path());
}

// The expected rule, read across the rows: saving so far needs both a running recording and
// segments, so "stopped" has it off although segments exist. An obsolete build turns off the first
// three actions and its status line wins over both recording and waiting.
void TestStatusItem::menuByState_data()
{
    QTest::addColumn<StatusMenuState>("state");
    QTest::addColumn<QString>("first");
    QTest::addColumn<QString>("line");
    // Enabled states of: toggle, save so far, open window, suggestions, settings, updates, quit.
    QTest::addColumn<QList<bool>>("enabled");
    // The order of the flags is running, waiting, segments, obsolete; the version texts are the
    // same in every row because only the flags vary here.
    const auto state = [](bool running, bool waiting, bool segments, bool obsolete) {
        return StatusMenuState{running, waiting, segments, obsolete, QStringLiteral("1.2.0"), QStringLiteral("45")};
    };
    QTest::newRow("stopped") << state(false, false, true, false) << QStringLiteral("録音を開始")
                             << QStringLiteral("状態: 停止中")
                             << QList<bool>{true, false, true, true, true, true, true};
    QTest::newRow("recording") << state(true, false, true, false) << QStringLiteral("録音を停止")
                               << QStringLiteral("状態: 録音中")
                               << QList<bool>{true, true, true, true, true, true, true};
    QTest::newRow("waiting") << state(true, true, true, false) << QStringLiteral("録音を停止")
                             << QStringLiteral("状態: 待機中(無音)")
                             << QList<bool>{true, true, true, true, true, true, true};
    QTest::newRow("no segments yet") << state(true, false, false, false) << QStringLiteral("録音を停止")
                                     << QStringLiteral("状態: 録音中")
                                     << QList<bool>{true, false, true, true, true, true, true};
    QTest::newRow("obsolete") << state(false, false, true, true) << QStringLiteral("録音を開始")
                              << QStringLiteral("状態: 更新が必要です")
                              << QList<bool>{false, false, false, true, true, true, true};
    QTest::newRow("obsolete while recording")
        << state(true, true, true, true) << QStringLiteral("録音を停止") << QStringLiteral("状態: 更新が必要です")
        << QList<bool>{false, false, false, true, true, true, true};
}

// Checks the menu as a list of 11 entries at fixed places: seven actions, two disabled text lines
// (1 and 9) and two separators (3 and 8). Inserting an entry shifts the indices here and in
// menuOfTheItem(), which uses the same places.
void TestStatusItem::menuByState()
{
    QFETCH(StatusMenuState, state);
    QFETCH(QString, first);
    QFETCH(QString, line);
    QFETCH(QList<bool>, enabled);
    const QList<StatusMenuEntry> entries = statusMenuEntries(state);
    QCOMPARE(entries.size(), 11);
    QCOMPARE(entries[0].title, first);
    QCOMPARE(entries[1].title, line);
    QVERIFY(!entries[1].enabled);
    QVERIFY(entries[3].separator && entries[8].separator);
    QCOMPARE(entries[9].title, QStringLiteral("Tovra AI 1.2.0 (build 45)"));
    QVERIFY(!entries[9].enabled);
    QList<bool> actual;
    QList<Action> actions;
    // Picks out the seven actions and skips the text lines and separators, so position n in the
    // "enabled" column belongs to the nth action and not to entry n.
    for (int i : {0, 2, 4, 5, 6, 7, 10}) {
        actual << entries[i].enabled;
        actions << entries[i].action;
    }
    QCOMPARE(actual, enabled);
    QCOMPARE(actions,
             (QList<Action>{Action::ToggleRecording, Action::SaveToHistory, Action::OpenWindow, Action::ShowSuggestions,
                            Action::Settings, Action::CheckForUpdates, Action::Quit}));
    QCOMPARE(entries[6].shortcut, QStringLiteral("Ctrl+,"));
    QCOMPARE(entries[10].shortcut, QStringLiteral("Ctrl+Q"));
    // Without version texts the line keeps its frame.
    QCOMPARE(versionLine({}, {}), QStringLiteral("Tovra AI  (build )"));
}

void TestStatusItem::menuOfTheItem()
{
    ShellRig rig;
    int shown = 0;
    int quits = 0;
    // The three callbacks are the item's way out to the program; the first is counted as showing
    // the window and the last as quitting, so the test sees both without a real window or exit.
    StatusItem item(*rig.state, {[&] { ++shown; }, [] { return false; }, [&] { ++quits; }});
    // The caller owns the built menu. It is declared after the item, so it goes before the item
    // its actions call into.
    std::unique_ptr<QMenu> menu(item.buildMenu());
    QList<QAction *> actions = menu->actions();
    QCOMPARE(actions.size(), 11);
    QCOMPARE(actions[6]->shortcut(), QKeySequence(QStringLiteral("Ctrl+,")));
    // Nothing is being recorded in this rig, so saving so far is disabled, as in the "stopped" row
    // of the table.
    QVERIFY(!actions[2]->isEnabled());
    QVERIFY(actions[9]->text().startsWith(u"Tovra AI 1.2.0 (build 45)"));

    // "設定…": the usage event, the window first, then the request on the next turn.
    QSignalSpy settings(rig.state.get(), &AppState::openSettingsRequested);
    actions[6]->trigger();
    QCOMPARE(shown, 1);
    // Zero here is part of the check: the window must be shown before the settings request goes
    // out, and the request arrives only once the event loop runs in wait(). The update request
    // below is counted at once, without a wait.
    QCOMPARE(settings.count(), 0);
    QVERIFY(settings.wait(1000));
    QSignalSpy updates(rig.state.get(), &AppState::updateCheckRequested);
    actions[7]->trigger();
    QCOMPARE(updates.count(), 1);
    actions[10]->trigger();
    QCOMPARE(quits, 1);
    actions[4]->trigger();
    QCOMPARE(shown, 2);
}

// The rows fit a sample of level / 0.12 capped at 1, and a height of 2.88 + 13.12 × sample that
// does not go below 2. For 0.06 the sample is 0.5 and the height 2.88 + 6.56 = 9.44; for -0.12 the
// sample is -1, the sum is negative and the height stays at 2.
void TestStatusItem::meterSamples_data()
{
    QTest::addColumn<float>("level");
    QTest::addColumn<double>("sample");
    QTest::addColumn<double>("height");
    QTest::newRow("0.06") << 0.06f << 0.5 << 9.44;
    QTest::newRow("0.12") << 0.12f << 1.0 << 16.0;
    QTest::newRow("0.5") << 0.5f << 1.0 << 16.0;
    QTest::newRow("silence") << 0.0f << 0.0 << 2.88;
    // A NaN level has to come out as a full bar. Comparisons with NaN are false, so whether a cap
    // lets it through depends on the order of its arguments; swapping them can break this row
    // alone.
    QTest::newRow("NaN") << std::numeric_limits<float>::quiet_NaN() << 1.0 << 16.0;
    QTest::newRow("negative") << -0.12f << -1.0 << 2.0;
}

void TestStatusItem::meterSamples()
{
    QFETCH(float, level);
    QFETCH(double, sample);
    QFETCH(double, height);
    const double v = TrayMeter::sample(level);
    QVERIFY(!std::isnan(v));
    // A tolerance is needed because the level is a float: 0.06f widened to double is not exactly
    // 0.06.
    QVERIFY2(std::fabs(v - sample) < 1e-6, qPrintable(QString::number(v)));
    const QList<TrayMeter::Bar> bars = TrayMeter::bars({v});
    QVERIFY(std::fabs(bars[0].rect.height() - height) < 1e-6);
    // Bars are centred in the 16-pixel height: one 9.44 high starts at 3.28, a full one at 0.
    QVERIFY(std::fabs(bars[0].rect.y() - (16 - height) / 2) < 1e-6);
}

void TestStatusItem::meterGeometry()
{
    // Seven bars 1.8 wide, 3 apart, with a margin of 1 on each side: the last starts at 19 and
    // ends at 20.8, which makes 21.8.
    QCOMPARE(TrayMeter::imageSize(7), QSizeF(21.8, 16));
    const QList<TrayMeter::Bar> bars = TrayMeter::bars({0, 0, 0, 0, 0, 0, 0.5});
    QCOMPARE(bars.size(), 7);
    for (int i = 0; i < 7; ++i) {
        QCOMPARE(bars[i].rect.x(), i * 3.0 + 1);
        QCOMPARE(bars[i].rect.width(), 1.8);
        // Opacity rises with position, not with level: 0.45 for the oldest, 0.725 for the middle
        // bar (3 / 6 × 0.55 + 0.45) and 1 for the newest.
        QVERIFY(std::fabs(bars[i].alpha - (i / 6.0 * 0.55 + 0.45)) < 1e-9);
    }
    QCOMPARE(bars.first().alpha, 0.45);
    QCOMPARE(bars.last().alpha, 1.0);
    QCOMPARE(TrayMeter::bars({0.3}).first().alpha, 0.45); // one sample: the divisor is 1

    // Drawn: the newest bar opaque, the oldest faint, nothing outside the bars.
    const QImage image =
        TrayMeter::image(bars.size() ? QList<double>{1, 1, 1, 1, 1, 1, 1} : QList<double>{}, QColor(255, 0, 0), 1)
            .toImage();
    // The width of 21.8 becomes 22 whole pixels. The columns probed next avoid blended edges: 19
    // lies wholly inside the last bar (19 to 20.8), 1 wholly inside the first (1 to 2.8, alpha
    // 0.45 × 255 ≈ 115), and 0 is the margin.
    QCOMPARE(image.size(), QSize(22, 16));
    QCOMPARE(image.pixelColor(19, 8).alpha(), 255);
    QVERIFY(std::abs(image.pixelColor(1, 8).alpha() - 115) <= 2);
    QCOMPARE(image.pixelColor(0, 8).alpha(), 0);
}

// Follows one item through recording, waiting, stopping and recording again. Each level is fed
// first and then taken up by updateIcon(), which adds it at the right end of the seven samples and
// pushes the others left.
void TestStatusItem::iconFollowsTheRecording()
{
    RecordingShellRig shell;
    ShellRig &rig = shell.rig;
    StatusItem item(*rig.state, {});
    TranscriptStore &store = rig.state->store();
    item.updateIcon();
    QCOMPARE(item.toolTip(), QStringLiteral("Tovra AI — 停止中"));
    QVERIFY(!item.icon().isNull());

    QVERIFY(shell.startRecording());
    shell.level(0.06f);
    item.updateIcon();
    // Computed with the function under test so that the list comparisons below can be exact; the
    // line after it ties the value to 0.5.
    const double half = TrayMeter::sample(0.06f); // 0.5 within the float's precision
    QVERIFY(std::fabs(half - 0.5) < 1e-6);
    QCOMPARE(item.levelHistory(), (QList<double>{0, 0, 0, 0, 0, 0, half}));
    QCOMPARE(item.toolTip(), QStringLiteral("Tovra AI — 録音中"));
    QCOMPARE(item.meterColor(), ViewColors::named(NamedColor::Red, QGuiApplication::palette()));
    store.recording().setVadState(TranscriptStore::VadState::Waiting);
    shell.level(0.5f); // beyond full scale
    item.updateIcon();
    // 0.5 is over four times full scale and is stored as 1, while the earlier sample has moved one
    // place left. Waiting changes the colour and the tooltip but does not stop the history.
    QCOMPARE(item.levelHistory(), (QList<double>{0, 0, 0, 0, 0, half, 1}));
    QCOMPARE(item.toolTip(), QStringLiteral("Tovra AI — 待機中(無音)"));
    QCOMPARE(item.meterColor(), ViewColors::named(NamedColor::Blue, QGuiApplication::palette()));

    // A stop forgets the levels: the next recording fills from the right again.
    QVERIFY(shell.stopRecording());
    item.updateIcon();
    QCOMPARE(item.levelHistory(), QList<double>(7, 0.0));
    QCOMPARE(item.toolTip(), QStringLiteral("Tovra AI — 停止中"));
    QVERIFY(shell.startRecording());
    store.recording().setVadState(TranscriptStore::VadState::Recording);
    shell.level(0.5f);
    item.updateIcon();
    QCOMPARE(item.levelHistory(), (QList<double>{0, 0, 0, 0, 0, 0, 1}));
    QVERIFY(shell.stopRecording());
}

// The popup is requested when the total number of items over all runs exceeds the last count seen.
// The count goes 3, 3, 5, 0, 1, and only the rises to 3, 5 and 1 add a request.
void TestStatusItem::popupOpensOncePerGrowth()
{
    ShellRig rig;
    StatusItem item(*rig.state, {});
    TranscriptStore &store = rig.state->store();
    QList<WebSuggestion> runs{run(3)};
    store.live().setSuggestions(runs);
    item.checkSuggestionPopover();
    QCOMPARE(item.popoverRequests(), 1);
    QVERIFY(item.popover() && item.popover()->isVisible());
    item.checkSuggestionPopover();
    QCOMPARE(item.popoverRequests(), 1);
    runs << run(2);
    store.live().setSuggestions(runs);
    item.checkSuggestionPopover();
    QCOMPARE(item.popoverRequests(), 2); // asked again; still the one open popup
    QCOMPARE(item.lastSuggestionCount(), 5);
    store.live().setSuggestions({});
    item.checkSuggestionPopover();
    QCOMPARE(item.popoverRequests(), 2);
    // The count also follows downwards. If it stayed at 5, the single new item below would not
    // count as growth and the popup would stay closed.
    QCOMPARE(item.lastSuggestionCount(), 0);
    item.popover()->hide();
    store.live().setSuggestions({run(1)});
    item.checkSuggestionPopover();
    QCOMPARE(item.popoverRequests(), 3);
    QVERIFY(item.popover()->isVisible());
    item.popover()->hide();

    // Switched off, the count is still followed: switching on opens nothing for old items.
    rig.state->settings().setSuggestPopupEnabled(false);
    store.live().setSuggestions({run(1), run(4)});
    item.checkSuggestionPopover();
    QCOMPARE(item.lastSuggestionCount(), 5);
    rig.state->settings().setSuggestPopupEnabled(true);
    // The total was already taken as 5 while the popup was switched off, so this check sees no
    // growth and the requests stay at 3.
    item.checkSuggestionPopover();
    QCOMPARE(item.popoverRequests(), 3);
    QVERIFY(!item.popover()->isVisible());
}

void TestStatusItem::toggleWithAnObsoleteBuild()
{
    auto defaults = SettingsStore::inMemory();
    // The rig's build is 45, as its menu's version line shows, so a cached minimum of 46 makes it
    // obsolete. The value has to be stored before the rig is built on these settings, and the
    // store is declared first so that it outlives the rig.
    defaults->setInteger(VersionGate::cachedMinimumBuildKey, 46);
    RecordingShellRig shell(defaults.get());
    ShellRig &rig = shell.rig;
    QVERIFY(rig.state->versionGate().isObsolete());
    int shown = 0;
    StatusItem item(*rig.state, {[&] { ++shown; }, {}, {}});
    TranscriptStore &store = rig.state->store();

    // Stopped: the window (with its update-required screen), no recording; a right click is the
    // same toggle, a plain click the menu.
    item.clicked(QSystemTrayIcon::Context, Qt::NoModifier);
    // Lets pending work run before the check, so that a start merely queued by the click would not
    // pass for no start.
    rig.clock.settle();
    QCOMPARE(shown, 1);
    QVERIFY(!store.isRunning() && !store.isStarting());
    item.clicked(QSystemTrayIcon::Trigger, Qt::ControlModifier);
    QCOMPARE(shown, 2);

    // Recording: the toggle still stops it.
    QVERIFY(shell.startRecording());
    item.toggleRecording();
    rig.clock.settle();
    QVERIFY(!store.isRunning());
    // Still 2: stopping does not bring up the window, unlike the refused starts above.
    QCOMPARE(shown, 2);
}

// The rows cover toggling, opening the menu and neither; no click does both. A double click has no
// effect of its own.
void TestStatusItem::clicks_data()
{
    QTest::addColumn<QSystemTrayIcon::ActivationReason>("reason");
    QTest::addColumn<bool>("control");
    QTest::addColumn<bool>("toggles");
    QTest::addColumn<bool>("opensMenu");
    QTest::newRow("left click") << QSystemTrayIcon::Trigger << false << false << true;
    QTest::newRow("Ctrl + left click") << QSystemTrayIcon::Trigger << true << true << false;
    QTest::newRow("right click") << QSystemTrayIcon::Context << false << true << false;
    QTest::newRow("middle click") << QSystemTrayIcon::MiddleClick << false << true << false;
    QTest::newRow("double click") << QSystemTrayIcon::DoubleClick << false << false << false;
}

// What each click of the tray does, from a stopped and from a running recording.
void TestStatusItem::clicks()
{
    QFETCH(QSystemTrayIcon::ActivationReason, reason);
    QFETCH(bool, control);
    QFETCH(bool, toggles);
    QFETCH(bool, opensMenu);
    RecordingShellRig shell;
    StatusItem item(*shell.rig.state, {});
    TranscriptStore &store = shell.store();
    for (const bool running : {false, true}) {
        if (running)
            QVERIFY(shell.startRecording());
        item.clicked(reason, control ? Qt::ControlModifier : Qt::NoModifier);
        shell.rig.clock.settle();
        // A toggle flips the state and any other click keeps it, which is what != says for two
        // booleans: stopped with a toggle gives true, running with a toggle gives false.
        QCOMPARE(store.isRunning(), running != toggles);
        QWidget *popup = QApplication::activePopupWidget();
        QCOMPARE(popup && popup->objectName() == u"statusMenu", opensMenu);
        // An open popup would still be the active one in the second round and spoil its check.
        if (popup)
            popup->close();
        // After a toggle from stopped the recording runs, so it is stopped here; the second round
        // then starts its own from a stopped state.
        if (store.isRunning())
            QVERIFY(shell.stopRecording());
    }
}

// Without a StatusNotifierItem host (an XEmbed tray, or none) the item exports no menu, and so
// the tray pops none up over the right click, which stays the toggle.
void TestStatusItem::noMenuForATrayWithoutHost()
{
    ShellRig rig;
    StatusItem item(*rig.state, {});
    item.install();
    // Checked first, so that the missing menu below cannot simply come from an item that was not
    // installed.
    QVERIFY(item.installed());
    QVERIFY(!item.exportedMenu());
    QVERIFY(!item.tray()->contextMenu());
}

namespace {

// Icons side by side at twice their size, as a tray would show them.
class IconStrip final : public QWidget
{
public:
    explicit IconStrip(QList<QPixmap> icons)
        : m_icons(std::move(icons))
    {
        // Each icon gets a slot of 64 pixels after a left margin of 16, so three icons make a
        // strip 208 wide. paintEvent() steps by the same 64, and the two have to change together.
        resize(static_cast<int>(m_icons.size()) * 64 + 16, 56);
    }

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter painter(this);
        painter.fillRect(rect(), palette().window());
        int x = 16;
        for (const QPixmap &icon : m_icons) {
            const QSizeF size = icon.deviceIndependentSize() * 2;
            // The target is in logical pixels and the source in the pixmap's own pixels, so the
            // whole icon is drawn at any device pixel ratio.
            painter.drawPixmap(QRectF(QPointF(x, (height() - size.height()) / 2), size), icon, QRectF(icon.rect()));
            x += 64;
        }
    }

private:
    QList<QPixmap> m_icons;
};

} // namespace

void TestStatusItem::iconShots()
{
    // Stopped, recording with rising levels, waiting in silence; in each appearance.
    QVERIFY(QDir().mkpath(shotsFolder()));
    // The appearance is set before the rig and the item are made, so both are built under the
    // palette they are pictured in.
    for (const bool dark : {false, true}) {
        useAppearance(dark);
        RecordingShellRig shell;
        StatusItem item(*shell.rig.state, {});
        TranscriptStore &store = shell.store();
        QList<QPixmap> states;
        item.updateIcon();
        states << item.iconPixmap();
        QVERIFY(shell.startRecording());
        // Seven levels for seven bars, so the picture shows a full history from silence to beyond
        // full scale; the last two, 0.12 and 0.2, both draw at full height.
        for (float level : {0.0f, 0.01f, 0.03f, 0.06f, 0.09f, 0.12f, 0.2f}) {
            shell.level(level);
            item.updateIcon();
        }
        states << item.iconPixmap();
        store.recording().setVadState(TranscriptStore::VadState::Waiting);
        // One silent sample enters at the right, so the waiting picture shows the same rise moved
        // left by one bar and in the waiting colour.
        shell.level(0.0f);
        item.updateIcon();
        states << item.iconPixmap();
        QVERIFY(shell.stopRecording());
        IconStrip strip(states);
        const QString name = QStringLiteral("tray-icons-%1.png").arg(dark ? u"dark" : u"light");
        QVERIFY(strip.grab().save(QDir(shotsFolder()).filePath(name)));
    }
    useAppearance(false);
}

QTEST_MAIN(TestStatusItem)
#include "tst_statusitem.moc"
