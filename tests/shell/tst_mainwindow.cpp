/*
 * Drives the main window over real session files in a temporary data folder, with a virtual clock
 * and, in many of the tests, labels in place of the session views. init() builds settings, clock,
 * history and controller anew for every test, and cleanup() takes them down again, letting
 * cancelled tasks end before the clock goes. A typical test saves sessions, makes a window, waits
 * for the thread pool to read them and compares the list's rows written as short strings. Tests of
 * the search advance the clock by the typing pause of 0.25 s and then wait for the pool. The
 * grouping depends on the time zone, so main() fixes it before the application exists.
 */
#include "accessibilitywalk.h"
#include "assist/conversationmodel.h"
#include "assist/relatedsessions.h"
#include "core/async/clock.h"
#include "core/async/mainexecutor.h"
#include "core/records/sessionpersistence.h"
#include "core/services/secretstore.h"
#include "core/services/urlopener.h"
#include "core/settings/appsettings.h"
#include "core/settings/settingsstore.h"
#include "core/text/catalogue.h"
#include "core/text/dateformatters.h"
#include "indexedhistory.h"
#include "layoutcheck.h"
#include "llm/llmproviderfactory.h"
#include "llm/localbackends.h"
#include "llm/ollamapullstate.h"
#include "recordingfakes.h"
#include "scriptedmodels.h"
#include "session/historystore.h"
#include "session/transcriptstore.h"
#include "sessionviewservices.h"
#include "shell/appearance.h"
#include "shell/historysearchpanel.h"
#include "shell/mainwindow.h"
#include "shell/sessiondetailviews.h"
#include "shell/sessionlist.h"
#include "shell/versiongate.h"
#include "testsupport.h"
#include "views/linkopening.h"
#include "views/livedetailview.h"
#include "views/logpanel.h"
#include "viewshots.h"
#include "widgets/symbolicons.h"

#include <QAccessible>
#include <QApplication>
#include <QDialog>
#include <QDir>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QNetworkAccessManager>
#include <QPushButton>
#include <QScrollBar>
#include <QSignalSpy>
#include <QSplitter>
#include <QStackedWidget>
#include <QTemporaryDir>
#include <QTest>
#include <QTextDocument>
#include <QThreadPool>
#include <QToolButton>
#include <QVBoxLayout>

#include <cmath>
#include <ctime>
#include <memory>

using namespace tovra;

// Lets the text scale be a column of test data, as textsFitAtTheSmallestSize_data() uses it.
Q_DECLARE_METATYPE(tovra::TextScale)

namespace {

// The texts passed in end in "Z" and so name instants in UTC. Tokyo is nine hours ahead: 15:00
// here is midnight of the next local day, and 01:00 is 10:00 in the morning.
QDateTime utc(const QString &text)
{
    return QDateTime::fromString(text, Qt::ISODate).toUTC();
}

// A record of half an hour with its own random id. All its lines carry the start of the session as
// their time and the same span of 0 to 1 s, so tests tell lines apart by text or id. `chat` is
// just a number of messages to add.
TranscriptSession session(const QString &title, const QDateTime &start, const QStringList &lines = {}, int chat = 0)
{
    TranscriptSession s;
    s.id = QUuid::createUuid();
    s.title = title;
    s.startedAt = start;
    s.endedAt = start.addSecs(1800);
    s.engine = QStringLiteral("SpeechAnalyzer");
    for (const QString &line : lines)
        s.segments.append(TranscriptSegment::make(line, s.engine, 0.0, 1.0, start, std::nullopt));
    for (int i = 0; i < chat; ++i)
        s.chat.append(ChatMessage::make(ChatMessage::Role::User, QStringLiteral("質問 %1").arg(i), start));
    return s;
}

// Keeps the order it is given and does not sort, so a test decides for itself in which order the
// rows reach the code that groups or searches them.
QList<SharedSessionRow> rowsOf(const QList<TranscriptSession> &sessions)
{
    QList<SharedSessionRow> rows;
    for (const TranscriptSession &s : sessions)
        rows.append(sharedRowOf(s));
    return rows;
}

// A search panel over sessions saved with their index, as the main window gives them to it: the
// index, and the sessions' rows in the order given.
struct IndexedPanel
{
    // The index goes in before the rows, and `history` is declared before `panel`: the index is
    // there when the panel receives it, and the panel is destroyed first.
    IndexedPanel(AppSettings &settings, Clock &clock, const QList<TranscriptSession> &sessions)
        : history(sessions)
        , panel(settings, clock)
    {
        panel.setIndex(history.sharedIndex());
        panel.setRows(rowsOf(sessions));
    }

    test::IndexedHistory history;
    HistorySearchPanel panel;
};

// Waits until the panel's answers are in (it searches the index on the thread pool).
void settle(HistorySearchPanel &panel)
{
    // QVERIFY leaves only the function it stands in. When the wait times out the failure is
    // recorded here, and the calling test goes on to its next line; the same is true of the other
    // waiting helpers below.
    QVERIFY(test::spinUntil([&panel] { return !panel.isBusy(); }));
}

// Calls `seen` as each event of one type reaches the watched object, before it is handled.
class EventWatcher final : public QObject
{
public:
    EventWatcher(QObject *watched, QEvent::Type type, std::function<void()> seen)
        : m_type(type)
        , m_seen(std::move(seen))
    {
        // The watched object does not own the watcher. Qt drops an event filter when the filter
        // object is destroyed, so a watcher on the stack may go before the object it watches.
        watched->installEventFilter(this);
    }

protected:
    bool eventFilter(QObject *, QEvent *event) override
    {
        if (event->type() == m_type)
            m_seen();
        // Returning false passes the event on, so the watched widget still handles it as usual
        // once the callback has seen the state before it.
        return false;
    }

private:
    QEvent::Type m_type;
    std::function<void()> m_seen;
};

// The WCAG contrast ratio of two colours.
double contrast(const QColor &a, const QColor &b)
{
    // Each channel is taken from its sRGB encoding back to linear light before the weights are
    // applied. White comes out as 1 and black as 0, so the ratio runs from 1 for equal colours to
    // 1.05 / 0.05 = 21 for black on white.
    const auto luminance = [](const QColor &c) {
        const auto channel = [](double v) { return v <= 0.04045 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4); };
        return 0.2126 * channel(c.redF()) + 0.7152 * channel(c.greenF()) + 0.0722 * channel(c.blueF());
    };
    const double la = luminance(a);
    const double lb = luminance(b);
    return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

// Writes rows as short strings, so that a whole list can be compared at once and a failure is
// readable. A month is "M:header/sessions", a day "D:key/sessions", a session "S:title" and a
// result "R:title/hits". An excerpt is only "snip", so tests that care about its text look at the
// row itself.
QStringList kinds(const QList<SidebarRow> &rows)
{
    QStringList out;
    for (const SidebarRow &row : rows) {
        // There is no default branch, so a compiler that checks switches over enumerations can
        // point out a kind of row that was added without a notation here.
        switch (row.kind) {
        case SidebarRow::Kind::Live:
            out << QStringLiteral("live");
            break;
        case SidebarRow::Kind::Month:
            out << QStringLiteral("M:") + row.text + QLatin1Char('/') + QString::number(row.count);
            break;
        case SidebarRow::Kind::Day:
            // A day's key is the UTC instant at which the local day begins. 13 March in Tokyo
            // therefore reads 2026-03-12T15:00:00Z, a date one less than the day it stands for.
            out << QStringLiteral("D:") + row.key + QLatin1Char('/') + QString::number(row.count);
            break;
        case SidebarRow::Kind::Session:
            out << QStringLiteral("S:") + row.session->title;
            break;
        case SidebarRow::Kind::SearchSummary:
            out << QStringLiteral("sum:") + row.text;
            break;
        case SidebarRow::Kind::SearchDay:
            // The days of a search have keys with a "d:" of their own in front, so a row reads
            // "day:d:2026-03-12T15:00:00Z". That keeps them apart from the keys of the month
            // list's days.
            out << QStringLiteral("day:") + row.key;
            break;
        case SidebarRow::Kind::Result:
            out << QStringLiteral("R:") + row.session->title + QLatin1Char('/') + QString::number(row.count);
            break;
        case SidebarRow::Kind::Snippet:
            out << QStringLiteral("snip");
            break;
        case SidebarRow::Kind::More:
            out << QStringLiteral("more:") + row.text;
            break;
        case SidebarRow::Kind::NoHit:
            out << QStringLiteral("none:") + row.text;
            break;
        case SidebarRow::Kind::SearchNote:
            out << QStringLiteral("note:") + row.text;
            break;
        }
    }
    return out;
}

// Shows the window and waits for the history's read of the saved sessions (on the thread pool),
// when one is out.
void showLoaded(MainWindow &window, HistoryStore &history)
{
    window.show();
    QVERIFY(test::spinUntil([&history] { return !history.isLoading(); }));
}

// The refresh button's read of every saved session, waited for.
void reloadAndWait(MainWindow &window, HistoryStore &history)
{
    window.reload();
    QVERIFY(test::spinUntil([&history] { return !history.isLoading(); }));
}

// Waits while the window reads the file of the session it opens (on the thread pool).
void waitForDetail(MainWindow &window)
{
    QVERIFY(test::spinUntil([&window] { return !window.isReadingSession(); }));
}

// Waits until the search has read the records it matches (on the thread pool).
void waitForSearch(MainWindow &window)
{
    QVERIFY(test::spinUntil([&window] { return window.isSearchReady(); }));
}

// A stand-in for the saved-session view that says what it was built with.
struct HistoryProbe
{
    // `built` counts the views made and `updated` the times an existing view was handed a newer
    // record. Together they show whether the pane was replaced or kept, which a look at the widget
    // alone would not tell.
    int built = 0;
    int updated = 0;
    // Empty when the last view was built without a search focus, for example after the field was
    // emptied or a session was chosen in the list.
    std::optional<HistorySearch::Focus> lastFocus;
    // The callback the window gave to the last view. Calling it stands for the delete command
    // inside the saved-session view.
    std::function<void()> lastDelete;
};

} // namespace

class TestMainWindow : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void init();
    void cleanup();

    void groupsByLocalDayAndMonth();
    void dayHeadersOfEveryDay();
    void rowContent_data();
    void rowContent();
    void defaultTitlesDoNotRepeatTheTime_data();
    void defaultTitlesDoNotRepeatTheTime();
    void foldingHidesRowsAndSurvivesSearch();
    void searchWaitsForThePause();
    void haystackHoldsTheSearchedFields_data();
    void haystackHoldsTheSearchedFields();
    void prefilterFoldsAsTheMatchDoes();
    void searchResultsByDay();
    void outsideTextIsNeverMarkup();
    void followsRunningAndTheHistory();
    void newestMonthsFirst();
    void followsOneSessionAtATime_data();
    void followsOneSessionAtATime();
    void editedTitleMovesNothingElse();
    void equalStartsKeepOneOrder_data();
    void equalStartsKeepOneOrder();
    void excerptMarksKeepContrast_data();
    void excerptMarksKeepContrast();
    void searchFollowsOneSession_data();
    void searchFollowsOneSession();
    void searchTakesAChangeMadeWhileItRuns();
    void searchWhileTheHistoryIsRead_data();
    void searchWhileTheHistoryIsRead();
    void newerQueriesSupersedeOlderOnes();
    void excerptsFollowTheFirstScreen();
    void deleteFlow();
    void openingReadsTheFile();
    void aWriteOutranksTheReadBegunBeforeIt();
    void searchFocusRebuildsTheSavedView();
    void monthBarStaysAtTheTop();
    void deletingAResultUpdatesTheResults();
    void wrapUpButtons();
    void failedWrapUpIsSaid();
    void closeHidesOrAsks();
    void frameIsRemembered();
    void onboardingSheet();
    void windowsReadAsWhatTheyAre_data();
    void windowsReadAsWhatTheyAre();
    void unreadableSettingsAreSaidOnce_data();
    void unreadableSettingsAreSaidOnce();
    void unreadableSessionFilesAreSaidOnce_data();
    void unreadableSessionFilesAreSaidOnce();
    void updateRequiredCoversEverything();
    void iconsComeFromTheTheme_data();
    void iconsComeFromTheTheme();
    void shots();
    void shotsWithSessionViews();
    void textsFitAtTheSmallestSize_data();
    void textsFitAtTheSmallestSize();
    void everyPaneIsWalkable_data();
    void everyPaneIsWalkable();

private:
    std::unique_ptr<MainWindow> makeWindow();
    // Two saved sessions (the first, returned, linked to an event with attendees), a live line
    // and the live session's event, its candidates posed on rig: what the window shows at its fullest.
    TranscriptSession storeSessionsAndALiveLine(test::SessionViewServices &rig);
    void recordingStore();
    void saveAll(const QList<TranscriptSession> &sessions);

    // The data folder of the whole run. init() empties the session folder below it, so tests share
    // the place but not the records.
    QTemporaryDir m_home;
    std::unique_ptr<SettingsStore> m_defaults;
    // The settings, the history and the controller hold plain references or pointers to the
    // objects made before them. init() fills these members in the order of that dependency, and
    // cleanup() resets them explicitly instead of leaving it to the destructor.
    std::unique_ptr<AppSettings> m_settings;
    std::unique_ptr<VirtualClock> m_clock;
    std::unique_ptr<HistoryStore> m_history;
    std::unique_ptr<TranscriptStore> m_store;
    // What a controller that records works with (recordingStore()): the fake audio path, and
    // titles from a scripted model.
    test::FakeAudioPath m_audio;
    std::shared_ptr<test::Script> m_script = std::make_shared<test::Script>();
    test::ScriptedBackends m_backends{m_script};
    InMemorySecretStore m_secrets;
    QNetworkAccessManager m_network;
    // Declared after the secrets, the network manager and the backends it is given, because
    // members are built in the order of their declaration and destroyed in the reverse order.
    LLMProviderFactory m_models{m_secrets, m_network, m_backends};
    HistoryProbe m_probe;
    bool m_hasTray = true;
    int m_quits = 0;
    int m_settingsOpened = 0;
};

void TestMainWindow::initTestCase()
{
    QVERIFY(m_home.isValid());
    // The location has to be set before the first path is asked for. Otherwise init() would clear,
    // and the tests would write, the session folder of the user who runs them.
    qputenv("XDG_DATA_HOME", m_home.filePath(QStringLiteral("data")).toUtf8());
    // A check of the zone set in main(): 15:00 UTC is midnight in Tokyo, so this instant is its
    // own day key. In another zone the key would differ, and QTest skips all the tests when
    // initTestCase() fails, instead of reporting dozens of wrong rows.
    QCOMPARE(SessionGroups::key(utc(QStringLiteral("2026-03-13T15:00:00Z"))), QStringLiteral("2026-03-13T15:00:00Z"));
}

void TestMainWindow::init()
{
    // Takes away the records and the index of the test before, so each test starts with an empty
    // history unless it saves something itself.
    QDir(SessionPersistence::rootDirectory()).removeRecursively();
    m_defaults = SettingsStore::inMemory();
    m_settings = std::make_unique<AppSettings>(*m_defaults);
    // A finished onboarding is the normal case here. Without it a window would open its welcome
    // sheet when it is shown; the tests of that sheet set it back to false.
    m_settings->setOnboardingCompleted(true);
    m_clock = std::make_unique<VirtualClock>();
    HistoryStore::Services history;
    history.settings = m_settings.get();
    history.clock = m_clock.get();
    // The history comes before the controller, whose services point to it. Nothing is read from
    // the disk yet that the tests rely on; the read begins when a window is shown or asked to
    // reload.
    m_history = std::make_unique<HistoryStore>(history);
    TranscriptStore::Services services;
    services.settings = m_settings.get();
    services.clock = m_clock.get();
    services.history = m_history.get();
    m_store = std::make_unique<TranscriptStore>(services);
    m_probe = {};
    m_hasTray = true;
    m_quits = 0;
    m_settingsOpened = 0;
}

void TestMainWindow::cleanup()
{
    Catalogue::setEnglish(false); // also after a test that failed in English
    // After the language the controller goes first and the history second, the reverse of their
    // making, since the controller works with the history and both use the settings and the clock.
    m_store.reset();
    m_history.reset();
    // The controller cancels its waiting tasks as it goes; each ends at the next turn of the main
    // executor (after the thread-pool job it may wait for), which has to come before the clock
    // they wait on goes (and before the last test returns, or their frames are never freed).
    mainthread::settle();
    m_settings.reset();
    m_defaults.reset();
    // The clock goes last. A task cancelled above may still hold a wait on it until the executor
    // has settled.
    m_clock.reset();
}

// The controller of the test made anew over the fake audio path, its titles asked of the
// scripted model.
void TestMainWindow::recordingStore()
{
    // Titles are asked of the backend chosen here, which leads to the scripted one inside
    // `m_models`. With the correction switched off no other request uses up the answers that a
    // test has queued for the titles.
    m_settings->setConsultBackend(AIBackend::LocalModel);
    m_settings->setCorrectionEnabled(false);
    TranscriptStore::Services services;
    services.settings = m_settings.get();
    services.clock = m_clock.get();
    services.history = m_history.get();
    services.models = &m_models;
    m_audio.fill(services.recording);
    // Replaces the controller that init() made. Windows keep a reference to the controller they
    // were given, so this has to happen before makeWindow().
    m_store = std::make_unique<TranscriptStore>(services);
}

// Writes the files directly, past the history object. A history that has already been read does
// not learn of them until its next reload, which some tests use on purpose.
void TestMainWindow::saveAll(const QList<TranscriptSession> &sessions)
{
    for (const TranscriptSession &s : sessions)
        QVERIFY(SessionPersistence::save(s));
}

// Builds a window whose panes are simple labels and whose callbacks write into the fixture. The
// dependencies are references to members that cleanup() destroys, so a window has to be gone when
// its test returns; the local pointers in the tests see to that.
std::unique_ptr<MainWindow> TestMainWindow::makeWindow()
{
    MainWindow::Views views;
    views.makeLive = [](const QList<SessionIndexRow> &, MainWindow::OpenSession) {
        auto *live = new QLabel(QStringLiteral("現在のセッション(ライブ表示)"));
        live->setObjectName(QStringLiteral("live"));
        live->setAlignment(Qt::AlignCenter);
        return live;
    };
    // Notes the focus and the delete callback and shows the title with the focused entry's id.
    // Plain text is set explicitly, because a label would otherwise guess the format and could
    // take a title with tags for markup.
    views.makeHistory = [this](const TranscriptSession &s, const QList<SessionIndexRow> &, MainWindow::OpenSession,
                               std::function<void()> onDelete, const std::optional<HistorySearch::Focus> &focus) {
        ++m_probe.built;
        m_probe.lastFocus = focus;
        m_probe.lastDelete = std::move(onDelete);
        auto *label = new QLabel(s.title + QStringLiteral("\n")
                                 + (focus && focus->entryID ? *focus->entryID : QStringLiteral("(フォーカスなし)")));
        label->setTextFormat(Qt::PlainText);
        label->setObjectName(QStringLiteral("history"));
        label->setAlignment(Qt::AlignCenter);
        return label;
    };
    // Called instead of makeHistory when the window keeps the view and only has a newer record for
    // it. The label itself is left alone; the count is what the tests look at.
    views.updateHistory = [this](QWidget *, const TranscriptSession &, const QList<SessionIndexRow> &) {
        ++m_probe.updated;
    };
    // The smallest onboarding there can be: one button whose click reports the end of the flow.
    views.makeOnboarding = [](std::function<void()> onFinish) {
        auto *button = new QPushButton(QStringLiteral("完了"));
        QObject::connect(button, &QPushButton::clicked, button, onFinish);
        return button;
    };
    views.makeUpdateRequired = [] {
        auto *screen = new QLabel(QStringLiteral("更新が必要です"));
        screen->setAlignment(Qt::AlignCenter);
        return screen;
    };
    MainWindow::Deps deps{*m_settings, *m_store, *m_history, *m_defaults, *m_clock, std::move(views)};
    deps.openSettings = [this] { ++m_settingsOpened; };
    // Read through the fixture at each call, so a test can take the tray away while its window is
    // already open.
    deps.hasTray = [this] { return m_hasTray; };
    deps.quit = [this] { ++m_quits; };
    return std::make_unique<MainWindow>(std::move(deps));
}

void TestMainWindow::groupsByLocalDayAndMonth()
{
    // In Tokyo (UTC+9) the local 14 March begins at 13 March 15:00 UTC.
    const QList<TranscriptSession> sessions{
        session(QStringLiteral("early"), utc(QStringLiteral("2026-03-13T14:30:00Z"))), // 13th, 23:30 local
        session(QStringLiteral("late-a"), utc(QStringLiteral("2026-03-14T14:59:00Z"))), // 23:59 local, 14th
        session(QStringLiteral("late-b"), utc(QStringLiteral("2026-03-14T14:59:00Z"))), // same start: load order
        session(QStringLiteral("april"), utc(QStringLiteral("2026-03-31T15:10:00Z"))), // 1 April 00:10 local
        session(QStringLiteral("march-end"), utc(QStringLiteral("2026-03-31T14:50:00Z"))), // 31 March 23:50
    };
    // The sessions go in without being sorted first: the early ones and the late ones are mixed,
    // so the order of the groups below is the work of monthGroups().
    const QList<SessionGroups::MonthGroup> months = SessionGroups::monthGroups(rowsOf(sessions));
    QCOMPARE(months.size(), 2);
    // 1 April begins in Tokyo at 15:00 UTC on 31 March. The session of 15:10 falls after that and
    // the one of 14:50 before it, so twenty minutes apart they land in different months.
    QCOMPARE(months[0].key, QStringLiteral("2026-03-31T15:00:00Z"));
    QCOMPARE(months[0].count, 1);
    // March begins at 15:00 UTC on 28 February. Its four sessions lie on three days: the 31st, the
    // 14th with two of them, and the 13th.
    QCOMPARE(months[1].key, QStringLiteral("2026-02-28T15:00:00Z"));
    QCOMPARE(months[1].count, 4);
    QCOMPARE(months[1].days.size(), 3);
    QCOMPARE(months[1].days[0].key, QStringLiteral("2026-03-30T15:00:00Z"));
    QCOMPARE(months[1].days[1].key, QStringLiteral("2026-03-13T15:00:00Z"));
    QCOMPARE(months[1].days[2].key, QStringLiteral("2026-03-12T15:00:00Z"));
    QCOMPARE(months[1].days[1].sessions.size(), 2);
    // The two share the same start, so nothing but the order in which they were given decides
    // between them.
    QCOMPARE(months[1].days[1].sessions[0]->title, QStringLiteral("late-a"));
    QCOMPARE(months[1].days[1].sessions[1]->title, QStringLiteral("late-b"));
    QCOMPARE(months[1].days[2].sessions[0]->title, QStringLiteral("early"));
    QCOMPARE(months[1].days[1].header, QStringLiteral("3/14(土)"));
    QCOMPARE(months[0].header, QStringLiteral("2026年4月"));
    QVERIFY(SessionGroups::monthGroups({}).isEmpty());
    // The same rows in the history's order (latest start first) are grouped the same.
    QList<SharedSessionRow> ordered = rowsOf(sessions);
    // The sort has to be a stable one: late-a and late-b start together, and an unstable sort
    // could swap them and change the expected grouping.
    std::stable_sort(ordered.begin(), ordered.end(),
                     [](const SharedSessionRow &a, const SharedSessionRow &b) { return a->startedAt > b->startedAt; });
    // Flattens the groups into text with every key, header, count and title, so one comparison
    // covers all levels and a difference shows where it lies.
    const auto describe = [](const QList<SessionGroups::MonthGroup> &groups) {
        QStringList out;
        for (const SessionGroups::MonthGroup &month : groups) {
            out << month.key + u' ' + month.header + u' ' + QString::number(month.count);
            for (const SessionGroups::DayGroup &day : month.days) {
                out << day.key + u' ' + day.header + u' ' + day.day.toString(Qt::ISODateWithMs);
                for (const SharedSessionRow &row : day.sessions)
                    out << row->title;
            }
        }
        return out;
    };
    QCOMPARE(describe(SessionGroups::monthGroups(ordered)), describe(months));
}

void TestMainWindow::dayHeadersOfEveryDay()
{
    // A session on every day of three years, in both interface languages: each day's header and
    // each month's are their formatters' text of the day's and the month's first instant.
    QList<TranscriptSession> sessions;
    const QDateTime first = utc(QStringLiteral("2025-01-01T03:00:00Z"));
    // 1098 days in a row from 1 January 2025, each at noon in Tokyo. That covers the years 2025 to
    // 2027 with every length of month they have, and a few days more.
    for (int d = 0; d < 3 * 366; ++d)
        sessions.append(session(QStringLiteral("day %1").arg(d), first.addDays(d)));
    QList<SharedSessionRow> rows = rowsOf(sessions);
    std::reverse(rows.begin(), rows.end()); // the history's order, latest first
    for (const bool english : {false, true}) {
        QVERIFY(Catalogue::setEnglish(english));
        const QList<SessionGroups::MonthGroup> months = SessionGroups::monthGroups(rows);
        // Counts the day groups. One group for each session at the end shows that no two days were
        // merged and none was lost.
        qsizetype days = 0;
        for (const SessionGroups::MonthGroup &month : months) {
            QCOMPARE(month.header, DateFormatters::yearMonth().format(month.month));
            // The month begins with the first instant of its first local day.
            const QDate inMonth = month.days.first().day.toLocalTime().date();
            // The expected instant is worked out from a day inside the month. For February 2025 it
            // is local midnight of the 1st, which is 31 January 15:00 UTC.
            QCOMPARE(month.month, QDate(inMonth.year(), inMonth.month(), 1).startOfDay().toUTC());
            for (const SessionGroups::DayGroup &day : month.days) {
                QCOMPARE(day.header, DateFormatters::dayWithWeekday().format(day.day));
                ++days;
            }
        }
        QCOMPARE(days, rows.size());
    }
    Catalogue::setEnglish(false);
}

void TestMainWindow::rowContent_data()
{
    QTest::addColumn<int>("lines");
    QTest::addColumn<int>("chat");
    QTest::addColumn<QString>("countLine");
    QTest::addColumn<QString>("english");
    // The part about the chat is left out when there are no messages, while zero lines are still
    // written. The English texts also switch between singular and plural, which the row with one
    // of each covers.
    QTest::newRow("no chat") << 5 << 0 << QStringLiteral("5行") << QStringLiteral("5 lines");
    QTest::newRow("chat") << 12 << 3 << QStringLiteral("12行 · 相談3") << QStringLiteral("12 lines · 3 chat messages");
    QTest::newRow("one line") << 1 << 1 << QStringLiteral("1行 · 相談1") << QStringLiteral("1 line · 1 chat message");
    QTest::newRow("empty") << 0 << 0 << QStringLiteral("0行") << QStringLiteral("0 lines");
}

void TestMainWindow::rowContent()
{
    QFETCH(int, lines);
    QFETCH(int, chat);
    QFETCH(QString, countLine);
    QFETCH(QString, english);
    QStringList texts;
    for (int i = 0; i < lines; ++i)
        texts << QStringLiteral("line %1").arg(i);
    TranscriptSession s = session(QStringLiteral("t"), utc(QStringLiteral("2026-03-13T01:00:00Z")), texts, chat);
    QCOMPARE(SessionGroups::countLine(s), countLine);
    // The language is a setting of the whole process and not of the session, so it is turned back
    // right after the one comparison that needs English.
    QVERIFY(Catalogue::setEnglish(true));
    QCOMPARE(SessionGroups::countLine(s), english);
    Catalogue::setEnglish(false);
    QCOMPARE(SessionGroups::displayName(s), QStringLiteral("t"));
    // The title of the linked calendar event takes precedence over the session's own title.
    s.eventTitle = QStringLiteral("定例会議");
    QCOMPARE(SessionGroups::displayName(s), QStringLiteral("定例会議"));
    // A record that says nothing about being a wrap-up and one that says false are treated alike;
    // only an explicit true makes it one.
    QVERIFY(!SessionGroups::isWrapUp(s));
    s.isWrapUp = false;
    QVERIFY(!SessionGroups::isWrapUp(s));
    s.isWrapUp = true;
    QVERIFY(SessionGroups::isWrapUp(s));
}

void TestMainWindow::defaultTitlesDoNotRepeatTheTime_data()
{
    QTest::addColumn<QString>("title");
    QTest::addColumn<QString>("eventTitle"); // none when empty
    QTest::addColumn<QString>("row"); // what the row reads, its time first
    // Only a title that is exactly the default form is shortened. Once something is added to it,
    // or when the time is missing from it, it counts as the user's own words and is shown whole,
    // as the rows below check.
    QTest::newRow("default title") << QStringLiteral("セッション 2026-12-16 03:28") << QString()
                                   << QStringLiteral("03:28 セッション");
    QTest::newRow("default title of the English interface")
        << QStringLiteral("Session 2026-12-16 03:28") << QString() << QStringLiteral("03:28 Session");
    QTest::newRow("a title of one's own")
        << QStringLiteral("週次定例") << QString() << QStringLiteral("03:28 週次定例");
    QTest::newRow("a default title edited") << QStringLiteral("セッション 2026-12-16 03:28 続き") << QString()
                                            << QStringLiteral("03:28 セッション 2026-12-16 03:28 続き");
    QTest::newRow("a date only") << QStringLiteral("セッション 2026-12-16") << QString()
                                 << QStringLiteral("03:28 セッション 2026-12-16");
    QTest::newRow("the event's title wins") << QStringLiteral("セッション 2026-12-16 03:28")
                                            << QStringLiteral("設計レビュー") << QStringLiteral("03:28 設計レビュー");
}

void TestMainWindow::defaultTitlesDoNotRepeatTheTime()
{
    QFETCH(QString, title);
    QFETCH(QString, eventTitle);
    QFETCH(QString, row);
    // 18:28 UTC on 15 December is 03:28 on the 16th in Tokyo, the very minute that the default
    // titles of the data name.
    TranscriptSession s = session(title, utc(QStringLiteral("2026-12-15T18:28:00Z")), {QStringLiteral("行")});
    if (!eventTitle.isEmpty())
        s.eventTitle = eventTitle;
    saveAll({s});
    auto window = makeWindow();
    showLoaded(*window, *m_history);
    reloadAndWait(*window, *m_history);
    const QAbstractItemModel *rows = window->sessionList().model();
    QStringList texts;
    // Collects what every row says to assistive technology. The session's row is looked for by its
    // text, so the test does not depend on its position under the month and day rows.
    for (int i = 0; i < rows->rowCount(); ++i)
        texts << rows->data(rows->index(i, 0), Qt::AccessibleTextRole).toString();
    QVERIFY2(texts.contains(row), qPrintable(texts.join(u'|')));
    // The name alone, as the row paints it after the time.
    QCOMPARE(SessionGroups::rowName(s), row.mid(6));
}

void TestMainWindow::foldingHidesRowsAndSurvivesSearch()
{
    saveAll({session(QStringLiteral("a"), utc(QStringLiteral("2026-03-13T01:00:00Z")), {QStringLiteral("hello")}),
             session(QStringLiteral("b"), utc(QStringLiteral("2026-03-12T01:00:00Z"))),
             session(QStringLiteral("c"), utc(QStringLiteral("2026-02-10T01:00:00Z")))});
    auto window = makeWindow();
    reloadAndWait(*window, *m_history);
    SessionListView &list = window->sessionList();
    // Newest first, with one header for each month and day that has sessions. The three sessions
    // start at 10:00 local time, so their day keys carry the date before at 15:00 UTC.
    const QStringList all{QStringLiteral("live"),
                          QStringLiteral("M:2026年3月/2"),
                          QStringLiteral("D:2026-03-12T15:00:00Z/1"),
                          QStringLiteral("S:a"),
                          QStringLiteral("D:2026-03-11T15:00:00Z/1"),
                          QStringLiteral("S:b"),
                          QStringLiteral("M:2026年2月/1"),
                          QStringLiteral("D:2026-02-09T15:00:00Z/1"),
                          QStringLiteral("S:c")};
    QCOMPARE(kinds(list.rows()), all);

    // The day is folded before its month. In the other order row 2 would no longer be that day,
    // because folding March removes the rows below its bar.
    list.activateRow(2); // fold 13 March
    list.activateRow(1); // fold March
    QCOMPARE(kinds(list.rows()),
             (QStringList{QStringLiteral("live"), QStringLiteral("M:2026年3月/2"), QStringLiteral("M:2026年2月/1"),
                          QStringLiteral("D:2026-02-09T15:00:00Z/1"), QStringLiteral("S:c")}));
    list.activateRow(1); // unfold March: 13 March keeps its own folding
    const QStringList folded{QStringLiteral("live"),
                             QStringLiteral("M:2026年3月/2"),
                             QStringLiteral("D:2026-03-12T15:00:00Z/1"),
                             QStringLiteral("D:2026-03-11T15:00:00Z/1"),
                             QStringLiteral("S:b"),
                             QStringLiteral("M:2026年2月/1"),
                             QStringLiteral("D:2026-02-09T15:00:00Z/1"),
                             QStringLiteral("S:c")};
    QCOMPARE(kinds(list.rows()), folded);

    window->search().setText(QStringLiteral("hello"));
    // As soon as the field holds text the months give way, and until the first results are there
    // only the live row remains.
    QCOMPARE(kinds(list.rows()), QStringList{QStringLiteral("live")}); // until the pause ends
    m_clock->advanceSeconds(0.25);
    waitForSearch(*window);
    QCOMPARE(kinds(list.rows()).value(1), QStringLiteral("sum:1 件の発話が 1 件の履歴に一致"));
    window->search().setText(QString());
    // Back from the search the list has the same day folded as before, so the folding is kept
    // apart from the rows that happen to be shown.
    QCOMPARE(kinds(list.rows()), folded);
}

void TestMainWindow::searchWaitsForThePause()
{
    QList<TranscriptSession> sessions{
        session(QStringLiteral("x"), utc(QStringLiteral("2026-03-13T01:00:00Z")), {QStringLiteral("abcd efg")})};
    IndexedPanel indexed(*m_settings, *m_clock, sessions);
    HistorySearchPanel &panel = indexed.panel;
    QStringList searched;
    // Notes the query at the moment the results change, so an intermediate text that was searched
    // after all would show up in the list.
    connect(&panel, &HistorySearchPanel::resultsChanged, &panel, [&] { searched << panel.query(); });

    // Every change of the text starts the pause of 0.25 s again. After the third one 0.249 s pass:
    // 0.649 s since the first letter, yet nothing is searched. The last millisecond completes the
    // pause, and only "abc" is looked up.
    panel.setText(QStringLiteral("a"));
    m_clock->advanceSeconds(0.2);
    panel.setText(QStringLiteral("ab"));
    m_clock->advanceSeconds(0.2);
    panel.setText(QStringLiteral("abc"));
    m_clock->advanceSeconds(0.249);
    QVERIFY(searched.isEmpty());
    QVERIFY(panel.query().isEmpty());
    m_clock->advanceSeconds(0.001);
    settle(panel);
    QCOMPARE(searched, QStringList{QStringLiteral("abc")});
    QCOMPARE(panel.results().size(), 1);

    searched.clear();
    // "abcd" would match the line and "abcde" does not, since a space follows the d. The next key
    // comes 0.1 s later, so only the second text is ever searched.
    panel.setText(QStringLiteral("abcd"));
    m_clock->advanceSeconds(0.1);
    panel.setText(QStringLiteral("abcde"));
    m_clock->advanceSeconds(1);
    settle(panel);
    QCOMPARE(searched, QStringList{QStringLiteral("abcde")});
    QCOMPARE(panel.results().size(), 0); // the results of the last pause stay until the next one

    // Emptying the field is at once, drops the focus and leaves no pause pending.
    panel.focusOn(QStringLiteral("s-x"));
    panel.setText(QStringLiteral("abcdef"));
    panel.setText(QString());
    QVERIFY(panel.query().isEmpty());
    QVERIFY(!panel.focus());
    searched.clear();
    // More than a full pause goes by without a signal, which shows that the search waiting for
    // "abcdef" was dropped when the field was emptied.
    m_clock->advanceSeconds(1);
    QVERIFY(searched.isEmpty());

    // A single space is a text like any other: after the pause it finds nothing.
    panel.setText(QStringLiteral(" "));
    m_clock->advanceSeconds(0.25);
    settle(panel);
    QCOMPARE(panel.query(), QStringLiteral(" "));
    QCOMPARE(kinds(panel.rows()), QStringList{QStringLiteral("none:「 」に一致する履歴はありません")});
}

void TestMainWindow::haystackHoldsTheSearchedFields_data()
{
    QTest::addColumn<QString>("field");
    QTest::addColumn<bool>("searched");
    QTest::newRow("title") << "title" << true;
    QTest::newRow("event title") << "eventTitle" << true;
    QTest::newRow("attendee") << "attendees" << true;
    QTest::newRow("line") << "segment" << true;
    QTest::newRow("chat") << "chat" << true;
    QTest::newRow("summary") << "summary" << true;
    // From here on the word stands in fields that are stored with the record but not searched, so
    // neither the haystack nor the results may contain it.
    QTest::newRow("speaker name") << "speakerNames" << false;
    QTest::newRow("suggestion") << "suggestions" << false;
    QTest::newRow("text before correction") << "originalText" << false;
    QTest::newRow("engine") << "engine" << false;
}

void TestMainWindow::haystackHoldsTheSearchedFields()
{
    QFETCH(QString, field);
    QFETCH(bool, searched);
    // Written with a capital letter so that folding can be seen: the haystack must contain "zebra"
    // but not this spelling, and the query further down uses yet another mixture of cases.
    const QString word = QStringLiteral("Zebra");
    TranscriptSession s =
        session(QStringLiteral("t"), utc(QStringLiteral("2026-03-13T01:00:00Z")), {QStringLiteral("x")});
    // Exactly one field receives the word and the others hold short texts without it. A hit can
    // therefore only come from the field that the row names.
    if (field == u"title")
        s.title = word;
    else if (field == u"eventTitle")
        s.eventTitle = word;
    else if (field == u"attendees")
        s.attendees = QStringList{QStringLiteral("a"), word};
    else if (field == u"segment")
        s.segments.first().text = word;
    else if (field == u"chat")
        s.chat.append(ChatMessage::make(ChatMessage::Role::Assistant, word, s.startedAt));
    else if (field == u"summary")
        s.summary = word;
    else if (field == u"speakerNames")
        s.speakerNames = QMap<QString, QString>{{QStringLiteral("1"), word}};
    else if (field == u"suggestions")
        s.suggestions = QList<WebSuggestion>{{QUuid::createUuid(), word, {}, s.startedAt}};
    else if (field == u"originalText")
        s.segments.first().originalText = word;
    else if (field == u"engine")
        s.engine = word;
    const QString haystack = HistorySearchPanel::haystack(s);
    QCOMPARE(haystack.contains(QStringLiteral("zebra")), searched);
    QVERIFY(!haystack.contains(word)); // folded
    // The prefilter keeps exactly what the full match finds.
    QList<TranscriptSession> one{s};
    IndexedPanel indexed(*m_settings, *m_clock, one);
    HistorySearchPanel &panel = indexed.panel;
    panel.setText(QStringLiteral("zEBRA"));
    m_clock->advanceSeconds(0.25);
    settle(panel);
    QCOMPARE(panel.results().size(), searched ? 1 : 0);
    // The same question is put to the search that goes through whole records. The panel with its
    // index must not find less or more than this one.
    QCOMPARE(HistorySearch::results(one, QStringLiteral("zEBRA")).size(), searched ? 1 : 0);
}

void TestMainWindow::prefilterFoldsAsTheMatchDoes()
{
    // A lower-cased search text keeps the final sigma, which case folding turns into σ: a
    // prefilter of lower-cased text would drop a record that the match itself finds.
    QList<TranscriptSession> sessions{
        session(QStringLiteral("t"), utc(QStringLiteral("2026-03-13T01:00:00Z")), {QStringLiteral("ὁ σοφος ἀνήρ")})};
    IndexedPanel indexed(*m_settings, *m_clock, sessions);
    HistorySearchPanel &panel = indexed.panel;
    panel.setText(QStringLiteral("ΣΟΦΟΣ"));
    m_clock->advanceSeconds(0.25);
    settle(panel);
    // Case folding makes "σοφοσ" of both the query and the word in the line, so the two meet
    // although one is written in capitals and the other ends in ς.
    QCOMPARE(HistorySearch::results(sessions, QStringLiteral("ΣΟΦΟΣ")).size(), 1);
    QCOMPARE(panel.results().size(), 1);
}

void TestMainWindow::searchResultsByDay()
{
    // Five of the six lines contain the word. A result shows at most three excerpts and sums up
    // the rest, so this session ends in a row for two more.
    TranscriptSession five = session(QStringLiteral("five"), utc(QStringLiteral("2026-03-13T02:00:00Z")),
                                     {QStringLiteral("予算 1"), QStringLiteral("予算 2"), QStringLiteral("他の話"),
                                      QStringLiteral("予算 3"), QStringLiteral("予算 4"), QStringLiteral("予算 5")});
    // The word stands only in the title, so this session is a result with zero hits and no
    // excerpt. It starts together with `five`, and the order of loading puts it first.
    TranscriptSession titleOnly =
        session(QStringLiteral("予算会議"), utc(QStringLiteral("2026-03-13T02:00:00Z")), {QStringLiteral("関係ない")});
    TranscriptSession older =
        session(QStringLiteral("older"), utc(QStringLiteral("2026-03-10T02:00:00Z")), {QStringLiteral("来期の予算")});
    TranscriptSession both = session(QStringLiteral("both"), utc(QStringLiteral("2026-03-13T05:00:00Z")),
                                     {QStringLiteral("予算の件"), QStringLiteral("承認された")});
    TranscriptSession miss =
        session(QStringLiteral("miss"), utc(QStringLiteral("2026-03-13T06:00:00Z")), {QStringLiteral("雑談")});
    // Load order: titleOnly before five (same start), older first.
    QList<TranscriptSession> sessions{older, titleOnly, five, both, miss};
    IndexedPanel indexed(*m_settings, *m_clock, sessions);
    HistorySearchPanel &panel = indexed.panel;
    panel.setText(QStringLiteral("予算"));
    m_clock->advanceSeconds(0.25);
    settle(panel);
    // The seven lines are 1 from both, 5 from five and 1 from older; the session found by its
    // title adds to the four sessions but not to the lines. "miss" is the latest of the day and
    // does not appear.
    QCOMPARE(
        kinds(panel.rows()),
        (QStringList{QStringLiteral("sum:7 件の発話が 4 件の履歴に一致"), QStringLiteral("day:d:2026-03-12T15:00:00Z"),
                     QStringLiteral("R:both/1"), QStringLiteral("snip"), QStringLiteral("R:予算会議/0"),
                     QStringLiteral("R:five/5"), QStringLiteral("snip"), QStringLiteral("snip"), QStringLiteral("snip"),
                     QStringLiteral("more:他 2 件"), QStringLiteral("day:d:2026-03-09T15:00:00Z"),
                     QStringLiteral("R:older/1"), QStringLiteral("snip")}));
    // A result found only through its header opens without an entry.
    const QList<SidebarRow> rows = panel.rows();
    QVERIFY(rows[4].entryID.isEmpty());
    // Entries are named "s-" and the segment's id in capitals without braces. A result row leads
    // to its first matching line, so it carries that line's name.
    QCOMPARE(rows[2].entryID, QStringLiteral("s-") + both.segments.first().id.toString(QUuid::WithoutBraces).toUpper());

    // Two words, by an ideographic space too, need both; they may sit in different lines.
    panel.setText(QStringLiteral("予算\u3000承認"));
    m_clock->advanceSeconds(0.25);
    settle(panel);
    // Only `both` has the two words, one in each line. A line counts as soon as it contains either
    // of them, which makes two hits and two excerpts.
    QCOMPARE(
        kinds(panel.rows()),
        (QStringList{QStringLiteral("sum:2 件の発話が 1 件の履歴に一致"), QStringLiteral("day:d:2026-03-12T15:00:00Z"),
                     QStringLiteral("R:both/2"), QStringLiteral("snip"), QStringLiteral("snip")}));
}

void TestMainWindow::outsideTextIsNeverMarkup()
{
    const QString title = QStringLiteral("<b>太字</b><a href=\"file:///etc/passwd\">リンク</a> & <img src=x>");
    TranscriptSession s = session(title, utc(QStringLiteral("2026-03-13T01:00:00Z")), {QStringLiteral("<i>予算</i>")});
    s.eventTitle = QStringLiteral("<h1>予定</h1>");
    saveAll({s});
    auto window = makeWindow();
    reloadAndWait(*window, *m_history);
    SessionListView &list = window->sessionList();
    // The session row's tooltip shows the name as it is.
    const int row = 3;
    QCOMPARE(list.rows().at(row).kind, SidebarRow::Kind::Session);
    // A tooltip is read as rich text by Qt, so this document does what the tooltip would do. If
    // the name were not escaped, its tags would vanish from the plain text and the comparison
    // would fail.
    QTextDocument tooltip;
    tooltip.setHtml(list.toolTipOf(row));
    QCOMPARE(tooltip.toPlainText(), QStringLiteral("<h1>予定</h1>"));
    // The event's title wins over the session's, so this is the name to look for everywhere; 01:00
    // UTC gives the 10:00 in front of it.
    QCOMPARE(list.model()->data(list.model()->index(row, 0)).toString(), QStringLiteral("10:00 <h1>予定</h1>"));

    // The search's excerpts and the no-hit text too.
    window->search().setText(QStringLiteral("<i>"));
    m_clock->advanceSeconds(0.25);
    waitForSearch(*window);
    const int snippet = 4;
    // The rows before it are the live row, the summary, the day and the result, which makes the
    // excerpt row 4.
    QCOMPARE(list.rows().at(snippet).kind, SidebarRow::Kind::Snippet);
    QCOMPARE(list.rows().at(snippet).text, QStringLiteral("<i>予算</i>"));
    tooltip.setHtml(list.toolTipOf(snippet));
    QCOMPARE(tooltip.toPlainText(), QStringLiteral("<i>予算</i>"));
    window->search().setText(QStringLiteral("<b>なし</b>"));
    m_clock->advanceSeconds(0.25);
    waitForSearch(*window);
    // Without results the list has just the live row and, at row 1, the text that nothing was
    // found. It quotes the query, so typed tags have to come through as text too.
    tooltip.setHtml(list.toolTipOf(1));
    QCOMPARE(tooltip.toPlainText(), QStringLiteral("「<b>なし</b>」に一致する履歴はありません"));

    // The delete confirmation names the record in plain text, in every label, with no links.
    window->requestDelete(window->sessions().first());
    QMessageBox *box = window->deleteConfirmation();
    QVERIFY(box);
    QCOMPARE(box->textFormat(), Qt::PlainText);
    QCOMPARE(box->informativeText(),
             QStringLiteral(
                 "「<h1>予定</h1>」の文字起こし・AI相談・サジェスト・録音音声をすべて削除します。元に戻せません。"));
    const QList<QLabel *> labels = box->findChildren<QLabel *>();
    // At least the question and the explanation must be among the labels, or the loop below would
    // check nothing of interest.
    QVERIFY(labels.size() >= 2);
    for (QLabel *label : labels) {
        QCOMPARE(label->textFormat(), Qt::PlainText);
        QVERIFY(!label->openExternalLinks());
    }
    box->reject();
    QCoreApplication::processEvents();
}

void TestMainWindow::followsRunningAndTheHistory()
{
    // The saved sessions are read once when the window appears and on the refresh button; in
    // between the window follows the history one session at a time and never reads them all.
    recordingStore();
    // Moves the clock from where it starts to 12:00 on 13 March in Tokyo. The recorded session
    // then begins two hours after "saved" and is expected in front of it.
    m_clock->advance(std::chrono::milliseconds(m_clock->now().msecsTo(utc(QStringLiteral("2026-03-13T03:00:00Z")))));
    auto window = makeWindow();
    showLoaded(*window, *m_history);
    QCOMPARE(window->reloadCount(), 1); // when it appears
    QVERIFY(window->sessions().isEmpty());
    QCOMPARE(kinds(window->sessionList().rows()), QStringList{QStringLiteral("live")}); // an empty history

    // Added through the history and not written behind its back, so the window learns of it
    // without reading the folder again; the count of reloads below stays at 1.
    QVERIFY(m_history->add(session(QStringLiteral("saved"), utc(QStringLiteral("2026-03-13T01:00:00Z")))));
    QVERIFY(test::runToEnd(m_store->start(), *m_clock));
    QCOMPARE(window->reloadCount(), 1);
    QCOMPARE(window->sessions().size(), 1);
    QCOMPARE(window->sessionList().liveStateText(), QStringLiteral("録音中"));
    QCOMPARE(window->recordButton()->toolTip(), QStringLiteral("録音を停止"));
    m_store->recording().setVadState(TranscriptStore::VadState::Waiting);
    QCOMPARE(window->sessionList().liveStateText(), QStringLiteral("待機中(無音)"));
    QCOMPARE(window->reloadCount(), 1);

    // Stopping reads nothing: the saved session arrives through the history. In between the live
    // row says the session is being saved, with a busy ring for its symbol.
    SessionListView &list = window->sessionList();
    // Takes a picture of the live row only. The test compares such pictures with each other,
    // because the busy ring is painted and not part of the model's data.
    const auto liveRow = [&] { return list.viewport()->grab(list.visualRect(list.model()->index(0, 0))).toImage(); };
    const QImage recordingRow = liveRow();
    // A stop before, while recording again: the stop waits 10 s for its session's title.
    m_store->live().appendSegment(TranscriptSegment::make(QStringLiteral("来期の予算をどう見直すか話しました。"),
                                                          QStringLiteral("SpeechAnalyzer"), 0.0, 1.0, m_clock->now(),
                                                          std::nullopt));
    // One answer for each of the two stops, both given only after 10 s of virtual time. Until the
    // clock is advanced the stops stay unfinished, and the row can be examined in the state of
    // saving.
    for (int i = 0; i < 2; ++i)
        m_script->answer(QStringLiteral("{\"hasContent\": true, \"title\": \"new\"}"), 10);
    // The stop is started but not awaited. Recording begins again while it is still waiting, and
    // the row must then follow the new recording and not the old stop.
    auto first = test::startTask(m_store->stop(), *m_clock);
    m_clock->settle();
    QVERIFY(test::runToEnd(m_store->start(), *m_clock));
    m_store->recording().setVadState(TranscriptStore::VadState::Waiting);
    QCOMPARE(list.liveStateText(), QStringLiteral("待機中(無音)"));
    auto second = test::startTask(m_store->stop(), *m_clock);
    m_clock->settle();
    QCOMPARE(window->reloadCount(), 1);
    QCOMPARE(list.liveStateText(), QStringLiteral("保存中…"));
    QCOMPARE(list.model()->index(0, 0).data(Qt::AccessibleTextRole).toString(),
             QStringLiteral("現在のセッション — 保存中…"));
    QCOMPARE(window->recordButton()->toolTip(), QStringLiteral("録音を開始"));
    const QImage savingRow = liveRow();
    // The text alone would pass with the wrong symbol, so the pictures have to differ too, here
    // and once more when the saving is over.
    QVERIFY(savingRow != recordingRow);
    QVERIFY(test::saveShots(*window, QStringLiteral("mainwindow-saving")));
    // The stops save the session (named by the model) and the history learns it.
    m_clock->advanceSeconds(10);
    QVERIFY(test::spinUntil([&] { return first->done && second->done; }));
    QCOMPARE(list.liveStateText(), QStringLiteral("停止中"));
    QVERIFY(liveRow() != savingRow);
    QCOMPARE(window->reloadCount(), 1);
    QCOMPARE(window->sessions().size(), 2);
    QCOMPARE(window->sessions().first().title, QStringLiteral("new"));

    // A file written behind the history's back appears with the refresh button.
    saveAll({session(QStringLiteral("elsewhere"), utc(QStringLiteral("2026-03-13T05:00:00Z")))});
    // Still two: the file is on the disk, but nothing has told the history about it. The click on
    // the refresh button makes it three, and its start at 05:00 puts it first.
    QCOMPARE(window->sessions().size(), 2);
    window->refreshButton()->click();
    QVERIFY(test::spinUntil([&] { return window->reloadCount() == 2; }));
    QCOMPARE(m_history->loadCount(), 2);
    QCOMPARE(window->sessions().size(), 3);
    QCOMPARE(window->sessions().first().title, QStringLiteral("elsewhere"));
    window->settingsButton()->click();
    QCOMPARE(m_settingsOpened, 1);
    window->requestOpenSettings();
    QCOMPARE(m_settingsOpened, 2);
}

void TestMainWindow::newestMonthsFirst()
{
    // At a start over a long history the list first paints its newest months, each whole, then
    // at once the older ones below them, the rows shown kept: as a list built from the whole
    // history.
    QList<TranscriptSession> sessions;
    const QDateTime newest = utc(QStringLiteral("2026-06-30T03:00:00Z"));
    // Sessions eleven hours apart, twice as many as the first listing needs. They run back over
    // more than one month, so the list has older months left to add after its first paint.
    for (int i = 0; i < 2 * int(MainWindow::firstListedRows); ++i)
        sessions.append(session(QStringLiteral("s%1").arg(i), newest.addSecs(-qint64(i) * 11 * 3600)));
    saveAll(sessions);
    {
        // An earlier run built the index.
        HistoryStore::Services services;
        // A second history over the same folder plays the earlier run. It is gone before the
        // window appears, and the wait for the writes makes sure that its index is on the disk by
        // then.
        services.settings = m_settings.get();
        services.clock = m_clock.get();
        HistoryStore earlier(services);
        auto load = test::startTask(earlier.reload(), *m_clock);
        QVERIFY(test::spinUntil([&] { return load->done; }));
        SessionPersistence::waitForSessionWrites();
    }
    auto window = makeWindow();
    SessionListView &list = window->sessionList();
    QStringList first;
    QHash<QUuid, const SessionRow *> shown;
    // Looks at the rows just before the first paint that has more than the live row, and ignores
    // all later ones. The addresses of the session rows are kept as well, to prove that the second
    // step reuses them.
    EventWatcher painted(list.viewport(), QEvent::Paint, [&] {
        if (!first.isEmpty() || list.rows().size() < 2)
            return;
        first = kinds(list.rows());
        for (const SidebarRow &row : list.rows()) {
            if (row.session)
                shown.insert(row.session->id, row.session.get());
        }
    });
    {
        // As at a start, the window is on the screen before the index has been listed: the pool
        // that lists it is held until then (a listing done first is shown whole at the first
        // paint).
        test::PoolHold hold;
        // Every thread of the pool is kept busy, so the listing cannot finish before the window is
        // exposed. Without this the outcome would depend on which of the two is quicker.
        hold.occupy();
        window->show();
        const bool exposed = QTest::qWaitForWindowExposed(window.get());
        hold.release();
        QVERIFY(exposed);
        QVERIFY(test::spinUntil([this] { return !m_history->isLoading(); }));
    }
    QCoreApplication::processEvents();
    const QStringList all = kinds(list.rows());
    // A window made now finds the history complete and builds its list in one go. Both ways have
    // to end in the same rows.
    QCOMPARE(all, kinds(makeWindow()->sessionList().rows()));
    QVERIFY(first.size() < all.size());
    QCOMPARE(all.mid(0, first.size()), first); // whole months, the newest
    QVERIFY(first.filter(QStringLiteral("S:")).size() >= MainWindow::firstListedRows);
    // The first row that was not yet shown is a month's bar, so the first listing stops between
    // two months and never inside one.
    QVERIFY(all.value(first.size()).startsWith(QStringLiteral("M:")));
    for (const SidebarRow &row : list.rows()) {
        // The addresses are compared and not the contents: the older months are put below the rows
        // already shown, without making those again.
        if (row.session && shown.contains(row.session->id))
            QCOMPARE(row.session.get(), shown.value(row.session->id));
    }
    QCOMPARE(qsizetype(shown.size()), first.filter(QStringLiteral("S:")).size());
}

void TestMainWindow::followsOneSessionAtATime_data()
{
    // The history: b and a on 13 March (local), c on 12 March, d in February.
    QTest::addColumn<QString>("change");
    QTest::addColumn<QString>("after"); // the rows under the live row, joined by "|"
    QTest::newRow("title") << "title"
                           << "M:2026年3月/3|D:2026-03-12T15:00:00Z/2|S:b|S:a2|D:2026-03-11T15:00:00Z/1|S:c|"
                              "M:2026年2月/1|D:2026-02-09T15:00:00Z/1|S:d";
    QTest::newRow("start on another day") << "start to the 12th"
                                          << "M:2026年3月/3|D:2026-03-12T15:00:00Z/1|S:b|D:2026-03-11T15:00:00Z/2|S:a|"
                                             "S:c|M:2026年2月/1|D:2026-02-09T15:00:00Z/1|S:d";
    QTest::newRow("start equal to another's: before it")
        << "start to b's"
        << "M:2026年3月/3|D:2026-03-12T15:00:00Z/2|S:a|S:b|D:2026-03-11T15:00:00Z/1|S:c|M:2026年2月/1|"
           "D:2026-02-09T15:00:00Z/1|S:d";
    // c moves to 14:00 local time on 10 February, the day of d, which starts at 10:00. It joins
    // d's day above it, and its old day disappears together with its header.
    QTest::newRow("start in another month")
        << "c to February"
        << "M:2026年3月/2|D:2026-03-12T15:00:00Z/2|S:b|S:a|M:2026年2月/2|D:2026-02-09T15:00:00Z/2|S:c|S:d";
    QTest::newRow("removed, its day empty")
        << "remove c"
        << "M:2026年3月/2|D:2026-03-12T15:00:00Z/2|S:b|S:a|M:2026年2月/1|D:2026-02-09T15:00:00Z/1|S:d";
    QTest::newRow("removed, its month empty")
        << "remove d"
        << "M:2026年3月/3|D:2026-03-12T15:00:00Z/2|S:b|S:a|D:2026-03-11T15:00:00Z/1|S:c";
    QTest::newRow("added into a day") << "add e"
                                      << "M:2026年3月/4|D:2026-03-12T15:00:00Z/3|S:b|S:e|S:a|D:2026-03-11T15:00:00Z/1|"
                                         "S:c|M:2026年2月/1|D:2026-02-09T15:00:00Z/1|S:d";
    QTest::newRow("added in a new month")
        << "add f"
        << "M:2026年4月/1|D:2026-04-01T15:00:00Z/1|S:f|M:2026年3月/3|D:2026-03-12T15:00:00Z/2|S:b|S:a|"
           "D:2026-03-11T15:00:00Z/1|S:c|M:2026年2月/1|D:2026-02-09T15:00:00Z/1|S:d";
    QTest::newRow("added in the oldest month")
        << "add g"
        << "M:2026年3月/3|D:2026-03-12T15:00:00Z/2|S:b|S:a|D:2026-03-11T15:00:00Z/1|S:c|M:2026年2月/1|"
           "D:2026-02-09T15:00:00Z/1|S:d|M:2026年1月/1|D:2026-01-04T15:00:00Z/1|S:g";
    QTest::newRow("attendees: a taller row")
        << "attendees"
        << "M:2026年3月/3|D:2026-03-12T15:00:00Z/2|S:b|S:a|D:2026-03-11T15:00:00Z/1|S:c|M:2026年2月/1|"
           "D:2026-02-09T15:00:00Z/1|S:d";
}

void TestMainWindow::followsOneSessionAtATime()
{
    // Each change of one saved session reaches the list through the history's signal and
    // changes only that session's rows and groups: the rows are those a list built from the
    // whole history gives, the other sessions' rows stay the very same, and the selection stays.
    QFETCH(QString, change);
    QFETCH(QString, after);
    TranscriptSession a = session(QStringLiteral("a"), utc(QStringLiteral("2026-03-13T01:00:00Z")));
    TranscriptSession b = session(QStringLiteral("b"), utc(QStringLiteral("2026-03-13T03:00:00Z")));
    TranscriptSession c = session(QStringLiteral("c"), utc(QStringLiteral("2026-03-12T01:00:00Z")));
    TranscriptSession d = session(QStringLiteral("d"), utc(QStringLiteral("2026-02-10T01:00:00Z")));
    // Equal starts are listed by name: a's before b's.
    a.id = QUuid(QStringLiteral("10000000-0000-4000-8000-000000000000"));
    b.id = QUuid(QStringLiteral("20000000-0000-4000-8000-000000000000"));
    saveAll({a, b, c, d});
    auto window = makeWindow();
    window->resize(MainWindow::minimumWidth, MainWindow::minimumHeight);
    showLoaded(*window, *m_history);
    SessionListView &list = window->sessionList();
    QCOMPARE(kinds(list.rows()).mid(1),
             (QStringList{QStringLiteral("M:2026年3月/3"), QStringLiteral("D:2026-03-12T15:00:00Z/2"),
                          QStringLiteral("S:b"), QStringLiteral("S:a"), QStringLiteral("D:2026-03-11T15:00:00Z/1"),
                          QStringLiteral("S:c"), QStringLiteral("M:2026年2月/1"),
                          QStringLiteral("D:2026-02-09T15:00:00Z/1"), QStringLiteral("S:d")}));
    // b is opened and made the current row before the change. None of the changes touches b, so
    // its selection, its current row and its view must all survive.
    window->select(MainWindow::Selection::of(b.id));
    waitForDetail(*window);
    list.setCurrentIndex(list.model()->index(3, 0)); // b's row
    const int built = m_probe.built;
    // The address of each session's row before the change. Afterwards every session but the
    // changed one has to be shown by the same object.
    QHash<QUuid, const SessionRow *> before;
    for (const SidebarRow &row : list.rows()) {
        if (row.session)
            before.insert(row.session->id, row.session.get());
    }
    const int heightOfA = list.visualRect(list.model()->index(4, 0)).height();
    // A model reset would throw away the current row and the scroll position. Changes must arrive
    // as inserted, removed or changed rows, so this has to stay empty.
    QSignalSpy resets(list.model(), &QAbstractItemModel::modelReset);

    QUuid changed;
    if (change == u"title") {
        changed = a.id;
        QVERIFY(m_history->update(a.id, [](TranscriptSession &r) { r.title = QStringLiteral("a2"); }));
    } else if (change == u"start to the 12th") {
        changed = a.id;
        QVERIFY(m_history->update(
            a.id, [](TranscriptSession &r) { r.startedAt = utc(QStringLiteral("2026-03-12T05:00:00Z")); }));
    } else if (change == u"start to b's") {
        changed = a.id;
        QVERIFY(m_history->update(a.id, [&b](TranscriptSession &r) { r.startedAt = b.startedAt; }));
    } else if (change == u"c to February") {
        changed = c.id;
        QVERIFY(m_history->update(
            c.id, [](TranscriptSession &r) { r.startedAt = utc(QStringLiteral("2026-02-10T05:00:00Z")); }));
    } else if (change == u"remove c") {
        changed = c.id;
        m_history->remove(c.id);
    } else if (change == u"remove d") {
        changed = d.id;
        m_history->remove(d.id);
    } else if (change.startsWith(u"add ")) {
        const QString title = change.mid(4);
        // e starts at 02:00, between a at 01:00 and b at 03:00, and lands between them. f opens
        // April above all the others, and g opens January below them.
        const QString start = title == u"e" ? QStringLiteral("2026-03-13T02:00:00Z")
            : title == u"f"                 ? QStringLiteral("2026-04-02T01:00:00Z")
                                            : QStringLiteral("2026-01-05T01:00:00Z");
        const TranscriptSession added = session(title, utc(start));
        changed = added.id;
        QVERIFY(m_history->add(added));
    } else if (change == u"attendees") {
        changed = a.id;
        QVERIFY(
            m_history->update(a.id, [](TranscriptSession &r) { r.attendees = QStringList{QStringLiteral("佐藤")}; }));
    }
    QCoreApplication::processEvents(); // the layout the change asked for

    QCOMPARE(kinds(list.rows()).mid(1).join(u'|'), after);
    // What a list built from the whole history shows.
    auto fresh = makeWindow();
    // The list that was changed step by step must equal one built from the whole history in its
    // present state, so nothing may drift apart over such changes.
    QCOMPARE(kinds(list.rows()), kinds(fresh->sessionList().rows()));
    QCOMPARE(resets.size(), 0);
    // Still the one read from the moment the window appeared: no change made the window or the
    // history go through all the files again.
    QCOMPARE(window->reloadCount(), 1);
    QCOMPARE(m_history->loadCount(), 1);
    for (const SidebarRow &row : list.rows()) {
        if (row.session && row.session->id != changed)
            QCOMPARE(row.session.get(), before.value(row.session->id));
    }
    // The selection and the current row stay with b; its view is not built again.
    QCOMPARE(window->selection(), MainWindow::Selection::of(b.id));
    QCOMPARE(list.selectedSession(), std::optional<QUuid>(b.id));
    QVERIFY(list.currentIndex().isValid());
    QCOMPARE(list.rows().at(list.currentIndex().row()).session->id, b.id);
    QCOMPARE(m_probe.built, built);
    if (change == u"attendees") {
        // `after` leaves out the live row, so a position in it is one less than the row in the
        // list.
        const int row = int(after.split(u'|').indexOf(QStringLiteral("S:a"))) + 1;
        QVERIFY(list.visualRect(list.model()->index(row, 0)).height() > heightOfA);
        // Laid out as a fresh list lays it out, the rows under it too.
        fresh->resize(window->size());
        fresh->show();
        QVERIFY(QTest::qWaitForWindowExposed(fresh.get()));
        for (int i = 0; i < list.model()->rowCount(); ++i)
            QCOMPARE(list.visualRect(list.model()->index(i, 0)).height(),
                     fresh->sessionList().visualRect(fresh->sessionList().model()->index(i, 0)).height());
        QVERIFY(test::saveShots(*window, QStringLiteral("mainwindow-list-attendees-added")));
    }
}

void TestMainWindow::editedTitleMovesNothingElse()
{
    // A long history scrolled down: a title edit repaints that one row; nothing is inserted,
    // removed or laid out anew, and the list stays where it was scrolled to.
    QList<TranscriptSession> many;
    // One session on each of 24 days, the day written with two digits because the date is parsed
    // as ISO text. Every session has its own day header, which makes the list long enough to
    // scroll.
    for (int day = 1; day <= 24; ++day)
        many.append(session(QStringLiteral("3月%1日").arg(day),
                            utc(QStringLiteral("2026-03-%1T01:00:00Z").arg(day, 2, 10, QLatin1Char('0')))));
    saveAll(many);
    auto window = makeWindow();
    window->resize(MainWindow::minimumWidth, MainWindow::minimumHeight);
    showLoaded(*window, *m_history);
    SessionListView &list = window->sessionList();
    list.verticalScrollBar()->setValue(list.verticalScrollBar()->maximum() / 2);
    const int scroll = list.verticalScrollBar()->value();
    QVERIFY(scroll > 0);
    // Picks whatever row lies at the middle of the view. If that is a header the loop moves down
    // to the next session, which is close by since a day's header is followed by its session.
    const QModelIndex shown = list.indexAt(QPoint(20, list.viewport()->height() / 2));
    QVERIFY(shown.isValid());
    int row = shown.row();
    while (list.rows().at(row).kind != SidebarRow::Kind::Session)
        ++row;
    const QUuid edited = list.rows().at(row).session->id;
    list.setCurrentIndex(list.model()->index(row, 0));
    const QRect place = list.visualRect(list.model()->index(row, 0));
    // A copy taken before the edit. Afterwards every row but the edited one is compared with it,
    // so a change that spills over into a neighbour or a header is noticed.
    const QList<SidebarRow> before = list.rows();

    QSignalSpy resets(list.model(), &QAbstractItemModel::modelReset);
    QSignalSpy inserted(list.model(), &QAbstractItemModel::rowsInserted);
    QSignalSpy removed(list.model(), &QAbstractItemModel::rowsRemoved);
    QSignalSpy changed(list.model(), &QAbstractItemModel::dataChanged);
    QVERIFY(m_history->update(edited, [](TranscriptSession &r) { r.title = QStringLiteral("改名した件名"); }));
    QCoreApplication::processEvents();

    QCOMPARE(resets.size() + inserted.size() + removed.size(), 0);
    // One notice of changed data, and it covers just this row from first to last index. A wider
    // range would have the view repaint rows that did not change.
    QCOMPARE(changed.size(), 1);
    QCOMPARE(changed.first().at(0).toModelIndex().row(), row);
    QCOMPARE(changed.first().at(1).toModelIndex().row(), row);
    QCOMPARE(list.rows().size(), before.size());
    for (int i = 0; i < before.size(); ++i) {
        if (i != row)
            QVERIFY2(list.rows().at(i) == before.at(i), qPrintable(QString::number(i)));
    }
    QCOMPARE(list.rows().at(row).session->title, QStringLiteral("改名した件名"));
    QCOMPARE(list.model()->index(row, 0).data(Qt::AccessibleTextRole).toString(), QStringLiteral("10:00 改名した件名"));
    // The scroll position and the place of the row are checked together with the current row: any
    // of them would move if the list were laid out anew.
    QCOMPARE(list.verticalScrollBar()->value(), scroll);
    QCOMPARE(list.visualRect(list.model()->index(row, 0)), place);
    QCOMPARE(list.currentIndex().row(), row);
    QVERIFY(test::saveShots(*window, QStringLiteral("mainwindow-list-title-edited")));
}

void TestMainWindow::searchFollowsOneSession_data()
{
    // The history: b and a on 13 March (local) with the word in a line, c on 12 March without.
    QTest::addColumn<QString>("change");
    QTest::addColumn<QString>("after"); // the rows under the live row, joined by "|"
    // The new title adds c as a third session, but no line of it contains the word. The summary
    // therefore still speaks of two lines, and c's row has zero hits and no excerpt.
    QTest::newRow("a title that now matches")
        << "c title"
        << "sum:2 件の発話が 3 件の履歴に一致|day:d:2026-03-12T15:00:00Z|R:b/1|snip|R:a/1|snip|"
           "day:d:2026-03-11T15:00:00Z|R:予算c/0";
    QTest::newRow("a line that no longer matches")
        << "a line"
        << "sum:1 件の発話が 1 件の履歴に一致|day:d:2026-03-12T15:00:00Z|R:b/1|snip";
    QTest::newRow("more hits") << "b lines"
                               << "sum:4 件の発話が 2 件の履歴に一致|day:d:2026-03-12T15:00:00Z|R:b/3|snip|snip|snip|"
                                  "R:a/1|snip";
    QTest::newRow("a session that does not match")
        << "c rename"
        << "sum:2 件の発話が 2 件の履歴に一致|day:d:2026-03-12T15:00:00Z|R:b/1|snip|R:a/1|snip";
    // The summary, the day and the remaining results are all worked out again: one line and one
    // session are left, and the day stays because a is still on it.
    QTest::newRow("a result removed") << "remove b"
                                      << "sum:1 件の発話が 1 件の履歴に一致|day:d:2026-03-12T15:00:00Z|R:a/1|snip";
    QTest::newRow("a matching session added, before its equal start")
        << "add"
        << "sum:3 件の発話が 3 件の履歴に一致|day:d:2026-03-12T15:00:00Z|R:b/1|snip|R:e/1|snip|R:a/1|snip";
    QTest::newRow("a result moved to another day")
        << "b to the 12th"
        << "sum:2 件の発話が 2 "
           "件の履歴に一致|day:d:2026-03-12T15:00:00Z|R:a/1|snip|day:d:2026-03-11T15:00:00Z|R:b/1|snip";
}

void TestMainWindow::equalStartsKeepOneOrder_data()
{
    QTest::addColumn<QString>("id"); // of the session saved while the list is shown
    // The three rows place the new session before, between and after two others with fixed ids, so
    // an insertion that always goes to one end of the equal starts would fail in at least one of
    // them.
    QTest::newRow("its name before the others") << "10000000-0000-4000-8000-000000000000";
    QTest::newRow("its name between") << "60000000-0000-4000-8000-000000000000";
    QTest::newRow("its name after the others") << "c0000000-0000-4000-8000-000000000000";
}

// A session saved with the start of others is shown, and held, where the next listing of the
// history puts it: equal starts in the order of their names.
void TestMainWindow::equalStartsKeepOneOrder()
{
    QFETCH(QString, id);
    const QDateTime start = utc(QStringLiteral("2026-03-13T01:00:00Z"));
    TranscriptSession a = session(QStringLiteral("a"), start);
    a.id = QUuid(QStringLiteral("40000000-0000-4000-8000-000000000000"));
    TranscriptSession b = session(QStringLiteral("b"), start);
    b.id = QUuid(QStringLiteral("80000000-0000-4000-8000-000000000000"));
    // Saved in the reverse of the order expected, so the order of writing cannot be what puts a
    // before b.
    saveAll({b, a});
    auto window = makeWindow();
    showLoaded(*window, *m_history);
    TranscriptSession added = session(QStringLiteral("added"), start);
    added.id = QUuid(id);
    QVERIFY(m_history->add(added));
    QCoreApplication::processEvents();
    // The order inside the history itself, apart from the rows of the list. Both are noted before
    // the reload and must be the same after it.
    const auto held = [this] {
        QStringList titles;
        for (const SessionIndexRow &row : m_history->sessions())
            titles << row.title;
        return titles;
    };
    const QStringList live = kinds(window->sessionList().rows());
    const QStringList heldLive = held();
    // The added session has to be on the disk before the folder is read again, or the reload would
    // compare with a state that lacks it.
    SessionPersistence::waitForSessionWrites();
    reloadAndWait(*window, *m_history);
    QCoreApplication::processEvents();
    QCOMPARE(held(), heldLive);
    QCOMPARE(kinds(window->sessionList().rows()), live);
    QCOMPARE(kinds(makeWindow()->sessionList().rows()), live);
}

void TestMainWindow::excerptMarksKeepContrast_data()
{
    QTest::addColumn<bool>("dark");
    QTest::newRow("light") << false;
    QTest::newRow("dark") << true;
}

// A search result's excerpt as painted: the matched text against its mark at 4.5:1 at least, in
// either appearance. The mark's fill is the colour most of the excerpt's ink has (the match fills
// the excerpt), its text the colour farthest from that within the mark.
void TestMainWindow::excerptMarksKeepContrast()
{
    QFETCH(bool, dark);
    saveAll({session(QStringLiteral("会議"), utc(QStringLiteral("2026-03-13T01:00:00Z")),
                     {QStringLiteral("予算予算予算予算予算予算")})});
    // Set before the window is made, so that its rows are painted in the appearance under test
    // from the start.
    test::useAppearance(dark);
    auto window = makeWindow();
    showLoaded(*window, *m_history);
    window->search().setText(QStringLiteral("予算"));
    m_clock->advanceSeconds(0.25);
    waitForSearch(*window);
    SessionListView &list = window->sessionList();
    int snippet = -1;
    for (int i = 0; i < list.rows().size(); ++i) {
        if (list.rows().at(i).kind == SidebarRow::Kind::Snippet)
            snippet = i;
    }
    QVERIFY(snippet >= 0);
    QApplication::processEvents();
    const QRect row = list.visualRect(list.model()->index(snippet, 0));
    const QImage painted = list.viewport()->grab().toImage();
    // The picture has been taken, so the light appearance is put back here, before the first check
    // that could leave the test early and hand the dark one to the tests after it.
    test::useAppearance(false);
    // A pixel near the right end of the row at half its height stands for the background; the
    // excerpt is too short to reach it. All pixels of this colour are left out of the count below.
    const QRgb background = painted.pixel(row.right() - 2, row.center().y());
    QHash<QRgb, int> counts;
    for (int y = row.top(); y <= row.bottom(); ++y) {
        for (int x = row.left(); x <= row.right(); ++x) {
            if (painted.pixel(x, y) != background)
                ++counts[painted.pixel(x, y)];
        }
    }
    QVERIFY(!counts.isEmpty());
    // Starts from some entry and moves to the one with the highest count. The text is repeated so
    // that its mark covers most of what is painted, which makes the fill the most frequent colour.
    QRgb fill = counts.cbegin().key();
    for (auto it = counts.cbegin(); it != counts.cend(); ++it) {
        if (it.value() > counts.value(fill))
            fill = it.key();
    }
    // Grows pixel by pixel into the smallest rectangle that holds every pixel of the fill. The
    // text is then looked for only inside it.
    QRect mark;
    for (int y = row.top(); y <= row.bottom(); ++y) {
        for (int x = row.left(); x <= row.right(); ++x) {
            if (painted.pixel(x, y) == fill)
                mark |= QRect(x, y, 1, 1);
        }
    }
    double best = 0;
    QColor text;
    for (int y = mark.top(); y <= mark.bottom(); ++y) {
        for (int x = mark.left(); x <= mark.right(); ++x) {
            const QColor colour = QColor::fromRgb(painted.pixel(x, y));
            // The edges of the letters are blended with the fill and have less contrast than the
            // letters themselves. The highest ratio found is therefore that of the solid text
            // colour.
            if (const double ratio = contrast(colour, QColor::fromRgb(fill)); ratio > best) {
                best = ratio;
                text = colour;
            }
        }
    }
    QVERIFY2(best >= 4.5,
             qPrintable(QStringLiteral("%1 on %2: %3").arg(text.name(), QColor::fromRgb(fill).name()).arg(best)));
}

void TestMainWindow::searchFollowsOneSession()
{
    // While the search shows results, a change of one session matches that one again: the
    // results are those a search of the whole history finds, without a new pause.
    QFETCH(QString, change);
    QFETCH(QString, after);
    TranscriptSession a =
        session(QStringLiteral("a"), utc(QStringLiteral("2026-03-13T01:00:00Z")), {QStringLiteral("予算の話")});
    TranscriptSession b = session(QStringLiteral("b"), utc(QStringLiteral("2026-03-13T03:00:00Z")),
                                  {QStringLiteral("来期の予算"), QStringLiteral("雑談")});
    TranscriptSession c =
        session(QStringLiteral("c"), utc(QStringLiteral("2026-03-12T01:00:00Z")), {QStringLiteral("関係ない")});
    // a and b have one matching line each and c has none. The changes below then cover a session
    // that joins the results, one that leaves them and one that never was in them.
    saveAll({a, b, c});
    auto window = makeWindow();
    showLoaded(*window, *m_history);
    window->search().setText(QStringLiteral("予算"));
    m_clock->advanceSeconds(0.25);
    waitForSearch(*window);
    SessionListView &list = window->sessionList();
    QCOMPARE(kinds(list.rows()).mid(1),
             (QStringList{QStringLiteral("sum:2 件の発話が 2 件の履歴に一致"),
                          QStringLiteral("day:d:2026-03-12T15:00:00Z"), QStringLiteral("R:b/1"), QStringLiteral("snip"),
                          QStringLiteral("R:a/1"), QStringLiteral("snip")}));
    // A result is opened before the change so that its selection can be checked afterwards; even
    // the change that takes a out of the results must not close it.
    window->select(MainWindow::Selection::of(a.id));
    waitForDetail(*window);
    QSignalSpy resets(list.model(), &QAbstractItemModel::modelReset);

    if (change == u"c title") {
        QVERIFY(m_history->update(c.id, [](TranscriptSession &r) { r.title = QStringLiteral("予算c"); }));
    } else if (change == u"a line") {
        QVERIFY(
            m_history->update(a.id, [](TranscriptSession &r) { r.segments.first().text = QStringLiteral("別の話"); }));
    } else if (change == u"b lines") {
        QVERIFY(m_history->update(b.id, [](TranscriptSession &r) {
            r.segments.last().text = QStringLiteral("予算の上限");
            r.segments.append(TranscriptSegment::make(QStringLiteral("予算案"), r.engine, 2.0, 3.0, r.startedAt, 0));
        }));
    } else if (change == u"c rename") {
        QVERIFY(m_history->update(c.id, [](TranscriptSession &r) { r.title = QStringLiteral("c2"); }));
    } else if (change == u"remove b") {
        m_history->remove(b.id);
    } else if (change == u"add") {
        // Saved after a with a's start and a name before a's: the history lists it before a.
        TranscriptSession e = session(QStringLiteral("e"), a.startedAt, {QStringLiteral("予算")});
        // The smallest id a test is likely to meet, so that it comes before the random id of a,
        // whose start it shares.
        e.id = QUuid(QStringLiteral("00000000-0000-4000-8000-000000000001"));
        QVERIFY(m_history->add(e));
    } else if (change == u"b to the 12th") {
        QVERIFY(m_history->update(
            b.id, [](TranscriptSession &r) { r.startedAt = utc(QStringLiteral("2026-03-12T03:00:00Z")); }));
    }
    QCoreApplication::processEvents();
    waitForSearch(*window);

    QCOMPARE(kinds(list.rows()).mid(1).join(u'|'), after);
    // No timer waits on the clock, so the new results did not come from a search of the whole list
    // that was put off by another pause.
    QCOMPARE(m_clock->pendingTimers(), 0); // no new pause
    QCOMPARE(resets.size(), 0);
    QCOMPARE(window->selection(), MainWindow::Selection::of(a.id));
    // What a search of the whole history finds.
    QList<TranscriptSession> records; // in the history's order
    // The records are loaded from their files in the order of the history, and a second panel with
    // an index of its own searches them. Its rows are the measure for those kept up to date one
    // session at a time.
    for (const SessionIndexRow &row : m_history->sessions())
        records.append(*SessionPersistence::load(row.id));
    IndexedPanel indexed(*m_settings, *m_clock, records);
    HistorySearchPanel &whole = indexed.panel;
    whole.setText(QStringLiteral("予算"));
    m_clock->advanceSeconds(0.25);
    settle(whole);
    QCOMPARE(kinds(list.rows()).mid(1), kinds(whole.rows()));
    // Emptying the field shows the months as the history holds them now.
    window->search().setText(QString());
    auto fresh = makeWindow();
    QCOMPARE(kinds(list.rows()), kinds(fresh->sessionList().rows()));
}

void TestMainWindow::searchTakesAChangeMadeWhileItRuns()
{
    // A session changed while the whole list is searched (the search may have read it before the
    // change) is matched again once the search is done.
    TranscriptSession a =
        session(QStringLiteral("a"), utc(QStringLiteral("2026-03-13T01:00:00Z")), {QStringLiteral("予算の話")});
    TranscriptSession b =
        session(QStringLiteral("b"), utc(QStringLiteral("2026-03-12T01:00:00Z")), {QStringLiteral("関係ない")});
    saveAll({a, b});
    auto window = makeWindow();
    showLoaded(*window, *m_history);
    window->search().setText(QStringLiteral("予算"));
    // The search's work waits for a thread of the pool until the change is made.
    test::PoolHold hold;
    // The order of these steps makes the case: the pool is blocked, the pause ends and the search
    // is queued, then b changes, and only then may the search run. The final rows must show b
    // although the query was asked before it matched.
    hold.occupy();
    m_clock->advanceSeconds(0.25);
    QVERIFY(!window->isSearchReady()); // under way on the pool
    QVERIFY(m_history->update(b.id, [](TranscriptSession &r) { r.segments.first().text = QStringLiteral("予算案"); }));
    hold.release();
    waitForSearch(*window);
    QCOMPARE(
        kinds(window->sessionList().rows()).mid(1),
        (QStringList{QStringLiteral("sum:2 件の発話が 2 件の履歴に一致"), QStringLiteral("day:d:2026-03-12T15:00:00Z"),
                     QStringLiteral("R:a/1"), QStringLiteral("snip"), QStringLiteral("day:d:2026-03-11T15:00:00Z"),
                     QStringLiteral("R:b/1"), QStringLiteral("snip")}));
}

void TestMainWindow::searchWhileTheHistoryIsRead_data()
{
    QTest::addColumn<bool>("english");
    QTest::newRow("ja") << false;
    QTest::newRow("en") << true;
}

void TestMainWindow::searchWhileTheHistoryIsRead()
{
    // A first start without an index: the files are read while the window is up. A session the
    // history holds already (written as it starts) is listed, the others come later.
    QFETCH(bool, english);
    // Set before the window is made, since the texts of the summary and the note are compared in
    // this language.
    Catalogue::setEnglish(english);
    const QList<TranscriptSession> sessions{
        session(QStringLiteral("a"), utc(QStringLiteral("2026-03-13T02:00:00Z")), {QStringLiteral("予算の件")}),
        session(QStringLiteral("b"), utc(QStringLiteral("2026-03-12T02:00:00Z")), {QStringLiteral("来期の予算")}),
        session(QStringLiteral("c"), utc(QStringLiteral("2026-03-11T02:00:00Z")), {QStringLiteral("予算は据え置き")})};
    saveAll(sessions);
    m_history->listEarly(); // as the program starts
    // A change that alters nothing still makes the history take this one session in. It is then
    // listed while the other two files have not been read yet.
    QVERIFY(m_history->update(sessions.first().id, [](TranscriptSession &) {}));
    auto window = makeWindow();
    window->resize(MainWindow::minimumWidth, MainWindow::minimumHeight);
    const QString reading = english
        ? QStringLiteral("note:The history is still being read; these results will be updated when it is done")
        : QStringLiteral("note:履歴をまだ読み込んでいます。読み込みが終わると結果を更新します");
    const QString one = english ? QStringLiteral("sum:1 lines in 1 sessions match")
                                : QStringLiteral("sum:1 件の発話が 1 件の履歴に一致");
    const QString all = english ? QStringLiteral("sum:3 lines in 3 sessions match")
                                : QStringLiteral("sum:3 件の発話が 3 件の履歴に一致");

    window->search().setText(QStringLiteral("予算"));
    m_clock->advanceSeconds(0.25);
    waitForSearch(*window);
    // What was found so far, and that more may come.
    QCOMPARE(kinds(window->sessionList().rows()).mid(1, 4),
             (QStringList{one, reading, QStringLiteral("day:d:2026-03-12T15:00:00Z"), QStringLiteral("R:a/1")}));
    // Says the same as the note does, but for code: the results are right for what has been read
    // and may still grow.
    QVERIFY(!window->search().resultsAreWhole());
    {
        // On the screen while the folder is still read (the pool that reads it held meanwhile).
        test::PoolHold hold;
        // Keeps the reading of the folder from finishing while the window is shown and
        // photographed. The summary and the note have to stand unchanged for that whole time.
        hold.occupy();
        window->show();
        const bool exposed = QTest::qWaitForWindowExposed(window.get());
        const bool shot = test::saveShots(*window,
                                          QStringLiteral("mainwindow-search-while-reading-")
                                              + (english ? QStringLiteral("en") : QStringLiteral("ja")));
        QCOMPARE(kinds(window->sessionList().rows()).mid(1, 2), (QStringList{one, reading}));
        hold.release();
        QVERIFY(exposed);
        QVERIFY(shot);
    }
    // Once every file is read, the query is searched again over the whole history.
    QVERIFY(test::spinUntil([this] { return !m_history->isLoading(); }));
    waitForSearch(*window);
    const QStringList rows = kinds(window->sessionList().rows());
    // The query was typed once and is not touched again. The count of three shows that the panel
    // repeated the search by itself when the history was complete.
    QCOMPARE(rows.value(1), all);
    QVERIFY2(rows.filter(QStringLiteral("note:")).isEmpty(), qPrintable(rows.join(u'|')));
    // The results come latest first: the 13th, the 12th and the 11th, in spite of a having been
    // found long before the others.
    QCOMPARE(rows.filter(QStringLiteral("R:")),
             (QStringList{QStringLiteral("R:a/1"), QStringLiteral("R:b/1"), QStringLiteral("R:c/1")}));
    QVERIFY(window->search().resultsAreWhole());
    Catalogue::setEnglish(false);
}

void TestMainWindow::newerQueriesSupersedeOlderOnes()
{
    // Queries after one another, each after its pause: once one's results are shown, no older
    // query's are shown again, and the last one's stay.
    QList<TranscriptSession> sessions;
    // Forty sessions one second apart, all matching each of the first three queries. This gives
    // the searches something to do, so one can still be running when the next begins.
    for (int i = 0; i < 40; ++i)
        sessions.append(session(QStringLiteral("s%1").arg(i), utc(QStringLiteral("2026-03-13T01:00:00Z")).addSecs(i),
                                {QStringLiteral("予算 %1 の review").arg(i), QStringLiteral("来期の計画")}));
    IndexedPanel indexed(*m_settings, *m_clock, sessions);
    HistorySearchPanel &panel = indexed.panel;
    QStringList shown;
    connect(&panel, &HistorySearchPanel::resultsChanged, &panel, [&] { shown << panel.query(); });
    const QStringList queries{QStringLiteral("予算"), QStringLiteral("review"), QStringLiteral("計画"),
                              QStringLiteral("予算 review 1")};
    // There is no wait between the queries. Each one starts at the end of its pause whether or not
    // the one before has answered, which is the situation in which an old answer could arrive
    // late.
    for (const QString &query : queries) {
        panel.setText(query);
        m_clock->advanceSeconds(0.25);
    }
    settle(panel);
    QCOMPARE(panel.query(), queries.last());
    QVERIFY(!shown.isEmpty());
    QCOMPARE(shown.last(), queries.last());
    // The positions of the shown queries must rise strictly. An older query after a newer one
    // would fail here, and so would the same one shown twice. Leaving some out is allowed, as not
    // every query needs to be shown.
    for (qsizetype i = 1; i < shown.size(); ++i)
        QVERIFY2(queries.indexOf(shown[i - 1]) < queries.indexOf(shown[i]), qPrintable(shown.join(u',')));
    // What the last query alone finds.
    IndexedPanel alone(*m_settings, *m_clock, sessions);
    // A second panel that has never seen the earlier queries. Equal rows mean that nothing of
    // those queries is left in the results of the last one.
    alone.panel.setText(queries.last());
    m_clock->advanceSeconds(0.25);
    settle(alone.panel);
    QCOMPARE(kinds(panel.rows()), kinds(alone.panel.rows()));
    QCOMPARE(panel.results().size(), HistorySearch::results(sessions, queries.last()).size());
    QVERIFY(!panel.results().isEmpty());
}

void TestMainWindow::excerptsFollowTheFirstScreen()
{
    // More results than the first screen: all of them with their exact hit counts at once, the
    // first screen's excerpts with them, the others' right after, in the list's order.
    const qsizetype count = HistorySearchPanel::firstScreen + 7;
    QList<TranscriptSession> sessions;
    // Each session starts one second before the one in front of it, so the order of this list is
    // already the newest-first order of the results, and the loop below can compare them by index.
    for (qsizetype i = 0; i < count; ++i)
        sessions.append(
            session(QStringLiteral("s%1").arg(i), utc(QStringLiteral("2026-03-13T01:00:00Z")).addSecs(-i),
                    {QStringLiteral("予算 %1").arg(i), QStringLiteral("別の話"), QStringLiteral("予算の上限")}));
    IndexedPanel indexed(*m_settings, *m_clock, sessions);
    HistorySearchPanel &panel = indexed.panel;
    QList<qsizetype> excerpted;
    QList<qsizetype> hits;
    // Notes with each signal how many results have their excerpts by then and how many hits are
    // counted in all.
    connect(&panel, &HistorySearchPanel::resultsChanged, &panel, [&] {
        excerpted << std::count_if(panel.results().cbegin(), panel.results().cend(),
                                   [](const HistorySearchPanel::Result &r) { return r.excerpted; });
        hits << panel.totalHits();
    });
    panel.setText(QStringLiteral("予算"));
    m_clock->advanceSeconds(0.25);
    settle(panel);
    // A single entry: the results were announced once, when the first screen was ready. The
    // excerpts of the other seven are filled in after it without another such signal, and the loop
    // below finds them in place.
    QCOMPARE(excerpted, QList<qsizetype>{HistorySearchPanel::firstScreen});
    // Two of the three lines of each session match. The total is complete from the beginning,
    // although most of the excerpts past the first screen are not there yet.
    QCOMPARE(hits, QList<qsizetype>{2 * count});
    QCOMPARE(panel.results().size(), count);
    for (qsizetype i = 0; i < count; ++i) {
        const HistorySearchPanel::Result &result = panel.results()[i];
        QCOMPARE(result.row->id, sessions[i].id); // newest first
        QVERIFY(result.excerpted);
        QCOMPARE(result.snippets.size(), 2);
        QCOMPARE(result.snippets.first().text, QStringLiteral("予算 %1").arg(i));
    }
    // The rows are those of a search of the records.
    const QList<HistorySearch::Result> records = HistorySearch::results(sessions, QStringLiteral("予算"));
    QCOMPARE(records.size(), count);
    for (qsizetype i = 0; i < count; ++i) {
        // The counts and excerpts must be the same as those found by going through the whole
        // records, for the first screen and for the results filled in later.
        QCOMPARE(panel.results()[i].hitCount, records[i].hitCount);
        QCOMPARE(panel.results()[i].snippets, records[i].snippets);
    }
}

void TestMainWindow::deleteFlow()
{
    TranscriptSession open = session(QStringLiteral("open"), utc(QStringLiteral("2026-03-13T01:00:00Z")));
    TranscriptSession other = session(QStringLiteral("other"), utc(QStringLiteral("2026-03-12T01:00:00Z")));
    saveAll({open, other});
    // The file is named by the session's id in capitals without braces. The path is built by hand
    // here, so the test also holds the naming to this form.
    const QString openFile = SessionPersistence::directory() + QLatin1Char('/')
        + open.id.toString(QUuid::WithoutBraces).toUpper() + QStringLiteral(".json");
    auto window = makeWindow();
    showLoaded(*window, *m_history);
    window->select(MainWindow::Selection::of(open.id));
    waitForDetail(*window);
    QCOMPARE(window->detailWidget()->objectName(), QStringLiteral("history"));

    // Cancel leaves the record and clears the request.
    window->requestDelete(*std::find_if(window->sessions().cbegin(), window->sessions().cend(),
                                        [&](const SessionIndexRow &s) { return s.id == other.id; }));
    QVERIFY(window->pendingDelete());
    QMessageBox *box = window->deleteConfirmation();
    QCOMPARE(box->text(), QStringLiteral("この履歴を削除しますか?"));
    QCOMPARE(box->informativeText(),
             QStringLiteral("「other」の文字起こし・AI相談・サジェスト・録音音声をすべて削除します。元に戻せません。"));
    box->button(QMessageBox::NoButton); // no standard buttons
    QPushButton *cancel = nullptr;
    QPushButton *remove = nullptr;
    // The buttons are found by their labels, as they are the dialog's own and not standard ones
    // that could be asked for by role or name.
    for (QAbstractButton *button : box->buttons()) {
        if (button->text() == u"キャンセル")
            cancel = qobject_cast<QPushButton *>(button);
        if (button->text() == u"削除(音声も含む)")
            remove = qobject_cast<QPushButton *>(button);
    }
    QVERIFY(cancel && remove);
    QCOMPARE(box->buttonRole(remove), QMessageBox::DestructiveRole);
    cancel->click();
    // The window may deal with the dialog's end on a later turn, so events are processed before
    // the request is checked to be gone.
    QCoreApplication::processEvents();
    QVERIFY(!window->pendingDelete());
    QCOMPARE(window->sessions().size(), 2);

    // Deleting another record leaves the selection alone.
    window->requestDelete(window->sessions().last());
    for (QAbstractButton *button : window->deleteConfirmation()->buttons()) {
        if (button->text() == u"削除(音声も含む)")
            button->click();
    }
    QCoreApplication::processEvents();
    // The other record goes, and the open one stays selected: a deletion changes the selection
    // only when it concerns the session being shown.
    QCOMPARE(window->sessions().size(), 1);
    QCOMPARE(window->selection(), MainWindow::Selection::of(open.id));

    // Deleting the open record (from its own view) removes its file and shows the live view.
    QVERIFY(QFile::exists(openFile));
    QVERIFY(m_probe.lastDelete);
    // The delete command of the view itself. It must lead to the same question as the list's menu
    // does, and nothing is deleted before the answer.
    m_probe.lastDelete();
    for (QAbstractButton *button : window->deleteConfirmation()->buttons()) {
        if (button->text() == u"削除(音声も含む)")
            button->click();
    }
    QCoreApplication::processEvents();
    QVERIFY(!QFile::exists(openFile));
    QVERIFY(window->sessions().isEmpty());
    QVERIFY(window->selection().isLive());
    QCOMPARE(window->detailWidget()->objectName(), QStringLiteral("live"));

    // A selected record whose file went away shows the missing text and keeps the selection.
    TranscriptSession gone = session(QStringLiteral("gone"), utc(QStringLiteral("2026-03-13T01:00:00Z")));
    saveAll({gone});
    reloadAndWait(*window, *m_history);
    window->select(MainWindow::Selection::of(gone.id));
    waitForDetail(*window);
    // Removes the file behind the history's back, as another program could. The reload then finds
    // the selected session missing; the selection is kept, and the pane says so.
    SessionPersistence::remove(gone);
    reloadAndWait(*window, *m_history);
    QCOMPARE(window->selection(), MainWindow::Selection::of(gone.id));
    QCOMPARE(qobject_cast<QLabel *>(window->detailWidget())->text(), QStringLiteral("セッションが見つかりません"));
}

void TestMainWindow::openingReadsTheFile()
{
    // The window holds rows: a session's record is read from its file when it is opened (on the
    // pool), the pane saying so meanwhile; a file that cannot be read is said and left as it is.
    TranscriptSession fine =
        session(QStringLiteral("fine"), utc(QStringLiteral("2026-03-13T01:00:00Z")), {QStringLiteral("一行目")});
    TranscriptSession broken = session(QStringLiteral("broken"), utc(QStringLiteral("2026-03-12T01:00:00Z")));
    TranscriptSession removed = session(QStringLiteral("removed"), utc(QStringLiteral("2026-03-11T01:00:00Z")));
    saveAll({fine, broken, removed});
    auto window = makeWindow();
    window->resize(MainWindow::minimumWidth, MainWindow::minimumHeight);
    showLoaded(*window, *m_history);
    QVERIFY(!window->openRecord());

    // The checks up to the wait run without any turn of the event loop, so they see the pane as it
    // is right after the selection: a text that says it is reading, and no view built yet.
    window->select(MainWindow::Selection::of(fine.id));
    QVERIFY(window->isReadingSession());
    QCOMPARE(window->detailWidget()->objectName(), QStringLiteral("sessionReading"));
    QCOMPARE(qobject_cast<QLabel *>(window->detailWidget())->text(), QStringLiteral("読み込み中…"));
    QCOMPARE(m_probe.built, 0);
    waitForDetail(*window);
    QCOMPARE(window->detailWidget()->objectName(), QStringLiteral("history"));
    QCOMPARE(m_probe.built, 1);
    QCOMPARE(window->openRecord()->segments.size(), 1);
    QCOMPARE(window->openRecord()->segments.first().text, QStringLiteral("一行目"));

    const QString path = SessionPersistence::directory() + QLatin1Char('/') + SessionPersistence::fileName(broken.id);
    {
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        // JSON that breaks off after a key. The row is still in the list from the earlier read, so
        // the failure appears only when the session is opened.
        file.write("{ \"id\": ");
    }
    window->select(MainWindow::Selection::of(broken.id));
    waitForDetail(*window);
    const auto *said = qobject_cast<QLabel *>(window->detailWidget());
    QVERIFY(said);
    QCOMPARE(said->objectName(), QStringLiteral("sessionReading"));
    QVERIFY2(said->text().startsWith(QStringLiteral("この履歴のファイルを読み込めませんでした(")),
             qPrintable(said->text()));
    QCOMPARE(said->textFormat(), Qt::PlainText);
    // No record is held for a file that cannot be read, so the pane has nothing that could be
    // edited and written back over it.
    QVERIFY(!window->openRecord());
    QFile file(path);
    QVERIFY(file.open(QIODevice::ReadOnly));
    // The damaged file still has the same bytes: opening it neither repaired nor replaced it, and
    // its contents stay there for the user to rescue.
    QCOMPARE(file.readAll(), QByteArray("{ \"id\": "));
    QCOMPARE(m_probe.built, 1);
    QVERIFY(test::saveShots(*window, QStringLiteral("mainwindow-session-unreadable")));
    QVERIFY(Catalogue::setEnglish(true));
    // Another session is selected in between because choosing the one already open would not read
    // it again, and the message has to be made anew in English.
    window->select(MainWindow::Selection::of(fine.id));
    window->select(MainWindow::Selection::of(broken.id));
    waitForDetail(*window);
    QVERIFY(test::saveShots(*window, QStringLiteral("mainwindow-session-unreadable-en")));
    Catalogue::setEnglish(false);

    // A session whose file was removed elsewhere since the list was read says so.
    QVERIFY(
        QFile::remove(SessionPersistence::directory() + QLatin1Char('/') + SessionPersistence::fileName(removed.id)));
    for (const bool english : {false, true}) {
        QVERIFY(Catalogue::setEnglish(english));
        window->select(MainWindow::Selection::of(fine.id));
        window->select(MainWindow::Selection::of(removed.id));
        waitForDetail(*window);
        const auto *gone = qobject_cast<QLabel *>(window->detailWidget());
        QVERIFY(gone);
        QCOMPARE(gone->objectName(), QStringLiteral("sessionReading"));
        QVERIFY2(gone->text().startsWith(english ? QStringLiteral("The file of this session is not there")
                                                 : QStringLiteral("この履歴のファイルが見つかりません。")),
                 qPrintable(gone->text()));
        // The message also names the folder in the form the platform writes paths, so the user
        // knows where the file was expected.
        QVERIFY(gone->text().contains(QDir::toNativeSeparators(SessionPersistence::directory())));
        QVERIFY(test::saveShots(*window,
                                english ? QStringLiteral("mainwindow-session-removed-en")
                                        : QStringLiteral("mainwindow-session-removed")));
    }
    Catalogue::setEnglish(false);
}

void TestMainWindow::aWriteOutranksTheReadBegunBeforeIt()
{
    // A reload reads the open session's file again; a change written here before that read's
    // record comes back is newer than it, and the window keeps the written record.
    TranscriptSession s =
        session(QStringLiteral("会議"), utc(QStringLiteral("2026-03-13T01:00:00Z")), {QStringLiteral("一行目")});
    saveAll({s});
    auto window = makeWindow();
    showLoaded(*window, *m_history);
    window->select(MainWindow::Selection::of(s.id));
    waitForDetail(*window);

    window->reload();
    QVERIFY(test::spinUntil([this] { return !m_history->isLoading(); }));
    // The list has been read, but the open session's own file is still being read in a step of its
    // own. This is the moment in which the write has to happen.
    QVERIFY(window->isReadingSession());
    const int updated = m_probe.updated;
    mainthread::drain(); // the read's first step: the file is read on the pool
    // The pool has finished, so the read has the old contents of the file in hand. Its answer
    // still waits for the main executor, which gets no turn until after the write below.
    QVERIFY(QThreadPool::globalInstance()->waitForDone(10000)); // as it was before the write
    const std::optional<TranscriptSession> written = m_history->update(s.id, [](TranscriptSession &r) {
        r.title = QStringLiteral("書き換えた題");
        r.speakerNames = QMap<QString, QString>{{QStringLiteral("0"), QStringLiteral("山田")}};
    });
    QVERIFY(written);
    // The written record settles the matter at once: the window no longer waits for the read that
    // is under way.
    QVERIFY(!window->isReadingSession());
    mainthread::settle(); // the read's record comes back
    QVERIFY(window->openRecord());
    QCOMPARE(window->openRecord()->title, QStringLiteral("書き換えた題"));
    QCOMPARE(window->openRecord()->speakerNames, written->speakerNames);
    // One update for the write and none for the late answer. A second one would mean that the old
    // title had been put into the pane for a moment or for good.
    QCOMPARE(m_probe.updated, updated + 1); // the pane took the written record, and nothing after it

    // A read begun after the write is taken as usual.
    reloadAndWait(*window, *m_history);
    waitForDetail(*window);
    QCOMPARE(window->openRecord()->title, QStringLiteral("書き換えた題"));
}

void TestMainWindow::searchFocusRebuildsTheSavedView()
{
    TranscriptSession s = session(QStringLiteral("s"), utc(QStringLiteral("2026-03-13T01:00:00Z")),
                                  {QStringLiteral("予算 一"), QStringLiteral("予算 二")});
    saveAll({s});
    auto window = makeWindow();
    showLoaded(*window, *m_history);
    window->search().setText(QStringLiteral("予算"));
    m_clock->advanceSeconds(0.25);
    waitForSearch(*window);
    SessionListView &list = window->sessionList();
    QCOMPARE(kinds(list.rows()).mid(3),
             (QStringList{QStringLiteral("R:s/2"), QStringLiteral("snip"), QStringLiteral("snip")}));
    // The name of the entry that each excerpt leads to. The second line has another name, so
    // choosing its excerpt must bring a new focus.
    const QString first = QStringLiteral("s-") + s.segments[0].id.toString(QUuid::WithoutBraces).toUpper();
    const QString second = QStringLiteral("s-") + s.segments[1].id.toString(QUuid::WithoutBraces).toUpper();
    const QString id = s.id.toString(QUuid::WithoutBraces).toUpper();

    list.activateRow(3); // the result row: its first excerpt
    waitForDetail(*window);
    // The identity joins the session's id and the focused entry with a bar. The window builds a
    // new view when this text changes and keeps the old one while it is the same.
    QCOMPARE(window->detailIdentity(), id + QLatin1Char('|') + first);
    QCOMPARE(m_probe.built, 1);
    QCOMPARE(m_probe.lastFocus, (HistorySearch::Focus{first, QStringLiteral("予算")}));
    // Row 5 is the second excerpt. The record is the same but the focus is not, so the view is
    // made again, this time without a wait because the record has been read already.
    list.activateRow(5); // another excerpt of the same record: a fresh view
    QCOMPARE(window->detailIdentity(), id + QLatin1Char('|') + second);
    QCOMPARE(m_probe.built, 2);
    reloadAndWait(*window, *m_history); // same selection: the view stays
    QCOMPARE(m_probe.built, 2);
    QVERIFY(m_probe.updated >= 1);

    // Emptying the field drops the focus; the same record stays, without a focus.
    window->search().setText(QString());
    QCOMPARE(window->detailIdentity(), id + QLatin1Char('|'));
    // Dropping the focus changes the identity as well, from "id|entry" to "id|", which costs one
    // more view of the same record.
    QCOMPARE(m_probe.built, 3);
    QVERIFY(!m_probe.lastFocus);
    // Choosing the live row keeps the focus; choosing a record in the list clears it.
    window->search().setText(QStringLiteral("予算"));
    m_clock->advanceSeconds(0.25);
    waitForSearch(*window);
    list.activateRow(4);
    list.activateRow(0);
    QVERIFY(window->search().focus());
    window->search().setText(QString());
    window->search().focusOn(first);
    const int builtBefore = m_probe.built;
    // With the field empty the list shows the months again, and row 3 is the session below its
    // month and day. Its record is the one already open, so the new view comes from the focus that
    // was cleared.
    list.activateRow(3); // the session row of the list
    QVERIFY(!window->search().focus());
    QCOMPARE(window->selection(), MainWindow::Selection::of(s.id));
    QCOMPARE(m_probe.built, builtBefore + 1);
}

void TestMainWindow::deletingAResultUpdatesTheResults()
{
    TranscriptSession a = session(QStringLiteral("a"), utc(QStringLiteral("2026-03-13T01:00:00Z")),
                                  {QStringLiteral("予算"), QStringLiteral("予算")});
    TranscriptSession b =
        session(QStringLiteral("b"), utc(QStringLiteral("2026-03-12T01:00:00Z")), {QStringLiteral("予算")});
    saveAll({a, b});
    auto window = makeWindow();
    showLoaded(*window, *m_history);
    window->search().setText(QStringLiteral("予算"));
    m_clock->advanceSeconds(0.25);
    waitForSearch(*window);
    SessionListView &list = window->sessionList();
    QCOMPARE(kinds(list.rows()).value(1), QStringLiteral("sum:3 件の発話が 2 件の履歴に一致"));
    // Sends the signal that the menu of the result row would send, without opening a menu that
    // waits for the mouse.
    Q_EMIT list.deleteRequested(a.id); // the result row's menu
    QVERIFY(window->deleteConfirmation());
    for (QAbstractButton *button : window->deleteConfirmation()->buttons()) {
        if (button->text() == u"削除(音声も含む)")
            button->click();
    }
    QCoreApplication::processEvents();
    // The deleted session is taken out of the results directly. A pending timer would mean that
    // the whole search had been started again instead.
    QCOMPARE(m_clock->pendingTimers(), 0); // no new pause
    QCOMPARE(
        kinds(list.rows()).mid(1),
        (QStringList{QStringLiteral("sum:1 件の発話が 1 件の履歴に一致"), QStringLiteral("day:d:2026-03-11T15:00:00Z"),
                     QStringLiteral("R:b/1"), QStringLiteral("snip")}));
}

void TestMainWindow::monthBarStaysAtTheTop()
{
    QList<TranscriptSession> many;
    // Twenty sessions in each of two months, one a day, so each month takes far more rows than the
    // smallest window can show.
    for (int day = 1; day <= 20; ++day)
        many.append(session(QStringLiteral("3月%1日").arg(day),
                            utc(QStringLiteral("2026-03-%1T01:00:00Z").arg(day, 2, 10, QLatin1Char('0')))));
    for (int day = 1; day <= 20; ++day)
        many.append(session(QStringLiteral("2月%1日").arg(day),
                            utc(QStringLiteral("2026-02-%1T01:00:00Z").arg(day, 2, 10, QLatin1Char('0')))));
    saveAll(many);
    auto window = makeWindow();
    window->resize(MainWindow::minimumWidth, MainWindow::minimumHeight);
    showLoaded(*window, *m_history);
    SessionListView &list = window->sessionList();
    // -1 stands for no pinned bar: at the very top each month's bar is still in its own place.
    QCOMPARE(list.pinnedMonth().first, -1); // every bar in its place
    list.scrollTo(list.model()->index(12, 0), QAbstractItemView::PositionAtTop);
    // March's bar is row 1. Its own place has been scrolled away, and it is drawn at the upper
    // edge over the rows of its month.
    QCOMPARE(list.pinnedMonth().first, 1);
    QCOMPARE(list.pinnedMonth().second.top(), 0);
    QVERIFY(test::saveShots(*window, QStringLiteral("mainwindow-pinned-month")));
    // The next month's bar pushes it out.
    const int february = 1 + 1 + 20 * 2;
    // The live row, March's bar and twenty pairs of day and session come first: 1 + 1 + 40 = 42,
    // so February's bar is row 42.
    QCOMPARE(list.rows().at(february).kind, SidebarRow::Kind::Month);
    // visualRect() measures from the visible part, so the scroll position is added to get the
    // place in the whole list. Ten pixels less put February's bar 10 px below the upper edge, too
    // close for March's bar to fit above it.
    list.verticalScrollBar()->setValue(list.visualRect(list.model()->index(february, 0)).top()
                                       + list.verticalScrollBar()->value() - 10);
    QVERIFY(list.pinnedMonth().second.top() < 0);
    // A click on the pinned bar folds its month.
    list.scrollTo(list.model()->index(12, 0), QAbstractItemView::PositionAtTop);
    QTest::mouseClick(list.viewport(), Qt::LeftButton, {}, QPoint(40, 5));
    // The key is read from the list after the click. Row 1 is March's bar whether it is folded or
    // not, since only the rows below it change.
    QVERIFY(!list.isMonthExpanded(list.rows().at(1).key));
}

void TestMainWindow::wrapUpButtons()
{
    saveAll({session(QStringLiteral("a"), utc(QStringLiteral("2026-03-13T01:00:00Z"))),
             session(QStringLiteral("b"), utc(QStringLiteral("2026-03-12T01:00:00Z")))});
    auto window = makeWindow();
    window->resize(1040, 680);
    showLoaded(*window, *m_history);
    SessionListView &list = window->sessionList();
    QSignalSpy asked(&list, &SessionListView::wrapUpRequested);
    // Row 2 is the header of 13 March, the first day below the live row and the month's bar.
    const QRect button = list.wrapUpButtonRect(2);
    QVERIFY(!button.isEmpty());
    QTest::mouseClick(list.viewport(), Qt::LeftButton, {}, button.center());
    QCOMPARE(asked.size(), 1);
    // The day is passed on as its first instant, which for 13 March in Tokyo is 15:00 UTC on the
    // 12th.
    QCOMPARE(asked.first().first().toDateTime(), utc(QStringLiteral("2026-03-12T15:00:00Z")));
    // The live row, the month and two days with one session each make six. The button lies on the
    // day's header, where a click elsewhere would fold the day.
    QCOMPARE(kinds(list.rows()).size(), 6); // the click did not fold the day

    // A wrap-up of the history runs (without models it ends once the files are read); while it
    // runs for its day, the list takes no other.
    bool seenRunning = false;
    const QMetaObject::Connection during =
        connect(m_history.get(), &HistoryStore::changed, window.get(), [&](HistoryStore::Field field) {
            // The signal reports several fields; only the start of a run for a day is of interest.
            // At its end the key is empty, and the function returns here too.
            if (field != HistoryStore::Field::WrappingUpDayKey || !m_history->wrappingUpDayKey())
                return;
            seenRunning = true;
            QCOMPARE(m_history->wrappingUpDayKey(), QStringLiteral("2026-03-12T15:00:00Z"));
            QVERIFY(!list.isWrapUpEnabled());
            // Row 4 is the header of 12 March. While a run is under way its button must not
            // answer, so the number of requests stays at the one from the first click.
            QTest::mouseClick(list.viewport(), Qt::LeftButton, {}, list.wrapUpButtonRect(4).center());
            QCOMPARE(asked.size(), 1);
            QVERIFY(test::saveShots(*window, QStringLiteral("mainwindow-wrapping-up")));
        });
    auto running = test::startTask(m_history->generateWrapUp(utc(QStringLiteral("2026-03-13T01:00:00Z"))), *m_clock);
    // The run the header's click began and this one: the second returns at once while one runs.
    QVERIFY(test::spinUntil([&] { return running->done && !m_history->isWrappingUp(); }));
    // The function refers to local variables of this test. It is disconnected before the checks
    // that follow, so nothing the history still reports can run it or add to its findings.
    disconnect(during);
    QVERIFY(seenRunning);
    QCOMPARE(asked.size(), 1);
    QVERIFY(list.isWrapUpEnabled());
}

void TestMainWindow::failedWrapUpIsSaid()
{
    // No language model is set up: the day's wrap-up asked from its header stores nothing.
    saveAll({session(QStringLiteral("週次定例"), utc(QStringLiteral("2026-03-13T01:00:00Z")),
                     {QStringLiteral("来期の予算について確認します")}),
             session(QStringLiteral("1on1"), utc(QStringLiteral("2026-03-12T01:00:00Z")),
                     {QStringLiteral("キャリアの話")})});
    // Real session views this time, since the log panel to be opened is part of the live view and
    // the labels of makeWindow() have none.
    test::SessionViewServices rig(*m_settings, *m_store, *m_history, *m_clock);
    rig.withLiveChat();
    MainWindow::Deps deps{*m_settings, *m_store, *m_history, *m_defaults, *m_clock, sessionDetailViews(rig.deps())};
    deps.hasTray = [] { return true; };
    MainWindow window(std::move(deps));
    window.resize(MainWindow::defaultWidth, MainWindow::defaultHeight);
    showLoaded(window, *m_history);
    QVERIFY(!window.wrapUpNotice()->isVisible());
    // unused
    const int sessionsBefore = int(window.sessions().size());

    SessionListView &list = window.sessionList();
    // The real path from the header's button: the click asks for the wrap-up, the run fails for
    // want of a model, and the notice follows some turns later.
    QTest::mouseClick(list.viewport(), Qt::LeftButton, {}, list.wrapUpButtonRect(2).center());
    QVERIFY(test::spinUntil([&window] { return window.wrapUpNotice()->isVisible(); }));
    QVERIFY(!m_history->isWrappingUp());
    QCOMPARE(window.sessions().size(), sessionsBefore);
    // The controller's log has the line, and the window says it under the list.
    QCOMPARE(m_store->logs().last(), QStringLiteral("まとめの生成に失敗しました"));
    QCOMPARE(window.wrapUpNoticeLabel()->text(), QStringLiteral("まとめの生成に失敗しました"));
    QCOMPARE(window.wrapUpNoticeLabel()->textFormat(), Qt::PlainText);
    // The notice sits below the list and does not cover any of its rows.
    QVERIFY(window.wrapUpNotice()->geometry().top() >= list.geometry().bottom());
    QVERIFY(test::saveShots(window, QStringLiteral("mainwindow-wrapup-failed")));

    // Its button opens the live view's log panel with the line.
    window.select(MainWindow::Selection::of(window.sessions().first().id));
    waitForDetail(window);
    // A saved session is open at this point, so the button has to do two things: go to the live
    // view and open the log panel in it. The notice has then served its purpose and goes away.
    window.wrapUpLogButton()->click();
    QVERIFY(window.selection().isLive());
    auto *live = qobject_cast<LiveDetailView *>(window.detailWidget());
    QVERIFY(live);
    QVERIFY(live->logPanel()->isVisible());
    QCOMPARE(live->logPanel()->shownLines().last(), QStringLiteral("まとめの生成に失敗しました"));
    QVERIFY(!window.wrapUpNotice()->isVisible());
    QVERIFY(test::saveShots(window, QStringLiteral("mainwindow-log")));

    // A new run takes the notice away until it ends.
    QTest::mouseClick(list.viewport(), Qt::LeftButton, {}, list.wrapUpButtonRect(4).center());
    // Checked before any turn of the event loop beyond the click itself: the old notice goes at
    // the start of the new run and not when that run has a result.
    QVERIFY(!window.wrapUpNotice()->isVisible());
    QVERIFY(test::spinUntil([&window] { return window.wrapUpNotice()->isVisible(); }));
    // Two runs have failed and each has written its line, so the second failure is logged although
    // the text is the same.
    QCOMPARE(m_store->logs().size(), 2);

    // In English, at the smallest size.
    QVERIFY(Catalogue::setEnglish(true));
    // A second window over the same history, made after the language has changed so that its texts
    // are built in English from the beginning.
    MainWindow::Deps english{*m_settings, *m_store, *m_history, *m_defaults, *m_clock, sessionDetailViews(rig.deps())};
    english.hasTray = [] { return true; };
    MainWindow inEnglish(std::move(english));
    inEnglish.resize(MainWindow::minimumWidth, MainWindow::minimumHeight);
    showLoaded(inEnglish, *m_history);
    QTest::mouseClick(inEnglish.sessionList().viewport(), Qt::LeftButton, {},
                      inEnglish.sessionList().wrapUpButtonRect(2).center());
    QVERIFY(test::spinUntil([&inEnglish] { return inEnglish.wrapUpNotice()->isVisible(); }));
    QCOMPARE(inEnglish.wrapUpNoticeLabel()->text(), QStringLiteral("The wrap-up could not be written"));
    QCOMPARE(inEnglish.wrapUpLogButton()->text(), QStringLiteral("Show log"));
    QVERIFY(test::saveShots(inEnglish, QStringLiteral("mainwindow-wrapup-failed-en")));
    inEnglish.wrapUpLogButton()->click();
    QVERIFY(test::saveShots(inEnglish, QStringLiteral("mainwindow-log-en")));
    QVERIFY(Catalogue::setEnglish(false));
}

void TestMainWindow::closeHidesOrAsks()
{
    auto window = makeWindow();
    showLoaded(*window, *m_history);
    // With a tray there is a way back, so closing only hides the window and no question is put.
    window->close();
    QVERIFY(window->isHidden());
    QVERIFY(!window->quitConfirmation());

    m_hasTray = false;
    showLoaded(*window, *m_history);
    window->close();
    // Without a tray a hidden window could not be reached again. It stays visible while the
    // question is open, and declining it leaves the program running.
    QVERIFY(window->isVisible());
    QMessageBox *box = window->quitConfirmation();
    QVERIFY(box);
    box->reject();
    QCoreApplication::processEvents();
    QCOMPARE(m_quits, 0);
    window->close();
    // The button is found by its label. Only the answer to this second question calls the quit
    // function, so the count goes from 0 to 1.
    for (QAbstractButton *button : window->quitConfirmation()->buttons()) {
        if (button->text() == u"終了")
            button->click();
    }
    QCoreApplication::processEvents();
    QCOMPARE(m_quits, 1);
}

void TestMainWindow::frameIsRemembered()
{
    {
        auto window = makeWindow();
        QCOMPARE(window->size(), QSize(MainWindow::defaultWidth, MainWindow::defaultHeight));
        showLoaded(*window, *m_history);
        window->setGeometry(40, 50, 1100, 700);
        window->saveFrame();
        // The entry has to exist before the window is destroyed, since saveFrame() was called
        // explicitly and not left to the closing of the window.
        QVERIFY(m_defaults->string(QString::fromLatin1(MainWindow::frameKey)));
    }
    auto again = makeWindow();
    // The first window has been destroyed, so the size can only come from the stored entry. The
    // position is not compared.
    QCOMPARE(again->size(), QSize(1100, 700));
    // A damaged entry falls back to the default frame.
    m_defaults->setString(QString::fromLatin1(MainWindow::frameKey), QStringLiteral("not a frame"));
    auto fresh = makeWindow();
    QCOMPARE(fresh->size(), QSize(MainWindow::defaultWidth, MainWindow::defaultHeight));
    // The least size is set whether or not a stored frame could be read.
    QCOMPARE(fresh->minimumSize(), QSize(MainWindow::minimumWidth, MainWindow::minimumHeight));
}

void TestMainWindow::onboardingSheet()
{
    m_settings->setOnboardingCompleted(false);
    auto window = makeWindow();
    showLoaded(*window, *m_history);
    QDialog *sheet = window->onboardingSheet();
    QVERIFY(sheet);
    QVERIFY(sheet->isVisible());
    // The sheet of this window holds a single push button, the one from makeWindow(), so finding
    // any push button finds the end of the flow.
    sheet->findChild<QPushButton *>()->click(); // the flow's finish
    QCoreApplication::processEvents();
    QVERIFY(!window->onboardingSheet());

    m_settings->setOnboardingCompleted(true);
    // The setting is put to true, which must open nothing. Only the step back to false, checked
    // next, brings the sheet, and it does so while the window is open.
    QVERIFY(!window->onboardingSheet());
    m_settings->setOnboardingCompleted(false); // asked again from the settings
    QVERIFY(window->onboardingSheet());
    window->onboardingSheet()->reject(); // closed the desktop's way: back at the next showing
    QCoreApplication::processEvents();
    QVERIFY(!window->onboardingSheet());
    // Turning the sheet away does not finish the onboarding. The setting is still false, so hiding
    // the window and showing it again asks once more.
    window->hide();
    showLoaded(*window, *m_history);
    QVERIFY(window->onboardingSheet());
}

void TestMainWindow::windowsReadAsWhatTheyAre_data()
{
    QTest::addColumn<bool>("english");
    QTest::addColumn<QString>("welcome");
    QTest::newRow("Japanese") << false << QStringLiteral("Tovra AI へようこそ");
    QTest::newRow("English") << true << QStringLiteral("Welcome to Tovra AI");
}

// Assistive technology is told the main window is a frame of the program's name, and the
// onboarding a dialog named as its first step greets.
void TestMainWindow::windowsReadAsWhatTheyAre()
{
    QFETCH(bool, english);
    QFETCH(QString, welcome);
    // The names told to assistive technology are made with the window, so the language is set
    // before it.
    QVERIFY(Catalogue::setEnglish(english));
    m_settings->setOnboardingCompleted(false);
    auto window = makeWindow();
    showLoaded(*window, *m_history);
    QAccessibleInterface *frame = QAccessible::queryAccessibleInterface(window.get());
    // Null when Qt finds no accessible interface for the widget; the checks below would then read
    // through a null pointer.
    QVERIFY(frame);
    QCOMPARE(frame->role(), QAccessible::Window);
    QCOMPARE(frame->text(QAccessible::Name), QStringLiteral("Tovra AI"));
    QVERIFY(window->onboardingSheet());
    QAccessibleInterface *sheet = QAccessible::queryAccessibleInterface(window->onboardingSheet());
    QVERIFY(sheet);
    QCOMPARE(sheet->role(), QAccessible::Dialog);
    QCOMPARE(sheet->text(QAccessible::Name), welcome);
}

void TestMainWindow::unreadableSettingsAreSaidOnce_data()
{
    QTest::addColumn<QString>("what");
    QTest::addColumn<bool>("english");
    QTest::addColumn<QString>("says");
    // A damaged file is said to have been kept under another name, while with a link the user is
    // told that changes will not be saved. The last row is a store without a file, which must
    // bring no notice at all.
    QTest::newRow("damaged") << QStringLiteral("damaged") << false
                             << QStringLiteral("元のファイルは次の場所に残してあります");
    QTest::newRow("damaged, English") << QStringLiteral("damaged") << true
                                      << QStringLiteral("The original file was kept at");
    QTest::newRow("link") << QStringLiteral("link") << false << QStringLiteral("設定の変更は保存されません");
    QTest::newRow("none") << QString() << false << QString();
}

void TestMainWindow::unreadableSettingsAreSaidOnce()
{
    QFETCH(QString, what);
    QFETCH(bool, english);
    QFETCH(QString, says);
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("defaults.json"));
    if (what == u"damaged") {
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly));
        // The closing brace of the outer object is missing, so the file is not valid JSON although
        // it begins with a setting that looks right.
        file.write(R"({"settings.onboardingCompleted": {"bool": true})");
    } else if (what == u"link") {
        QFile file(dir.filePath(QStringLiteral("elsewhere.json")));
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write("{}");
        file.close();
        // The settings path itself becomes a link to a valid file elsewhere. The contents are fine
        // here; it is the link that makes the store report a problem.
        QVERIFY(QFile::link(file.fileName(), path));
    }
    m_defaults = SettingsStore::openFile(path);
    // The store reports a problem in exactly the rows that prepare a file. In the last row the
    // path does not exist, which is an ordinary first start.
    QCOMPARE(bool(m_defaults->readProblem()), !what.isEmpty());
    m_settings = std::make_unique<AppSettings>(*m_defaults);
    m_settings->setOnboardingCompleted(true);
    Catalogue::setEnglish(english);
    auto window = makeWindow();
    showLoaded(*window, *m_history);
    reloadAndWait(*window, *m_history);

    // Counts only labels that would be visible in the window. A notice that was closed may still
    // exist as a hidden widget, so finding the object by name is not enough.
    const auto notices = [&window] {
        QList<QLabel *> shown;
        for (QLabel *label : window->findChildren<QLabel *>(QStringLiteral("settingsNoticeText")))
            if (label->isVisibleTo(window.get()))
                shown.append(label);
        return shown;
    };
    if (what.isEmpty()) {
        QVERIFY(notices().isEmpty());
        return;
    }
    QCOMPARE(notices().size(), 1);
    const QString text = notices().first()->text();
    QVERIFY2(text.contains(says), qPrintable(text));
    // The notice must name the very path the store reports, so that the user can find the
    // original.
    QVERIFY2(text.contains(m_defaults->readProblem()->keptPath), qPrintable(text));
    QCOMPARE(notices().first()->textFormat(), Qt::PlainText);
    if (what == u"damaged")
        QVERIFY(QFile::exists(m_defaults->readProblem()->keptPath));
    QVERIFY(test::saveShots(
        *window, QStringLiteral("mainwindow-settings-notice-") + what + (english ? QStringLiteral("-en") : QString())));

    // Shown again and reloaded: still the one notice; closed: gone for the run.
    window->hide();
    showLoaded(*window, *m_history);
    reloadAndWait(*window, *m_history);
    QCOMPARE(notices().size(), 1);
    auto *close = window->findChild<QAbstractButton *>(QStringLiteral("settingsNoticeClose"));
    QVERIFY(close);
    // Closing holds for as long as this window lives: hiding and showing it, which the test does
    // next, does not bring the notice back.
    close->click();
    QVERIFY(notices().isEmpty());
    window->hide();
    showLoaded(*window, *m_history);
    QVERIFY(notices().isEmpty());
    Catalogue::setEnglish(false);
}

void TestMainWindow::unreadableSessionFilesAreSaidOnce_data()
{
    QTest::addColumn<bool>("english");
    QTest::addColumn<QString>("three");
    QTest::addColumn<QString>("four");
    QTest::newRow("ja") << false << QStringLiteral("3 件のセッションファイルを読み込めなかったため")
                        << QStringLiteral("4 件のセッションファイルを読み込めなかったため");
    QTest::newRow("en") << true << QStringLiteral("3 session files could not be read")
                        << QStringLiteral("4 session files could not be read");
}

void TestMainWindow::unreadableSessionFilesAreSaidOnce()
{
    QFETCH(bool, english);
    QFETCH(QString, three);
    QFETCH(QString, four);
    Catalogue::setEnglish(english);
    saveAll({session(QStringLiteral("a"), utc(QStringLiteral("2026-03-13T02:00:00Z"))),
             session(QStringLiteral("b"), utc(QStringLiteral("2026-03-12T02:00:00Z")))});
    const QDir folder(SessionPersistence::directory());
    const auto writeBroken = [&folder](const QString &name) {
        QFile file(folder.filePath(name));
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write("{\"id\": [");
    };
    // Three files that are no valid sessions lie beside two good ones. The count in the notice has
    // to be that of the broken ones only.
    for (const QString &name : {QStringLiteral("x.json"), QStringLiteral("y.json"), QStringLiteral("z.json")})
        writeBroken(name);
    auto window = makeWindow();
    window->resize(MainWindow::minimumWidth, MainWindow::minimumHeight);
    // Gives the notice's label or null, so the same function serves to check that it is there and
    // that it is not. Hidden labels are passed over.
    const auto notice = [&window]() -> QLabel * {
        for (QLabel *label : window->findChildren<QLabel *>(QStringLiteral("unreadableSessionsNoticeText")))
            if (label->isVisibleTo(window.get()))
                return label;
        return nullptr;
    };
    // Nothing has been read before the window is shown, so there is nothing to report yet.
    QVERIFY(!notice());
    showLoaded(*window, *m_history);
    QVERIFY(notice());
    QVERIFY2(notice()->text().startsWith(three), qPrintable(notice()->text()));
    QVERIFY2(notice()->text().endsWith(QDir::toNativeSeparators(folder.path())), qPrintable(notice()->text()));
    QCOMPARE(notice()->textFormat(), Qt::PlainText);
    // The broken files do not keep the good ones out of the list.
    QCOMPARE(window->sessions().size(), 2);
    const QString name =
        QStringLiteral("mainwindow-unreadable-sessions-") + (english ? QStringLiteral("en") : QStringLiteral("ja"));
    QVERIFY(test::saveShots(*window, name));
    // Checked at the smallest window size, where the sentence with the folder's path has the least
    // room.
    TOVRA_VERIFY_TEXTS_FIT(*window, name);

    // Synced again: the same notice; closed: not shown again for the same files.
    reloadAndWait(*window, *m_history);
    QVERIFY(notice());
    auto *close = window->findChild<QAbstractButton *>(QStringLiteral("unreadableSessionsNoticeClose"));
    QVERIFY(close);
    close->click();
    QVERIFY(!notice());
    // The folder is read again and the same three files fail again. The notice was closed for just
    // these, so it stays away.
    reloadAndWait(*window, *m_history);
    QVERIFY(!notice());

    // Another file that cannot be read: said again, with the count of all.
    writeBroken(QStringLiteral("w.json"));
    // w.json was not among the files the notice was closed for, so it comes back. It speaks of
    // four files, the three old ones included.
    reloadAndWait(*window, *m_history);
    QVERIFY(notice());
    QVERIFY2(notice()->text().startsWith(four), qPrintable(notice()->text()));
    // None left: gone.
    for (const QString &file :
         {QStringLiteral("w.json"), QStringLiteral("x.json"), QStringLiteral("y.json"), QStringLiteral("z.json")})
        QVERIFY(QFile::remove(folder.filePath(file)));
    // The files are gone from the disk, and it takes a reload to notice that. The notice then
    // disappears without having been closed.
    reloadAndWait(*window, *m_history);
    QVERIFY(!notice());
}

void TestMainWindow::updateRequiredCoversEverything()
{
    auto window = makeWindow();
    showLoaded(*window, *m_history);
    window->setObsolete(true);
    // Asks for the topmost widget at a point where the session list lies. It must be the update
    // screen, so the list can be neither seen nor clicked.
    QWidget *screen = window->childAt(window->sessionList().mapTo(window.get(), QPoint(20, 20)));
    QVERIFY(screen);
    QCOMPARE(qobject_cast<QLabel *>(screen)->text(), QStringLiteral("更新が必要です"));
    // The button is switched off as well, because being covered alone would not stop the keyboard
    // from reaching it.
    QVERIFY(!window->recordButton()->isEnabled());
    window->resize(1200, 800);
    // A point near the lower right corner of the enlarged window still belongs to the screen, so
    // the cover grows with the window.
    QCOMPARE(window->childAt(1190, 790), screen);
    window->setObsolete(false);
    QVERIFY(window->recordButton()->isEnabled());
    QVERIFY(screen->isHidden());
}

void TestMainWindow::iconsComeFromTheTheme_data()
{
    QTest::addColumn<int>("symbol");
    // One row for each symbol, named after its theme icon, so a failure says which icon the theme
    // does not provide.
    for (Symbol symbol : {Symbol::Gear, Symbol::ArrowClockwise, Symbol::Book, Symbol::PersonTwo, Symbol::Trash})
        QTest::newRow(qPrintable(SymbolIcons::themeName(symbol))) << int(symbol);
}

void TestMainWindow::iconsComeFromTheTheme()
{
    QFETCH(int, symbol);
    // The same symbol at the same size and colour in two ways: as the program gets it, and as its
    // own drawing. Different pictures mean that the icon theme was used and the drawing was not
    // needed.
    const QImage themed = SymbolIcons::pixmap(Symbol(symbol), 20, Qt::black, 1).toImage();
    const QImage drawn = SymbolIcons::drawn(Symbol(symbol), 20, Qt::black, 1).toImage();
    QVERIFY(!themed.isNull());
    QVERIFY(themed != drawn);
}

void TestMainWindow::shots()
{
    TranscriptSession weekly =
        session(QStringLiteral("週次定例"), utc(QStringLiteral("2026-03-13T01:00:00Z")),
                {QStringLiteral("来期の予算について確認します"), QStringLiteral("予算の上限は前年と同じです"),
                 QStringLiteral("次の議題へ"), QStringLiteral("予算案は金曜までに共有")},
                2);
    weekly.eventTitle = QStringLiteral("プロダクト週次定例");
    weekly.attendees = QStringList{QStringLiteral("佐藤"), QStringLiteral("鈴木"), QStringLiteral("Alex Kim")};
    // The wrap-up carries the last second of its day: 14:59:59 UTC is 23:59:59 in Tokyo. So it
    // stays with 13 March and is listed above the meeting of the same day.
    TranscriptSession wrap = session(QStringLiteral("3/13 のまとめ"), utc(QStringLiteral("2026-03-13T14:59:59Z")));
    wrap.isWrapUp = true;
    wrap.engine = QStringLiteral("wrapup");
    // A long title and Latin text, to show in the picture how a row that does not fit is cut.
    TranscriptSession english = session(QStringLiteral("Customer call with a rather long title that does not fit"),
                                        utc(QStringLiteral("2026-03-12T06:30:00Z")),
                                        {QStringLiteral("We went over the budget for next quarter")});
    TranscriptSession february =
        session(QStringLiteral("1on1"), utc(QStringLiteral("2026-02-20T08:00:00Z")), {QStringLiteral("雑談")});
    saveAll({weekly, wrap, english, february});
    auto window = makeWindow();
    window->resize(MainWindow::defaultWidth, MainWindow::defaultHeight);
    showLoaded(*window, *m_history);
    QVERIFY(test::saveShots(*window, QStringLiteral("mainwindow-list")));
    QVERIFY(test::saveShots(*window, QStringLiteral("mainwindow-live")));
    window->select(MainWindow::Selection::of(weekly.id));
    waitForDetail(*window);
    QVERIFY(test::saveShots(*window, QStringLiteral("mainwindow-saved-session")));
    window->search().setText(QStringLiteral("予算"));
    m_clock->advanceSeconds(0.25);
    waitForSearch(*window);
    // Row 4 is the first excerpt, after the live row, the summary, the day and the result.
    // Choosing it shows the saved session with a focused line.
    window->sessionList().activateRow(4);
    QVERIFY(test::saveShots(*window, QStringLiteral("mainwindow-search")));
    window->search().setText(QStringLiteral("見つからない語"));
    m_clock->advanceSeconds(0.25);
    waitForSearch(*window);
    QVERIFY(test::saveShots(*window, QStringLiteral("mainwindow-search-nohit")));
    // From here the pictures use the least size, first in English, as labels have the least room
    // there, and then with the update screen.
    window->resize(MainWindow::minimumWidth, MainWindow::minimumHeight);
    window->search().setText(QString());
    QVERIFY(Catalogue::setEnglish(true));
    reloadAndWait(*window, *m_history);
    QVERIFY(test::saveShots(*window, QStringLiteral("mainwindow-list-min-en")));
    Catalogue::setEnglish(false);
    window->setObsolete(true);
    QVERIFY(test::saveShots(*window, QStringLiteral("mainwindow-update-required")));
}

void TestMainWindow::shotsWithSessionViews()
{
    TranscriptSession weekly =
        session(QStringLiteral("週次定例"), utc(QStringLiteral("2026-03-13T01:00:00Z")),
                {QStringLiteral("来期の予算について確認します"), QStringLiteral("予算の上限は前年と同じです"),
                 QStringLiteral("次の議題へ"), QStringLiteral("予算案は金曜までに共有")},
                1);
    weekly.attendees = QStringList{QStringLiteral("佐藤"), QStringLiteral("鈴木")};
    TranscriptSession other =
        session(QStringLiteral("1on1"), utc(QStringLiteral("2026-03-12T08:00:00Z")), {QStringLiteral("キャリアの話")});
    saveAll({weekly, other});
    test::SessionViewServices rig(*m_settings, *m_store, *m_history, *m_clock);
    rig.withLiveChat();
    // A build below the cached minimum: the gate starts obsolete, without a fetch.
    m_defaults->setInteger(VersionGate::cachedMinimumBuildKey, 46);
    m_defaults->setString(VersionGate::cachedMessageKey, QStringLiteral("このバージョンはサポートを終了しました。"));
    m_defaults->setString(VersionGate::cachedDownloadURLKey, QStringLiteral("https://example.com/download"));
    VersionGate gate(*m_defaults, rig.network, QUrl(QStringLiteral("http://127.0.0.1:9/updates/policy.json")), 45);
    QVERIFY(gate.isObsolete());
    MainWindow::Views views = sessionDetailViews(rig.deps());
    // The function refers to the gate and the rig. Both are declared before the window and so are
    // still there when the window makes the screen.
    views.makeUpdateRequired = [&] { return new UpdateRequiredView(gate, rig.opener, [] {}); };
    MainWindow::Deps deps{*m_settings, *m_store, *m_history, *m_defaults, *m_clock, std::move(views)};
    deps.hasTray = [] { return true; };
    MainWindow window(std::move(deps));
    showLoaded(window, *m_history);
    QVERIFY(test::saveShots(window, QStringLiteral("mainwindow-real-live")));
    window.select(MainWindow::Selection::of(weekly.id));
    waitForDetail(window);
    QVERIFY(test::saveShots(window, QStringLiteral("mainwindow-real-saved-session")));
    window.search().setText(QStringLiteral("予算"));
    m_clock->advanceSeconds(0.25);
    waitForSearch(window);
    // Row 4 is the first excerpt and row 5 the second. The first two lines both contain the word,
    // so row 5 leads to the line at index 1, whose id the identity is compared with below.
    window.sessionList().activateRow(5);
    m_clock->advanceSeconds(0.5);
    QVERIFY(test::saveShots(window, QStringLiteral("mainwindow-real-search")));
    reloadAndWait(window, *m_history); // the same record and focus: the view stays and takes the reloaded record
    QCOMPARE(window.detailIdentity(),
             weekly.id.toString(QUuid::WithoutBraces).toUpper() + QStringLiteral("|s-")
                 + weekly.segments[1].id.toString(QUuid::WithoutBraces).toUpper());
    window.select(MainWindow::Selection::live());
    window.setObsolete(gate.isObsolete());
    QVERIFY(test::saveShots(window, QStringLiteral("mainwindow-real-update-required")));
}

void TestMainWindow::textsFitAtTheSmallestSize_data()
{
    QTest::addColumn<bool>("english");
    QTest::addColumn<TextScale>("scale");
    QTest::addColumn<bool>("saved");
    // Two languages, two text sizes and two panes give eight rows, the most cramped window in each
    // combination.
    for (const bool english : {false, true})
        for (const TextScale scale : {TextScale::Standard, TextScale::XLarge})
            for (const bool saved : {false, true})
                QTest::addRow("%s, %s, %s", english ? "en" : "ja", scale == TextScale::Standard ? "default" : "largest",
                              saved ? "saved session" : "live session")
                    << english << scale << saved;
}

// Fills both the disk and the controller: a meeting with attendees and a title of its event, a
// session with a default title, one live line, and an event with a second candidate. It returns
// the meeting, whose id the callers need to open it.
TranscriptSession TestMainWindow::storeSessionsAndALiveLine(test::SessionViewServices &rig)
{
    TranscriptSession weekly =
        session(QStringLiteral("週次定例"), utc(QStringLiteral("2026-03-13T01:00:00Z")),
                {QStringLiteral("来期の予算について確認します"), QStringLiteral("予算の上限は前年と同じです")}, 1);
    weekly.eventTitle = QStringLiteral("プロダクト週次定例");
    weekly.attendees = QStringList{QStringLiteral("佐藤"), QStringLiteral("鈴木"), QStringLiteral("Alex Kim")};
    TranscriptSession plain = session(QStringLiteral("セッション 2026-03-12 17:00"),
                                      utc(QStringLiteral("2026-03-12T08:00:00Z")), {QStringLiteral("キャリアの話")});
    // Only files are written here. The window has to be shown afterwards, with its read awaited,
    // before the sessions are in its list.
    saveAll({weekly, plain});
    m_store->live().setSegments(
        {TranscriptSegment::make(QStringLiteral("それでは始めます。"), QStringLiteral("SpeechAnalyzer"), 0.0, 2.0,
                                 utc(QStringLiteral("2026-03-14T01:00:00Z")), 0.0)});
    const CalEvent review{QStringLiteral("e1"),
                          QStringLiteral("設計レビュー"),
                          utc(QStringLiteral("2026-03-14T01:00:00Z")),
                          utc(QStringLiteral("2026-03-14T02:00:00Z")),
                          QStringLiteral("primary"),
                          {},
                          std::nullopt};
    // A copy of the first event with another id and title and the same hour, so there are two
    // candidates to choose from for the live session.
    CalEvent interview = review;
    interview.id = QStringLiteral("e2");
    interview.title = QStringLiteral("採用面談");
    rig.liveServices.setEventCandidates({review, interview});
    m_store->live().setCurrentEvent(review);
    return weekly;
}

void TestMainWindow::textsFitAtTheSmallestSize()
{
    QFETCH(bool, english);
    QFETCH(TextScale, scale);
    QFETCH(bool, saved);
    QVERIFY(Catalogue::setEnglish(english));
    // Language and text size are both set before the window is made, so every label is built with
    // them from the start.
    m_settings->setTextScale(scale);
    test::SessionViewServices rig(*m_settings, *m_store, *m_history, *m_clock);
    const TranscriptSession weekly = storeSessionsAndALiveLine(rig);
    rig.withLiveChat();
    MainWindow::Deps deps{*m_settings, *m_store, *m_history, *m_defaults, *m_clock, sessionDetailViews(rig.deps())};
    deps.hasTray = [] { return true; };
    MainWindow window(std::move(deps));
    window.resize(MainWindow::minimumWidth, MainWindow::minimumHeight);
    showLoaded(window, *m_history);
    if (saved) {
        window.select(MainWindow::Selection::of(weekly.id));
        waitForDetail(window);
    }
    QApplication::processEvents();
    // A child that needs more room would force the window to grow. The size is checked first,
    // because texts that fit in a larger window would say nothing about the smallest one.
    QCOMPARE(window.size(), QSize(MainWindow::minimumWidth, MainWindow::minimumHeight));
    const QString name = QStringLiteral("mainwindow-min-%1-%2-%3")
                             .arg(english ? u"en" : u"ja", scale == TextScale::Standard ? u"default" : u"largest",
                                  saved ? u"saved" : u"live");
    QVERIFY(test::saveShots(window, name));
    TOVRA_VERIFY_TEXTS_FIT(window, name);
    m_settings->setTextScale(TextScale::Large);
    QVERIFY(Catalogue::setEnglish(false));
}

void TestMainWindow::everyPaneIsWalkable_data()
{
    // Two languages with three panes each make six rows. The name of the row is handed to the
    // accessibility check at the end of the test, so it also tells the walks apart.
    QTest::addColumn<bool>("english");
    QTest::addColumn<int>("pane"); // 0 the live session, 1 a saved session, 2 search results
    for (const bool english : {false, true})
        for (int pane = 0; pane < 3; ++pane)
            QTest::addRow("%s, %s", english ? "en" : "ja",
                          pane == 0       ? "live"
                              : pane == 1 ? "saved"
                                          : "search")
                << english << pane;
}

// The window at its least size as a screen reader and a keyboard user meet it, with the live
// session, a saved one or search results beside the list: every control named apart from the
// others and as it reads, every Tab stop showing its focus, no container taking a stop; the
// sessions of the list, the lines of the transcript and the results are in the accessible tree.
void TestMainWindow::everyPaneIsWalkable()
{
    QFETCH(bool, english);
    QFETCH(int, pane);
    QVERIFY(Catalogue::setEnglish(english));
    test::SessionViewServices rig(*m_settings, *m_store, *m_history, *m_clock);
    const TranscriptSession weekly = storeSessionsAndALiveLine(rig);
    rig.withLiveChat();
    MainWindow::Deps deps{*m_settings, *m_store, *m_history, *m_defaults, *m_clock, sessionDetailViews(rig.deps())};
    deps.hasTray = [] { return true; };
    MainWindow window(std::move(deps));
    window.resize(MainWindow::minimumWidth, MainWindow::minimumHeight);
    showLoaded(window, *m_history);
    // The texts that must be found in the accessible tree. The meeting's title is in the list, or
    // among the results, in all three panes; each pane adds lines of its own.
    QStringList shown{QStringLiteral("週次定例")};
    if (pane == 0) {
        shown << QStringLiteral("それでは始めます。");
    } else if (pane == 1) {
        window.select(MainWindow::Selection::of(weekly.id));
        waitForDetail(window);
        shown << QStringLiteral("来期の予算について確認します") << QStringLiteral("予算の上限は前年と同じです");
    } else {
        // Both lines of the meeting contain the word. The second one is looked for here, so an
        // excerpt that is not the first must be readable too.
        window.search().setText(QStringLiteral("予算"));
        m_clock->advanceSeconds(0.25);
        waitForSearch(window);
        shown << QStringLiteral("予算の上限は前年と同じです");
    }
    QVERIFY(Catalogue::setEnglish(false));
    QApplication::processEvents();
    TOVRA_VERIFY_ACCESSIBLE(window, shown, QString::fromUtf8(QTest::currentDataTag()));
}

int main(int argc, char **argv)
{
    // The grouping follows the user's time zone; these tests are written for Tokyo.
    qputenv("TZ", "Asia/Tokyo");
    // Makes the C library take over the zone just put into the environment. It comes before the
    // application and before any date is worked out, as a zone picked up earlier could stay in
    // use.
    tzset();
    // Dates and numbers follow the default locale, so it is fixed as well and the results do not
    // depend on the machine the tests run on.
    QLocale::setDefault(QLocale(QLocale::Japanese, QLocale::Japan));
    QApplication app(argc, argv);
    // The program's font: proportional Japanese families where they are installed.
    applyApplicationFont();
    // Made after the application, so it is destroyed before it: the fixture's network manager and
    // windows need a running application object.
    TestMainWindow test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_mainwindow.moc"
