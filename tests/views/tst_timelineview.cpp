// The transcript timeline as a widget: following the end as rows arrive, the search steps, the
// input bar's modes, the rows centred while a recording plays, and pictures of it.

#include "accessibletree.h"
#include "assist/relatedsessions.h"
#include "core/async/clock.h"
#include "core/base/uuidtext.h"
#include "core/settings/appsettings.h"
#include "core/settings/settingsstore.h"
#include "core/text/catalogue.h"
#include "fakeaudiobackend.h"
#include "fakeurlopener.h"
#include "focuscheck.h"
#include "layoutcheck.h"
#include "llm/ollamapullstate.h"
#include "monospace.h"
#include "session/livesession.h"
#include "views/audioplayer.h"
#include "views/audioplayerview.h"
#include "views/linkopening.h"
#include "views/markdownlayout.h"
#include "views/markdowntext.h"
#include "views/playbacksync.h"
#include "views/speakerpalette.h"
#include "views/suggestionstrip.h"
#include "views/timelineaccessible.h"
#include "views/timelinefollow.h"
#include "views/timelineinputbar.h"
#include "views/timelinelist.h"
#include "views/timelinemodel.h"
#include "views/timelineview.h"
#include "viewshots.h"
#include "widgets/textscaling.h"
#include "widgets/viewcolors.h"

#include <QAccessible>
#include <QApplication>
#include <QLabel>
#include <QMenu>
#include <QNetworkAccessManager>
#include <QScrollBar>
#include <QSlider>
#include <QStyle>
#include <QStyleOptionSlider>
#include <QTemporaryDir>
#include <QTest>
#include <QTextBlock>
#include <QTextDocument>
#include <QTextLayout>
#include <QToolButton>

using namespace tovra;
using namespace tovra::test;

// Each test builds a timeline widget in a rig, feeds it transcript lines, chat messages or a line
// still being heard, and then measures what it shows: scroll position, geometry, painted pixels,
// labels or the accessibility tree. Time in the view moves only when a test advances the rig's
// virtual clock, so delayed scrolling can be checked step by step. The settings, the link opener
// and the model-pull state belong to the test object and are shared by every rig, and the
// catalogue language and the appearance are global. A test that changes the language or the
// appearance therefore puts it back for the tests after it, and settings must likewise be left as
// the next test expects them.
Q_DECLARE_METATYPE(tovra::TextScale)
Q_DECLARE_METATYPE(QAccessible::Event)

namespace {

// The one time base for lines and messages. Line n is created at 4n seconds after it and a message
// at the second the test gives, so a test chooses where a message falls among the lines through
// these offsets alone.
const QDateTime t0 = QDateTime(QDate(2026, 5, 4), QTime(10, 0), Qt::UTC);

// The same number gives the same id wherever a test asks for it. The number is padded with zeros
// to the twelve characters of the last group, so 30 ends in 000000000030; decimal digits are valid
// hexadecimal ones, and the text parses.
QUuid uuid(int n)
{
    return QUuid(QStringLiteral("{0000000b-0000-4000-8000-%1}").arg(n, 12, 10, QLatin1Char('0')));
}

// The row id the timeline uses for a transcript line: the prefix "s-" before the segment's id.
// Messages have their own prefix, "m-", so a line and a message cannot be confused even by number.
QString sid(int n)
{
    return QStringLiteral("s-") + uuidText(uuid(n));
}

TranscriptSegment seg(int n, const QString &text, std::optional<double> audio = std::nullopt)
{
    TranscriptSegment s;
    s.id = uuid(n);
    s.text = text;
    s.createdAt = t0.addSecs(n * 4);
    s.start = n * 4.0;
    s.audioStart = audio;
    return s;
}

ChatMessage msg(int n, int second, const QString &text, ChatMessage::Role role, bool streaming = false)
{
    ChatMessage m;
    m.id = uuid(10000 + n);
    m.role = role;
    m.text = text;
    m.createdAt = t0.addSecs(second);
    m.isStreaming = streaming;
    return m;
}

// A chat that takes what the input bar does: blank or during a reply, send does nothing.
class FakeChat final : public ChatDriver
{
public:
    QString input() const override { return m_input; }
    // An unchanged text emits nothing, which ends the round trip between the text field and the
    // driver: a field that writes back the text it has just been given does not set off another
    // signal.
    void setInput(const QString &text) override
    {
        if (text == m_input)
            return;
        m_input = text;
        Q_EMIT inputChanged();
    }
    bool isResponding() const override { return m_responding; }
    void send() override
    {
        ++sendCalls;
        if (m_input.trimmed().isEmpty() || m_responding)
            return;
        // The text is recorded trimmed, then the input is cleared before the reply begins, so a
        // listener to the second signal already sees an empty input. The reply then runs until a
        // test ends it through cancel or setResponding.
        sent.append(m_input.trimmed());
        setInput({});
        setResponding(true);
    }
    void cancel() override { setResponding(false); }
    // Tests also call this directly, to stand for a reply that begins or ends without anything
    // having been sent. Only a real change emits the signal.
    void setResponding(bool on)
    {
        if (on == m_responding)
            return;
        m_responding = on;
        Q_EMIT isRespondingChanged();
    }

    QStringList sent;
    int sendCalls = 0;

private:
    QString m_input;
    bool m_responding = false;
};

QList<TranscriptSegment> lines(int count)
{
    QList<TranscriptSegment> list;
    for (int i = 0; i < count; ++i) {
        auto s = seg(i, QStringLiteral("%1 番目の発言です。予算と来週の予定について話しています。").arg(i), i * 4.0);
        s.speakerID = i % 3;
        list.append(s);
    }
    return list;
}

// The WCAG contrast ratio of two colours.
double contrast(const QColor &a, const QColor &b)
{
    // Each channel is made linear before the three are weighted, since the stored values are not
    // proportional to light. The ratio puts the lighter colour on top, so the order of the
    // arguments does not matter: equal colours give 1, black and white give 1.05 / 0.05 = 21.
    const auto luminance = [](const QColor &c) {
        const auto channel = [](double v) { return v <= 0.04045 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4); };
        return 0.2126 * channel(c.redF()) + 0.7152 * channel(c.greenF()) + 0.0722 * channel(c.blueF());
    };
    const double la = luminance(a);
    const double lb = luminance(b);
    return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

} // namespace

// QtTest runs the private slots in the order they are declared, and runs a test once for each row
// of the slot with the same name and the ending _data. One object serves the whole run, so what a
// test leaves in the members below is what the next one finds.
class TestTimelineView : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void followingKeepsTheEnd();
    void notFollowingStaysPut();
    void searchBarAndShortcuts();
    void searchBarLeavesTheRowsFree_data();
    void searchBarLeavesTheRowsFree();
    void focusRevealedAfterShowing();
    void inputBarModes();
    void inputBarSwitches();
    void inputBarSwitchesAreToggles_data();
    void inputBarSwitchesAreToggles();
    void promptChipsFitOrGoToTheMenu_data();
    void promptChipsFitOrGoToTheMenu();
    void focusShowsOnTheChipsAndTheTranscript_data();
    void focusShowsOnTheChipsAndTheTranscript();
    void tabGoesOverTheChipsAsDrawn_data();
    void tabGoesOverTheChipsAsDrawn();
    void playbackCentresTheLineHeard();
    void savedSessionFollowsItsChat();
    void playerRow();
    void playerTrackStandsOut_data();
    void playerTrackStandsOut();
    void searchMarksKeepContrast_data();
    void searchMarksKeepContrast();
    void answerLinksOpenOnClick();
    void speakerChipIsTheChip();
    void answersFollowTheMarkdownRules_data();
    void answersFollowTheMarkdownRules();
    void rowsAreItemsOfAList_data();
    void rowsAreItemsOfAList();
    void itemsTellTheirChanges_data();
    void itemsTellTheirChanges();
    void rowUpdatesMatchARebuild_data();
    void rowUpdatesMatchARebuild();
    void shots();
    void answerShots();

private:
    struct Rig
    {
        // The options go through withClock on their way to the view, so a test can leave the clock
        // and the placeholder alone. The size is fixed here because scroll ranges and wrapping
        // depend on it; tests about width resize the view again before showing it.
        explicit Rig(TestTimelineView &t, TranscriptTimelineView::Options options = {})
            : view(t.m_settings, t.m_links, t.m_pull, chat, withClock(std::move(options), clock))
        {
            view.resize(720, 560);
        }
        // The rig's own clock replaces whatever clock the options held, so two rigs in one test
        // keep separate time. The placeholder is filled in only when the test gave none.
        static TranscriptTimelineView::Options withClock(TranscriptTimelineView::Options o, VirtualClock &clock)
        {
            o.clock = &clock;
            if (o.placeholder.isEmpty())
                o.placeholder = u"この文字起こしについて質問・要約を依頼…"_qs;
            return o;
        }
        // The order of these members matters: the view is built from the clock and the chat, so
        // both stand before it, and as members are destroyed in reverse the view goes first while
        // they still exist.
        VirtualClock clock;
        FakeChat chat;
        TranscriptTimelineView view;
    };

    QTemporaryDir m_home;
    // The settings live in memory, so no run reads or leaves a settings file through this store.
    // It stands before the settings object, which is built from it, and tests also look into it to
    // see what was really written.
    std::unique_ptr<SettingsStore> m_store = SettingsStore::inMemory();
    AppSettings m_settings{*m_store};
    // Stands before the link opening that is built from it. It records the addresses instead of
    // opening them, and as it is shared by all tests, one that counts them clears the list first.
    FakeURLOpener m_opener;
    LinkOpening m_links{m_opener};
    QNetworkAccessManager m_network;
    OllamaPullState m_pull{m_network};
};

// Points the runtime, data and configuration directories into a temporary directory that goes away
// with the test object. QtTest runs this slot before the others and skips them all if it fails, so
// no rig is built without the redirection.
void TestTimelineView::initTestCase()
{
    QVERIFY(m_home.isValid());
    qputenv("XDG_RUNTIME_DIR", m_home.path().toUtf8());
    qputenv("XDG_DATA_HOME", m_home.filePath(QStringLiteral("data")).toUtf8());
    qputenv("XDG_CONFIG_HOME", m_home.filePath(QStringLiteral("config")).toUtf8());
}

void TestTimelineView::followingKeepsTheEnd()
{
    Rig rig(*this);
    rig.view.show();
    QVERIFY(QTest::qWaitForWindowExposed(&rig.view));
    QVERIFY(rig.view.emptyOverlay()->isVisible());
    QScrollBar *bar = rig.view.list()->verticalScrollBar();
    QList<TranscriptSegment> segments;
    // One line at a time, each with the whole list handed over anew, as a recording grows. The end
    // must hold after every single line; a check after the loop alone would miss a list that lags
    // and catches up later.
    for (int i = 0; i < 200; ++i) {
        segments.append(lines(i + 1).last());
        rig.view.setSegments(segments);
        rig.clock.advanceSeconds(0.1);
        QCOMPARE(bar->value(), bar->maximum());
    }
    // Guards the checks above: while everything fits, value and maximum are both 0 and following
    // would seem to work without any scrolling.
    QVERIFY(bar->maximum() > 5000);
    QVERIFY(!rig.view.emptyOverlay()->isVisible());
    QVERIFY(rig.view.follow()->following());
    // A streaming reply growing at the end stays in view, also when it ends and the prompt chips
    // come back under it.
    rig.chat.setResponding(true);
    // Hiding or showing the chip row changes the input bar's height only once the posted layout
    // request is delivered. Delivering it here settles the list's height before it is measured,
    // without waiting on the event loop.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
    QVERIFY(!rig.view.inputBar()->chipRow()->isVisible());
    QList<ChatMessage> chat{msg(1, 4000, u"…"_qs, ChatMessage::Role::Assistant, true)};
    rig.view.setChat(chat);
    // The clock stands still in this loop, so the growing answer has to be kept in view within the
    // update itself and not by a later timer.
    for (int i = 0; i < 20; ++i) {
        chat[0].text += u"長い回答の続きがここに流れてきます。"_qs;
        rig.view.setChat(chat);
        QCOMPARE(bar->value(), bar->maximum());
    }
    // Taken while the chips are hidden. When they come back the viewport gets shorter, which
    // raises the scroll bar's maximum although no row changed; a list that reacted only to new
    // rows would then stop short of the end.
    const int listHeight = rig.view.list()->viewport()->height();
    chat[0].isStreaming = false;
    rig.view.setChat(chat);
    rig.chat.setResponding(false);
    QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
    QVERIFY(rig.view.inputBar()->chipRow()->isVisible());
    QVERIFY(rig.view.list()->viewport()->height() < listHeight);
    QCOMPARE(bar->value(), bar->maximum());
    QCOMPARE(rig.view.list()->distanceToEnd(), 0);
    rig.view.setVolatile(u"認識中の行"_qs);
    QCOMPARE(bar->value(), bar->maximum());
}

void TestTimelineView::notFollowingStaysPut()
{
    bool host = true;
    TranscriptTimelineView::Options options;
    // The host owns the flag and the view reads and writes it through these two functions. They
    // capture the variable by reference, so it is declared before the rig and outlives the view.
    options.getFollow = [&] { return host; };
    options.setFollow = [&](bool on) { host = on; };
    Rig rig(*this, options);
    rig.view.show();
    QVERIFY(QTest::qWaitForWindowExposed(&rig.view));
    QList<TranscriptSegment> segments = lines(100);
    rig.view.setSegments(segments);
    rig.clock.advanceSeconds(1);
    QScrollBar *bar = rig.view.list()->verticalScrollBar();
    QCOMPARE(bar->value(), bar->maximum());
    // The user scrolls back: following ends, and new lines leave the list where it is.
    bar->setValue(bar->maximum() - 2000);
    // The value was set on the scroll bar directly, which the view takes as the user scrolling. It
    // has to report the end of following through the host's setter, not merely stop by itself.
    QVERIFY(!host);
    const int where = bar->value();
    segments.append(lines(101).last());
    rig.view.setSegments(segments);
    QCOMPARE(bar->value(), where);
    // The host resumes: the list goes to the end at once.
    host = true;
    // Changing the variable alone tells the view nothing, so the host announces it. The clock is
    // not moved before the check: the jump to the end is immediate.
    rig.view.followChangedByHost(true);
    QCOMPARE(bar->value(), bar->maximum());
}

void TestTimelineView::searchBarAndShortcuts()
{
    Rig rig(*this);
    rig.view.setSegments(lines(60));
    rig.view.setChat({msg(1, 10, u"予算の上限は?"_qs, ChatMessage::Role::User)});
    // A query of blanks still shows the bar but matches nothing: the position reads 0/0 and there
    // is nowhere to step, so both buttons are off.
    rig.view.setSearchFocus(HistorySearch::Focus{std::nullopt, u"  "_qs});
    rig.view.show();
    QVERIFY(QTest::qWaitForWindowExposed(&rig.view));
    QVERIFY(rig.view.searchBar()->isVisible());
    QCOMPARE(rig.view.searchBar()->positionLabel()->text(), u"0/0"_qs);
    QVERIFY(!rig.view.searchBar()->nextButton()->isEnabled());
    QVERIFY(!rig.view.searchBar()->previousButton()->isEnabled());

    // The focus names a row that does not exist, so no match is the current one and the position
    // starts at 0 of 1. The first step forward then lands on the first match instead of skipping
    // it.
    rig.view.setSearchFocus(HistorySearch::Focus{u"s-nothing"_qs, u"30"_qs});
    QCOMPARE(rig.view.searchBar()->positionLabel()->text(), u"0/1"_qs);
    // Key shortcuts and keyboard focus work only in the active window, and being exposed does not
    // make a window active.
    QApplication::setActiveWindow(&rig.view);
    rig.view.list()->setFocus();
    QTest::keyClick(rig.view.list(), Qt::Key_G, Qt::ControlModifier);
    QCOMPARE(rig.view.searchBar()->positionLabel()->text(), u"1/1"_qs);
    QCOMPARE(rig.view.highlightID().value_or(QString()), sid(30));
    QVERIFY(!rig.view.follow()->following());
    // The target row is centred.
    const QRect row = rig.view.list()->rowRect(rig.view.model().rowOf(sid(30)));
    // Half a viewport below the scroll position, in the coordinates of the content, which are the
    // ones rowRect uses. A target near the end cannot reach the centre, as the list cannot scroll
    // past its last row, so standing at the end is accepted too.
    const int centre = rig.view.list()->verticalScrollBar()->value() + rig.view.list()->viewport()->height() / 2;
    QVERIFY2(row.top() <= centre + 2 || rig.view.list()->distanceToEnd() <= 0, "the target row is not centred");

    // Wrapping with Shift+Ctrl+G among two matches.
    rig.view.setSearchFocus(HistorySearch::Focus{std::nullopt, u"上限 30"_qs});
    QCOMPARE(rig.view.searchBar()->positionLabel()->text(), u"2/2"_qs);
    QTest::keyClick(rig.view.list(), Qt::Key_G, Qt::ControlModifier | Qt::ShiftModifier);
    QCOMPARE(rig.view.searchBar()->positionLabel()->text(), u"1/2"_qs);
    QTest::keyClick(rig.view.list(), Qt::Key_G, Qt::ControlModifier | Qt::ShiftModifier);
    QCOMPARE(rig.view.searchBar()->positionLabel()->text(), u"2/2"_qs);
    // A message is a match but never marked.
    QTest::keyClick(rig.view.list(), Qt::Key_G, Qt::ControlModifier);
    // The step forward has just wrapped from 2/2 to the first match, the question, so the message
    // is the current target at this point. Its id carries 10001 because msg adds 10000 to the
    // number it is given.
    const int messageRow = rig.view.model().rowOf(QStringLiteral("m-") + uuidText(uuid(10001)));
    QVERIFY(!rig.view.model().data(rig.view.model().index(messageRow), TimelineModel::HighlightedRole).toBool());
}

void TestTimelineView::searchBarLeavesTheRowsFree_data()
{
    QTest::addColumn<bool>("strip");
    QTest::addColumn<TextScale>("scale");
    QTest::newRow("rows") << false << TextScale::Standard;
    QTest::newRow("rows, largest text") << false << TextScale::XLarge;
    QTest::newRow("under the suggestion strip") << true << TextScale::Standard;
}

void TestTimelineView::searchBarLeavesTheRowsFree()
{
    QFETCH(bool, strip);
    QFETCH(TextScale, scale);
    m_settings.setTextScale(scale);
    m_settings.setShowTranscriptTopics(true);
    Rig rig(*this);
    rig.view.resize(560, 480);
    rig.view.setSegments(lines(30));
    // The strip needs a suggestion with an item as well as the setting turned on above. Without
    // one it stays hidden, and the bar then sits at the top of the view instead of below the
    // strip.
    if (strip) {
        WebSuggestion run;
        run.topic = u"予算"_qs;
        run.items = {{uuid(702), u"予算の立て方"_qs, u"https://example.com/"_qs, {}}};
        rig.view.setSuggestions({run});
    }
    rig.view.setSearchFocus(HistorySearch::Focus{std::nullopt, u"予算"_qs});
    rig.view.show();
    QVERIFY(QTest::qWaitForWindowExposed(&rig.view));
    QCOMPARE(rig.view.stripShown(), strip);
    // "2/2 ⌃ ⌄" sits over the top of the rows: the first line begins under it, and rows scrolled
    // up pass under the band the list keeps clear above its first row, which holds the bar.
    TimelineListView *list = rig.view.list();
    // The bar's geometry is relative to its own parent and not to the list. Mapping the viewport's
    // origin into that parent and subtracting it gives the bar in viewport coordinates.
    QWidget *area = rig.view.searchBar()->parentWidget();
    const QRect bar = rig.view.searchBar()->geometry().translated(-list->viewport()->mapTo(area, QPoint(0, 0)));
    // Row rectangles are measured in the content, and they agree with viewport coordinates only
    // while the list is unscrolled; the comparison below rests on this.
    QCOMPARE(list->verticalScrollBar()->value(), 0);
    QVERIFY2(list->rowRect(0).top() > bar.bottom(),
             qPrintable(u"first row at %1, the bar down to %2"_qs.arg(list->rowRect(0).top()).arg(bar.bottom())));
    QVERIFY(bar.bottom() < list->topMargin());
    m_settings.setTextScale(TextScale::Large);
}

void TestTimelineView::focusRevealedAfterShowing()
{
    Rig rig(*this);
    rig.view.setSegments(lines(80));
    // The focus is set before the view is shown, when there is no settled layout to scroll in. The
    // highlight is there at once and following is off, but the scroll to the row comes later, on
    // the clock.
    rig.view.setSearchFocus(HistorySearch::Focus{sid(10), u"予算"_qs});
    rig.view.show();
    QVERIFY(QTest::qWaitForWindowExposed(&rig.view));
    QVERIFY(!rig.view.follow()->following());
    QCOMPARE(rig.view.highlightID().value_or(QString()), sid(10));
    QCOMPARE(rig.view.list()->verticalScrollBar()->value(), 0);
    // At 0.2 s the list has still not moved, and at 0.25 s the row is centred, so the two checks
    // hold the delay between those times. A shorter delay fails the first check, a longer one the
    // second.
    rig.clock.advanceSeconds(0.2);
    QCOMPARE(rig.view.list()->verticalScrollBar()->value(), 0);
    rig.clock.advanceSeconds(0.05);
    QCOMPARE(rig.view.list()->centreRow(), 10);
    QVERIFY(!rig.view.follow()->following());
}

void TestTimelineView::inputBarModes()
{
    Rig rig(*this);
    rig.view.show();
    QVERIFY(QTest::qWaitForWindowExposed(&rig.view));
    TimelineInputBar *bar = rig.view.inputBar();
    QCOMPARE(bar->chips().size(), 6);
    QVERIFY(bar->chipRow()->isVisible());
    QVERIFY(bar->sendButton()->isVisible());
    QVERIFY(!bar->sendButton()->isEnabled());
    QVERIFY(!bar->stopButton()->isVisible());

    // Blank input: submit and the shortcut send nothing.
    bar->field()->setPlainText(u"  \n "_qs);
    // Blanks and line breaks count as empty: the chips stay, the send button stays off, and
    // neither Return nor Ctrl+Return sends.
    QVERIFY(bar->chipRow()->isVisible());
    QVERIFY(!bar->sendButton()->isEnabled());
    bar->field()->setFocus();
    QTest::keyClick(bar->field(), Qt::Key_Return);
    QTest::keyClick(bar->field(), Qt::Key_Return, Qt::ControlModifier);
    QVERIFY(rig.chat.sent.isEmpty());

    // A chip fills the input, hides the chips and sends nothing by itself.
    bar->field()->clear();
    // The click has to reach both sides: the driver holds the suggestion and the field shows it.
    // As the input is no longer blank, the chips give way and sending becomes possible, but the
    // user still decides when.
    bar->chips().at(1)->click();
    QCOMPARE(rig.chat.input(), TimelineInputBar::consultPromptSuggestions().at(1));
    QCOMPARE(bar->field()->toPlainText(), rig.chat.input());
    QVERIFY(!bar->chipRow()->isVisible());
    QVERIFY(bar->sendButton()->isEnabled());
    QVERIFY(rig.chat.sent.isEmpty());

    // Sending: the stop button shows while the reply runs; typing meanwhile keeps the chips away.
    bar->sendButton()->click();
    QCOMPARE(rig.chat.sent, QStringList{TimelineInputBar::consultPromptSuggestions().at(1)});
    QVERIFY(bar->stopButton()->isVisible());
    QVERIFY(!bar->sendButton()->isVisible());
    QVERIFY(!bar->chipRow()->isVisible());
    // A question typed during a reply is kept and not queued: Return sends nothing, the count of
    // sent questions stays 1, and the text is still there once the reply is stopped.
    bar->field()->setPlainText(u"次の質問"_qs);
    QTest::keyClick(bar->field(), Qt::Key_Return);
    QCOMPARE(rig.chat.sent.size(), 1);
    QCOMPARE(rig.chat.input(), u"次の質問"_qs);
    bar->stopButton()->click();
    QVERIFY(bar->sendButton()->isVisible());
    QVERIFY(bar->sendButton()->isEnabled());
    // The chips need both an idle chat and a blank input. The reply is over here but the typed
    // text remains, so they come back only after the field is cleared.
    QVERIFY(!bar->chipRow()->isVisible());
    bar->field()->clear();
    QVERIFY(bar->chipRow()->isVisible());
    // No suggestions: no topic switch, although the host asks for it.
    QVERIFY(!bar->topicsButton()->isVisible());
    QVERIFY(!bar->relatedButton()->isVisible());
}

void TestTimelineView::inputBarSwitches()
{
    // Declared before the rig because the view is given a pointer to it through the options, so it
    // has to outlive the view.
    RelatedContextBox related;
    TranscriptTimelineView::Options options;
    options.relatedContext = &related;
    options.showTopicsToggleInInput = true;
    Rig rig(*this, options);
    rig.view.show();
    QVERIFY(QTest::qWaitForWindowExposed(&rig.view));
    TimelineInputBar *bar = rig.view.inputBar();
    // The related-context switch shows once matches are known.
    QVERIFY(!bar->relatedButton()->isVisible());
    // The box starts without matches, and the switch is hidden as there would be nothing to
    // include. One match is enough to show it. The switch still starts off, as its tip says, and
    // the click turns the box itself on.
    related.setMatches({RelatedSessionsService::Match{SessionIndexRow{}, 1.0, u"同じ定例(繰り返し)"_qs}});
    QVERIFY(bar->relatedButton()->isVisible());
    QCOMPARE(bar->relatedButton()->toolTip(), u"関連の過去文脈を含めて質問: OFF(クリックでON)"_qs);
    bar->relatedButton()->click();
    QVERIFY(related.enabled());
    QCOMPARE(bar->relatedButton()->toolTip(), u"関連の過去文脈を含めて質問: ON(クリックでOFF)"_qs);

    // The topic switch shows only with cards, and writes the setting for every timeline.
    QVERIFY(!bar->topicsButton()->isVisible());
    WebSuggestion run;
    run.id = uuid(700);
    run.topic = u"x"_qs;
    run.items = {{uuid(701), u"t"_qs, u"https://example.com/"_qs, {}}};
    rig.view.setSuggestions({run});
    QVERIFY(bar->topicsButton()->isVisible());
    QVERIFY(rig.view.strip()->isVisible());
    QCOMPARE(rig.view.list()->topMargin(), 144);
    // A second timeline over the same settings but with its own chat and clock. The click is made
    // in the first view, and the strip of this one must vanish as well, since the setting is what
    // they share.
    Rig other(*this);
    other.view.setSuggestions({run});
    other.view.show();
    bar->topicsButton()->click();
    QVERIFY(!m_settings.showTranscriptTopics());
    // The key must exist and hold false, so the click has been written through to the store and
    // has not only changed the widgets.
    QVERIFY(m_store->contains(u"settings.showTranscriptTopics"_qs));
    QVERIFY(!m_store->boolValue(u"settings.showTranscriptTopics"_qs));
    QVERIFY(!other.view.strip()->isVisible());
    QCOMPARE(bar->topicsButton()->toolTip(), u"書き起こし上部のトピック表示: OFF(クリックで表示)"_qs);
    // Turned on through the settings this time and not by a button, to show that a strip follows
    // the setting whoever changes it. It also leaves the topics on for the tests that follow.
    m_settings.setShowTranscriptTopics(true);
    QVERIFY(other.view.strip()->isVisible());
}

void TestTimelineView::inputBarSwitchesAreToggles_data()
{
    QTest::addColumn<bool>("topics"); // else the related past context
    QTest::addColumn<bool>("on");
    QTest::addColumn<bool>("english");
    QTest::addColumn<QString>("name");
    const char *const names[][2] = {{"関連の過去文脈を含めて質問", "Ask with related past context"},
                                    {"書き起こし上部のトピック表示", "Topics above the transcript"}};
    // Two switches, two states and two languages give eight rows. The switch and the language pick
    // the expected name from the table, which doubles as the label of the row: the first index is
    // the switch, the second the language.
    for (const bool topics : {false, true}) {
        for (const bool on : {true, false}) {
            for (const bool english : {false, true}) {
                const QString name = QString::fromUtf8(names[topics ? 1 : 0][english ? 1 : 0]);
                QTest::addRow("%s, %s", qPrintable(name), on ? "on" : "off") << topics << on << english << name;
            }
        }
    }
}

// The two switches of the input bar are toggles to assistive technology: named as they read,
// checked while on, switched by a click and by the toggle action a screen reader asks for, the
// state they then report the one in force.
void TestTimelineView::inputBarSwitchesAreToggles()
{
    QFETCH(bool, topics);
    QFETCH(bool, on);
    QFETCH(bool, english);
    QFETCH(QString, name);
    RelatedContextBox related;
    related.setEnabled(on);
    related.setMatches({RelatedSessionsService::Match{SessionIndexRow{}, 1.0, u"同じ定例(繰り返し)"_qs}});
    m_settings.setShowTranscriptTopics(on);
    TranscriptTimelineView::Options options;
    options.relatedContext = &related;
    options.showTopicsToggleInInput = true;
    // The language is on only while the view is being built and goes back before anything is
    // checked, yet the English names are expected. The switches thus take their texts at
    // construction; building the rig outside these two lines would give it the wrong language.
    QVERIFY(Catalogue::setEnglish(english));
    Rig rig(*this, options);
    QVERIFY(Catalogue::setEnglish(false));
    QToolButton *toggle = topics ? rig.view.inputBar()->topicsButton() : rig.view.inputBar()->relatedButton();
    // Reads the state from where it takes effect, the setting or the box, so a switch that only
    // looks checked without changing anything is found out.
    const auto inForce = [&] { return topics ? m_settings.showTranscriptTopics() : related.enabled(); };
    QAccessibleInterface *node = QAccessible::queryAccessibleInterface(toggle);
    QVERIFY(node);
    QCOMPARE(node->text(QAccessible::Description), toggle->toolTip());
    QCOMPARE(test::toggleFaults(*toggle, name, on, inForce), QStringList{});
    // Changed elsewhere (the setting, the box), the switch follows.
    if (topics)
        m_settings.setShowTranscriptTopics(!on);
    else
        related.setEnabled(!on);
    // The state is a one-bit field, to which no reference can be bound, so it is turned into a
    // bool before the comparison takes it.
    QCOMPARE(bool(node->state().checked), !on);
    m_settings.setShowTranscriptTopics(true);
}

void TestTimelineView::promptChipsFitOrGoToTheMenu_data()
{
    QTest::addColumn<bool>("english");
    QTest::addColumn<TextScale>("scale");
    QTest::addColumn<int>("width");
    // Twelve rows: two languages, two text sizes and three widths. Longer English texts or larger
    // letters need more room for the same chips, so the same width can show all of them in one row
    // and send some to the menu in another.
    for (const bool english : {false, true})
        for (const TextScale scale : {TextScale::Standard, TextScale::XLarge})
            for (const int width : {360, 604, 1400})
                QTest::addRow("%s, %s, %d px", english ? "en" : "ja",
                              scale == TextScale::Standard ? "default" : "largest", width)
                    << english << scale << width;
}

void TestTimelineView::promptChipsFitOrGoToTheMenu()
{
    QFETCH(bool, english);
    QFETCH(TextScale, scale);
    QFETCH(int, width);
    QVERIFY(Catalogue::setEnglish(english));
    m_settings.setTextScale(scale);
    Rig rig(*this);
    rig.view.resize(width, 400);
    rig.view.show();
    QVERIFY(QTest::qWaitForWindowExposed(&rig.view));
    PromptChipRow *row = rig.view.inputBar()->promptChips();
    QToolButton *more = row->moreButton();
    // The chips shown lie whole inside the row, in its height too; the others are in the menu,
    // in their order, and one chosen there is asked as the chip would.
    QStringList shown;
    QStringList hidden;
    // The chips are walked in their order. Once one is hidden, a later one that is visible fails
    // the check, so the visible ones are an unbroken run from the first and the menu takes over
    // exactly where they stop.
    for (QToolButton *chip : rig.view.inputBar()->chips()) {
        if (chip->isVisible()) {
            QVERIFY(hidden.isEmpty()); // the first ones are shown
            QVERIFY2(row->rect().contains(chip->geometry()), qPrintable(chip->text()));
            QVERIFY(chip->height() >= chip->sizeHint().height());
            shown << chip->text();
        } else {
            hidden << chip->text();
        }
    }
    QVERIFY(!shown.isEmpty());
    QCOMPARE(more->isVisible(), !hidden.isEmpty());
    // Room for all of them: no menu.
    if (row->sizeHint().width() <= row->width())
        QVERIFY(hidden.isEmpty());
    // Names one case where everything must fit. The check above depends on the row's own idea of
    // its width, and a row that asked for too much would pass it with chips needlessly in the
    // menu.
    if (width == 1400 && scale == TextScale::Standard)
        QVERIFY(hidden.isEmpty());
    QStringList offered;
    for (QAction *action : more->menu()->actions())
        offered << action->text();
    QCOMPARE(offered, hidden);
    if (!hidden.isEmpty()) {
        QVERIFY(row->rect().contains(more->geometry()));
        // The last entry is used because it comes from a chip that is not drawn: choosing it has
        // to put that chip's text into the input just as a click on the chip would.
        more->menu()->actions().last()->trigger();
        QCOMPARE(rig.chat.input(), hidden.last());
    }
    TOVRA_VERIFY_TEXTS_FIT(rig.view, QStringLiteral("prompt chips"));
    QVERIFY(Catalogue::setEnglish(false));
    m_settings.setTextScale(TextScale::Large);
}

void TestTimelineView::focusShowsOnTheChipsAndTheTranscript_data()
{
    QTest::addColumn<bool>("english");
    QTest::addColumn<bool>("dark");
    QTest::addColumn<int>("width"); // narrow: some chips in the menu, the menu button shown
    // The narrow width brings the menu button into the test and the wide one shows more of the
    // chips themselves. With two languages and two appearances this makes eight rows.
    for (const bool english : {false, true})
        for (const bool dark : {false, true})
            for (const int width : {360, 1400})
                QTest::addRow("%s, %s, %d px", english ? "en" : "ja", dark ? "dark" : "light", width)
                    << english << dark << width;
}

// Every chip shown, the menu button and the transcript show a ring of 2 px at 3:1 when they have
// the focus, in either appearance.
void TestTimelineView::focusShowsOnTheChipsAndTheTranscript()
{
    QFETCH(bool, english);
    QFETCH(bool, dark);
    QFETCH(int, width);
    QVERIFY(Catalogue::setEnglish(english));
    useAppearance(dark);
    Rig rig(*this);
    rig.view.setSegments(lines(3));
    rig.view.resize(width, 400);
    rig.view.show();
    QVERIFY(QTest::qWaitForWindowExposed(&rig.view));
    QApplication::setActiveWindow(&rig.view);
    PromptChipRow *row = rig.view.inputBar()->promptChips();
    QList<QToolButton *> stops;
    for (QToolButton *chip : rig.view.inputBar()->chips()) {
        if (chip->isVisible())
            stops << chip;
    }
    // At 360 px the menu button has to be there, or the narrow rows would test no more than the
    // wide ones. At the other width it may be visible or not, and its ring is checked only if it
    // is.
    QVERIFY(row->moreButton()->isVisible() || width > 360);
    if (row->moreButton()->isVisible())
        stops << row->moreButton();
    for (QToolButton *stop : stops)
        TOVRA_VERIFY_FOCUS_RING(*stop, stop->accessibleName());
    TOVRA_VERIFY_FOCUS_RING(*rig.view.list(), QStringLiteral("transcript"));
    // Pictures with the first chip focused and with the transcript focused.
    const QString name = u"timeline-focus-%1-%2"_qs.arg(english ? u"en" : u"ja").arg(width);
    // The focus is given for the reason Tab would give, as controls may draw their focus
    // differently when it comes from the mouse or from code.
    stops.first()->setFocus(Qt::TabFocusReason);
    QVERIFY(saveShots(rig.view, name + u"-chip"_qs));
    rig.view.list()->setFocus(Qt::TabFocusReason);
    QVERIFY(saveShots(rig.view, name + u"-transcript"_qs));
    useAppearance(false);
    QVERIFY(Catalogue::setEnglish(false));
}

void TestTimelineView::tabGoesOverTheChipsAsDrawn_data()
{
    QTest::addColumn<bool>("english");
    QTest::addColumn<int>("width");
    for (const bool english : {false, true})
        for (const int width : {360, 604, 1400})
            QTest::addRow("%s, %d px", english ? "en" : "ja", width) << english << width;
}

// Tab goes over the chips and the menu button from left to right, as they are drawn.
void TestTimelineView::tabGoesOverTheChipsAsDrawn()
{
    QFETCH(bool, english);
    QFETCH(int, width);
    QVERIFY(Catalogue::setEnglish(english));
    Rig rig(*this);
    rig.view.setSegments(lines(3));
    rig.view.resize(width, 400);
    rig.view.show();
    QVERIFY(QTest::qWaitForWindowExposed(&rig.view));
    QApplication::setActiveWindow(&rig.view);
    PromptChipRow *row = rig.view.inputBar()->promptChips();
    QList<QWidget *> drawn;
    // findChildren returns the buttons by their place in the object tree, which need not be the
    // order on screen. Sorting the visible ones by their left edge gives the expected order
    // without relying on the row's own list.
    for (QToolButton *button : row->findChildren<QToolButton *>()) {
        if (button->isVisible())
            drawn << button;
    }
    std::sort(drawn.begin(), drawn.end(), [](QWidget *a, QWidget *b) { return a->x() < b->x(); });
    QVERIFY(drawn.size() >= 2);
    QVERIFY(row->moreButton()->isVisible() || width > 360);
    // From the transcript, Tab by Tab until the focus has passed the row.
    rig.view.list()->setFocus(Qt::TabFocusReason);
    QList<QWidget *> reached;
    // The loop runs on while nothing in the row has been reached, and after that only while the
    // focus stays inside it, so it ends at the first Tab that leaves the row. The bound of 40 ends
    // it if the focus never arrives, and the comparison then fails on an empty list. The key goes
    // to whichever widget has the focus at that moment.
    for (int i = 0; i < 40 && (reached.isEmpty() || row->isAncestorOf(QApplication::focusWidget())); ++i) {
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
        if (row->isAncestorOf(QApplication::focusWidget()))
            reached << QApplication::focusWidget();
    }
    const auto names = [](const QList<QWidget *> &widgets) {
        QStringList list;
        for (const QWidget *widget : widgets)
            list << widget->accessibleName();
        return list;
    };
    QCOMPARE(names(reached), names(drawn));
    QVERIFY(Catalogue::setEnglish(false));
}

void TestTimelineView::playbackCentresTheLineHeard()
{
    // The fake backend is steered through this state even after it has been built: the length and
    // the position set later are what the player reports. It stands before the player so that it
    // outlives it.
    FakeAudioBackend::State state;
    // The player has a clock of its own, apart from the view's. A test can let the player notice a
    // new position without also running out the view's delays, or the other way round.
    VirtualClock playerClock;
    TranscriptTimelineView::Options options;
    Rig *rigPtr = nullptr;
    auto player = std::make_unique<AudioPlayerModel>(std::make_unique<FakeAudioBackend>(state), playerClock);
    state.length = 400;
    player->load(recordingFile(u"rec.m4a"_qs));
    options.syncPlayer = player.get();
    Rig rig(*this, options);
    rigPtr = &rig;
    Q_UNUSED(rigPtr);
    rig.view.setSegments(lines(100));
    rig.view.show();
    QVERIFY(QTest::qWaitForWindowExposed(&rig.view));
    // With a player to keep in step with, the view starts without following the end; otherwise it
    // would open at the last line and not where the recording begins.
    QVERIFY(!rig.view.follow()->following());

    player->play();
    state.position = 200; // line 50 starts at 200 s
    // The new position reaches the view only when the player looks again, which it does on its own
    // clock. At 200 s, with lines every 4 s, the line heard is 200 / 4 = 50.
    playerClock.advanceSeconds(0.2);
    QCOMPARE(rig.view.highlightID().value_or(QString()), sid(50));
    QCOMPARE(rig.view.list()->centreRow(), 50);
    // The settling scroll did not move the player.
    QCOMPARE(player->currentTime(), 200.0);

    // Paused, after the window: the user's scroll to another line seeks there.
    player->pause();
    // For a while after the view has scrolled by itself, its movements are not taken as the user's
    // choice. That time is counted on the view's clock, so it is the rig's clock that has to pass
    // it before the scroll below can seek.
    rig.clock.advanceSeconds(0.6);
    const QRect row = rig.view.list()->rowRect(20);
    // Puts the middle of row 20 at the middle of the viewport, so that row is the centred one. Its
    // place in the recording is 20 * 4 = 80 s, which is where the paused player has to go.
    rig.view.list()->verticalScrollBar()->setValue(row.center().y() - rig.view.list()->viewport()->height() / 2);
    QCOMPARE(rig.view.list()->centreRow(), 20);
    QCOMPARE(player->currentTime(), 80.0);
    QCOMPARE(rig.view.highlightID().value_or(QString()), sid(20));
}

void TestTimelineView::savedSessionFollowsItsChat()
{
    // A saved session with its recording: it opens at its start, and a question sent shows the
    // question and then its answer as it streams in, without moving the player.
    FakeAudioBackend::State state;
    VirtualClock playerClock;
    auto player = std::make_unique<AudioPlayerModel>(std::make_unique<FakeAudioBackend>(state), playerClock);
    state.length = 400;
    player->load(recordingFile(u"chat.m4a"_qs));
    TranscriptTimelineView::Options options;
    options.syncPlayer = player.get();
    Rig rig(*this, options);
    QList<TranscriptSegment> segments = lines(100);
    rig.view.setSegments(segments);
    rig.view.show();
    QVERIFY(QTest::qWaitForWindowExposed(&rig.view));
    QScrollBar *bar = rig.view.list()->verticalScrollBar();
    QCOMPARE(bar->value(), 0);
    QVERIFY(rig.view.follow());
    QVERIFY(!rig.view.follow()->following());
    // Showing and laying out the rows is no choice of a line: the player stays at the start.
    QCOMPARE(player->currentTime(), 0.0);

    rig.view.inputBar()->field()->setPlainText(u"予算の結論は?"_qs);
    rig.view.inputBar()->sendButton()->click();
    QCOMPARE(rig.chat.sent, QStringList{u"予算の結論は?"_qs});
    // The chat model appends the question and the answer's placeholder, then the answer grows.
    QList<ChatMessage> chat{msg(1, 4000, u"予算の結論は?"_qs, ChatMessage::Role::User),
                            msg(2, 4001, QString(), ChatMessage::Role::Assistant, true)};
    rig.view.setChat(chat);
    // Following was off a moment ago, yet the list is at its end: sending a question turned the
    // view towards the chat. The check comes before any time has passed.
    QCOMPARE(bar->value(), bar->maximum());
    // Both are measured in the content, so this says the question's lower edge is not above the
    // top of the viewport: the list has not gone past the question to show the answer's
    // placeholder.
    QVERIFY(rig.view.list()->rowRect(rig.view.model().rowOf(TimelineModel::messageID(chat[0]))).bottom()
            >= bar->value());
    for (int i = 0; i < 15; ++i) {
        chat[1].text += u"予算は前年と同じ上限で、来週までに見直し案を共有します。"_qs;
        rig.view.setChat(chat);
        rig.clock.advanceSeconds(0.1);
        QCOMPARE(bar->value(), bar->maximum());
    }
    QVERIFY(bar->maximum() > 0);
    // The rows the view brought to the centre were not the user's: the player stayed where it was.
    QCOMPARE(player->currentTime(), 0.0);
    QVERIFY(!player->isPlaying());

    // The user scrolls back up to read: the answer's end no longer pulls the list down.
    rig.clock.advanceSeconds(1);
    // The second that has just passed separates this scroll from those the view made itself.
    // Halfway up is well away from the end, so following stops and the last piece of the answer
    // leaves the position alone.
    bar->setValue(bar->maximum() / 2);
    QVERIFY(!rig.view.follow()->following());
    const int where = bar->value();
    chat[1].text += u"以上です。"_qs;
    chat[1].isStreaming = false;
    rig.view.setChat(chat);
    QCOMPARE(bar->value(), where);
}

void TestTimelineView::playerRow()
{
    VirtualClock clock;
    FakeAudioBackend::State state;
    // Shorter than the slider's least range. The slider counts milliseconds and covers at least
    // 0.1 s, so its maximum is 100 and not 50; the length label shows whole seconds and reads
    // 0:00.
    state.length = 0.05;
    AudioPlayerModel player(std::make_unique<FakeAudioBackend>(state), clock);
    AudioPlayerView row(player);
    player.load(recordingFile(u"short.m4a"_qs));
    QCOMPARE(row.slider()->maximum(), 100); // 0 … 0.1 s
    QCOMPARE(row.lengthLabel()->text(), u"0:00"_qs);
    // The player takes the length anew when a file is loaded. 3725 s is 62 minutes and 5 seconds,
    // and the label keeps counting minutes past 60 where one might expect an hour.
    state.length = 3725;
    player.load(recordingFile(u"long.m4a"_qs));
    QCOMPARE(row.lengthLabel()->text(), u"62:05"_qs);
    // 59500 ms is 59.5 s for the player, exactly, while the label rounds to the nearest second: 60
    // s, shown as 1:00 and not as 0:59.
    row.slider()->setValue(59500);
    QCOMPARE(player.currentTime(), 59.5);
    QCOMPARE(row.positionLabel()->text(), u"1:00"_qs);
    row.playButton()->click();
    QVERIFY(player.isPlaying());
    row.playButton()->click();
    QVERIFY(!player.isPlaying());
    row.resize(480, 40);
    QVERIFY(saveShots(row, u"audio-player"_qs));
}

void TestTimelineView::playerTrackStandsOut_data()
{
    QTest::addColumn<bool>("dark");
    QTest::newRow("light") << false;
    QTest::newRow("dark") << true;
}

void TestTimelineView::playerTrackStandsOut()
{
    // The slider's track as painted, against the window behind it: 3:1 at least, the least for
    // the parts of a control; the played part in the highlight colour stands out from the track.
    QFETCH(bool, dark);
    useAppearance(dark);
    VirtualClock clock;
    FakeAudioBackend::State state;
    state.length = 100;
    AudioPlayerModel player(std::make_unique<FakeAudioBackend>(state), clock);
    AudioPlayerView row(player);
    player.load(recordingFile(u"track.m4a"_qs));
    // Half of the 100 s puts the handle in the middle, so a point near the left end lies on the
    // played part and one near the right end on the rest of the track.
    player.seek(50);
    row.resize(480, 40);
    row.show();
    QApplication::processEvents();
    QSlider *slider = row.slider();
    // The slider's own function for filling its style option is protected, so the option is put
    // together here from the slider's public values. Orientation, range and position must match
    // the slider, as the style works out the groove from them.
    QStyleOptionSlider option;
    option.initFrom(slider);
    option.orientation = Qt::Horizontal;
    option.minimum = slider->minimum();
    option.maximum = slider->maximum();
    option.sliderPosition = slider->sliderPosition();
    option.sliderValue = slider->value();
    option.subControls = QStyle::SC_SliderGroove | QStyle::SC_SliderHandle;
    const QRect groove = slider->style()->subControlRect(QStyle::CC_Slider, &option, QStyle::SC_SliderGroove, slider);
    const QImage painted = row.grab().toImage();
    // Six pixels in from the end keeps the sample away from the groove's rounded or blended edge,
    // and the middle of its height from its border. Groove and picture have different origins,
    // hence the mapping from the slider to the row.
    const QPoint at = slider->mapTo(&row, QPoint(groove.right() - 6, groove.center().y()));
    const QPoint early = slider->mapTo(&row, QPoint(groove.left() + 6, groove.center().y()));
    const QColor window = row.palette().color(QPalette::Window);
    const QColor track = QColor::fromRgb(painted.pixel(at));
    const QColor played = QColor::fromRgb(painted.pixel(early));
    // The colours have been read by now. Going back to light before the checks matters because a
    // failed check returns from the test at once and would leave the dark appearance to the tests
    // after it.
    useAppearance(false);
    QVERIFY2(contrast(track, window) >= 3.0, qPrintable(u"track %1 on %2"_qs.arg(track.name(), window.name())));
    QVERIFY2(contrast(played, window) >= 3.0, qPrintable(u"played %1 on %2"_qs.arg(played.name(), window.name())));
    QVERIFY(played != track);
}

void TestTimelineView::searchMarksKeepContrast_data()
{
    QTest::addColumn<bool>("dark");
    QTest::addColumn<bool>("answer"); // the match in an answer's Markdown, else in a line
    QTest::newRow("light, a line") << false << false;
    QTest::newRow("dark, a line") << true << false;
    QTest::newRow("light, an answer") << false << true;
    QTest::newRow("dark, an answer") << true << true;
}

// A search match as painted: its text against the mark under it at 4.5:1 at least, in either
// appearance. The mark is where the row's painting differs from the one of a search that finds
// nothing there; its fill is the colour most of it has, its text the colour farthest from that.
void TestTimelineView::searchMarksKeepContrast()
{
    QFETCH(bool, dark);
    QFETCH(bool, answer);
    useAppearance(dark);
    Rig rig(*this);
    rig.view.show();
    QVERIFY(QTest::qWaitForWindowExposed(&rig.view));
    // Nothing but the search term, over and over, so the whole run of text is marked in one piece
    // and the mark is large enough for its fill to outweigh the letters.
    const QString words = u"予算予算予算予算予算予算"_qs;
    if (answer)
        rig.view.setChat({msg(1, 10, words, ChatMessage::Role::Assistant)});
    else
        rig.view.setSegments({seg(0, words)});
    // The picture to compare with is taken during a search as well, one that finds nothing.
    // Without any search the list would keep less room above its rows, the text would sit
    // elsewhere and every pixel of it would count as different.
    rig.view.setSearchFocus(HistorySearch::Focus{std::nullopt, u"該当なし"_qs});
    QApplication::processEvents();
    QWidget *viewport = rig.view.list()->viewport();
    const QImage plain = viewport->grab().toImage();
    rig.view.setSearchFocus(HistorySearch::Focus{std::nullopt, u"予算"_qs});
    QApplication::processEvents();
    const QImage marked = viewport->grab().toImage();
    const QRect row = rig.view.list()->rowRect(0) & marked.rect();
    useAppearance(false);
    QCOMPARE(marked.size(), plain.size());
    QVERIFY(!row.isEmpty());
    QRect mark;
    // Collects the bounding rectangle of all pixels that differ between the two pictures. Only the
    // row's visible part is searched, since its rectangle was cut to the picture's bounds.
    for (int y = row.top(); y <= row.bottom(); ++y) {
        for (int x = row.left(); x <= row.right(); ++x) {
            if (marked.pixel(x, y) != plain.pixel(x, y))
                mark |= QRect(x, y, 1, 1);
        }
    }
    QVERIFY(!mark.isEmpty());
    QHash<QRgb, int> counts;
    for (int y = mark.top(); y <= mark.bottom(); ++y) {
        for (int x = mark.left(); x <= mark.right(); ++x)
            ++counts[marked.pixel(x, y)];
    }
    QRgb fill = 0;
    // Finds the commonest colour in the mark. The start value 0 normally has no count, so the
    // first colour met replaces it and later ones have to be more frequent.
    for (auto it = counts.cbegin(); it != counts.cend(); ++it) {
        if (it.value() > counts.value(fill))
            fill = it.key();
    }
    double best = 0;
    QColor text;
    // Letters are drawn with softened edges, so the mark holds many shades between the fill and
    // the text. The shade with the highest ratio to the fill is the text's own colour; averaging
    // the shades would understate the contrast.
    for (auto it = counts.cbegin(); it != counts.cend(); ++it) {
        const double ratio = contrast(QColor::fromRgb(it.key()), QColor::fromRgb(fill));
        if (ratio > best) {
            best = ratio;
            text = QColor::fromRgb(it.key());
        }
    }
    QVERIFY2(best >= 4.5, qPrintable(u"%1 on %2: %3"_qs.arg(text.name(), QColor::fromRgb(fill).name()).arg(best)));
}

void TestTimelineView::answerLinksOpenOnClick()
{
    Rig rig(*this);
    rig.view.show();
    QVERIFY(QTest::qWaitForWindowExposed(&rig.view));
    // The opener is shared by the whole test object, so addresses recorded earlier are dropped
    // before they could be counted here.
    m_opener.opened.clear();
    const QString docs = u"https://example.com/docs?a=1&b=2"_qs;
    rig.view.setChat(
        {msg(1, 10, u"[質問の中](https://example.com/q) は文字のまま"_qs, ChatMessage::Role::User),
         msg(2, 12,
             u"資料は [こちら](https://example.com/docs?a=1&b=2) にあります。[これ](javascript:alert(1)) は開きません"_qs,
             ChatMessage::Role::Assistant)});
    TimelineListView *list = rig.view.list();
    QWidget *viewport = list->viewport();
    // Row rectangles belong to the content, mouse positions and linkAt to the viewport.
    // Subtracting the scroll offset takes one to the other.
    const int offset = list->verticalScrollBar()->value();

    // Every point of both rows: only the answer's web link is a link, and it has plain text on
    // either side.
    QPoint onLink;
    QPoint plain;
    QSet<QString> found;
    for (int row = 0; row < 2; ++row) {
        const QRect r = list->rowRect(row).translated(0, -offset);
        for (int y = r.top(); y <= r.bottom(); y += 2) {
            for (int x = r.left(); x <= r.right(); x += 2) {
                // The first hit becomes the point to press. The scan goes from left to right, so
                // the next miss on the same height in the answer's row lies to the right of the
                // link, on plain text; keeping to one height makes the drag below a purely
                // sideways one.
                if (const auto link = list->linkAt({x, y})) {
                    found.insert(*link);
                    if (onLink.isNull())
                        onLink = {x, y};
                } else if (row == 1 && !onLink.isNull() && plain.isNull() && y == onLink.y()) {
                    plain = {x, y};
                }
            }
        }
    }
    // The one address found is the answer's web link. The Markdown in the question stays plain
    // text, and the javascript address is no link at all, or either would appear in this set. The
    // address is compared in its fully encoded form, the form in which the list returns it.
    QCOMPARE(found, QSet<QString>{QUrl(docs).toString(QUrl::FullyEncoded)});
    QVERIFY(!plain.isNull());

    // A press that leaves the link before the release opens nothing; nor do the other buttons.
    QTest::mousePress(viewport, Qt::LeftButton, {}, onLink);
    QTest::mouseRelease(viewport, Qt::LeftButton, {}, plain);
    QTest::mouseClick(viewport, Qt::LeftButton, {}, plain);
    QTest::mouseClick(viewport, Qt::MiddleButton, {}, onLink);
    QCOMPARE(m_opener.opened, QList<QUrl>{});

    QTest::mouseMove(viewport, onLink);
    QCOMPARE(viewport->cursor().shape(), Qt::PointingHandCursor);
    QTest::mouseClick(viewport, Qt::LeftButton, {}, onLink);
    QCOMPARE(m_opener.opened, QList<QUrl>{QUrl(docs)});
    QTest::mouseMove(viewport, plain);
    QCOMPARE(viewport->cursor().shape(), Qt::ArrowCursor);
}

void TestTimelineView::speakerChipIsTheChip()
{
    for (const TextScale scale : {TextScale::Standard, TextScale::XLarge}) {
        m_settings.setTextScale(scale);
        Rig rig(*this);
        rig.view.setSegments(lines(6));
        // Names are looked up by the speaker's number as text. Only speaker 1 has one, so row 1
        // shows a given name and row 2, with speaker 2, the label made up for an unnamed speaker;
        // both kinds of chip are compared.
        const SpeakerPalette::Names names{{u"1"_qs, u"佐藤"_qs}};
        rig.view.setSpeakerNames(names);
        rig.view.show();
        QVERIFY(QTest::qWaitForWindowExposed(&rig.view));
        TimelineListView *list = rig.view.list();
        const QImage shown = rig.view.grab().toImage();
        // Rows 1 and 2, clear of the fades at the top and the bottom: the timeline's chip is the
        // chip, to the pixel.
        for (int row = 1; row <= 2; ++row) {
            const qint64 speaker = *rig.view.model().segmentAt(row)->speakerID;
            SpeakerChip chip(m_settings, SpeakerPalette::display(speaker, names), SpeakerPalette::color(speaker));
            chip.resize(chip.sizeHint());
            const QRect drawn = list->chipRect(row).translated(0, -list->verticalScrollBar()->value());
            QCOMPARE(drawn.size(), chip.sizeHint());
            // The size is also worked out from the font alone: the text's width plus 12 and its
            // height plus 2. This catches a change made to the widget and the timeline alike,
            // which a comparison of the two would let through.
            QCOMPARE(drawn.size(),
                     QSize(QFontMetrics(chip.font()).horizontalAdvance(chip.name()) + 12,
                           QFontMetrics(chip.font()).height() + 2));
            const QRect inView(list->viewport()->mapTo(&rig.view, drawn.topLeft()), drawn.size());
            // Images compare as equal only if their formats agree as well as their pixels, so the
            // chip's picture is brought to the format of the whole view's.
            const QImage expected = chip.grab().toImage().convertToFormat(shown.format());
            QCOMPARE(shown.copy(inView), expected);
            // The fill at its side is the colour at 16 % over the window.
            const QColor colour = ViewColors::named(SpeakerPalette::color(speaker), rig.view.palette());
            const QColor window = rig.view.palette().color(QPalette::Window);
            // Three pixels in from the left edge, inside the room the chip leaves beside its text,
            // so no letter covers the fill.
            const QColor fill = shown.pixelColor(inView.left() + 3, inView.center().y());
            // The fill goes 16 % of the way from the window to the speaker's colour. With a window
            // channel of 255 and a colour channel of 0 it is 255 - 0.16 * 255 = 214.2, painted as
            // a whole number; the tolerance of 1.5 allows for such rounding.
            QVERIFY2(std::abs(fill.red() - (window.red() + 0.16 * (colour.red() - window.red()))) <= 1.5,
                     qPrintable(fill.name()));
            QVERIFY2(std::abs(fill.blue() - (window.blue() + 0.16 * (colour.blue() - window.blue()))) <= 1.5,
                     qPrintable(fill.name()));
        }
    }
    m_settings.setTextScale(TextScale::Large);
}

void TestTimelineView::answersFollowTheMarkdownRules_data()
{
    QTest::addColumn<TextScale>("scale");
    QTest::newRow("standard") << TextScale::Standard;
    QTest::newRow("large") << TextScale::Large;
    QTest::newRow("extra large") << TextScale::XLarge;
}

void TestTimelineView::answersFollowTheMarkdownRules()
{
    QFETCH(TextScale, scale);
    m_settings.setTextScale(scale);
    Rig rig(*this);
    rig.view.show();
    QVERIFY(QTest::qWaitForWindowExposed(&rig.view));
    const QString answer =
        u"# 結論\n"
        "予算の上限は **300 万円** です。来週の会議で最終決定します。詳細は共有フォルダにある資料を見てください。\n"
        "> 来週までに確認します\n"
        "```\nlet total = 300\nprint(total)\n```"_qs;
    rig.view.setChat(
        {msg(1, 10, u"まとめて"_qs, ChatMessage::Role::User), msg(2, 12, answer, ChatMessage::Role::Assistant)});
    TimelineListView *list = rig.view.list();
    QVERIFY(!list->answerLayout(0)); // a question is plain text
    const MarkdownLayout *laid = list->answerLayout(1);
    QVERIFY(laid);

    // The answer's rows are the Markdown view's rows at the same width: blocks, fonts, places.
    MarkdownText markdown(m_settings, m_links);
    markdown.setText(answer);
    // The width is taken from the timeline and given to the separate Markdown view, not chosen
    // here: rows can only match in place and height if both wrap their text at the same width. The
    // view's height is then set to what that width needs, as it is compared too.
    const int width = laid->laidWidth();
    markdown.resize(width, markdown.heightForWidth(width));
    QCOMPARE(laid->blocks(), markdown.blocks());
    // Heading, paragraph, quote and code block: the answer is written so that each kind makes one
    // row, and the row numbers used below depend on that order.
    QCOMPARE(laid->rowCount(), 4);
    QCOMPARE(laid->rowBlock(0).kind, MarkdownBlock::Kind::Heading);
    QCOMPARE(laid->rowBlock(2).kind, MarkdownBlock::Kind::Quote);
    QCOMPARE(laid->rowBlock(3).kind, MarkdownBlock::Kind::Code);
    for (int row = 0; row < laid->rowCount(); ++row) {
        QCOMPARE(laid->rowTextRect(row), markdown.rowTextRect(row));
        QCOMPARE(laid->rowDocument(row)->defaultFont(), markdown.rowDocument(row)->defaultFont());
        QCOMPARE(laid->rowDocument(row)->toPlainText(), markdown.rowDocument(row)->toPlainText());
    }
    QCOMPARE(laid->height(), markdown.height());
    // Rows 5 px apart, the quote indented, the code in its padded box.
    QCOMPARE(laid->rowTextRect(1).top(), laid->rowTextRect(0).bottom() + MarkdownLayout::rowSpacing);
    QCOMPARE(laid->rowTextRect(2).left(), double(MarkdownLayout::quoteIndent));
    QCOMPARE(laid->rowArea(3).top(), laid->rowTextRect(2).bottom() + MarkdownLayout::rowSpacing);
    QCOMPARE(laid->rowTextRect(3).top(), laid->rowArea(3).top() + MarkdownLayout::codePadding);
    // The long paragraph wraps within the room there is.
    QVERIFY(width <= list->rowRect(1).width() - TimelineListView::bubbleSideRoom - 2 * TimelineListView::bubblePadding);
    // Guards the width check: a paragraph that fitted on one line would prove nothing about
    // wrapping. The answer's second sentence and third are there to make it long enough, also at
    // the smallest size.
    QVERIFY(laid->rowDocument(1)->begin().layout()->lineCount() > 1);
    // The bubble holds all of the rows.
    QVERIFY(list->rowRect(1).height() >= laid->height() + 2 * TimelineListView::bubblePadding);

    // Heading, text and code grow with the text size; code is monospaced.
    const double factor = TextScaling::factor(scale);
    const QFont code = laid->rowDocument(3)->defaultFont();
    // With a factor of 1 the code is 12 * 0.75 = 9 points, the heading 17 * 0.75 = 12.75 and the
    // text 15 * 0.75 = 11.25. The products are floating-point numbers, so they are compared with a
    // tolerance and not exactly.
    QVERIFY2(qFuzzyCompare(code.pointSizeF(), 12 * factor * 0.75), qPrintable(QString::number(code.pointSizeF())));
    QVERIFY(hasEqualAdvances(code));
    QVERIFY(qFuzzyCompare(laid->rowDocument(0)->defaultFont().pointSizeF(), 17 * factor * 0.75));
    QCOMPARE(laid->rowDocument(0)->defaultFont().weight(), QFont::Bold);
    QVERIFY(qFuzzyCompare(laid->rowDocument(1)->defaultFont().pointSizeF(), 15 * factor * 0.75));

    // A change of the text size while shown lays the answer out again at the new size.
    const TextScale other = scale == TextScale::XLarge ? TextScale::Standard : TextScale::XLarge;
    m_settings.setTextScale(other);
    // The layout is asked for again after the change and the earlier pointer is not used any more,
    // since the answer has been laid out anew.
    laid = list->answerLayout(1);
    QVERIFY(qFuzzyCompare(laid->rowDocument(3)->defaultFont().pointSizeF(), 12 * TextScaling::factor(other) * 0.75));
    m_settings.setTextScale(TextScale::Large);
}

namespace {

// What a timeline shows in the tests of its accessible items.
enum class Shown { Line, LineAlone, CorrectedLine, Question, Answer, AnswerStarting, Heard };

// How the rows of a timeline change in the tests of what its items tell.
enum class Change {
    LineAppended,
    ManyLinesAppended,
    LineEdited,
    SpeakerRenamed,
    HeardStarts,
    HeardChanges,
    HeardEnds,
    MergedAnew
};

} // namespace

// The macro specialises a template in the global namespace, so it stands outside the unnamed one
// that holds the enums. Without it the values could not be columns of test data.
Q_DECLARE_METATYPE(Shown)
Q_DECLARE_METATYPE(Change)

void TestTimelineView::rowsAreItemsOfAList_data()
{
    QTest::addColumn<bool>("english");
    QTest::addColumn<Shown>("shown");
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("description");

    // The name is made of speaker, time and text: speaker number 1 becomes B and 8 s becomes
    // 00:00:08. In the English row only the label around the text changes, as what was said is not
    // translated.
    QTest::newRow("line") << false << Shown::Line << u"話者B, 00:00:08: 予算の話です"_qs << QString();
    QTest::newRow("line in English") << true << Shown::Line << u"Speaker B, 00:00:08: 予算の話です"_qs << QString();
    QTest::newRow("line without speaker or time") << false << Shown::LineAlone << u"ただの行"_qs << QString();
    QTest::newRow("corrected line") << false << Shown::CorrectedLine << u"話者A, 00:00:04: 直した行"_qs
                                    << u"補正済み(原文: なおした行)"_qs;
    QTest::newRow("question") << false << Shown::Question << u"質問: 要点は?"_qs << QString();
    QTest::newRow("answer without its marks")
        << false << Shown::Answer << u"AI 回答: 太字とコード\n1. 一つ目"_qs << QString();
    QTest::newRow("answer in English") << true << Shown::Answer << u"AI answer: 太字とコード\n1. 一つ目"_qs
                                       << QString();
    QTest::newRow("answer not yet written") << false << Shown::AnswerStarting << u"AI 回答: …"_qs << QString();
    QTest::newRow("line being heard") << false << Shown::Heard << u"認識中の行"_qs << QString();
}

void TestTimelineView::rowsAreItemsOfAList()
{
    QFETCH(bool, english);
    QFETCH(Shown, shown);
    QFETCH(QString, name);
    QFETCH(QString, description);
    QVERIFY(Catalogue::setEnglish(english));
    Rig rig(*this);
    // Each case puts exactly one row into the timeline, so the list has one child and that is the
    // row to look at. The language is set before, and stays on until the names have been read.
    switch (shown) {
    case Shown::Line: {
        TranscriptSegment s = seg(2, u"予算の話です"_qs, 8.0);
        s.speakerID = 1;
        rig.view.setSegments({s});
        break;
    }
    case Shown::LineAlone: {
        TranscriptSegment s = seg(0, u"ただの行"_qs);
        // The helper gives every line a start, so it is taken away here; with no speaker either,
        // the name is the bare text without a leading comma or an empty time.
        s.start = std::nullopt;
        rig.view.setSegments({s});
        break;
    }
    case Shown::CorrectedLine: {
        TranscriptSegment s = seg(1, u"直した行"_qs, 4.0);
        s.speakerID = 0;
        s.corrected = true;
        s.originalText = u"なおした行"_qs;
        rig.view.setSegments({s});
        break;
    }
    case Shown::Question:
        rig.view.setChat({msg(1, 4, u"要点は?"_qs, ChatMessage::Role::User)});
        break;
    case Shown::Answer:
        rig.view.setChat({msg(1, 4, u"**太字**と`コード`\n1. 一つ目"_qs, ChatMessage::Role::Assistant)});
        break;
    case Shown::AnswerStarting:
        // An answer still streaming with no text yet is read as an ellipsis, so a screen reader
        // does not meet an item with a label and nothing after it.
        rig.view.setChat({msg(1, 4, QString(), ChatMessage::Role::Assistant, true)});
        break;
    case Shown::Heard:
        rig.view.setVolatile(u"認識中の行"_qs);
        break;
    }
    rig.view.show();
    QVERIFY(QTest::qWaitForWindowExposed(&rig.view));

    QAccessibleInterface *list = QAccessible::queryAccessibleInterface(rig.view.list());
    QVERIFY(list);
    QCOMPARE(list->role(), QAccessible::List);
    QCOMPARE(list->text(QAccessible::Name), english ? u"Transcript"_qs : u"文字起こし"_qs);
    QCOMPARE(list->childCount(), 1);
    QAccessibleInterface *item = list->child(0);
    QVERIFY(item);
    QCOMPARE(item->role(), QAccessible::ListItem);
    QCOMPARE(item->text(QAccessible::Name), name);
    QCOMPARE(item->text(QAccessible::Description), description);
    QCOMPARE(item->parent(), list);
    QCOMPARE(list->indexOfChild(item), 0);
    QCOMPARE(list->child(0), item); // one item for a row, asked for again
    // Where the row is drawn, on screen and in the list.
    const QRect drawn = item->rect();
    // Accessible rectangles are in screen coordinates, as is the point given to childAt. Asking
    // for the child at the middle of the item's rectangle and getting the same item back shows
    // that both directions of the mapping agree.
    QVERIFY(!drawn.isEmpty());
    QVERIFY(list->rect().contains(drawn));
    QVERIFY(!item->state().offscreen);
    QCOMPARE(list->childAt(drawn.center().x(), drawn.center().y()), item);
    // The whole view's tree holds the row's text.
    QVERIFY2(accessibleTexts(&rig.view).contains(name), qPrintable(accessibleTexts(&rig.view).join(u" | "_qs)));
    QVERIFY(Catalogue::setEnglish(false));
}

void TestTimelineView::itemsTellTheirChanges_data()
{
    QTest::addColumn<Change>("change");
    QTest::addColumn<QAccessible::Event>("event"); // told of the item or, for a change of the rows, of the list
    QTest::addColumn<int>("modelChange"); // the kind of a change of the rows; −1: none
    QTest::addColumn<int>("row"); // the item's row, or the first row of the change
    QTest::addColumn<int>("last"); // the last row of the change
    QTest::addColumn<QString>("name"); // the item's name after the change

    using Model = QAccessibleTableModelChangeEvent;
    using A = QAccessible;
    // Three lines stand in rows 0 to 2 before each change, so an appended one is row 3. Its start
    // is 3 * 4 = 12 s, and speaker 0 is read as A.
    QTest::newRow("line appended") << Change::LineAppended << A::ObjectCreated << int(Model::RowsInserted) << 3 << 3
                                   << u"話者A, 00:00:12: 四つ目"_qs;
    // A whole session at once is one change of the list, not a creation told for each line.
    QTest::newRow("many lines appended at once")
        << Change::ManyLinesAppended << A::InvalidEvent << int(Model::RowsInserted) << 3 << 42
        << u"話者A, 00:00:12: 四つ目"_qs;
    QTest::newRow("line edited") << Change::LineEdited << A::NameChanged << -1 << 1 << 1
                                 << u"話者B, 00:00:04: 直した二つ目"_qs;
    // Speakers alternate between 0 and 1 over the three lines, so a new name for speaker 1 touches
    // only row 1. The rows of speaker 0 must not announce anything.
    QTest::newRow("speaker renamed") << Change::SpeakerRenamed << A::NameChanged << -1 << 1 << 1
                                     << u"佐藤, 00:00:04: 二つ目"_qs;
    QTest::newRow("line being heard") << Change::HeardStarts << A::ObjectCreated << int(Model::RowsInserted) << 3 << 3
                                      << u"聞いています"_qs;
    QTest::newRow("line being heard grows")
        << Change::HeardChanges << A::NameChanged << -1 << 3 << 3 << u"聞いています、続き"_qs;
    QTest::newRow("line being heard ends")
        << Change::HeardEnds << A::InvalidEvent << int(Model::RowsRemoved) << 3 << 3 << QString();
    QTest::newRow("rows merged anew") << Change::MergedAnew << A::InvalidEvent << int(Model::ModelReset) << 0 << 0
                                      << u"話者A, 00:00:00: 新しい一行"_qs;
}

void TestTimelineView::itemsTellTheirChanges()
{
    QFETCH(Change, change);
    QFETCH(QAccessible::Event, event);
    QFETCH(int, modelChange);
    QFETCH(int, row);
    QFETCH(int, last);
    QFETCH(QString, name);
    Rig rig(*this);
    // The lines are read in place, as the live session's are.
    QList<TranscriptSegment> heard;
    for (const auto &[n, text] : {std::pair{0, u"一つ目"_qs}, {1, u"二つ目"_qs}, {2, u"三つ目"_qs}}) {
        TranscriptSegment s = seg(n, text, n * 4.0);
        s.speakerID = n % 2;
        heard.append(s);
    }
    TimelineModel &model = rig.view.model();
    // The model reads this very list from now on and does not see by itself when it changes. Each
    // case below therefore changes the list first and then calls the function that tells the model
    // what kind of change it was.
    model.followSegments(heard);
    if (change == Change::HeardChanges || change == Change::HeardEnds)
        model.setVolatile(u"聞いています"_qs);
    rig.view.show();
    QVERIFY(QTest::qWaitForWindowExposed(&rig.view));
    AccessibleEvents events;
    // A screen reader has read every item.
    QAccessibleInterface *list = QAccessible::queryAccessibleInterface(rig.view.list());
    QVERIFY(list);
    // Asking for every item makes the list build them, as a screen reader going through it would,
    // and items that have been read are the ones that later have a changed name to report. The
    // events told up to then are dropped, so only those of the change itself are counted.
    for (int i = 0; i < list->childCount(); ++i)
        QVERIFY(!list->child(i)->text(QAccessible::Name).isEmpty());
    events.told.clear();

    switch (change) {
    case Change::LineAppended: {
        TranscriptSegment s = seg(3, u"四つ目"_qs, 12.0);
        s.speakerID = 0;
        heard.append(s);
        model.segmentsAppended();
        break;
    }
    case Change::ManyLinesAppended:
        for (int n = 3; n < 43; ++n) {
            TranscriptSegment s = seg(n, n == 3 ? u"四つ目"_qs : u"続きの行"_qs, n * 4.0);
            s.speakerID = 0;
            heard.append(s);
        }
        model.segmentsAppended();
        break;
    case Change::LineEdited:
        heard[1].text = u"直した二つ目"_qs;
        model.segmentsEdited(1, 1);
        break;
    case Change::SpeakerRenamed:
        model.setSpeakerNames(SpeakerPalette::Names{{u"1"_qs, u"佐藤"_qs}});
        break;
    case Change::HeardStarts:
        model.setVolatile(u"聞いています"_qs);
        break;
    case Change::HeardChanges:
        model.setVolatile(u"聞いています、続き"_qs);
        break;
    case Change::HeardEnds:
        model.setVolatile(QString());
        break;
    case Change::MergedAnew: {
        TranscriptSegment s = seg(0, u"新しい一行"_qs, 0.0);
        s.speakerID = 0;
        // Three lines become one, so the rows no longer correspond to the earlier ones and a
        // change line by line could not describe it. The model is told of a whole new assignment
        // and the list reports a reset.
        heard = {s};
        model.segmentsAssigned();
        break;
    }
    }

    QCOMPARE(list->childCount(), model.rowCount());
    // Exactly one report is expected for the rows, however many lines it covers, and it comes from
    // the list with the first and last row. A screen reader uses those numbers to renumber its
    // items, so they must fit the new count.
    if (modelChange >= 0) {
        const QList<AccessibleEvents::Told> changes = events.of(QAccessible::TableModelChanged);
        QCOMPARE(changes.size(), 1);
        QCOMPARE(changes.first().change, modelChange);
        QCOMPARE(changes.first().role, QAccessible::List);
        QCOMPARE(changes.first().first, row);
        QCOMPARE(changes.first().last, last);
    }
    if (event != QAccessible::InvalidEvent) {
        const QList<AccessibleEvents::Told> told = events.of(event);
        QCOMPARE(told.size(), 1);
        QCOMPARE(told.first().role, QAccessible::ListItem);
        QCOMPARE(told.first().name, name);
    }
    // Only what changed is told: the other items keep their names unsaid.
    if (event != QAccessible::NameChanged)
        QVERIFY(events.of(QAccessible::NameChanged).isEmpty());
    if (event != QAccessible::ObjectCreated)
        QVERIFY(events.of(QAccessible::ObjectCreated).isEmpty());
    if (!name.isEmpty()) {
        QAccessibleInterface *item = list->child(row);
        QVERIFY(item);
        QCOMPARE(item->text(QAccessible::Name), name);
        QCOMPARE(list->indexOfChild(item), row);
    }
    // The items before and after the change name the rows they stand for.
    for (int i = 0; i < list->childCount(); ++i) {
        // Speaker and time come before the text in a name, so the row's text has to be at its end.
        // An item that kept its old row number after an insertion or a removal would end with
        // another row's text.
        const QString itemName = list->child(i)->text(QAccessible::Name);
        QVERIFY2(itemName.endsWith(model.data(model.index(i), Qt::DisplayRole).toString()), qPrintable(itemName));
    }
}

void TestTimelineView::answerShots()
{
    // One answer with each kind of Markdown in it: heading, bullets, bold, a link, a numbered
    // item, a quote, a code block and code within a line, so one picture shows them all next to
    // each other.
    const QString japanese = u"## 決定事項\n"
                             "- 予算の上限は **300 万円**\n"
                             "- 詳細は [資料](https://example.com/docs) を参照\n"
                             "1. 見積もりを更新する\n"
                             "> 来週までに確認します\n"
                             "```\nlet total = 300 // 万円\n```\n"
                             "`v2.1` を来月に出します。"_qs;
    const QString english = u"## Decisions\n"
                            "- The budget is capped at **3 million yen**\n"
                            "- See [the documents](https://example.com/docs) for details\n"
                            "1. Update the estimate\n"
                            "> We will confirm by next week\n"
                            "```\nlet total = 300 // ten-thousands of yen\n```\n"
                            "Version `v2.1` ships next month."_qs;
    for (const bool inEnglish : {false, true}) {
        // Set before the rig is built, as the input bar's texts are taken at construction.
        // Together with the two text sizes this gives four pictures, each with its language and
        // size in its name.
        QVERIFY(Catalogue::setEnglish(inEnglish));
        for (const TextScale scale : {TextScale::Standard, TextScale::XLarge}) {
            m_settings.setTextScale(scale);
            Rig rig(*this);
            rig.view.setChat({msg(1, 10, inEnglish ? u"Summarise it"_qs : u"まとめて"_qs, ChatMessage::Role::User),
                              msg(2, 12, inEnglish ? english : japanese, ChatMessage::Role::Assistant)});
            rig.view.show();
            QVERIFY(QTest::qWaitForWindowExposed(&rig.view));
            QVERIFY(saveShots(rig.view,
                              u"timeline-answer-%1-%2"_qs.arg(inEnglish ? u"en" : u"ja",
                                                              scale == TextScale::XLarge ? u"xl" : u"std")));
        }
    }
    QVERIFY(Catalogue::setEnglish(false));
    m_settings.setTextScale(TextScale::Large);
}

// Declared outside any function so that it can be registered as a type and serve as a column of
// the test data. In the first four cases the live view must get by without a model reset; only the
// last may cause one.
enum class RowUpdate { VolatileChanged, SpeakerRelabelled, MiddleLineCorrected, LineAppended, LinesAssigned };
Q_DECLARE_METATYPE(RowUpdate)

void TestTimelineView::rowUpdatesMatchARebuild_data()
{
    QTest::addColumn<RowUpdate>("update");
    QTest::newRow("a volatile text changed") << RowUpdate::VolatileChanged;
    QTest::newRow("a speaker relabelled") << RowUpdate::SpeakerRelabelled;
    QTest::newRow("a correction applied to a middle line") << RowUpdate::MiddleLineCorrected;
    QTest::newRow("a line appended") << RowUpdate::LineAppended;
    QTest::newRow("the lines assigned anew") << RowUpdate::LinesAssigned;
}

void TestTimelineView::rowUpdatesMatchARebuild()
{
    // The live timeline updates only the rows told as changed; what it then shows and measures
    // (every row's place and name, the search's marks and position, the end in view) is what a
    // timeline built anew over the same content shows.
    QFETCH(RowUpdate, update);
    // Every third line has a speaker and none has a time, so lines with and without a header are
    // mixed. A change of speaker can then make a row taller, which moves all the rows below it.
    const auto heard = [](int n, const QString &text) {
        TranscriptSegment s = seg(n, text);
        s.start.reset(); // no time: the header is there only with a speaker
        if (n % 3 == 0)
            s.speakerID = n % 2;
        return s;
    };
    QList<TranscriptSegment> lines;
    for (int n = 0; n < 30; ++n)
        lines.append(heard(n, n % 4 ? u"予算の確認を進めます"_qs : u"来週までに回答します"_qs));
    const QList<ChatMessage> chat{msg(1, 30, u"予算は?"_qs, ChatMessage::Role::User),
                                  msg(2, 31, u"**予算**は二段階で承認します。"_qs, ChatMessage::Role::Assistant)};
    const HistorySearch::Focus focus{std::nullopt, u"予算"_qs};
    // Long enough to wrap over several lines, so the row that receives it changes its height and
    // the places of the following rows have to be measured again. It does not hold the search
    // term, so a corrected line also drops out of the matches.
    const QString longText = u"補正された長い行です。"_qs.repeated(12);

    // Declared before the rig, whose view follows its lines, so the session outlives the view.
    LiveSession live;
    live.setSegments(lines);
    Rig rig(*this);
    rig.view.followLines(live);
    rig.view.setChat(chat);
    rig.view.setSearchFocus(focus);
    rig.view.setVolatile(u"聞いて"_qs);
    rig.view.show();
    QVERIFY(QTest::qWaitForWindowExposed(&rig.view));
    // Two steps make the search position something other than its start, so the check at the end
    // can tell whether an update lost it. Stepping turns following off, and it is turned on again
    // so that the end has to be held through the update.
    rig.view.stepSearchNav(1);
    rig.view.stepSearchNav(1);
    rig.view.follow()->setFollowing(true);
    // Watches only from here on, after the setup, so the resets of filling the timeline are not
    // counted.
    QSignalSpy resets(&rig.view.model(), &QAbstractItemModel::modelReset);

    QString volatileText = u"聞いて"_qs;
    switch (update) {
    case RowUpdate::VolatileChanged:
        volatileText = longText;
        rig.view.setVolatile(volatileText);
        break;
    case RowUpdate::SpeakerRelabelled:
        // A line without a header gains one, and one with a speaker takes another.
        live.updateSegments({13, 15}, [](TranscriptSegment &line) {
            line.speakerID = 2;
            return true;
        });
        break;
    case RowUpdate::MiddleLineCorrected:
        live.updateSegments({8, 9, 10}, [&](TranscriptSegment &line) {
            if (line.text == longText)
                return false;
            line.originalText = line.text;
            line.text = line.id == uuid(9) ? longText : line.text;
            line.corrected = true;
            return true;
        });
        break;
    case RowUpdate::LineAppended:
        live.appendSegment(heard(40, longText + u"予算"_qs));
        break;
    case RowUpdate::LinesAssigned:
        // Twelve lines from number 10 on, that is 10 to 21, replace the thirty. The current match
        // may be among the lines that went, which the comparison further down allows for.
        live.setSegments(lines.mid(10, 12));
        break;
    }
    QCOMPARE(resets.size(), update == RowUpdate::LinesAssigned ? 1 : 0);

    Rig rebuilt(*this);
    rebuilt.view.setSegments(live.segments());
    rebuilt.view.setChat(chat);
    rebuilt.view.setSearchFocus(focus);
    rebuilt.view.setVolatile(volatileText);
    rebuilt.view.show();
    QVERIFY(QTest::qWaitForWindowExposed(&rebuilt.view));
    // The rebuilt view has made no steps, so it is moved on until it stands at the same match. The
    // loop is entered only if that match exists there; as stepping wraps round, it is then
    // reached, and without the condition the loop would not end.
    if (const auto target = rig.view.model().searchNavTarget();
        target && rebuilt.view.model().searchMatchIDs().contains(*target))
        while (rebuilt.view.model().searchNavTarget() != target)
            rebuilt.view.stepSearchNav(1);

    const TimelineModel &model = rig.view.model();
    const TimelineModel &fresh = rebuilt.view.model();
    QCOMPARE(model.rowCount(), fresh.rowCount());
    for (int row = 0; row < model.rowCount(); ++row) {
        QCOMPARE(model.idAt(row), fresh.idAt(row));
        QCOMPARE(TimelineAccessible::rowName(model, row), TimelineAccessible::rowName(fresh, row));
        // Rectangles are compared row by row and not just the total height: two wrong heights can
        // cancel out in the sum but not in the places between.
        QCOMPARE(rig.view.list()->rowRect(row), rebuilt.view.list()->rowRect(row));
    }
    QCOMPARE(rig.view.list()->contentHeight(), rebuilt.view.list()->contentHeight());
    QCOMPARE(model.searchMatchIDs(), fresh.searchMatchIDs());
    QCOMPARE(model.searchMatchCount(), int(fresh.searchMatchIDs().size()));
    QCOMPARE(model.searchPositionText(), fresh.searchPositionText());
    QCOMPARE(rig.view.searchBar()->positionLabel()->text(), fresh.searchPositionText());
    QCOMPARE(rig.view.list()->distanceToEnd(), 0);
    // And it paints the same, at the end and over the lines edited: no row is drawn from a
    // layout kept from an earlier text.
    const auto painted = [](TimelineListView *list) {
        // A focus ring in one of the two pictures would make them differ for a reason that has
        // nothing to do with the rows, so the focus is taken away before painting.
        list->clearFocus();
        return list->viewport()->grab().toImage();
    };
    // The live view has to be at its end by itself, as checked above. Only the rebuilt one is
    // moved there, since stepping through the search may have scrolled it.
    rebuilt.view.list()->scrollToEnd();
    QCOMPARE(painted(rig.view.list()), painted(rebuilt.view.list()));
    // Scrolling both views to the same row shows lines above the end, among them rows that were
    // off screen when they changed. A stale layout there would not show in the first pair of
    // pictures.
    for (TimelineListView *list : {rig.view.list(), rebuilt.view.list()})
        list->scrollToCentre(9);
    QCOMPARE(painted(rig.view.list()), painted(rebuilt.view.list()));
}

void TestTimelineView::shots()
{
    // The options are built by a function called on the spot, because they have to be complete
    // when the rig's constructor runs.
    Rig rig(*this, [] {
        TranscriptTimelineView::Options o;
        o.showTopicsToggleInInput = true;
        return o;
    }());
    QList<TranscriptSegment> segments = lines(8);
    segments[2].corrected = true;
    segments[2].originalText = u"よさんと来週"_qs;
    segments[3].speakerID = 9;
    rig.view.setSegments(segments);
    rig.view.setSpeakerNames(SpeakerPalette::Names{{u"0"_qs, u"佐藤"_qs}});
    rig.view.setChat(
        {msg(1, 29, u"予算の上限はいくらでしたか?"_qs, ChatMessage::Role::User),
         msg(2, 30, u"**予算**の上限は 300 万円で、来週の会議で最終決定します。"_qs, ChatMessage::Role::Assistant),
         msg(3, 40, QString(), ChatMessage::Role::Assistant, true)});
    rig.view.setVolatile(u"それでは次の議題に移りましょう"_qs);
    rig.view.setSearchFocus(HistorySearch::Focus{sid(4), u"予算"_qs});
    WebSuggestion run;
    run.id = uuid(900);
    run.topic = u"予算 承認"_qs;
    run.createdAt = t0;
    run.items = {{uuid(901), u"予算承認の進め方"_qs, u"https://example.com/a"_qs, u"社内手続きの解説"_qs},
                 {uuid(902), u"Budget approval guide"_qs, u"https://example.org/b"_qs, u"English article"_qs}};
    rig.view.setSuggestions({run});
    rig.view.show();
    QVERIFY(QTest::qWaitForWindowExposed(&rig.view));
    // Past the delay after which the focused row is brought into view, so the first picture shows
    // it in its final place.
    rig.clock.advanceSeconds(0.3);
    QVERIFY(rig.view.strip()->isVisible());
    // The strip takes 144 px at the top and the bar sits 8 px below it, which makes 152. Once the
    // strip is hidden the same distance leaves it at 8.
    QCOMPARE(rig.view.searchBar()->y(), 152);
    QVERIFY(rig.view.inputBar()->topicsButton()->isVisible());
    QVERIFY(saveShots(rig.view, u"timeline-search"_qs));
    rig.view.list()->scrollToEnd();
    QVERIFY(saveShots(rig.view, u"timeline-chat"_qs));

    // The topic switch hides the strip and moves the search bar up.
    rig.view.inputBar()->topicsButton()->click();
    QVERIFY(!m_settings.showTranscriptTopics());
    QVERIFY(!rig.view.strip()->isVisible());
    QCOMPARE(rig.view.searchBar()->y(), 8);
    // The rows begin under the search steps.
    QCOMPARE(rig.view.list()->topMargin(), rig.view.searchBar()->geometry().bottom() + 1 + 4);
    m_settings.setShowTranscriptTopics(true);

    Rig empty(*this);
    empty.view.show();
    QVERIFY(QTest::qWaitForWindowExposed(&empty.view));
    QVERIFY(saveShots(empty.view, u"timeline-empty"_qs));
    // The same view made narrower, not a new one, so the picture also shows that the empty state
    // and the input bar adapt when a window shrinks.
    empty.view.resize(360, 420);
    QVERIFY(saveShots(empty.view, u"timeline-empty-narrow"_qs));
}

// Supplies a main function that creates the QApplication widgets need and runs the slots. The moc
// file after it is needed because the test class is declared in this source file and not in a
// header.
QTEST_MAIN(TestTimelineView)
#include "tst_timelineview.moc"
