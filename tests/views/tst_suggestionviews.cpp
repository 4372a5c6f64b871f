// Suggestion cards: link repair and opening, flattening of runs, the strip's paging, and the
// tray's suggestion bubble with its rows, count and resizing.

#include "core/settings/appsettings.h"
#include "core/settings/settingsstore.h"
#include "core/text/catalogue.h"
#include "fakeurlopener.h"
#include "session/historystore.h"
#include "session/transcriptstore.h"
#include "testsupport.h"
#include "views/linkopening.h"
#include "views/suggestionbubble.h"
#include "views/suggestioncards.h"
#include "views/suggestionstrip.h"
#include "viewshots.h"
#include "widgets/textscaling.h"

#include <QApplication>
#include <QKeyEvent>
#include <QTemporaryDir>
#include <QTest>
#include <QToolButton>
#include <QVBoxLayout>

using namespace tovra;

// The data tables below use these types as columns, and QTest stores column values by their
// metatype.
Q_DECLARE_METATYPE(QList<tovra::WebSuggestion>)
Q_DECLARE_METATYPE(QList<tovra::SuggestionPanelItem>)
Q_DECLARE_METATYPE(std::optional<double>)
Q_DECLARE_METATYPE(tovra::TextScale)

namespace QTest {
// QCOMPARE prints lists of cards through this when they differ. It has to stand before the first
// comparison that uses it, and the text is copied with qstrdup() because QTest frees it with
// delete[].
template<>
char *toString(const QList<tovra::SuggestionPanelItem> &cards)
{
    QStringList parts;
    for (const auto &c : cards)
        parts.append(QStringLiteral("%1/%2/%3/%4").arg(c.id.left(8), c.title, c.query, c.url));
    return qstrdup(parts.join(QStringLiteral(" | ")).toUtf8().constData());
}
} // namespace QTest

namespace {

// Gives the same id for the same number, so expected cards can name it: 3 becomes
// 00000000-0000-4000-8000-000000000003.
QUuid uuid(int n)
{
    return QUuid(QStringLiteral("{00000000-0000-4000-8000-%1}").arg(n, 12, 10, QLatin1Char('0')));
}

WebSuggestion::Item item(int n, const QString &title, const QString &url, const QString &note = {})
{
    return {uuid(n), title, url, note};
}

// The run's own id and time differ on every call. No expected card contains them, so comparisons
// stay stable. Where age matters, the tests put the newer run later in the list.
WebSuggestion run(const QString &topic, QList<WebSuggestion::Item> items)
{
    return {QUuid::createUuid(), topic, std::move(items), QDateTime::currentDateTimeUtc()};
}

// The id is in upper case without braces, the form flatten() has to produce. Note that the
// arguments are in another order than the fields: the note comes last here but third in the card.
SuggestionPanelItem card(int n, const QString &title, const QString &query, const QString &url,
                         const QString &note = {})
{
    return {uuid(n).toString(QUuid::WithoutBraces).toUpper(), title, note, query, url};
}

// Five runs of Japanese and English cards, as a long meeting gathers them.
QList<WebSuggestion> sampleRuns()
{
    // Three runs, oldest first, with four different links. Flattened, they come out as items 4, 3,
    // 1, 2: the newest run leads and each run keeps its own order. Item 2 has no note and item 3
    // no scheme, so those cases are in the pictures too.
    return {
        run(QStringLiteral("四半期 予算 見直し"),
            {item(1, QStringLiteral("予算編成の基本と見直しの進め方"),
                  QStringLiteral("https://example.jp/budget/guide"),
                  QStringLiteral("年度途中の見直し手順がまとまっています。")),
             item(2, QStringLiteral("Quarterly budget review checklist for small teams"),
                  QStringLiteral("https://www.example.com/articles/quarterly-budget-review-checklist-small-teams"),
                  QString())}),
        run(QStringLiteral("release schedule"),
            {item(3, QStringLiteral("Release planning"), QStringLiteral("example.org/release"),
                  QStringLiteral("A short guide to planning releases with a fixed cadence and a freeze week before "
                                 "each one, with templates."))}),
        run(QStringLiteral("議事録 テンプレート"),
            {item(4, QStringLiteral("議事録テンプレート集"), QStringLiteral("https://example.jp/minutes"),
                  QStringLiteral("そのまま使える形式。"))}),
    };
}

} // namespace

// The tests build strips, bubbles and single cards on the shared m_settings, with a fresh Rig to
// record what was opened. The text scale and the catalogue's language outlive a test function, so
// a function that changes one sets it back at its end. Bubble heights go to a settings store made
// inside each test, so no test starts with a height left by another.
class TestSuggestionViews : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void normalized_data();
    void normalized();
    void flatten_data();
    void flatten();
    void opening_data();
    void opening();
    void stripPaging();
    void stripWithFewCards();
    void stripPagesFromAFocusedCard();
    void stripNewFirstCardResets();
    void cardClickOpens();
    void cardLinesFitTheCard_data();
    void cardLinesFitTheCard();
    void stripShots();
    void bubbleDrag_data();
    void bubbleDrag();
    void bubbleResizesByKeyboard();
    void bubbleHeightPersists();
    void bubbleCountAndEmptyText();
    void bubbleFollowsTheStore();
    void bubbleRows();
    void bubbleCloses();
    void bubbleShots();

private:
    // Records the addresses opened and the events sent. links refers to opener and its callback
    // holds this, so opener has to be declared first and a Rig must not be copied or moved.
    struct Rig
    {
        test::FakeURLOpener opener;
        QStringList events;
        LinkOpening links{opener, [this](const QString &name) { events.append(name); }};
    };
    // A drag on the bubble's grip: press, moves by the offsets, release.
    static void drag(QWidget *grip, const QList<QPointF> &offsets);

    // Removed with its contents when the test object is destroyed.
    QTemporaryDir m_home;
    std::unique_ptr<SettingsStore> m_store = SettingsStore::inMemory();
    AppSettings m_settings{*m_store};
    // Collects log messages for the whole run; a test that counts them empties it first.
    test::SystemLogCapture m_log;
};

void TestSuggestionViews::initTestCase()
{
    QVERIFY(m_home.isValid());
    // Set before any test function runs, so that stores created later find the temporary
    // directories and not the user's own.
    qputenv("XDG_RUNTIME_DIR", m_home.path().toUtf8());
    qputenv("XDG_DATA_HOME", m_home.filePath(QStringLiteral("data")).toUtf8());
    qputenv("XDG_CONFIG_HOME", m_home.filePath(QStringLiteral("config")).toUtf8());
}

void TestSuggestionViews::normalized_data()
{
    QTest::addColumn<QString>("link");
    // A null string stands for no result, which normalized() tells apart with isNull().
    QTest::addColumn<QString>("url"); // null: nothing
    QTest::newRow("surrounding white space")
        << QStringLiteral("  https://example.com/a \n") << QStringLiteral("https://example.com/a");
    // Just the scheme is put in front here; the next row needs the two slashes as well.
    QTest::newRow("two slashes") << QStringLiteral("//cdn.example.com/x")
                                 << QStringLiteral("https://cdn.example.com/x");
    QTest::newRow("no scheme") << QStringLiteral("example.com/path?q=1")
                               << QStringLiteral("https://example.com/path?q=1");
    // Repair does not judge the scheme. Refusing ftp is left to the opening, as the rows of
    // opening_data() show.
    QTest::newRow("other scheme unchanged")
        << QStringLiteral("ftp://files.example.com/a") << QStringLiteral("ftp://files.example.com/a");
    QTest::newRow("spaces only") << QStringLiteral("   \n ") << QString();
    QTest::newRow("empty") << QString() << QString();
    // Compared in encoded form, where the space has to be %20.
    QTest::newRow("space inside, encoded")
        << QStringLiteral("https://example.com/a b") << QStringLiteral("https://example.com/a%20b");
    QTest::newRow("unparsable") << QStringLiteral("javascript:alert(1)") << QString();
}

void TestSuggestionViews::normalized()
{
    QFETCH(QString, link);
    QFETCH(QString, url);
    const std::optional<QUrl> result = SuggestionPanelItem::normalized(link);
    if (url.isNull()) {
        // The message looks into the result only if there is one, since an empty optional must not
        // be read.
        QVERIFY2(!result, qPrintable(result ? result->toString() : QString()));
    } else {
        QVERIFY(result);
        // The default form of toString() may show some characters decoded, which would hide
        // whether the space was encoded.
        QCOMPARE(result->toString(QUrl::FullyEncoded), url);
    }
}

void TestSuggestionViews::flatten_data()
{
    QTest::addColumn<QList<WebSuggestion>>("runs");
    QTest::addColumn<QList<SuggestionPanelItem>>("cards");
    using Runs = QList<WebSuggestion>;
    using Cards = QList<SuggestionPanelItem>;
    const QString a = QStringLiteral("https://a.example/");
    const QString b = QStringLiteral("https://b.example/");
    QTest::newRow("no runs") << Runs{} << Cards{};
    QTest::newRow("runs without items") << Runs{run(QStringLiteral("t"), {})} << Cards{};
    // Both runs hold link a. The newer one is taken first, so card 3 stands for it with the query
    // "new"; item 1 is dropped, and item 2 follows with its own run's query "old".
    QTest::newRow("newest run first, its topic wins")
        << Runs{run(QStringLiteral("old"), {item(1, QStringLiteral("A old"), a), item(2, QStringLiteral("B"), b)}),
                run(QStringLiteral("new"), {item(3, QStringLiteral("A new"), a)})}
        << Cards{card(3, QStringLiteral("A new"), QStringLiteral("new"), a),
                 card(2, QStringLiteral("B"), QStringLiteral("old"), b)};
    // Within a run the order is kept and the earlier item wins, unlike between runs, where the
    // later run wins.
    QTest::newRow("first item of a key in a run wins")
        << Runs{run(QStringLiteral("t"), {item(1, QStringLiteral("first"), a), item(2, QStringLiteral("second"), a)})}
        << Cards{card(1, QStringLiteral("first"), QStringLiteral("t"), a)};
    // The upper-case address names the same host but is another key, so both cards stay.
    QTest::newRow("keys are case-sensitive")
        << Runs{run(QStringLiteral("t"), {item(1, QStringLiteral("x"), a), item(2, QStringLiteral("y"), a.toUpper())})}
        << Cards{card(1, QStringLiteral("x"), QStringLiteral("t"), a),
                 card(2, QStringLiteral("y"), QStringLiteral("t"), a.toUpper())};
    // The title takes the place of the key when there is no address, so two items with the same
    // title make one card. The title is not copied into the card's url.
    QTest::newRow("without url: keyed by title, url stays empty")
        << Runs{run(QStringLiteral("t"),
                    {item(1, QStringLiteral("only a title"), QString()),
                     item(2, QStringLiteral("only a title"), QString())})}
        << Cards{card(1, QStringLiteral("only a title"), QStringLiteral("t"), QString())};
    // Item 2 has no address, so its title is its key, and that title is the address item 1 has
    // already taken. Addresses and titles share one set of keys.
    QTest::newRow("title equal to a taken url is dropped")
        << Runs{run(QStringLiteral("t"), {item(1, QStringLiteral("A"), a), item(2, a, QString())})}
        << Cards{card(1, QStringLiteral("A"), QStringLiteral("t"), a)};
    // The key is the empty string here. It is treated like any other key: the first item takes it
    // and the second is dropped.
    QTest::newRow("neither url nor title: the first only")
        << Runs{run(QStringLiteral("t"), {item(1, QString(), QString()), item(2, QString(), QString())})}
        << Cards{card(1, QString(), QStringLiteral("t"), QString())};
    // The spaces around the address stay in the card; they are removed when the link is opened.
    QTest::newRow("note and url as stored") << Runs{run(
        QStringLiteral("t"), {item(1, QStringLiteral("T"), QStringLiteral(" example.com "), QStringLiteral("why"))})}
                                            << Cards{card(1, QStringLiteral("T"), QStringLiteral("t"),
                                                          QStringLiteral(" example.com "), QStringLiteral("why"))};
}

void TestSuggestionViews::flatten()
{
    QFETCH(QList<WebSuggestion>, runs);
    QFETCH(QList<SuggestionPanelItem>, cards);
    // Compares whole lists, so the order of the cards counts as well as their content.
    QCOMPARE(SuggestionPanelItem::flatten(runs), cards);
}

void TestSuggestionViews::opening_data()
{
    QTest::addColumn<QString>("link");
    QTest::addColumn<QString>("opened"); // null: nothing opened, no event
    QTest::newRow("repaired") << QStringLiteral(" example.com/a ") << QStringLiteral("https://example.com/a");
    QTest::newRow("http") << QStringLiteral("http://example.com") << QStringLiteral("http://example.com");
    QTest::newRow("empty") << QString() << QString();
    QTest::newRow("javascript") << QStringLiteral("javascript:alert(1)") << QString();
    // From here on the links have a scheme but are still refused: just http and https with a host
    // are opened.
    QTest::newRow("file") << QStringLiteral("file:///etc/passwd") << QString();
    QTest::newRow("ftp") << QStringLiteral("ftp://files.example.com") << QString();
    QTest::newRow("custom scheme") << QStringLiteral("tovra-test://x/y") << QString();
    // The scheme would be accepted, but there is no host between the slashes.
    QTest::newRow("no host") << QStringLiteral("https:///path") << QString();
}

void TestSuggestionViews::opening()
{
    QFETCH(QString, link);
    QFETCH(QString, opened);
    Rig rig;
    // Throws away messages from earlier rows, so that the count below belongs to this link.
    m_log.take();
    // The return value has to agree with what is opened: true exactly for the rows with an
    // expected address.
    QCOMPARE(rig.links.openSuggestion(link), !opened.isNull());
    QVERIFY(rig.events.isEmpty()); // the event goes out after the click has been handled
    // Runs the queued event, if there is one; for a refused link this also shows that none was
    // waiting.
    QApplication::processEvents();
    if (opened.isNull()) {
        // Nothing may be opened or reported. The log is checked just for links that normalized()
        // can read, so the empty and javascript rows expect no message.
        QVERIFY(rig.opener.opened.isEmpty());
        QVERIFY(rig.events.isEmpty());
        // A link that could be read but is not a web address is logged.
        if (SuggestionPanelItem::normalized(link))
            QCOMPARE(m_log.takeDebugMessages(u"Suggestion: link not opened").size(), 1);
    } else {
        QCOMPARE(rig.opener.opened, QList<QUrl>{QUrl(opened)});
        QCOMPARE(rig.events, QStringList{QStringLiteral("suggestion_opened")});
    }
}

void TestSuggestionViews::stripPaging()
{
    Rig rig;
    SuggestionStripView strip(m_settings, rig.links);
    // Narrow enough that six cards do not fit, so both paging buttons become active.
    strip.resize(400, 144);
    QList<SuggestionPanelItem> cards;
    for (int i = 0; i < 6; ++i)
        cards.append(
            card(i, QStringLiteral("card %1").arg(i), QStringLiteral("q"), QStringLiteral("https://e.com/%1").arg(i)));
    strip.setPanels(cards);
    strip.show();
    QApplication::processEvents();
    QVERIFY(strip.backButton()->isActive());
    QVERIFY(strip.forwardButton()->isActive());
    QCOMPARE(strip.height(), 144);

    QWidget *scroll = strip.scrollArea();
    scroll->setFocus();
    QTest::keyClick(scroll, Qt::Key_Right);
    QTest::keyClick(scroll, Qt::Key_Right);
    QCOMPARE(strip.index(), 2);
    // The target is compared, not the present scroll position, which may still be on its way
    // there.
    QCOMPARE(strip.scrollTarget(), strip.cards()[2]->x());
    QTest::keyClick(scroll, Qt::Key_Left);
    QCOMPARE(strip.index(), 1);
    // Five steps from index 1 would lead to -4; the index stops at 0.
    for (int i = 0; i < 5; ++i)
        QTest::keyClick(scroll, Qt::Key_Left);
    QCOMPARE(strip.index(), 0);
    // Nine steps from 0 stop at 5, the last of the six cards, and do not wrap round to the first.
    for (int i = 0; i < 9; ++i)
        QTest::keyClick(scroll, Qt::Key_Right);
    QCOMPARE(strip.index(), 5);
    // The paging buttons step the same way.
    QTest::mouseClick(strip.backButton(), Qt::LeftButton);
    QCOMPARE(strip.index(), 4);
    // Two clicks from index 4: the first reaches 5 and the second has to leave it there.
    QTest::mouseClick(strip.forwardButton(), Qt::LeftButton);
    QTest::mouseClick(strip.forwardButton(), Qt::LeftButton);
    QCOMPARE(strip.index(), 5);
}

// The cards are the strip's Tab stops, not its scroll area; the arrow keys on a focused card
// page the strip.
void TestSuggestionViews::stripPagesFromAFocusedCard()
{
    Rig rig;
    SuggestionStripView strip(m_settings, rig.links);
    strip.resize(400, 144);
    QList<SuggestionPanelItem> cards;
    for (int i = 0; i < 4; ++i)
        cards.append(
            card(i, QStringLiteral("card %1").arg(i), QStringLiteral("q"), QStringLiteral("https://e.com/%1").arg(i)));
    strip.setPanels(cards);
    strip.show();
    QApplication::processEvents();
    // NoFocus keeps the area out of the Tab order but does not stop setFocus(), which the other
    // strip tests use on it.
    QCOMPARE(strip.scrollArea()->focusPolicy(), Qt::NoFocus);
    QVERIFY(strip.cards().first()->focusPolicy() & Qt::TabFocus);
    // Both keys go to the first card, although the strip has moved on after the first one. Paging
    // depends on the strip's index and not on which card has the focus.
    QTest::keyClick(strip.cards().first(), Qt::Key_Right);
    QCOMPARE(strip.index(), 1);
    QTest::keyClick(strip.cards().first(), Qt::Key_Left);
    QCOMPARE(strip.index(), 0);
}

void TestSuggestionViews::stripWithFewCards()
{
    Rig rig;
    SuggestionStripView strip(m_settings, rig.links);
    strip.resize(400, 144);
    strip.show();
    QVERIFY(!strip.backButton()->isActive());
    QVERIFY(!strip.forwardButton()->isActive());
    // Remembered while the strip is empty, to compare with the position once there is a card.
    const int contentLeft = strip.scrollArea()->x();
    // With no cards the arrow keys are still taken.
    for (const int key : {Qt::Key_Left, Qt::Key_Right}) {
        QKeyEvent press(QEvent::KeyPress, key, Qt::NoModifier);
        // A new key event counts as accepted. It is marked ignored first, so that being accepted
        // afterwards means that somebody took the key.
        press.ignore();
        QApplication::sendEvent(strip.scrollArea(), &press);
        QVERIFY(press.isAccepted());
    }
    QCOMPARE(strip.index(), 0);

    // One card leaves nowhere to page to, so the buttons stay inactive as they were with none.
    strip.setPanels({card(1, QStringLiteral("one"), QStringLiteral("q"), QStringLiteral("https://e.com"))});
    QVERIFY(!strip.backButton()->isActive());
    QVERIFY(!strip.forwardButton()->isActive());
    QCOMPARE(strip.scrollArea()->x(), contentLeft); // the buttons keep their place
    strip.scrollArea()->setFocus();
    QTest::keyClick(strip.scrollArea(), Qt::Key_Right);
    // The only card is the first and the last at once, so the Right key changes neither the index
    // nor the scroll target.
    QCOMPARE(strip.index(), 0);
    QCOMPARE(strip.scrollTarget(), 0);
}

void TestSuggestionViews::stripNewFirstCardResets()
{
    Rig rig;
    SuggestionStripView strip(m_settings, rig.links);
    strip.resize(400, 144);
    strip.show();
    QList<WebSuggestion> runs = sampleRuns();
    // The first card is item 4, from the last run in the list.
    strip.setPanels(SuggestionPanelItem::flatten(runs));
    strip.scrollArea()->setFocus();
    QTest::keyClick(strip.scrollArea(), Qt::Key_Right);
    QTest::keyClick(strip.scrollArea(), Qt::Key_Right);
    QCOMPARE(strip.index(), 2);
    // Same first card (an older run changed): the index stays.
    runs[0].items.append(item(9, QStringLiteral("late"), QStringLiteral("https://late.example")));
    // The oldest run comes last when flattened, so the late item is added at the end: 4, 3, 1, 2,
    // 9. Item 4 still leads and the reader's place is kept.
    strip.setPanels(SuggestionPanelItem::flatten(runs));
    QCOMPARE(strip.index(), 2);
    // A new run puts another card first: back to the start.
    runs.append(
        run(QStringLiteral("新しい話題"), {item(10, QStringLiteral("新着"), QStringLiteral("https://new.example"))}));
    // The order is now 10, 4, 3, 1, 2, 9. Index 2 would point at another card than before, and the
    // new one would be out of view.
    strip.setPanels(SuggestionPanelItem::flatten(runs));
    QCOMPARE(strip.index(), 0);
    QCOMPARE(strip.scrollTarget(), 0);
    QCOMPARE(strip.cards().first()->item().title, QStringLiteral("新着"));
    // The new card fades in; the others stay as they were.
    QVERIFY(strip.cards().first()->graphicsEffect());
    // Checked straight after setPanels(), before any events run, so the fade cannot have ended
    // yet. The last card is item 9, which was there before.
    QVERIFY(!strip.cards().last()->graphicsEffect());
}

void TestSuggestionViews::cardClickOpens()
{
    Rig rig;
    SuggestionStripView strip(m_settings, rig.links);
    strip.resize(600, 144);
    // One link that needs repair, one that is refused and one that is empty; a click on the last
    // two must do nothing.
    strip.setPanels({card(1, QStringLiteral("ok"), QStringLiteral("q"), QStringLiteral("example.com/ok")),
                     card(2, QStringLiteral("bad"), QStringLiteral("q"), QStringLiteral("javascript:alert(1)")),
                     card(3, QStringLiteral("empty"), QStringLiteral("q"), QString())});
    strip.show();
    QApplication::processEvents();
    for (SuggestionPanel *panel : strip.cards())
        QTest::mouseClick(panel, Qt::LeftButton, {}, QPoint(40, 40));
    // The event is sent after the click has been handled, so it is waited for. The further round
    // of events below would bring out a second, unwanted one.
    QVERIFY(test::spinUntil([&] { return !rig.events.isEmpty(); }));
    QApplication::processEvents();
    QCOMPARE(rig.opener.opened, QList<QUrl>{QUrl(QStringLiteral("https://example.com/ok"))});
    QCOMPARE(rig.events, QStringList{QStringLiteral("suggestion_opened")});
    // Return on a focused card opens it too.
    strip.cards().first()->setFocus();
    QTest::keyClick(strip.cards().first(), Qt::Key_Return);
    // The opener is asked and not the events, because the address is opened during the key press
    // while the event is still queued.
    QCOMPARE(rig.opener.opened.size(), 2);
}

void TestSuggestionViews::cardLinesFitTheCard_data()
{
    QTest::addColumn<TextScale>("scale");
    // The exact count is fixed for the standard scale alone; at larger scales it depends on how
    // much room the fonts leave.
    QTest::addColumn<int>("noteLines"); // 0: as many as fit, at least one
    QTest::newRow("standard") << TextScale::Standard << 2;
    QTest::newRow("large") << TextScale::Large << 0;
    QTest::newRow("extra large") << TextScale::XLarge << 0;
}

void TestSuggestionViews::cardLinesFitTheCard()
{
    QFETCH(TextScale, scale);
    QFETCH(int, noteLines);
    m_settings.setTextScale(scale);
    // Title and note are long enough to be cut at each of the three scales, which the checks for
    // "…" need.
    const QString title = QStringLiteral("予算編成の基本と年度途中での見直しの進め方、承認の流れまで");
    const QString note = QStringLiteral("年度途中の見直し手順と承認の流れ、関係部署との調整で気をつける点、"
                                        "よくある失敗例と、その避け方がまとめられています。");
    SuggestionPanel panel(
        m_settings, card(1, title, QStringLiteral("予算 見直し"), QStringLiteral("https://example.jp/b"), note), {});
    panel.show();
    // The width a line may use: the panel's own less 16 pixels.
    const int width = panel.width() - 16;
    const QStringList shownTitle = panel.shownTitle();
    const QStringList shownNote = panel.shownNote();
    const int titleLines = int(shownTitle.size());
    QVERIFY(titleLines >= 1 && titleLines <= 2);
    if (noteLines > 0)
        QCOMPARE(shownNote.size(), noteLines);
    QVERIFY(!shownNote.isEmpty() && shownNote.size() <= 2);
    // What does not fit is cut with "…" at the end of the last line shown, never dropped unsaid.
    QVERIFY2(shownNote.last().endsWith(u'…'), qPrintable(shownNote.join(u'|')));
    QVERIFY2(shownTitle.last().endsWith(u'…'), qPrintable(shownTitle.join(u'|')));
    // Without the final "…" the joined lines have to be the beginning of the note. A character
    // lost or doubled at a line break would make this fail.
    const QString noteShown = shownNote.join(QString()).chopped(1);
    QVERIFY2(note.startsWith(noteShown), qPrintable(noteShown));
    const QFont noteFont = TextScaling::font(m_settings, TextStyle::Caption);
    // Measured with the "…" included, so the mark itself has to fit as well.
    for (const QString &line : shownNote)
        QVERIFY(QFontMetrics(noteFont).horizontalAdvance(line) <= width);
    // The lines stay above the query and the address at the bottom of the card.
    const QFont titleFont = TextScaling::font(m_settings, TextStyle::Callout, QFont::DemiBold);
    const QFontMetrics small(TextScaling::font(m_settings, TextStyle::Caption2));
    // Adds up the text from the top: 8, the title lines, a gap of 3, then the note. Every note
    // line but the last counts with its spacing and the last with its height, as nothing follows
    // it.
    const int textBottom = 8 + titleLines * QFontMetrics(titleFont).lineSpacing() + 3
        + int(shownNote.size() - 1) * QFontMetrics(noteFont).lineSpacing() + QFontMetrics(noteFont).height();
    // The limit is 124 less 8, two Caption2 lines and twice 3. With a Caption2 spacing of 14, for
    // example, the text would have to end at 82 or above.
    QVERIFY2(textBottom <= 124 - 8 - 2 * small.lineSpacing() - 3 - 3, qPrintable(QString::number(textBottom)));
    // A short note is shown whole.
    SuggestionPanel brief(m_settings,
                          card(2, QStringLiteral("議事録"), QStringLiteral("q"), QStringLiteral("https://e.jp/"),
                               QStringLiteral("そのまま使える形式。")),
                          {});
    // One line and no "…": the mark appears only when something was cut.
    QCOMPARE(brief.shownNote(), QStringList{QStringLiteral("そのまま使える形式。")});
    QCOMPARE(brief.shownTitle(), QStringList{QStringLiteral("議事録")});
    // The settings are shared, so the scale goes back to the one the later tests measure with.
    m_settings.setTextScale(TextScale::Large);
}

void TestSuggestionViews::stripShots()
{
    Rig rig;
    QWidget window;
    auto *layout = new QVBoxLayout(&window);
    layout->setContentsMargins(0, 0, 0, 0);
    auto *strip = new SuggestionStripView(m_settings, rig.links);
    strip->setPanels(SuggestionPanelItem::flatten(sampleRuns()));
    layout->addWidget(strip);
    // A second strip in the same window shows the case of a single card, with inactive buttons,
    // next to the full one.
    auto *single = new SuggestionStripView(m_settings, rig.links);
    single->setPanels({card(1, QStringLiteral("ひとつだけのカード"), QStringLiteral("単独"),
                            QStringLiteral("https://example.jp/one"))});
    layout->addWidget(single);
    window.resize(640, 300);
    QVERIFY(test::saveShots(window, QStringLiteral("suggestion-strip")));
    // The strips already exist when the scale changes, so the second picture shows whether they
    // follow the setting and were not just built with it.
    m_settings.setTextScale(TextScale::XLarge);
    QVERIFY(test::saveShots(window, QStringLiteral("suggestion-strip-xlarge")));
    m_settings.setTextScale(TextScale::Large);
}

// Sends the events directly to the grip. The offsets are each measured from the press and do not
// add up: {0, 20}, {0, 60} ends 60 below the start. The button is released at the last offset, or
// at the press if there is none.
void TestSuggestionViews::drag(QWidget *grip, const QList<QPointF> &offsets)
{
    const QPointF local(100, 8);
    // Mapped once, before any move. Resizing may shift the grip, and the pointer's path on the
    // screen must not shift with it.
    const QPointF global = grip->mapToGlobal(local);
    QMouseEvent press(QEvent::MouseButtonPress, local, local, global, Qt::LeftButton, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(grip, &press);
    for (const QPointF &offset : offsets) {
        // A move names no button as its cause but lists the left one as held, as Qt reports a real
        // drag.
        QMouseEvent move(QEvent::MouseMove, local + offset, local + offset, global + offset, Qt::NoButton,
                         Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(grip, &move);
    }
    const QPointF end = offsets.isEmpty() ? QPointF() : offsets.last();
    QMouseEvent release(QEvent::MouseButtonRelease, local + end, local + end, global + end, Qt::LeftButton,
                        Qt::NoButton, Qt::NoModifier);
    QApplication::sendEvent(grip, &release);
}

void TestSuggestionViews::bubbleDrag_data()
{
    // No value means that nothing was stored before the bubble is built.
    QTest::addColumn<std::optional<double>>("stored");
    QTest::addColumn<QList<QList<QPointF>>>("drags");
    QTest::addColumn<double>("height");
    using Drags = QList<QList<QPointF>>;
    // The default height is 440, so the last offset gives 440 + 60 = 500.
    QTest::newRow("default, down 60") << std::optional<double>() << Drags{{{0, 20}, {0, 60}}} << 500.0;
    // 440 - 300 = 140 is below the range and becomes 200.
    QTest::newRow("up far stops at 200") << std::optional<double>() << Drags{{{0, -100}, {0, -300}}} << 200.0;
    // 440 + 600 = 1040 is above the range and becomes 780.
    QTest::newRow("down far stops at 780") << std::optional<double>() << Drags{{{0, 600}}} << 780.0;
    // The first drag ends at 500 and the second starts there: 500 - 100 = 400. Starting from the
    // default again would give 340.
    QTest::newRow("second drag starts from the stored height")
        << std::optional<double>() << Drags{{{0, 60}}, {{0, -10}, {0, -100}}} << 400.0;
    // The height is worked out from the start of the drag: 300 - 50 = 250. Counting from the stop
    // at 780 would not give this.
    QTest::newRow("back within one drag") << std::optional(300.0) << Drags{{{0, 600}, {0, -50}}} << 250.0;
    QTest::newRow("sideways, in range") << std::optional(500.0) << Drags{{{30, 0}}} << 500.0;
    // A drag that does not change the height still brings a stored 900 into the range.
    QTest::newRow("sideways, above the range") << std::optional(900.0) << Drags{{{30, 0}}} << 780.0;
    QTest::newRow("sideways, below the range") << std::optional(100.0) << Drags{{{30, 0}}} << 200.0;
    // Movement this small counts as a click, so even a height outside the range is left alone.
    QTest::newRow("under a pixel is no drag") << std::optional(900.0) << Drags{{{0.3, 0.3}}} << 900.0;
    QTest::newRow("out of range, unchanged until dragged") << std::optional(900.0) << Drags{} << 900.0;
    // A height has to be above zero to be used at all; a large one such as 900 is shown as stored.
    QTest::newRow("not a height: the default") << std::optional(-5.0) << Drags{} << 440.0;
}

void TestSuggestionViews::bubbleDrag()
{
    QFETCH(std::optional<double>, stored);
    QFETCH(QList<QList<QPointF>>, drags);
    QFETCH(double, height);
    Rig rig;
    // Each row has a store of its own, so a height saved by one drag does not reach the next row.
    auto store = SettingsStore::inMemory();
    if (stored)
        store->setDouble(SuggestionBubbleView::heightKey, *stored);
    SuggestionBubbleView bubble(m_settings, *store, rig.links, {});
    bubble.show();
    // Before any drag the stored height is shown without being brought into the range; no value or
    // one not above zero gives 440.
    QCOMPARE(bubble.contentHeight(), stored && *stored > 0 ? *stored : 440.0);
    for (const QList<QPointF> &offsets : drags)
        drag(bubble.resizeBar(), offsets);
    QCOMPARE(bubble.contentHeight(), height);
    QCOMPARE(bubble.height(), int(height));
    QCOMPARE(bubble.width(), 340);
    // The size hint has to follow the height as well, not just the widget's present size.
    QCOMPARE(bubble.sizeHint(), QSize(340, int(height)));
    // The store is looked at only if a drag changed the height. The rows that leave it as it was
    // say nothing here about saving.
    if (height != stored.value_or(440) && !drags.isEmpty()) {
        // The key is written out instead of using heightKey, so that renaming it, which would lose
        // the users' saved heights, makes this fail.
        const auto value = store->object(QStringLiteral("suggestBubbleHeight"));
        QVERIFY(value);
        QCOMPARE(std::get<double>(*value), height);
    }
}

void TestSuggestionViews::bubbleResizesByKeyboard()
{
    Rig rig;
    auto store = SettingsStore::inMemory();
    SuggestionBubbleView bubble(m_settings, *store, rig.links, {});
    bubble.show();
    QWidget *grip = bubble.resizeBar();
    // The grip can be reached with Tab but takes no focus from a click.
    QCOMPARE(grip->focusPolicy(), Qt::TabFocus);
    // One key press is a step of 20: 440 becomes 460.
    QTest::keyClick(grip, Qt::Key_Down);
    QCOMPARE(bubble.contentHeight(), 460.0);
    // Thirty steps would be 600 down from 460. The height reaches 200 after thirteen of them and
    // stays there for the rest.
    for (int i = 0; i < 30; ++i)
        QTest::keyClick(grip, Qt::Key_Up);
    QCOMPARE(bubble.contentHeight(), 200.0);
    // Resizing by keyboard is saved just as a drag is.
    QCOMPARE(std::get<double>(*store->object(SuggestionBubbleView::heightKey)), 200.0);
}

void TestSuggestionViews::bubbleHeightPersists()
{
    Rig rig;
    auto store = SettingsStore::inMemory();
    {
        // The inner block destroys this bubble before the next is built, so the second can know
        // the height from the store alone.
        SuggestionBubbleView bubble(m_settings, *store, rig.links, {});
        bubble.show();
        drag(bubble.resizeBar(), {{0, -140}});
        QCOMPARE(bubble.contentHeight(), 300.0);
    }
    SuggestionBubbleView again(m_settings, *store, rig.links, {});
    // The second bubble is not shown: the height is there as soon as it is built, which matters to
    // whoever places it by its size hint.
    QCOMPARE(again.contentHeight(), 300.0);
    QCOMPARE(again.sizeHint(), QSize(340, 300));
}

void TestSuggestionViews::bubbleCountAndEmptyText()
{
    Rig rig;
    auto store = SettingsStore::inMemory();
    SuggestionBubbleView bubble(m_settings, *store, rig.links, {});
    QVERIFY(bubble.showsEmptyText());
    // With no links the count is an empty text, not a zero.
    QVERIFY(bubble.countText().isEmpty());
    QList<WebSuggestion> runs = sampleRuns();
    // The same link again in a newer run: counted once.
    runs.append(
        run(QStringLiteral("again"), {item(20, QStringLiteral("dup"), QStringLiteral("https://example.jp/minutes"))}));
    bubble.setSuggestions(runs);
    QVERIFY(!bubble.showsEmptyText());
    // The new run's link is the one of item 4. It takes that item's place at the front, so five
    // items make four rows: 20, 3, 1, 2.
    QCOMPARE(bubble.rows().size(), 4);
    QCOMPARE(bubble.countText(), QStringLiteral("4 件"));
    // The rows are in the strip's order.
    QCOMPARE(bubble.shownPanels(), SuggestionPanelItem::flatten(runs));
    QCOMPARE(bubble.rows().first()->item().title, QStringLiteral("dup"));
    QVERIFY(Catalogue::setEnglish(true));
    // No new suggestions were set in between, so the text has to follow the language by itself.
    QCOMPARE(bubble.countText(), QStringLiteral("4 links"));
    // The first run alone has two links. Setting suggestions replaces the earlier ones and does
    // not add to them.
    bubble.setSuggestions({runs.first()});
    QCOMPARE(bubble.countText(), QStringLiteral("2 links"));
    bubble.setSuggestions(
        {run(QStringLiteral("t"), {item(40, QStringLiteral("one"), QStringLiteral("https://one.example"))})});
    // One link takes the singular in English; the Japanese text has no such difference.
    QCOMPARE(bubble.countText(), QStringLiteral("1 link"));
    // Later tests compare Japanese texts, such as the close button's tool tip.
    Catalogue::setEnglish(false);
}

void TestSuggestionViews::bubbleFollowsTheStore()
{
    Rig rig;
    auto defaults = SettingsStore::inMemory();
    // The store's services point to the history and the settings, so both have to outlive it.
    // Locals are destroyed in reverse order, which gives that here and takes the bubble away
    // before the store it follows.
    HistoryStore history({.settings = &m_settings});
    TranscriptStore::Services services;
    services.settings = &m_settings;
    services.history = &history;
    TranscriptStore store(services);
    // Set before the bubble follows the store: follow() has to take over what is already there,
    // not just later changes.
    store.live().setSuggestions({sampleRuns().first()});
    SuggestionBubbleView bubble(m_settings, *defaults, rig.links, {});
    bubble.follow(store.live());
    QCOMPARE(bubble.rows().size(), 2);
    QList<WebSuggestion> runs = store.live().suggestions();
    runs.append(
        run(QStringLiteral("新しい話題"), {item(30, QStringLiteral("新着"), QStringLiteral("https://new.example"))}));
    store.live().setSuggestions(runs);
    // No events are processed after the change, so the bubble has to be up to date when
    // setSuggestions() returns.
    QCOMPARE(bubble.rows().size(), 3);
    QCOMPARE(bubble.countText(), QStringLiteral("3 件"));
    QCOMPARE(bubble.rows().first()->item().title, QStringLiteral("新着"));
    // An empty list brings back the empty text, and the old rows do not stay.
    store.live().setSuggestions({});
    QVERIFY(bubble.showsEmptyText());
}

void TestSuggestionViews::bubbleRows()
{
    Rig rig;
    const int width = 316;
    // The row without a note is the measure: the others differ from it in the note alone, so the
    // difference in height is the note's share.
    SuggestionBubbleRow bare(m_settings, card(1, QStringLiteral("T"), QStringLiteral("q"), QStringLiteral("u")), {});
    SuggestionBubbleRow oneLine(
        m_settings, card(2, QStringLiteral("T"), QStringLiteral("q"), QStringLiteral("u"), QStringLiteral("short")),
        {});
    QString longNote;
    // Forty repeats are far more than three lines at this width.
    for (int i = 0; i < 40; ++i)
        longNote += QStringLiteral("長い説明の文 ");
    SuggestionBubbleRow cut(m_settings,
                            card(3, QStringLiteral("T"), QStringLiteral("q"), QStringLiteral("u"), longNote), {});
    const int noteLine = QFontMetrics(TextScaling::font(m_settings, TextStyle::Caption)).lineSpacing();
    // An empty note has no line; a long one is cut after the third.
    QCOMPARE(oneLine.heightForWidth(width) - bare.heightForWidth(width), noteLine + 2);
    QCOMPARE(cut.heightForWidth(width) - bare.heightForWidth(width), 3 * noteLine + 2);
    QCOMPARE(cut.toolTip(), QStringLiteral("u"));

    // A click on a row opens its link.
    SuggestionBubbleRow row(m_settings,
                            card(4, QStringLiteral("T"), QStringLiteral("q"), QStringLiteral("https://e.com/row")),
                            [&rig] { rig.links.openSuggestion(QStringLiteral("https://e.com/row")); });
    // The row stands alone without a layout, so it gets its size by hand before it is clicked.
    row.resize(width, row.heightForWidth(width));
    row.show();
    QTest::mouseClick(&row, Qt::LeftButton);
    QCOMPARE(rig.opener.opened, QList<QUrl>{QUrl(QStringLiteral("https://e.com/row"))});
}

void TestSuggestionViews::bubbleCloses()
{
    Rig rig;
    auto store = SettingsStore::inMemory();
    int closes = 0;
    SuggestionBubbleView bubble(m_settings, *store, rig.links, [&closes] { ++closes; });
    bubble.show();
    // Takes the first tool button found in the bubble; the tool tip below confirms that it is the
    // one for closing.
    auto *close = bubble.findChild<QToolButton *>();
    QVERIFY(close);
    QCOMPARE(close->toolTip(), QStringLiteral("閉じる"));
    QTest::mouseClick(close, Qt::LeftButton);
    QCOMPARE(closes, 1);
    // Escape reaches the same function as the button, so the count goes up by one more.
    QTest::keyClick(&bubble, Qt::Key_Escape);
    QCOMPARE(closes, 2);
}

void TestSuggestionViews::bubbleShots()
{
    Rig rig;
    auto store = SettingsStore::inMemory();
    SuggestionBubbleView empty(m_settings, *store, rig.links, {});
    QVERIFY(test::saveShots(empty, QStringLiteral("suggestion-bubble-empty")));
    SuggestionBubbleView full(m_settings, *store, rig.links, {});
    full.setSuggestions(sampleRuns());
    QVERIFY(test::saveShots(full, QStringLiteral("suggestion-bubble")));
    // Switched before the next bubble is built, so all of its texts are made in English.
    QVERIFY(Catalogue::setEnglish(true));
    SuggestionBubbleView english(m_settings, *store, rig.links, {});
    QVERIFY(test::saveShots(english, QStringLiteral("suggestion-bubble-empty-en")));
    // Back to Japanese, the language the other tests expect.
    Catalogue::setEnglish(false);
}

// The application object has to exist before the test object and its widgets; the result of
// qExec() becomes the exit status.
int main(int argc, char **argv)
{
    QApplication app(argc, argv);
    TestSuggestionViews test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_suggestionviews.moc"
