/*
 * Runs the settings window and its tabs as a user would, against real widgets, a keyring, a clock
 * moved by hand and small local HTTP servers. The fixture builds a fresh in-memory store for each
 * test and gathers the collaborators in one services struct; a test swaps in its own fakes there
 * before it builds a window, a tab or a bare SettingsState. Keyring reads, probes, purges, imports
 * and sign-ins are asynchronous, so the tests start them and spin the event loop until the outcome
 * shows. The language catalogue, the application's font and appearance, the keyring and the clock
 * outlive a test, which is why they are put back, emptied or read only relatively.
 */
#include "accessibilitywalk.h"
#include "calendar/googleauth.h"
#include "core/async/clock.h"
#include "core/async/mainexecutor.h"
#include "core/base/uuidtext.h"
#include "core/services/secretstore.h"
#include "core/services/urlopener.h"
#include "core/settings/analytics.h"
#include "core/settings/appinfo.h"
#include "core/settings/appsettings.h"
#include "core/settings/backendtable.h"
#include "core/settings/settingsstore.h"
#include "core/text/catalogue.h"
#include "countingsecretstore.h"
#include "fakebrowser.h"
#include "fakemodelsource.h"
#include "focuscheck.h"
#include "layoutcheck.h"
#include "localhttpserver.h"
#include "platform/secretservicestore.h"
#include "session/historystore.h"
#include "session/transcriptstore.h"
#include "settings_ui/aimodelstab.h"
#include "settings_ui/calendarsettingspane.h"
#include "settings_ui/formparts.h"
#include "settings_ui/levelmeter.h"
#include "settings_ui/loginitem.h"
#include "settings_ui/secretfield.h"
#include "settings_ui/settingsform.h"
#include "settings_ui/settingstabs.h"
#include "settings_ui/settingswindow.h"
#include "settings_ui/updatercontroller.h"
#include "settingsshots.h"
#include "showntexts.h"
#include "testsupport.h"

#include <QAbstractItemView>
#include <QAbstractSpinBox>
#include <QButtonGroup>
#include <QCheckBox>
#include <QComboBox>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QLineEdit>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QProgressDialog>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QSemaphore>
#include <QSlider>
#include <QTabBar>
#include <QTabWidget>
#include <QTemporaryDir>
#include <QTest>
#include <QThreadPool>
#include <QTimer>
#include <QToolButton>
#include <QUrlQuery>
#include <QWheelEvent>

using namespace tovra;
using tovra::test::CountingSecretStore;
using tovra::test::FakeBrowser;
using tovra::test::json;
using tovra::test::LocalHTTPServer;

namespace {

// The application's font as it was, put back at the end of the scope.
struct RestoredFont
{
    // Taken when the object is made, so the object has to come before the first setFont() of the
    // scope. The destructor also runs when a failed check returns early from the test, which keeps
    // an enlarged font out of the tests that follow.
    QFont font = QApplication::font();
    ~RestoredFont() { QApplication::setFont(font); }
};

// Words that name another platform's parts, or read the product's name wrongly.
QStringList otherPlatformWords()
{
    // Matched as substrings and without regard to case by namesWhatRunsHere(), so a short word
    // here also hits inside a longer one.
    return {QStringLiteral("メニューバー"), QStringLiteral("menu bar"), QStringLiteral("Apple"),
            QStringLiteral("MLX"),          QStringLiteral("macOS"),    QStringLiteral("SpeechAnalyzer"),
            QStringLiteral("オルヴェイン")};
}

// The largest of the text sizes (extra large), as a factor of the desktop's font.
constexpr double largestTextScale = 1.45;

// One notch of a mouse wheel over the middle of the widget; down is towards the user.
void wheelNotch(QWidget *widget, bool down)
{
    // The event carries the same point twice, in the widget's and in the screen's coordinates. Qt
    // counts an angle in eighths of a degree and a usual notch is 15 degrees, hence 15 × 8 = 120;
    // a negative y turns the wheel towards the user, which scrolls a page down. The event is sent,
    // not posted, so its effect can be checked on return.
    const QPointF at = QRectF(widget->rect()).center();
    QWheelEvent event(at, widget->mapToGlobal(at), QPoint(), QPoint(0, down ? -120 : 120), Qt::NoButton, Qt::NoModifier,
                      Qt::NoScrollPhase, false);
    QApplication::sendEvent(widget, &event);
}

} // namespace

// Qt Test runs the private slots in the order of their declaration. initTestCase() runs once at
// the start; init() and cleanup() run around each test and, where a test has a slot of the same
// name ending in _data, around each row of it. A new test therefore starts from an empty settings
// store, but not from a new clock or a new keyring.
class TestSettingsWindow : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    // Slots that end in _data only fill the table for the test they are named after; Qt Test pairs
    // them by name, so the two have to be renamed together.
    void initTestCase();
    void init();
    void cleanup();
    void frameHasSixTabs();
    void textFitsEveryTab_data();
    void textFitsEveryTab();
    void namesWhatRunsHere_data();
    void namesWhatRunsHere();
    void aiModelsControlsAreToldApart_data();
    void aiModelsControlsAreToldApart();
    void everyTabIsWalkable_data();
    void everyTabIsWalkable();
    void windowGoesRightAfterTheShow();
    void escapeClosesOnlyAnOpenList();
    void keyFieldsAreFilledFromTheKeyringOnShow();
    void ollamaProbe_data();
    void ollamaProbe();
    void purgeKeepsTheLiveRecording_data();
    void purgeKeepsTheLiveRecording();
    void importReportsAFailedLiveSessionCopy_data();
    void importReportsAFailedLiveSessionCopy();
    void importCopiesOffTheMainThread();
    void updateIntervalShownAndWritten_data();
    void updateIntervalShownAndWritten();
    void generalTabRows();
    void localePickerMarksLanguagesWithoutAModel();
    void launchAtLoginShowsTheRealState();
    void analyticsStartsOnce();
    void recordTabsFreshReadouts();
    void storedValuesAreNotWrittenBack();
    void contextToggle_data();
    void contextToggle();
    void enablingRules();
    void thresholdPushes();
    void wheelScrollsThePageUnlessTheControlHasFocus_data();
    void wheelScrollsThePageUnlessTheControlHasFocus();
    void noControlTakesTheWheelWithoutFocus();
    void sliderStoresItsStep_data();
    void sliderStoresItsStep();
    void calendarLinkReadAgainOnShow();
    void calendarPaneStates_data();
    void calendarPaneStates();
    void calendarLinkFailsWhenTheTokenIsNotStored();
    void calendarTasksEndWhenThePaneCloses();
    void calendarSignInGivesUpAfterItsLimit();
    void focusShowsOnTheSegmentsAndPagesTakeNone_data();
    void focusShowsOnTheSegmentsAndPagesTakeNone();
    void shotsOfEveryTab();

private:
    std::unique_ptr<SettingsWindow> makeWindow();
    // The calendar pane over the keyring, with a client and a consent page nobody serves.
    CalendarSettingsPane::Services calendarServices(URLOpener *browser);
    // Lies inside the temporary home, so the recordings a test makes go away with it. init()
    // empties the folder before each test.
    QString audioDir() const { return m_home.filePath(QStringLiteral("audio")); }

    // Declared first, so it is destroyed last: the folder is still there while the stores below
    // are torn down.
    QTemporaryDir m_home;
    // The four objects below are built in this order by init(), each from raw pointers or
    // references to those before it, so an earlier one has to outlive the later ones.
    std::unique_ptr<SettingsStore> m_store;
    std::unique_ptr<AppSettings> m_settings;
    std::unique_ptr<HistoryStore> m_history;
    std::unique_ptr<TranscriptStore> m_controller;
    // One keyring connection serves the whole run and its entries outlast a test. That is why
    // init() removes the accounts by name.
    SecretServiceStore m_keyring;
    QNetworkAccessManager m_network;
    // Stands still until a test advances it, and is not set back between tests. Tests therefore
    // reckon from now() or move it by a distance; an absolute time would depend on which tests ran
    // before.
    VirtualClock m_clock;
    // What the window and the tabs get to work with. It may hold pointers to a test's local
    // objects, so init() starts it anew before the next test uses it.
    SettingsServices m_services;
};

// The environment is set before the first window or store exists, so that whatever looks up the
// XDG folders finds the temporary home and not the user's own data and configuration. The light
// appearance is the starting point, and the one test that changes it goes back to it.
void TestSettingsWindow::initTestCase()
{
    // The tests read and write a real keyring, so the daemon is asked for before anything else is
    // set up.
    TOVRA_REQUIRE_DAEMON("TOVRA_TEST_KEYRING", "keyring");
    test::setEnv("XDG_DATA_HOME", m_home.filePath(QStringLiteral("data")));
    test::setEnv("XDG_CONFIG_HOME", m_home.filePath(QStringLiteral("config")));
    test::useSettingsAppearance(false);
}

// Builds the chain settings, history, transcript store from the bottom up, since each takes
// pointers to the ones before. It then fills the services with what nearly all the tests share;
// the optional parts, such as the updater, the login item, the model sources and the import hooks,
// stay unset until a test sets them.
void TestSettingsWindow::init()
{
    m_store = SettingsStore::inMemory();
    m_settings = std::make_unique<AppSettings>(*m_store);
    HistoryStore::Services history;
    history.settings = m_settings.get();
    history.clock = &m_clock;
    m_history = std::make_unique<HistoryStore>(history);
    TranscriptStore::Services services;
    services.settings = m_settings.get();
    services.clock = &m_clock;
    services.history = m_history.get();
    m_controller = std::make_unique<TranscriptStore>(services);
    // Recordings left by an earlier test would change the totals and the purge counts, so the
    // folder is made again from nothing.
    QDir(audioDir()).removeRecursively();
    QVERIFY(QDir().mkpath(audioDir()));
    // Drops the hooks and pointers of the test before, many of which refer to local variables that
    // are gone by now.
    m_services = {};
    m_services.settings = m_settings.get();
    m_services.store = m_controller.get();
    m_services.history = m_history.get();
    m_services.secrets = &m_keyring;
    m_services.network = &m_network;
    m_services.clock = &m_clock;
    const QString dir = audioDir();
    // The path is captured by value, so the callback needs nothing of the fixture when it is
    // called.
    m_services.audioDirectory = [dir] { return dir; };
    // Only English has a speech model here. This is what makes ja-JP the marked language in
    // localePickerMarksLanguagesWithoutAModel() and in the shots.
    m_services.speechLocales = [] { return QStringList{QStringLiteral("en-US")}; };
    // The four key accounts of the backends and the calendar's token. An account that some test
    // stores and that is missing from this list would be found by the tests after it.
    for (const char *account : {"openai.apiKey", "api.openai", "api.anthropic", "api.gemini", "google.refreshToken"})
        m_keyring.remove(QString::fromLatin1(account));
}

// Takes the chain of init() down from the top, so that no object is left holding a pointer to one
// already destroyed.
void TestSettingsWindow::cleanup()
{
    m_controller.reset();
    m_history.reset();
    m_settings.reset();
    m_store.reset();
}

// Built with m_services as it stands at this moment, so a test makes its changes there first.
// Objects it points to have to be declared before the window in the test, so that the window is
// destroyed ahead of them.
std::unique_ptr<SettingsWindow> TestSettingsWindow::makeWindow()
{
    return std::make_unique<SettingsWindow>(m_services);
}

// Names under .invalid are reserved and do not resolve, so no real consent page can be reached.
// Only the authorization address is replaced; a test that gets as far as exchanging the code sets
// the token and calendar addresses itself, as calendarLinkFailsWhenTheTokenIsNotStored() does.
CalendarSettingsPane::Services TestSettingsWindow::calendarServices(URLOpener *browser)
{
    CalendarSettingsPane::Services services;
    services.settings = m_settings.get();
    services.secrets = &m_keyring;
    services.network = &m_network;
    services.browser = browser;
    services.clock = &m_clock;
    services.clientID = QStringLiteral("client-1");
    services.endpoints.authorization = QUrl(QStringLiteral("https://consent.invalid/auth"));
    return services;
}

// Fixes the order of the tabs as well as their titles. Other tests reach a tab by its index, for
// example 0 for the general tab, 1 for transcription, 4 for the AI models and 5 for the calendar,
// so a tab that moves has to be moved there too.
void TestSettingsWindow::frameHasSixTabs()
{
    auto window = makeWindow();
    window->show();
    QCOMPARE(window->tabs()->count(), 6);
    const QStringList titles{QStringLiteral("一般"), QStringLiteral("文字起こし"), QStringLiteral("関連情報"),
                             QStringLiteral("補正"), QStringLiteral("AI モデル"),  QStringLiteral("カレンダー")};
    // It opens at its least size, never below the 540 × 520 frame, and keeps it from tab to tab.
    const QSize opened = window->size();
    QCOMPARE(opened, window->minimumSize());
    QVERIFY(opened.width() >= SettingsWindow::frameWidth && opened.height() >= SettingsWindow::frameHeight);
    for (int i = 0; i < 6; ++i) {
        QCOMPARE(window->tabs()->tabText(i), titles[i]);
        QVERIFY(!window->tabs()->tabIcon(i).isNull());
        window->tabs()->setCurrentIndex(i);
        // Lets the layout of the new page take effect first; a page that needs more room would
        // make the window grow only then.
        QApplication::processEvents();
        QCOMPARE(window->size(), opened);
    }
    QVERIFY(qobject_cast<CalendarSettingsPane *>(window->tabs()->widget(5)));
    // The user may make it larger.
    window->resize(opened + QSize(120, 80));
    QCOMPARE(window->size(), opened + QSize(120, 80));
}

// Four rows, two languages by two text sizes. The texts differ in length between the languages and
// the font in size, so each pair can overflow on its own.
void TestSettingsWindow::textFitsEveryTab_data()
{
    QTest::addColumn<bool>("english");
    QTest::addColumn<double>("textScale"); // of the desktop's font
    for (const bool english : {false, true}) {
        const char *language = english ? "English" : "Japanese";
        QTest::addRow("%s, default text size", language) << english << 1.0;
        QTest::addRow("%s, largest text size", language) << english << largestTextScale;
    }
}

// Every text of every tab fits at the window's least size, in both languages, at the desktop's
// font and at the largest text size; the tab row shows every tab.
void TestSettingsWindow::textFitsEveryTab()
{
    QFETCH(bool, english);
    QFETCH(double, textScale);
    // Before the font is changed, so that what it keeps is the desktop's own.
    const RestoredFont desktop;
    QFont font = desktop.font;
    // The window is meant to be measured at the scaled font, so it is set before the window is
    // built. A desktop font of 10 points becomes 14.5 at the factor 1.45.
    font.setPointSizeF(desktop.font.pointSizeF() * textScale);
    QApplication::setFont(font);
    Catalogue::setEnglish(english);
    // Every row of the model lists, with a model on disk and one being fetched.
    QList<ModelRowSource::Model> whisperRows, localRows;
    // The rows come from the real preset lists, since their names and notes are the texts that
    // have to fit.
    for (const WhisperModelOption &option : WhisperModelOption::presets())
        whisperRows.append({option.id, option.displayName, option.note});
    for (const LocalModelOption &option : LocalModelOption::presets())
        localRows.append({option.id, option.displayName, option.note});
    test::FakeModelSource whisper(whisperRows), local(localRows);
    // A row counts as installed when its id is in complete as well; the size on disk alone stands
    // for a half-fetched model, as aiModelsControlsAreToldApart() uses it.
    whisper.disk.insert(whisperRows.first().id, 632000000);
    whisper.complete.insert(whisperRows.first().id);
    local.activities.insert(localRows.first().id, ModelActivity{0.42, 700000000, std::nullopt, false});
    // Both sources are local to this test. The window is declared after them and so goes first,
    // and init() clears the two pointers before the next test.
    m_services.whisperModels = &whisper;
    m_services.localModels = &local;
    m_settings->setContextCharLimit(12000); // the stepper row shown too
    auto window = makeWindow();
    window->show();
    // The window keeps the texts it was built with, so the catalogue can go back at once. Doing it
    // here and not at the end means that a failed check further down, which returns from the test,
    // leaves no English behind for the tests that expect Japanese.
    Catalogue::setEnglish(false);
    window->resize(window->minimumSize());
    // Every tab in the row, none behind scroll arrows.
    const QTabBar *bar = window->tabs()->tabBar();
    // A QTabBar keeps its two scroll arrows as child tool buttons and shows them only when the
    // tabs do not fit, so their visibility tells whether a tab is out of sight.
    for (const QToolButton *arrow : bar->findChildren<QToolButton *>())
        QVERIFY(!arrow->isVisible());
    for (int i = 0; i < bar->count(); ++i)
        QVERIFY2(bar->rect().contains(bar->tabRect(i)), qPrintable(bar->tabText(i)));
    for (int i = 0; i < window->tabs()->count(); ++i) {
        window->tabs()->setCurrentIndex(i);
        QApplication::processEvents();
        // A page whose least size exceeds the window's would have pushed the window larger, and
        // the check of the texts would then pass at a size the user did not choose.
        QCOMPARE(window->size(), window->minimumSize());
        TOVRA_VERIFY_TEXTS_FIT(*window, window->tabs()->tabText(i));
    }
}

// Escape with a list of a combo box open closes the list alone; the next Escape closes the window.
void TestSettingsWindow::escapeClosesOnlyAnOpenList()
{
    auto window = makeWindow();
    window->show();
    QVERIFY(QTest::qWaitForWindowExposed(window.get()));
    auto *tab = qobject_cast<GeneralTab *>(window->tabs()->widget(0));
    QVERIFY(tab);
    QComboBox *picker = tab->retentionPicker();
    picker->setFocus();
    picker->showPopup();
    QVERIFY(test::spinUntil([&] { return picker->view()->isVisible(); }));
    // The open list is a popup window of its own, and keys go to it while it is up. The test sends
    // Escape to that popup's focus widget, or to the popup itself when nothing in it has the
    // focus.
    QWidget *list = QApplication::activePopupWidget();
    QVERIFY(list);
    QTest::keyClick(list->focusWidget() ? list->focusWidget() : list, Qt::Key_Escape);
    QVERIFY(test::spinUntil([&] { return !picker->view()->isVisible(); }));
    // Gives a close of the window that was only queued the chance to happen before the window is
    // checked.
    QApplication::processEvents();
    QVERIFY2(window->isVisible(), "the window closed with the list");
    // 0 is the stored form of keeping recordings without limit and is what a fresh store gives, so
    // Escape has picked nothing from the list.
    QCOMPARE(m_settings->audioRetentionDays(), qint64(0)); // nothing chosen
    // Sent to the picker and not to the window: the closed combo box has to let the key through to
    // the window that holds it.
    QTest::keyClick(picker, Qt::Key_Escape);
    QVERIFY(!window->isVisible());
}

void TestSettingsWindow::namesWhatRunsHere_data()
{
    QTest::addColumn<bool>("english");
    QTest::newRow("Japanese") << false;
    QTest::newRow("English") << true;
}

// No text of any tab speaks of another platform's parts (its menu bar, its on-device models, its
// model runtime); the stored values that carry such names stay as they are. The tray menu's item
// a tab points to is called by the menu's own name.
void TestSettingsWindow::namesWhatRunsHere()
{
    QFETCH(bool, english);
    Catalogue::setEnglish(english);
    // Any limit above 0 brings up the stepper row, so that its text is searched as well.
    m_settings->setContextCharLimit(12000);
    auto window = makeWindow();
    // The tray menu's item, as the menu says it.
    const QString trayItem = english ? QStringLiteral("“%1”").arg(Tr::tr("関連情報を表示"))
                                     : QStringLiteral("「%1」").arg(Tr::tr("関連情報を表示"));
    Catalogue::setEnglish(false);
    QStringList found;
    bool trayItemNamed = false;
    // Hits are collected and reported together, so one run names each offending text with the word
    // found in it.
    for (const QString &text : test::shownTexts(*window)) {
        for (const QString &word : otherPlatformWords()) {
            if (text.contains(word, Qt::CaseInsensitive))
                found << QStringLiteral("«%1» in «%2»").arg(word, text);
        }
        trayItemNamed = trayItemNamed || text.contains(trayItem);
    }
    QVERIFY2(found.isEmpty(), qPrintable(found.join(u'\n')));
    QVERIFY2(trayItemNamed, qPrintable(trayItem));
    // The one key is the limit set above. Building the window has therefore stored nothing,
    // neither a default nor a renamed value.
    QCOMPARE(m_store->keys(), QStringList{QStringLiteral("settings.contextCharLimit")});
}

// The second column matters because the buttons of a model row depend on its state: rows that all
// wait to be fetched show one kind of button, mixed rows show several kinds that have to be told
// apart.
void TestSettingsWindow::aiModelsControlsAreToldApart_data()
{
    QTest::addColumn<bool>("english");
    QTest::addColumn<bool>("everyState"); // model rows of every state, else every row still to get
    for (const bool english : {false, true}) {
        const char *language = english ? "English" : "Japanese";
        QTest::addRow("%s, every model to get", language) << english << false;
        QTest::addRow("%s, models of every state", language) << english << true;
    }
}

// A screen reader walking the AI models tab hears every control under a name of its own that says
// what it shows: each provider's key and model fields, each model row's buttons; no name reads out
// the marks the screen draws instead of words.
void TestSettingsWindow::aiModelsControlsAreToldApart()
{
    QFETCH(bool, english);
    QFETCH(bool, everyState);
    Catalogue::setEnglish(english);
    QList<ModelRowSource::Model> whisperRows, localRows;
    for (const WhisperModelOption &option : WhisperModelOption::presets())
        whisperRows.append({option.id, option.displayName, option.note});
    for (const LocalModelOption &option : LocalModelOption::presets())
        localRows.append({option.id, option.displayName, option.note});
    test::FakeModelSource whisper(whisperRows), local(localRows);
    if (everyState) {
        // Two rows installed, two half fetched, two being fetched; the rest still to get.
        for (test::FakeModelSource *source : {&whisper, &local}) {
            // Rows 0 and 1 become installed, 2 and 3 half fetched, 4 and 5 being fetched. A
            // seventh row is needed so that at least one is left that is still to get.
            QVERIFY(source->list.size() >= 7);
            for (int i = 0; i < 2; ++i) {
                source->disk.insert(source->list[i].id, 632000000);
                source->complete.insert(source->list[i].id);
                // Bytes on disk without an entry in complete are what makes the row half fetched.
                source->disk.insert(source->list[2 + i].id, 1200);
                source->activities.insert(source->list[4 + i].id, ModelActivity{0.42, 700000000, std::nullopt, false});
            }
        }
    }
    m_services.whisperModels = &whisper;
    m_services.localModels = &local;
    // A local server playing Ollama, so that its models and the pull show too.
    LocalHTTPServer server;
    QVERIFY(server.listen());
    // The same answer for any request, so both the probe for a running server and the request for
    // its models succeed.
    server.setHandler(
        [](const LocalHTTPServer::Request &) { return json(R"({"models":[{"name":"qwen3:8b"},{"name":"phi4"}]})"); });
    // The setting names the OpenAI-compatible path, while the probe asks /api/tags at the server's
    // root; ollamaProbe() checks that step.
    m_settings->setAPIBaseURL(server.baseURL().resolved(QUrl(QStringLiteral("/v1"))).toString());
    m_settings->setAPIModel(QStringLiteral("qwen3:8b"));
    auto window = makeWindow();
    window->tabs()->setCurrentIndex(4);
    window->show();
    auto *tab = window->findChild<AIModelsTab *>();
    QVERIFY(tab);
    // Both conditions are needed. The server may already be known as running while a check is
    // still on its way, and the rows could change under the walk.
    QVERIFY(test::spinUntil([&] { return tab->ollamaRunning() && !tab->isCheckingOllama(); }));
    Catalogue::setEnglish(false);
    window->resize(window->minimumSize());
    QApplication::processEvents();
    // The faults come back as a list, so one run shows all the controls whose names are missing or
    // alike.
    const QStringList faults = test::accessibleNameFaults(*window);
    QVERIFY2(faults.isEmpty(), qPrintable(faults.join(u'\n')));
}

// Six tabs by two languages, twelve rows. The names follow the order of the tabs, since the number
// in the row is the tab's index.
void TestSettingsWindow::everyTabIsWalkable_data()
{
    QTest::addColumn<int>("tab");
    QTest::addColumn<bool>("english");
    const char *const names[] = {"general", "transcription", "related links", "correction", "AI models", "calendar"};
    for (int tab = 0; tab < 6; ++tab)
        for (const bool english : {false, true})
            QTest::addRow("%s, %s", names[tab], english ? "en" : "ja") << tab << english;
}

// Each tab at the window's least size, as a screen reader and a keyboard user meet it: every
// control named apart from the others and as its label reads, every Tab stop showing its focus,
// no page taking a stop of its own.
void TestSettingsWindow::everyTabIsWalkable()
{
    QFETCH(int, tab);
    QFETCH(bool, english);
    Catalogue::setEnglish(english);
    auto window = makeWindow();
    // Chosen before the window is shown, so the page under test is the one the window opens with.
    window->tabs()->setCurrentIndex(tab);
    window->show();
    Catalogue::setEnglish(false);
    window->resize(window->minimumSize());
    // Focus can only be walked in a window that is on the screen.
    QVERIFY(QTest::qWaitForWindowExposed(window.get()));
    TOVRA_VERIFY_ACCESSIBLE(*window, {}, window->tabs()->tabText(tab));
}

// The tasks the show starts (the keys, the Ollama probe of the window and of its AI models tab)
// take their first steps after the window has gone: they end touching nothing of it.
void TestSettingsWindow::windowGoesRightAfterTheShow()
{
    // Declared before the window and alive past the end of it, so a probe that did go out would
    // reach a server that counts it.
    LocalHTTPServer server;
    QVERIFY(server.listen());
    server.setHandler([](const LocalHTTPServer::Request &) { return json(R"({"models":[{"name":"qwen3"}]})"); });
    m_settings->setAPIBaseURL(server.baseURL().toString() + QStringLiteral("/v1"));
    auto window = makeWindow();
    window->show();
    // No turn of the event loop lies between the show and this line, so the tasks have been
    // started but have not run on. This is the moment the test is about.
    window.reset();
    // Runs the steps that were queued for the main thread. A task that still held the window would
    // touch it here, after its end; processEvents() then does the same for what Qt has queued.
    mainthread::drain();
    QCoreApplication::processEvents();
    QVERIFY(server.requests().isEmpty()); // no probe went out for a window that is gone
}

namespace {

// The text of the window's key field of the account.
QString keyShown(QWidget &window, const QString &account)
{
    for (const SecretField *field : window.findChildren<SecretField *>()) {
        if (field->account() == account)
            return field->edit()->text();
    }
    // Differs from an empty text on purpose: a missing field would otherwise pass for a field
    // without a key.
    return QStringLiteral("(no field)");
}

} // namespace

// Each show reads every backend's key once, off the main thread, into its field; nothing is read
// before the show.
void TestSettingsWindow::keyFieldsAreFilledFromTheKeyringOnShow()
{
    const QString compatible = QStringLiteral("openai.apiKey");
    const QString anthropic = QStringLiteral("api.anthropic");
    // Two of the four accounts get a key, so the test sees fields that fill as well as fields that
    // stay empty.
    QVERIFY(m_keyring.set(QStringLiteral("sk-compatible"), compatible));
    QVERIFY(m_keyring.set(QStringLiteral("sk-ant"), anthropic));
    // Passes on to the real keyring and notes the account and the thread of each read.
    CountingSecretStore counting(m_keyring);
    m_services.secrets = &counting;
    QStringList accounts;
    for (const BackendDescriptor &backend : BackendTable::rows()) {
        // A backend without a key of its own has a null account and is left out, as there is
        // nothing to read for it.
        if (backend.account)
            accounts << QString::fromLatin1(backend.account);
    }
    QCOMPARE(accounts.size(), 4);
    const auto keyReads = [&] {
        int count = 0;
        for (const QString &account : accounts)
            count += counting.readsOf(account);
        return count;
    };
    // Waits until the given number of reads has come in, then lets the thread pool and the main
    // thread run dry, so that a read too many has time to be counted. The reads must be spread
    // evenly: 4 in total means one per account after the first show, 8 means two after the second.
    const auto settle = [&](int reads) {
        QVERIFY(test::spinUntil([&] { return keyReads() >= reads; }));
        QThreadPool::globalInstance()->waitForDone();
        mainthread::drain();
        QCoreApplication::processEvents();
        for (const QString &account : accounts)
            QCOMPARE(counting.readsOf(account), reads / int(accounts.size()));
        // A keyring may be slow or wait for the user to unlock it, so a read on the main thread
        // would freeze the window.
        for (const auto &[account, thread] : counting.reads())
            QVERIFY2(thread != QCoreApplication::instance()->thread(), qPrintable(account));
    };

    auto window = makeWindow();
    QCOMPARE(keyShown(*window, compatible), QString()); // read on show, not before
    QCOMPARE(keyReads(), 0);
    window->show();
    QVERIFY(test::spinUntil([&] { return keyShown(*window, compatible) == u"sk-compatible"; }));
    QVERIFY(test::spinUntil([&] { return keyShown(*window, anthropic) == u"sk-ant"; }));
    QCOMPARE(keyShown(*window, QStringLiteral("api.openai")), QString());
    QCOMPARE(keyShown(*window, QStringLiteral("api.gemini")), QString());
    settle(4);
    // Shown again after the items went: the fields follow the keyring.
    window->hide();
    // Removed while the window is hidden but still alive. Only a new read on the next show can
    // empty the field, since the text of the first show is still in it.
    m_keyring.remove(compatible);
    window->show();
    QVERIFY(test::spinUntil([&] { return keyShown(*window, compatible).isEmpty(); }));
    QCOMPARE(keyShown(*window, anthropic), QStringLiteral("sk-ant"));
    settle(8);
}

// A server that is running Ollama is asked twice, once to find out and once for the models, both
// times at the same address. A server that answers anything else is asked once and not again, and
// without a base address nothing is sent. The requests of the stopped row are not compared, as its
// server is gone.
void TestSettingsWindow::ollamaProbe_data()
{
    QTest::addColumn<QString>("suffix"); // after the server's base; "-" for an empty setting
    QTest::addColumn<int>("status");
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<bool>("running");
    QTest::addColumn<QStringList>("models");
    QTest::addColumn<int>("requests");
    // The third entry has no name and is passed over, so three entries give two models.
    const QByteArray tags = R"({"models":[{"name":"qwen3:8b"},{"name":"phi4"},{"x":1}]})";
    QTest::newRow("compatible path") << QStringLiteral("/v1/") << 200 << tags << true
                                     << QStringList{QStringLiteral("qwen3:8b"), QStringLiteral("phi4")} << 2;
    QTest::newRow("native root") << QStringLiteral("") << 200 << tags << true
                                 << QStringList{QStringLiteral("qwen3:8b"), QStringLiteral("phi4")} << 2;
    QTest::newRow("not ollama") << QStringLiteral("/v1") << 404 << QByteArray("no") << false << QStringList() << 1;
    QTest::newRow("html where json belongs: another server, no Ollama")
        << QStringLiteral("/v1") << 200 << QByteArray("<html><body>hi</body></html>") << false << QStringList() << 1;
    QTest::newRow("empty base") << QStringLiteral("-") << 200 << tags << false << QStringList() << 0;
    QTest::newRow("server stopped") << QStringLiteral("stopped") << 200 << tags << false << QStringList() << 0;
}

void TestSettingsWindow::ollamaProbe()
{
    QFETCH(QString, suffix);
    QFETCH(int, status);
    QFETCH(QByteArray, body);
    QFETCH(bool, running);
    QFETCH(QStringList, models);
    QFETCH(int, requests);
    auto server = std::make_unique<LocalHTTPServer>();
    QVERIFY(server->listen());
    // The handler refers to the columns fetched above. They are declared before the server, so
    // they outlive it.
    server->setHandler([&](const LocalHTTPServer::Request &) { return json(body, status); });
    QString base = server->baseURL().toString();
    // The suffixes bring their own slash. Without the chop, a base ending in one would give two in
    // a row.
    if (base.endsWith(u'/'))
        base.chop(1);
    if (suffix == u"-") {
        // Blanks alone count as an empty setting.
        m_settings->setAPIBaseURL(QStringLiteral("  "));
    } else if (suffix == u"stopped") {
        m_settings->setAPIBaseURL(base + QStringLiteral("/v1"));
        // Set while the server still ran, so the address is a real one where nobody listens any
        // more; the probe has to take the refused connection for no Ollama.
        server.reset();
    } else {
        m_settings->setAPIBaseURL(base + suffix);
    }
    // No window is needed: the probe and its results live in the state that the window and its
    // tabs share.
    SettingsState state(m_services);
    // A state left from an earlier probe is replaced.
    auto probe = test::startTask(state.refreshOllama(), m_clock);
    QVERIFY(test::spinUntil([&] { return probe->done; }));
    QCOMPARE(state.ollamaRunning(), running);
    QCOMPARE(state.ollamaModels(), models);
    if (server) {
        QCOMPARE(server->requests().size(), requests);
        // Whatever the setting ended in, the path asked for is the native one at the root. A /v1
        // kept from the setting would give /v1/api/tags and fail here.
        for (const auto &request : server->requests())
            QCOMPARE(request.target, QByteArray("/api/tags"));
    }
}

// LIVE and live stand for two names that are known only when the test runs, since they come from
// the live session's id. With 7 days the two that go are old.m4a and the lower-case twin: 2 files
// of 2000 bytes, reported as 4.0 kB at 1000 bytes to the kB. With 90 days a 30-day-old file is
// still within the period, and 0 means that no purge takes place.
void TestSettingsWindow::purgeKeepsTheLiveRecording_data()
{
    QTest::addColumn<int>("days");
    QTest::addColumn<QStringList>("kept");
    QTest::addColumn<QString>("result"); // "" : untouched
    // Files: live (30 days old), old.m4a (30 days), new.m4a (1 day), .hidden.m4a (30 days),
    // notes.txt (30 days), lower-case twin of the live name (30 days).
    QTest::newRow("7 days") << 7
                            << QStringList{QStringLiteral("LIVE"), QStringLiteral("new.m4a"),
                                           QStringLiteral(".hidden.m4a"), QStringLiteral("notes.txt")}
                            << QStringLiteral("2 件を削除しました(4.0 kB 解放)");
    QTest::newRow("90 days") << 90 << QStringList{QStringLiteral("LIVE"),      QStringLiteral("old.m4a"),
                                                  QStringLiteral("new.m4a"),   QStringLiteral(".hidden.m4a"),
                                                  QStringLiteral("notes.txt"), QStringLiteral("live")}
                             << QStringLiteral("削除対象はありませんでした");
    QTest::newRow("for ever") << 0 << QStringList{QStringLiteral("LIVE"),      QStringLiteral("old.m4a"),
                                                  QStringLiteral("new.m4a"),   QStringLiteral(".hidden.m4a"),
                                                  QStringLiteral("notes.txt"), QStringLiteral("live")}
                              << QStringLiteral("");
}

void TestSettingsWindow::purgeKeepsTheLiveRecording()
{
    QFETCH(int, days);
    QFETCH(QStringList, kept);
    QFETCH(QString, result);
    // The live recording is named after the session's id and is spared by that exact name. The
    // twin that differs only in case is an ordinary old file, which shows that the comparison
    // minds the case.
    const QString live = uuidText(m_controller->live().sessionID()) + QStringLiteral(".m4a");
    const QString lower = live.toLower();
    QVERIFY(live != lower);
    // The ages are reckoned from the virtual clock, the one the purge goes by. The system's time
    // has no part in them.
    const QDateTime now = m_clock.now();
    const QList<QPair<QString, int>> files{{live, 30},
                                           {QStringLiteral("old.m4a"), 30},
                                           {QStringLiteral("new.m4a"), 1},
                                           {QStringLiteral(".hidden.m4a"), 30},
                                           {QStringLiteral("notes.txt"), 30},
                                           {lower, 30}};
    for (const auto &[name, age] : files) {
        QFile file(QDir(audioDir()).filePath(name));
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(QByteArray(2000, 'a'));
        // Bytes still in the buffer would be written by close(), and that write would set the
        // modification time to the present again.
        QVERIFY(file.flush());
        QVERIFY(file.setFileTime(now.addDays(-age), QFileDevice::FileModificationTime));
        file.close();
    }
    m_settings->setAudioRetentionDays(days);
    SettingsState state(m_services);
    QCOMPARE(state.liveRecordingName(), live);
    auto probe = test::startTask(state.runAudioPurge(), m_clock);
    QVERIFY(test::spinUntil([&] { return probe->done; }));
    QStringList expected;
    for (const QString &name : kept)
        expected << (name == u"LIVE" ? live : name == u"live" ? lower : name);
    // Hidden files are left out of a listing unless asked for, and .hidden.m4a is one of those
    // that must still be there.
    QStringList present = QDir(audioDir()).entryList(QDir::Files | QDir::Hidden);
    // Both lists are sorted the same way, because the folder's order and the order of the table
    // differ.
    present.sort();
    expected.sort();
    QCOMPARE(present, expected);
    // Without a retention period the purge ends before it does anything, so there is neither a
    // result line nor a new total.
    if (result.isEmpty()) {
        QVERIFY(!state.purgeResult());
        QVERIFY(!state.audioTotalText()); // not even the total
    } else {
        QCOMPARE(state.purgeResult().value_or(QString()), result);
        QVERIFY(state.audioTotalText()); // refreshed after the purge
    }
}

// The counts alone do not decide the line. A live session that was copied makes the import a
// success even with 0 and 0, an error is reported even though 2 sessions came over, and only when
// nothing at all was copied does the hint about the folder appear. The history's revision goes up
// in the first case alone, which is what makes its readers load it again.
void TestSettingsWindow::importReportsAFailedLiveSessionCopy_data()
{
    QTest::addColumn<qint64>("sessions");
    QTest::addColumn<bool>("current");
    QTest::addColumn<QString>("error");
    QTest::addColumn<QString>("text");
    QTest::addColumn<int>("bump");
    QTest::newRow("only the live file") << qint64(0) << true << QString()
                                        << QStringLiteral("取り込み完了: 履歴 0 件・音声 0 件") << 1;
    QTest::newRow("live file failed") << qint64(2) << false
                                      << QStringLiteral("current-session.json: ディスクがいっぱいです")
                                      << QStringLiteral(
                                             "取り込みに失敗しました: current-session.json: ディスクがいっぱいです")
                                      << 0;
    QTest::newRow("nothing found") << qint64(0) << false << QString()
                                   << QStringLiteral(
                                          "取り込めるデータが見つかりませんでした。選んだフォルダをご確認ください。")
                                   << 0;
}

void TestSettingsWindow::importReportsAFailedLiveSessionCopy()
{
    QFETCH(qint64, sessions);
    QFETCH(bool, current);
    QFETCH(QString, error);
    QFETCH(QString, text);
    QFETCH(int, bump);
    const QString folder = m_home.filePath(QStringLiteral("old"));
    QVERIFY(QDir().mkpath(folder + QStringLiteral("/sessions")));
    int asked = 0;
    // Takes the place of the folder dialog. The count tells when it was opened, and the optional
    // stands for the user's answer, empty when cancelled.
    m_services.chooseImportFolder = [folder, &asked](QWidget *) {
        ++asked;
        return std::optional(folder);
    };
    QString copiedFrom;
    // Stands in for the copying, so no file is moved and the outcome is exactly the row's. The
    // summary holds the sessions, the audio files and whether the live session was copied.
    m_services.copyImport = [&, sessions, current, error](const QString &root) {
        copiedFrom = root;
        DataMigration::Outcome outcome;
        outcome.summary = DataMigration::Summary{sessions, 0, current};
        outcome.error = error;
        return outcome;
    };
    SettingsState state(m_services);
    const int before = m_history->revision();
    // Only the call is made here; the task it returns is started further down by startTask().
    Task<void> import = state.runDataImport(nullptr);
    // Asked in the caller's turn, before the task runs: a modal loop inside a task would hold up
    // every other task.
    QCOMPARE(asked, 1);
    auto probe = test::startTask(std::move(import), m_clock);
    QVERIFY(test::spinUntil([&] { return probe->done; }));
    QCOMPARE(copiedFrom, folder);
    QCOMPARE(state.importResult(), std::optional(text));
    QCOMPARE(m_history->revision(), before + bump);
    // A cancelled dialog leaves the line as it was.
    m_services.chooseImportFolder = [](QWidget *) { return std::optional<QString>(); };
    // A new state has no line from an earlier import, so an empty result shows that the cancelled
    // dialog has written none.
    SettingsState again(m_services);
    auto cancelled = test::startTask(again.runDataImport(nullptr), m_clock);
    QVERIFY(test::spinUntil([&] { return cancelled->done; }));
    QVERIFY(!again.importResult());
}

// Holds the copy still with two semaphores, to look at the window while it runs. The copy releases
// started and then blocks on release, so all the checks in between are sure to fall within the
// copy.
void TestSettingsWindow::importCopiesOffTheMainThread()
{
    const QString folder = m_home.filePath(QStringLiteral("old2"));
    QVERIFY(QDir().mkpath(folder));
    m_services.chooseImportFolder = [folder](QWidget *) { return std::optional(folder); };
    QSemaphore started, release;
    Qt::HANDLE copyThread = nullptr;
    m_services.copyImport = [&](const QString &) {
        copyThread = QThread::currentThreadId();
        started.release();
        release.acquire();
        DataMigration::Outcome outcome;
        outcome.summary = DataMigration::Summary{3, 1, false};
        return outcome;
    };
    auto window = makeWindow();
    window->show();
    auto probe = test::startTask(window->state().runDataImport(window.get()), m_clock);
    // Polled and not acquired: blocking the main thread here would stop the very event loop that
    // has to start the copy.
    QVERIFY(test::spinUntil([&] { return started.available() == 1; }));
    // While the copy runs, the main thread turns: events are handled, a modal progress is up.
    int ticks = 0;
    // A timer fires only when the event loop turns, so a tick proves that the copy does not block
    // it.
    QTimer::singleShot(0, [&] { ++ticks; });
    QVERIFY(test::spinUntil([&] { return ticks == 1; }));
    auto *progress = qobject_cast<QProgressDialog *>(QApplication::activeModalWidget());
    QVERIFY(progress);
    QVERIFY(window->state().isImporting());
    QVERIFY(copyThread != QThread::currentThreadId());
    // A second import is refused while one runs.
    auto second = test::startTask(window->state().runDataImport(window.get()), m_clock);
    QVERIFY(test::spinUntil([&] { return second->done; }));
    release.release();
    QVERIFY(test::spinUntil([&] { return probe->done; }));
    // The counts come from the first import, so the refused second one has not overwritten the
    // line.
    QCOMPARE(window->state().importResult(), std::optional(QStringLiteral("取り込み完了: 履歴 3 件・音声 1 件")));
    QVERIFY(test::spinUntil([] { return QApplication::activeModalWidget() == nullptr; }));
}

// The picker offers daily and weekly only, so other stored intervals show as one of the two. In
// seconds the rows are 1 hour, 1 day (24 × 3600), 3 days, 7 days (7 × 86400) and 14 days: up to
// three days reads as daily, from a week on as weekly.
void TestSettingsWindow::updateIntervalShownAndWritten_data()
{
    QTest::addColumn<double>("stored");
    QTest::addColumn<QString>("shown");
    QTest::newRow("hourly") << 3600.0 << QStringLiteral("毎日");
    QTest::newRow("daily") << 86400.0 << QStringLiteral("毎日");
    QTest::newRow("three days") << 259200.0 << QStringLiteral("毎日");
    QTest::newRow("weekly") << 604800.0 << QStringLiteral("毎週");
    QTest::newRow("two weeks") << 1209600.0 << QStringLiteral("毎週");
}

void TestSettingsWindow::updateIntervalShownAndWritten()
{
    QFETCH(double, stored);
    QFETCH(QString, shown);
    // Writes its settings to the same store as the tabs. It is declared before the state and the
    // tab that use it, so it outlives them.
    UpdaterController updater(*m_store, m_network, QStringLiteral("1"), QUrl(), m_clock);
    updater.setCheckIntervalSeconds(stored);
    updater.setAutomaticChecksEnabled(false);
    m_services.updater = &updater;
    SettingsState state(m_services);
    GeneralTab tab(state);
    tab.show();
    QCOMPARE(tab.updateIntervalPicker()->currentText(), shown);
    QCOMPARE(updater.checkIntervalSeconds(), stored); // shown, not written
    QVERIFY(!tab.automaticUpdatesToggle()->isChecked());
    QVERIFY(tab.updateIntervalPicker()->isEnabled()); // stays usable while checks are off
    // Emitted by hand, because Qt sends activated() only for a choice made by the user;
    // setCurrentIndex() would change the text without it. Entry 0 is daily and entry 1 weekly.
    tab.updateIntervalPicker()->activated(0);
    QCOMPARE(updater.checkIntervalSeconds(), 86400.0);
    tab.updateIntervalPicker()->activated(1);
    QCOMPARE(updater.checkIntervalSeconds(), 604800.0);
    tab.automaticUpdatesToggle()->click();
    QVERIFY(updater.automaticChecksEnabled());
}

// Walks down the general tab in one go, so later checks build on the settings that earlier ones
// left. Rows are tested with isHidden(), which tells whether the tab itself hid them, whatever the
// state of their parents.
void TestSettingsWindow::generalTabRows()
{
    int relaunches = 0;
    m_services.relaunch = [&] { ++relaunches; };
    SettingsState state(m_services);
    GeneralTab tab(state);
    tab.show();
    // The language the application started with. The row that offers a relaunch shows only while
    // the chosen language differs from it: English against System shows it, going back to System
    // hides it.
    QCOMPARE(m_settings->initialUILanguage(), UILanguage::System);
    QVERIFY(tab.relaunchRow()->isHidden());
    tab.languagePicker()->activated(2);
    QCOMPARE(m_settings->uiLanguage(), UILanguage::En);
    QVERIFY(!tab.relaunchRow()->isHidden());
    tab.relaunchButton()->click();
    QCOMPARE(relaunches, 1);
    tab.languagePicker()->activated(0);
    QVERIFY(tab.relaunchRow()->isHidden());
    // Each language is named in itself, so that someone who cannot read the present one still
    // finds their own.
    QCOMPARE(tab.languagePicker()->itemText(1), QStringLiteral("日本語"));
    QCOMPARE(tab.languagePicker()->itemText(2), QStringLiteral("English"));

    // Text size and appearance follow their settings.
    QCOMPARE(tab.textScaleGroup()->checkedId(), int(TextScale::Large));
    // The buttons carry the values of the enum as their ids, so a button can be looked up by the
    // setting it stands for.
    tab.textScaleGroup()->button(int(TextScale::XLarge))->click();
    QCOMPARE(m_settings->textScale(), TextScale::XLarge);
    // Changed in the settings and not in the tab: the buttons have to follow a change made
    // elsewhere.
    m_settings->setAppearance(AppAppearance::Dark);
    QCOMPARE(tab.appearanceGroup()->checkedId(), int(AppAppearance::Dark));

    // The onboarding button clears its flag.
    m_settings->setOnboardingCompleted(true);
    tab.onboardingButton()->click();
    QVERIFY(!m_settings->onboardingCompleted());
    QCOMPARE(tab.localePicker()->currentData().toString(), m_settings->localeID());

    // Retention: the purge controls only with a period; the total once computed.
    QVERIFY(test::spinUntil([&] { return state.audioTotalText().has_value(); }));
    QVERIFY(!tab.totalRow()->isHidden());
    QCOMPARE(tab.retentionPicker()->currentText(), QStringLiteral("無制限"));
    QVERIFY(tab.purgeButton()->isHidden());
    // Entry 1 is seven days. With a period chosen the purge button comes up, as without one there
    // would be nothing to delete.
    tab.retentionPicker()->activated(1);
    QCOMPARE(m_settings->audioRetentionDays(), 7);
    QVERIFY(!tab.purgeButton()->isHidden());
    int asked = 0;
    // Replaces the question the user would be asked. A modal box would wait for an answer that no
    // one gives here.
    tab.setPurgeConfirmation([&](QWidget *) {
        ++asked;
        return false; // cancelled: nothing happens
    });
    tab.purgeButton()->click();
    QCOMPARE(asked, 1);
    QVERIFY(!state.purgeResult());
    tab.setPurgeConfirmation([](QWidget *) { return true; });
    tab.purgeButton()->click();
    // The audio folder is empty in this test, so the purge runs through and reports that there was
    // nothing to delete.
    QVERIFY(test::spinUntil([&] { return state.purgeResult().has_value(); }));
    QVERIFY(!tab.purgeResultLabel()->isHidden());
    QCOMPARE(tab.purgeResultLabel()->text(), QStringLiteral("削除対象はありませんでした"));
    tab.retentionPicker()->activated(0);
    QVERIFY(tab.purgeButton()->isHidden());
    // Only hidden, not forgotten: the state keeps the result, and choosing a period again shows it
    // once more.
    QVERIFY(tab.purgeResultLabel()->isHidden());
    tab.retentionPicker()->activated(2);
    QVERIFY(!tab.purgeResultLabel()->isHidden()); // the result comes back with the button
    // A stored period outside the choices selects nothing and stays.
    m_settings->setAudioRetentionDays(14);
    // No entry is selected, since showing a near one would claim a period that is not in force.
    QCOMPARE(tab.retentionPicker()->currentIndex(), -1);
    QCOMPARE(m_settings->audioRetentionDays(), 14);
}

// The recognition languages without a speech model here are marked in the picker, and a chosen
// one is warned about with the languages that can be transcribed; nothing is stored by showing it.
void TestSettingsWindow::localePickerMarksLanguagesWithoutAModel()
{
    m_settings->setLocaleID(QStringLiteral("ja-JP")); // a Japanese desktop's default
    // Taken after the language was set, so a key more at the end could only come from showing the
    // tab.
    const QStringList keys = m_store->keys();
    SettingsState state(m_services);
    GeneralTab tab(state);
    tab.show();
    QComboBox *picker = tab.localePicker();
    QCOMPARE(picker->count(), 2);
    // The services name en-US as the only language with a model, so this entry gets the mark and
    // the next one does not.
    QCOMPARE(picker->itemText(0), QStringLiteral("日本語(ja-JP) — 音声モデルなし"));
    QCOMPARE(picker->itemText(1), QStringLiteral("英語(en-US)"));
    QCOMPARE(picker->currentData().toString(), QStringLiteral("ja-JP"));
    QVERIFY(!tab.localeWarning()->isHidden());
    QCOMPARE(tab.localeWarning()->text(),
             QStringLiteral("日本語(ja-JP) の音声モデルがこのシステムにないため、文字起こしできません。"
                            "文字起こしできる言語: 英語(en-US)"));
    // The colour is compared with the tone worked out for this tab, so the check holds for
    // whichever palette is in use.
    QCOMPARE(formparts::toneColor(formparts::Tone::Orange, tab),
             tab.localeWarning()->palette().color(QPalette::WindowText));
    QCOMPARE(m_store->keys(), keys);
    picker->activated(1);
    QCOMPARE(m_settings->localeID(), QStringLiteral("en-US"));
    QVERIFY(tab.localeWarning()->isHidden());
}

// The switch shows whether the autostart entry exists and keeps no setting of its own. Three cases
// are played: turning it on from nothing, opening with the entry there and turning it off, and a
// folder where the entry cannot be written.
void TestSettingsWindow::launchAtLoginShowsTheRealState()
{
    const QString folder = m_home.filePath(QStringLiteral("config/autostart"));
    // The folder lies in the temporary home and could hold an entry from before; the first window
    // has to find it turned off.
    QDir(folder).removeRecursively();
    LoginItem item(QStringLiteral("/usr/bin/tovra"), folder);
    m_services.loginItem = &item;
    {
        auto window = makeWindow();
        auto *tab = qobject_cast<GeneralTab *>(window->tabs()->widget(0));
        window->show();
        QVERIFY(!tab->launchAtLoginToggle()->isChecked());
        tab->launchAtLoginToggle()->click();
        QVERIFY(item.isEnabled());
        QVERIFY(tab->launchAtLoginToggle()->isChecked());
    }
    // Opened with the entry there: on, without writing anything.
    const QDateTime written = QFileInfo(item.entryPath()).lastModified();
    {
        auto window = makeWindow();
        auto *tab = qobject_cast<GeneralTab *>(window->tabs()->widget(0));
        window->show();
        QVERIFY(tab->launchAtLoginToggle()->isChecked());
        QCOMPARE(QFileInfo(item.entryPath()).lastModified(), written);
        tab->launchAtLoginToggle()->click();
        QVERIFY(!QFile::exists(item.entryPath()));
        QVERIFY(!tab->launchAtLoginToggle()->isChecked());
    }
    // A folder that cannot be made: the switch turns itself off again.
    QFile blocker(m_home.filePath(QStringLiteral("notafolder")));
    QVERIFY(blocker.open(QIODevice::WriteOnly));
    blocker.close();
    LoginItem refused(QStringLiteral("/usr/bin/tovra"), blocker.fileName() + QStringLiteral("/autostart"));
    m_services.loginItem = &refused;
    auto window = makeWindow();
    auto *tab = qobject_cast<GeneralTab *>(window->tabs()->widget(0));
    window->show();
    tab->launchAtLoginToggle()->click();
    // The click turned the switch on, the writing failed, and the switch went back to what is
    // really there.
    QVERIFY(!tab->launchAtLoginToggle()->isChecked());
}

// Turning the switch off and on again must not begin a second session. The id is noted in the
// first round and has to be the same in the second.
void TestSettingsWindow::analyticsStartsOnce()
{
    Analytics analytics(*m_settings, *m_store, AppInfo(), m_network, m_clock);
    m_services.startAnalytics = [&] { analytics.startIfEnabled(); };
    m_settings->setAnalyticsEnabled(false);
    SettingsState state(m_services);
    GeneralTab tab(state);
    tab.show();
    QVERIFY(!tab.analyticsToggle()->isChecked());
    QVERIFY(!analytics.isStarted());
    QString session;
    for (int round = 0; round < 2; ++round) {
        tab.analyticsToggle()->click(); // on
        QVERIFY(m_settings->analyticsEnabled());
        QVERIFY(analytics.isStarted());
        if (round == 0)
            session = analytics.sessionID();
        QCOMPARE(analytics.sessionID(), session);
        // The clock moves on between the rounds, so a second start would not fall on the moment of
        // the first.
        m_clock.advanceSeconds(5);
        tab.analyticsToggle()->click(); // off
        QVERIFY(!m_settings->analyticsEnabled());
    }
    QVERIFY(!session.isEmpty());
}

// Nothing is stored yet, so these are the defaults, and the readouts fix how each value is
// written: whole seconds for the intervals, three decimals for the threshold, one or two for the
// other rows. The tabs are not shown, as their controls are filled when they are built.
void TestSettingsWindow::recordTabsFreshReadouts()
{
    SettingsState state(m_services);
    SuggestionTab suggestions(state);
    TranscriptionTab transcription(state, {});
    CorrectionTab correction(state);
    QVERIFY(suggestions.suggestToggle()->isChecked());
    QCOMPARE(suggestions.intervalRow()->readout()->text(), QStringLiteral("60s"));
    QVERIFY(suggestions.popupToggle()->isChecked());
    QVERIFY(transcription.voxToggle()->isChecked());
    QCOMPARE(transcription.thresholdRow()->readout()->text(), QStringLiteral("0.020"));
    QCOMPARE(transcription.silenceRow()->readout()->text(), QStringLiteral("3.0s"));
    QCOMPARE(transcription.onsetRow()->readout()->text(), QStringLiteral("0.20s"));
    QCOMPARE(transcription.micRow()->readout()->text(), QStringLiteral("1.0"));
    QCOMPARE(transcription.systemRow()->readout()->text(), QStringLiteral("1.0"));
    QVERIFY(transcription.fullHistoryToggle()->isChecked());
    // The whole history is the default and leaves no limit to set, hence no stepper.
    QVERIFY(transcription.limitStepper()->isHidden());
    QVERIFY(transcription.idleToggle()->isChecked());
    QCOMPARE(transcription.idleRow()->readout()->text(), QStringLiteral("120s"));
    QCOMPARE(transcription.windowRow()->readout()->text(), QStringLiteral("12s"));
    QCOMPARE(transcription.levelHeading()->text(), QStringLiteral("(開始すると入力レベルが表示されます)"));
    // The meter works in float while the setting is a double, so the expected values are written
    // as floats.
    QCOMPARE(transcription.meter()->threshold(), 0.02f);
    QCOMPARE(transcription.meter()->scale(), 0.15f);
    QVERIFY(correction.correctionToggle()->isChecked());
    QCOMPARE(correction.triggerStepper()->label()->text(), QStringLiteral("補正の起動: 未補正 8 文ごと"));
    QVERIFY(correction.glossaryEditor()->toPlainText().isEmpty());
    // The trigger stays within 3 and 50.
    m_settings->setCorrectionTriggerSegments(50);
    correction.triggerStepper()->stepUp();
    QCOMPARE(m_settings->correctionTriggerSegments(), 50);
    m_settings->setCorrectionTriggerSegments(3);
    correction.triggerStepper()->stepDown();
    QCOMPARE(m_settings->correctionTriggerSegments(), 3);
}

// A slider knows only its steps, and a stored value may lie between two of them. Setting the
// slider to show such a value must not store the rounded one; only a move by the user writes.
void TestSettingsWindow::storedValuesAreNotWrittenBack()
{
    m_settings->setWebSuggestIntervalSeconds(45.9);
    m_settings->setVadThreshold(0.021);
    // A value that cannot be printed as a number of seconds shows as a dash.
    m_settings->setIdleSegmentSeconds(std::numeric_limits<double>::infinity());
    int pushes = 0;
    SettingsState state(m_services);
    SuggestionTab suggestions(state);
    TranscriptionTab transcription(state, [&] { ++pushes; });
    suggestions.show();
    transcription.show();
    // Cut, not rounded: 45.9 reads as 45 seconds while the setting keeps 45.9.
    QCOMPARE(suggestions.intervalRow()->readout()->text(), QStringLiteral("45s"));
    QCOMPARE(m_settings->webSuggestIntervalSeconds(), 45.9);
    QCOMPARE(transcription.thresholdRow()->readout()->text(), QStringLiteral("0.021"));
    QCOMPARE(m_settings->vadThreshold(), 0.021);
    QCOMPARE(transcription.idleRow()->readout()->text(), QStringLiteral("–s"));
    // A change made elsewhere shows, still without writing.
    m_store->setDouble(QStringLiteral("settings.webSuggestInterval"), 0); // would show a write-back
    // Position 10 stands for 20 + 10 × 10 = 120 seconds. A write-back would leave 120 in the
    // settings where 123.4 is expected.
    m_settings->setWebSuggestIntervalSeconds(123.4);
    QCOMPARE(suggestions.intervalRow()->readout()->text(), QStringLiteral("123s"));
    QCOMPARE(suggestions.intervalRow()->slider()->value(), 10); // (123.4 − 20) / 10, rounded
    QCOMPARE(m_settings->webSuggestIntervalSeconds(), 123.4);
    // The push belongs to the threshold, which no one has moved since the tab was made.
    QCOMPARE(pushes, 0);
    // The user's move stores a step.
    suggestions.intervalRow()->slider()->setValue(3);
    QCOMPARE(m_settings->webSuggestIntervalSeconds(), 50.0);
    QCOMPARE(suggestions.intervalRow()->readout()->text(), QStringLiteral("50s"));
}

// 0 means the whole history and a number above it the limit in characters. A negative value counts
// as neither: the toggle is off and there is no stepper, and the value stays until the user
// changes the toggle.
void TestSettingsWindow::contextToggle_data()
{
    QTest::addColumn<qint64>("stored");
    QTest::addColumn<bool>("on");
    QTest::addColumn<bool>("stepper");
    QTest::newRow("whole history") << qint64(0) << true << false;
    QTest::newRow("12000") << qint64(12000) << false << true;
    QTest::newRow("negative") << qint64(-5) << false << false;
}

void TestSettingsWindow::contextToggle()
{
    QFETCH(qint64, stored);
    QFETCH(bool, on);
    QFETCH(bool, stepper);
    m_settings->setContextCharLimit(stored);
    SettingsState state(m_services);
    TranscriptionTab tab(state, {});
    tab.show();
    QCOMPARE(tab.fullHistoryToggle()->isChecked(), on);
    QCOMPARE(!tab.limitStepper()->isHidden(), stepper);
    // Showing the tab has left even the negative value alone.
    QCOMPARE(m_settings->contextCharLimit(), stored);
    if (stepper)
        QCOMPARE(tab.limitStepper()->label()->text(), QStringLiteral("履歴文字数の上限: 12000"));
    // In the first row the toggle is on already, so nothing changes and the limit is 0 as before.
    // In the others the click stores 0 and the stepper goes.
    tab.fullHistoryToggle()->setChecked(true);
    QCOMPARE(m_settings->contextCharLimit(), 0);
    QVERIFY(tab.limitStepper()->isHidden());
    tab.fullHistoryToggle()->setChecked(false);
    // The earlier limit was given up when the toggle went on, so turning it off starts from 8000
    // and not from the 12000 of the second row.
    QCOMPARE(m_settings->contextCharLimit(), 8000);
    QVERIFY(!tab.limitStepper()->isHidden());
    QCOMPARE(tab.limitStepper()->label()->text(), QStringLiteral("履歴文字数の上限: 8000"));
    // The stepper stays within 1000 and 40000.
    m_settings->setContextCharLimit(40000);
    tab.limitStepper()->stepUp();
    QCOMPARE(m_settings->contextCharLimit(), 40000);
    // The lower end matters most: a step that reached 0 would mean the whole history and turn the
    // toggle on, which the last check rules out.
    m_settings->setContextCharLimit(1000);
    tab.limitStepper()->stepDown();
    QCOMPARE(m_settings->contextCharLimit(), 1000);
    QVERIFY(!tab.fullHistoryToggle()->isChecked());
}

// Controls that depend on a switch are greyed out with it but keep their values, so turning it on
// again brings back what was there. The switches are worked partly in the settings and partly by
// clicks, since the tabs have to follow both.
void TestSettingsWindow::enablingRules()
{
    SettingsState state(m_services);
    SuggestionTab suggestions(state);
    TranscriptionTab transcription(state, {});
    CorrectionTab correction(state);
    m_settings->setWebSuggestEnabled(false);
    QVERIFY(!suggestions.intervalRow()->isEnabled());
    QVERIFY(!suggestions.popupToggle()->isEnabled());
    QVERIFY(suggestions.popupToggle()->isChecked()); // value kept
    m_settings->setWebSuggestEnabled(true);
    QVERIFY(suggestions.intervalRow()->isEnabled() && suggestions.popupToggle()->isEnabled());

    transcription.voxToggle()->click();
    QVERIFY(!m_settings->vadAutoPause());
    QVERIFY(!transcription.thresholdGroup()->isEnabled());
    QVERIFY(!transcription.silenceRow()->isEnabled());
    QVERIFY(!transcription.onsetRow()->isEnabled());
    // The idle row hangs on two switches, the voice detection and its own. It is enabled only with
    // both on, as the steps down to line's end show by turning off one and then the other.
    QVERIFY(!transcription.idleRow()->isEnabled()); // even with idle auto-history on
    QVERIFY(transcription.idleToggle()->isEnabled());
    QVERIFY(transcription.micRow()->isEnabled());
    transcription.voxToggle()->click();
    QVERIFY(transcription.idleRow()->isEnabled());
    transcription.idleToggle()->click();
    QVERIFY(!transcription.idleRow()->isEnabled());

    // Each change of the text goes straight to the settings; there is no button to apply it.
    correction.glossaryEditor()->setPlainText(QStringLiteral("Tovra(トヴラ)"));
    QCOMPARE(m_settings->correctionGlossary(), QStringLiteral("Tovra(トヴラ)"));
    correction.correctionToggle()->click();
    QVERIFY(!correction.triggerStepper()->isEnabled());
    QVERIFY(!correction.glossaryEditor()->isEnabled());
    QCOMPARE(correction.glossaryEditor()->toPlainText(), QStringLiteral("Tovra(トヴラ)"));
}

// The tab calls its callback when the threshold changes, wherever the change came from. The value
// found at the start and a value set to what it already is do not count as changes.
void TestSettingsWindow::thresholdPushes()
{
    int pushes = 0;
    SettingsState state(m_services);
    TranscriptionTab tab(state, [&] { ++pushes; });
    tab.show();
    QCOMPARE(pushes, 0); // not for the value found at the start
    tab.thresholdRow()->slider()->setValue(20);
    QCOMPARE(pushes, 1);
    // Position 20 × 0.002 = 0.04. The tolerance allows for binary floating point, which has no
    // exact 0.04.
    QVERIFY(std::fabs(m_settings->vadThreshold() - 0.04) < 1e-12);
    QCOMPARE(tab.meter()->threshold(), float(m_settings->vadThreshold()));
    m_settings->setVadThreshold(0.05); // elsewhere: pushed too
    QCOMPARE(pushes, 2);
    m_settings->setVadThreshold(0.05); // no change, no push
    QCOMPARE(pushes, 2);
    m_settings->setAutoStopSilenceSeconds(9); // other gate values are not pushed
    m_settings->setVadAutoPause(false);
    QCOMPARE(pushes, 2);
    // The window hands a change to the controller's gate (no gate: nothing happens).
    auto window = makeWindow();
    auto *inWindow = qobject_cast<TranscriptionTab *>(window->tabs()->widget(1));
    inWindow->thresholdRow()->slider()->setValue(5);
    QVERIFY(std::fabs(m_settings->vadThreshold() - 0.01) < 1e-12);
}

// One slider and one combo box, on two different tabs. The key is the setting the control would
// write if it took the wheel.
void TestSettingsWindow::wheelScrollsThePageUnlessTheControlHasFocus_data()
{
    QTest::addColumn<int>("tab");
    QTest::addColumn<QString>("control");
    QTest::addColumn<QString>("key");
    QTest::newRow("microphone gain") << 1 << QStringLiteral("slider") << QStringLiteral("settings.micGain");
    QTest::newRow("audio retention") << 0 << QStringLiteral("combo") << QStringLiteral("settings.audioRetentionDays");
}

void TestSettingsWindow::wheelScrollsThePageUnlessTheControlHasFocus()
{
    QFETCH(int, tab);
    QFETCH(QString, control);
    QFETCH(QString, key);
    m_settings->setAudioRetentionDays(30);
    auto window = makeWindow();
    window->show();
    QApplication::setActiveWindow(window.get());
    // A widget has the focus only while its window is the active one, so hasFocus() further down
    // would fail in a window that is merely shown.
    QVERIFY(QTest::qWaitForWindowActive(window.get()));
    window->tabs()->setCurrentIndex(tab);
    QApplication::processEvents();
    QWidget *target = nullptr;
    if (control == u"slider")
        target = qobject_cast<TranscriptionTab *>(window->tabs()->widget(tab))->micRow()->slider();
    else
        target = qobject_cast<GeneralTab *>(window->tabs()->widget(tab))->retentionPicker();
    auto *scroll = window->tabs()->widget(tab)->findChild<QScrollArea *>();
    QVERIFY(scroll);
    // The page has to be longer than its view; otherwise there would be nothing to scroll and the
    // test would prove nothing.
    QVERIFY(scroll->verticalScrollBar()->maximum() > 0);
    const auto value = [target]() -> int {
        if (auto *slider = qobject_cast<QSlider *>(target))
            return slider->value();
        return qobject_cast<QComboBox *>(target)->currentIndex();
    };
    const int before = value();
    // Taken out of the store directly, after the value was noted. The key can then come back only
    // through a write, even one that stores the same value as before.
    m_store->remove(key);

    // Four notches over the control without focus: the page scrolls, the setting stays.
    window->tabs()->tabBar()->setFocus();
    QVERIFY(!target->hasFocus());
    scroll->verticalScrollBar()->setValue(0);
    for (int i = 0; i < 4; ++i)
        wheelNotch(target, true);
    QCOMPARE(value(), before);
    QVERIFY(!m_store->contains(key));
    QVERIFY(scroll->verticalScrollBar()->value() > 0);
    // Combo boxes start out with Qt::WheelFocus, where turning the wheel over them is enough to
    // take the focus. StrongFocus leaves Tab and a click only.
    QCOMPARE(target->focusPolicy(), Qt::StrongFocus); // a wheel does not give focus either

    // With focus the wheel is the control's.
    target->setFocus();
    QVERIFY(target->hasFocus());
    const int scrolled = scroll->verticalScrollBar()->value();
    wheelNotch(target, true);
    QVERIFY(value() != before);
    QVERIFY(m_store->contains(key));
    // The control has used up the event. Had it let it through, the page would have moved as well.
    QCOMPARE(scroll->verticalScrollBar()->value(), scrolled);
}

// The same rule as in the test before, for all the sliders, combo boxes and spin boxes in the
// window, on whichever tab they are, so that a control added later is covered without a row of its
// own.
void TestSettingsWindow::noControlTakesTheWheelWithoutFocus()
{
    auto window = makeWindow();
    window->show();
    window->tabs()->tabBar()->setFocus();
    // A copy of all the stored values. A control that moved and came back to its old value would
    // look unchanged, but its write would show here.
    const auto stored = [this] {
        QList<std::pair<QString, SettingsStore::Value>> all;
        for (const QString &key : m_store->keys())
            all.append({key, *m_store->object(key)});
        return all;
    };
    const auto before = stored();
    int controls = 0;
    for (QWidget *control : window->findChildren<QWidget *>()) {
        // A scroll bar is a QAbstractSlider too, but taking the wheel is its task, so it is left
        // out.
        if (qobject_cast<QScrollBar *>(control)
            || !(qobject_cast<QAbstractSlider *>(control) || qobject_cast<QComboBox *>(control)
                 || qobject_cast<QAbstractSpinBox *>(control)))
            continue;
        ++controls;
        QCOMPARE(control->focusPolicy(), Qt::StrongFocus);
        QVERIFY(!control->hasFocus());
        const auto shown = [control]() -> QString {
            if (auto *slider = qobject_cast<QAbstractSlider *>(control))
                return QString::number(slider->value());
            if (auto *combo = qobject_cast<QComboBox *>(control))
                return QString::number(combo->currentIndex());
            return qobject_cast<QAbstractSpinBox *>(control)->text();
        };
        const QString was = shown();
        // One notch down and two up. Down alone would not show on a control already at that end,
        // and one each way would bring a control back to where it was.
        for (bool down : {true, false, false})
            wheelNotch(control, down);
        QVERIFY2(shown() == was, qPrintable(control->accessibleName()));
    }
    // Guards the loop itself: if the search found no controls, all the checks inside it would be
    // skipped and the test would pass.
    QVERIFY(controls >= 10);
    QVERIFY(stored() == before);
}

// The stored column is text, because it is compared with the shortest form that reads back as the
// same number.
void TestSettingsWindow::sliderStoresItsStep_data()
{
    QTest::addColumn<QString>("row");
    QTest::addColumn<int>("index");
    QTest::addColumn<QString>("key");
    QTest::addColumn<QString>("stored");
    // lower + index × step in binary floating point lands just beside these values.
    QTest::newRow("microphone gain") << QStringLiteral("mic") << 7 << QStringLiteral("settings.micGain")
                                     << QStringLiteral("0.7");
    QTest::newRow("system gain") << QStringLiteral("system") << 3 << QStringLiteral("settings.systemGain")
                                 << QStringLiteral("0.3");
    QTest::newRow("onset") << QStringLiteral("onset") << 4 << QStringLiteral("settings.vadOnset")
                           << QStringLiteral("0.3");
    QTest::newRow("threshold") << QStringLiteral("threshold") << 9 << QStringLiteral("settings.vadThreshold")
                               << QStringLiteral("0.018");
    QTest::newRow("silence") << QStringLiteral("silence") << 3 << QStringLiteral("settings.autoStopSilence")
                             << QStringLiteral("2.5");
}

void TestSettingsWindow::sliderStoresItsStep()
{
    QFETCH(QString, row);
    QFETCH(int, index);
    QFETCH(QString, key);
    QFETCH(QString, stored);
    // Uses a store in a file and not the one of the fixture, since the way the number is written
    // to the disk is part of what is checked.
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("defaults.json"));
    auto file = SettingsStore::openFile(path);
    AppSettings settings(*file);
    // A copy of the shared services with only the settings exchanged; the other parts are the
    // fixture's.
    SettingsServices services = m_services;
    services.settings = &settings;
    SettingsState state(services);
    TranscriptionTab tab(state, {});
    SettingsForm::ValueRow *rows[] = {tab.micRow(), tab.systemRow(), tab.onsetRow(), tab.thresholdRow(),
                                      tab.silenceRow()};
    const QStringList names{QStringLiteral("mic"), QStringLiteral("system"), QStringLiteral("onset"),
                            QStringLiteral("threshold"), QStringLiteral("silence")};
    // The two lists run in the same order, so the place of the name is the place of the row.
    rows[names.indexOf(row)]->slider()->setValue(index);

    const auto value = file->object(key);
    QVERIFY(value && std::holds_alternative<double>(*value));
    // Compared as text because QCOMPARE on doubles allows a small difference. In doubles 3 × 0.1,
    // for one, comes to 0.30000000000000004, which it would let pass for 0.3, while the shortest
    // form writes it out in full.
    QCOMPARE(QString::number(std::get<double>(*value), 'g', QLocale::FloatingPointShortest), stored);
    // Read right after the move without a turn of the event loop, so the store has to have written
    // the file by then.
    QFile written(path);
    QVERIFY(written.open(QIODevice::ReadOnly));
    const QJsonObject root = QJsonDocument::fromJson(written.readAll()).object();
    // A stored double is an object with the number under "real". This comparison shows that the
    // file parses and has that shape, and the text below shows that the number is written short.
    QCOMPARE(root.value(key).toObject().value(u"real").toDouble(), stored.toDouble());
    written.seek(0);
    const QByteArray text = written.readAll();
    // The line end after the number is part of the search: without it, 0.7 would also be found at
    // the start of a longer 0.7000000000000001.
    QVERIFY2(text.contains(QByteArray("\"real\": ") + stored.toLatin1() + '\n'), text.constData());
}

void TestSettingsWindow::calendarLinkReadAgainOnShow()
{
    // The window is kept while hidden; an account linked meanwhile (by the onboarding) shows when
    // it comes back, and so does an unlink.
    const QString account = QString::fromLatin1(GoogleAuth::refreshTokenAccount);
    // The account has to be empty for the first show, whose answer is that nothing is linked.
    m_keyring.remove(account);
    auto window = makeWindow();
    auto *pane = qobject_cast<CalendarSettingsPane *>(window->tabs()->widget(5));
    QVERIFY(pane);
    window->show();
    // Not linked and not yet asked look alike through isLinked(), so the test waits for the answer
    // before it reads it.
    QVERIFY(test::spinUntil([&] { return pane->isLinkKnown(); }));
    QVERIFY(!pane->isLinked());
    window->hide();
    // Written behind the window's back, straight into the keyring, as another part of the
    // application would do.
    QVERIFY(m_keyring.set(QStringLiteral("1//linked-elsewhere"), account));
    window->show();
    QVERIFY(test::spinUntil([&] { return pane->isLinked(); }));
    QVERIFY(!pane->unlinkButton()->isHidden());
    window->hide();
    m_keyring.remove(account);
    window->show();
    // The pane still holds the linked state of the show before until the new read has ended.
    QVERIFY(test::spinUntil([&] { return !pane->isLinked(); }));
}

// The token and the client are independent. The token decides what the pane says and whether
// calendars can be fetched or the link undone; the client decides whether a new link can be
// started.
void TestSettingsWindow::calendarPaneStates_data()
{
    QTest::addColumn<bool>("token");
    QTest::addColumn<QString>("clientID");
    QTest::newRow("linked") << true << QStringLiteral("client-1");
    QTest::newRow("not linked") << false << QStringLiteral("client-1");
    QTest::newRow("linked, no client") << true << QStringLiteral("");
    QTest::newRow("not linked, no client") << false << QStringLiteral("");
}

void TestSettingsWindow::calendarPaneStates()
{
    QFETCH(bool, token);
    QFETCH(QString, clientID);
    if (token)
        QVERIFY(m_keyring.set(QStringLiteral("1//refresh"), QStringLiteral("google.refreshToken")));
    CalendarSettingsPane::Services services = calendarServices(nullptr);
    services.clientID = clientID;
    CalendarSettingsPane pane(services);
    pane.show();
    // Until the keyring has answered the pane counts as busy, and linking is held back so that it
    // cannot start on a state not yet known.
    QVERIFY(pane.isWorking()); // asking the keyring
    QVERIFY(!pane.linkButton()->isEnabled());
    QVERIFY(test::spinUntil([&] { return pane.isLinkKnown(); }));
    QCOMPARE(pane.isLinked(), token);
    QCOMPARE(pane.statusLabel()->text(), token ? QStringLiteral("連携済み") : QStringLiteral("未連携"));
    QCOMPARE(pane.unlinkButton()->isVisible(), token);
    QCOMPARE(pane.linkButton()->text(), token ? QStringLiteral("再連携") : QStringLiteral("Google と連携"));
    QCOMPARE(pane.linkButton()->isEnabled(), !clientID.isEmpty());
    QCOMPARE(pane.fetchButton()->isEnabled(), token);
    QVERIFY(pane.messageLabel()->isHidden());
    QVERIFY(pane.busyIndicator()->isHidden());
    // The entry for the primary calendar is there before any list is fetched, so the picker is not
    // empty even without a link.
    QCOMPARE(pane.calendarPicker()->count(), 1);
    QCOMPARE(pane.calendarPicker()->itemText(0), QStringLiteral("(プライマリ)"));
    const QPalette palette = pane.noteLabel()->palette();
    const QColor note = palette.color(QPalette::WindowText);
    if (clientID.isEmpty()) {
        QVERIFY(pane.noteLabel()->text().startsWith(QStringLiteral("このビルドには Google OAuth クライアントが")));
        // The colours are compared by their channels with some room and not as exact values, so
        // that a changed shade does not break the test: orange has far more red than blue, grey
        // about as much of each.
        QVERIFY(note.red() > note.blue() + 60); // orange
    } else {
        QVERIFY(pane.noteLabel()->text().startsWith(QStringLiteral("OAuth クライアントはアプリに設定済みです。")));
        QVERIFY(std::abs(note.red() - note.blue()) < 20); // grey
    }
    const QColor status = pane.statusLabel()->palette().color(QPalette::WindowText);
    // Compared with the token so that it works both ways: clearly green when linked, and not green
    // when there is no link.
    QCOMPARE(status.green() > status.red() + 40, token); // green when linked
    pane.boundaryToggle()->click();
    QVERIFY(m_settings->calendarBoundaryEnabled());
    if (token) {
        pane.unlinkButton()->click();
        // Undoing the link goes through the keyring and takes effect only once the token is gone
        // from it. It works without a client too, as the third row shows.
        QVERIFY(test::spinUntil([&] { return !pane.isLinked(); }));
        QCOMPARE(pane.statusText(), QStringLiteral("連携を解除しました。"));
        QVERIFY(!m_keyring.get(QStringLiteral("google.refreshToken")));
        QVERIFY(!pane.unlinkButton()->isVisible());
    }
}

// The sign-in itself succeeds in both rounds. In the first the keyring will not take the refresh
// token, and the pane must then report a failure and not a link that would be gone at the next
// start; the second round does the same with the real keyring and goes through to the choice of a
// calendar.
void TestSettingsWindow::calendarLinkFailsWhenTheTokenIsNotStored()
{
    LocalHTTPServer google;
    QVERIFY(google.listen());
    // Plays both of Google's services: the token address gives the tokens, any other request gets
    // the list with two calendars.
    google.setHandler([&](const LocalHTTPServer::Request &request) {
        if (request.target.startsWith("/token"))
            return json(R"({"access_token":"ya29.a","expires_in":3600,"refresh_token":"1//new"})");
        return json(
            R"({"kind":"calendar#calendarList","items":[{"id":"primary-id","summary":"Work","primary":true},{"id":"b","summary":"Home"}]})");
    });
    FakeBrowser browser;
    for (const bool refusing : {true, false}) {
        CountingSecretStore refusingStore(m_keyring);
        refusingStore.refuse = true;
        CalendarSettingsPane::Services services = calendarServices(&browser);
        if (refusing)
            services.secrets = &refusingStore;
        // The server's port is known only once it listens, so the two addresses are set here and
        // not in calendarServices().
        services.endpoints.token = google.baseURL().resolved(QUrl(QStringLiteral("/token")));
        services.endpoints.calendarAPI = google.baseURL();
        CalendarSettingsPane pane(services);
        pane.show();
        QVERIFY(test::spinUntil([&] { return pane.isLinkKnown(); }));
        pane.linkButton()->click();
        // Checked without a turn of the event loop: the pane has to lock its buttons within the
        // click, or a second click could start another sign-in.
        QVERIFY(pane.isWorking());
        QVERIFY(!pane.linkButton()->isEnabled());
        QVERIFY(!pane.fetchButton()->isEnabled());
        QVERIFY(!pane.busyIndicator()->isHidden());
        QCOMPARE(pane.statusText(), QStringLiteral("ブラウザで認可してください…"));
        QVERIFY(test::spinUntil([&] { return !pane.isWorking(); }));
        if (refusing) {
            QVERIFY2(pane.statusText().startsWith(QStringLiteral("連携に失敗: ")), qPrintable(pane.statusText()));
            QVERIFY(!pane.isLinked());
            QCOMPARE(pane.statusLabel()->text(), QStringLiteral("未連携"));
            QVERIFY(!m_keyring.get(QStringLiteral("google.refreshToken")));
        } else {
            QVERIFY(pane.isLinked());
            QCOMPARE(pane.statusText(), QStringLiteral("カレンダー 2 件を取得しました。"));
            // The entry for the primary calendar and the two that were fetched. The list is loaded
            // as part of linking, without a click on the fetch button.
            QCOMPARE(pane.calendarPicker()->count(), 3);
            QCOMPARE(pane.calendarPicker()->itemText(1), QStringLiteral("Work(主)"));
            QCOMPARE(m_keyring.get(QStringLiteral("google.refreshToken")), std::optional(QStringLiteral("1//new")));
            pane.calendarPicker()->activated(2);
            // Entry 2 is the second calendar of the answer, and what is stored is its id, not the
            // name on show.
            QCOMPARE(m_settings->calendarID(), QStringLiteral("b"));
        }
    }
}

void TestSettingsWindow::calendarTasksEndWhenThePaneCloses()
{
    FakeBrowser browser;
    // The browser notes the address it is given but does not go on to the redirect, so the sign-in
    // stays waiting for an answer.
    browser.follow = false; // the user never answers
    const CalendarSettingsPane::Services services = calendarServices(&browser);
    {
        QWidget window;
        auto *pane = new CalendarSettingsPane(services, &window);
        window.show();
        QVERIFY(test::spinUntil([&] { return pane->isLinkKnown(); }));
        pane->link();
        QVERIFY(test::spinUntil([&] { return browser.opened.size() == 1; }));
        QVERIFY(pane->isWorking());
        // Hiding the parent hides the pane with it. The wait has to end there, as a sign-in
        // completed later would have no window to show its result.
        window.hide(); // the settings window closes
        QVERIFY(test::spinUntil([&] { return !pane->isWorking(); }));
        QVERIFY(pane->statusText().startsWith(QStringLiteral("連携に失敗: ")));
        QVERIFY(!pane->isLinked());
    }
    // Destroyed while waiting: nothing is left running.
    {
        auto pane = std::make_unique<CalendarSettingsPane>(services);
        pane->show();
        QVERIFY(test::spinUntil([&] { return pane->isLinkKnown(); }));
        pane->link();
        // The same browser serves both blocks, so the second sign-in is its second address.
        QVERIFY(test::spinUntil([&] { return browser.opened.size() == 2; }));
        pane.reset();
        QTest::qWait(0);
        // Moves the clock on after the pane has gone, so that a wait left behind on it could come
        // due here and touch a destroyed pane.
        m_clock.advanceSeconds(400);
        QApplication::processEvents();
    }
}

// The clock stands still unless moved, so both sides of the limit can be tried: 1 second before it
// the pane is still waiting, and 2 seconds later, 1 second past it, the sign-in has failed and can
// be tried again.
void TestSettingsWindow::calendarSignInGivesUpAfterItsLimit()
{
    FakeBrowser browser;
    browser.follow = false;
    const CalendarSettingsPane::Services services = calendarServices(&browser);
    CalendarSettingsPane pane(services);
    pane.show();
    QVERIFY(test::spinUntil([&] { return pane.isLinkKnown(); }));
    pane.link();
    QVERIFY(test::spinUntil([&] { return browser.opened.size() == 1; }));
    m_clock.advanceSeconds(GoogleAuth::redirectWaitSeconds - 1);
    QVERIFY(pane.isWorking());
    m_clock.advanceSeconds(2);
    QVERIFY(test::spinUntil([&] { return !pane.isWorking(); }));
    QVERIFY(pane.statusText().startsWith(QStringLiteral("連携に失敗: ")));
    QVERIFY(pane.linkButton()->isEnabled());
}

// The ring's contrast depends on the appearance and the size of the segments on the language,
// hence all four pairs.
void TestSettingsWindow::focusShowsOnTheSegmentsAndPagesTakeNone_data()
{
    QTest::addColumn<bool>("english");
    QTest::addColumn<bool>("dark");
    for (const bool english : {false, true})
        for (const bool dark : {false, true})
            QTest::addRow("%s, %s", english ? "en" : "ja", dark ? "dark" : "light") << english << dark;
}

// Every segment of the text size and appearance rows, the selected one too, shows a ring of 2 px
// at 3:1 when it has the focus; no tab's page or scroll area is a Tab stop of its own.
void TestSettingsWindow::focusShowsOnTheSegmentsAndPagesTakeNone()
{
    QFETCH(bool, english);
    QFETCH(bool, dark);
    Catalogue::setEnglish(english);
    // Set before the window is built, like the language, so that its controls take their colours
    // from it from the start. The last line of the test goes back to light for the tests that
    // follow.
    test::useSettingsAppearance(dark);
    auto window = makeWindow();
    Catalogue::setEnglish(false);
    window->show();
    window->resize(window->minimumSize());
    QApplication::setActiveWindow(window.get());
    QVERIFY(QTest::qWaitForWindowActive(window.get()));
    auto *tab = qobject_cast<GeneralTab *>(window->tabs()->widget(0));
    QVERIFY(tab);
    for (QButtonGroup *group : {tab->textScaleGroup(), tab->appearanceGroup()}) {
        // Without a selected segment the case that matters most, a ring on a filled segment, would
        // not be tried at all.
        QVERIFY(group->checkedButton());
        for (QAbstractButton *segment : group->buttons())
            TOVRA_VERIFY_FOCUS_RING(*segment,
                                    segment->accessibleName()
                                        + (segment->isChecked() ? QStringLiteral(" (selected)") : QString()));
    }
    const QStringList containers = test::containersTakingFocus(*window);
    QVERIFY2(containers.isEmpty(), qPrintable(containers.join(u'\n')));
    // Given for the reason of the Tab key, as a keyboard user would arrive, so that the picture
    // shows the ring.
    tab->appearanceGroup()->checkedButton()->setFocus(Qt::TabFocusReason);
    QVERIFY(
        test::saveSettingsShots(*window, QStringLiteral("settings-general-focused-%1").arg(english ? u"en" : u"ja")));
    test::useSettingsAppearance(false);
}

// Saves pictures of each tab for people to look at; the checks only make sure that the pictures
// could be written. The settings are chosen so that the rows that are hidden by default show up as
// well.
void TestSettingsWindow::shotsOfEveryTab()
{
    // Each of these brings something into view: a retention period the purge controls, a limit the
    // stepper, a language other than the one at the start the relaunch row. The stored language
    // does not switch the texts, which stay Japanese in this first round.
    m_settings->setAudioRetentionDays(7);
    m_settings->setContextCharLimit(12000);
    m_settings->setUILanguage(UILanguage::En);
    m_settings->setLocaleID(QStringLiteral("ja-JP")); // no speech model here: the warning shows
    QVERIFY(m_keyring.set(QStringLiteral("1//refresh"), QStringLiteral("google.refreshToken")));
    m_services.googleClientID = QString();
    auto window = makeWindow();
    window->show();
    // The total appears only once its task has ended; a picture taken earlier would lack the row.
    QVERIFY(test::spinUntil([&] { return window->state().audioTotalText().has_value(); }));
    // In the order of the tabs, as the index below serves for both.
    const QStringList names{QStringLiteral("general"),     QStringLiteral("transcription"),
                            QStringLiteral("suggestions"), QStringLiteral("correction"),
                            QStringLiteral("aimodels"),    QStringLiteral("calendar")};
    for (int i = 0; i < names.size(); ++i) {
        window->tabs()->setCurrentIndex(i);
        QApplication::processEvents();
        QVERIFY(test::saveSettingsShots(*window, QStringLiteral("settings-") + names[i]));
        // The whole page, also what lies below the fold.
        if (auto *scroll = window->tabs()->widget(i)->findChild<QScrollArea *>(); scroll && scroll->widget())
            QVERIFY(test::saveSettingsShots(*scroll->widget(),
                                            QStringLiteral("settings-") + names[i] + QStringLiteral("-page")));
    }
    // The English texts are longer: the same pages laid out in English.
    QVERIFY(Catalogue::setEnglish(true));
    // The new window is built before the old one is destroyed, and takes its texts from the
    // catalogue just switched.
    window = makeWindow();
    window->show();
    for (int i = 0; i < names.size(); ++i) {
        window->tabs()->setCurrentIndex(i);
        QApplication::processEvents();
        QVERIFY(test::saveSettingsShots(*window, QStringLiteral("settings-en-window-") + names[i]));
        if (auto *scroll = window->tabs()->widget(i)->findChild<QScrollArea *>(); scroll && scroll->widget())
            QVERIFY(test::saveSettingsShots(*scroll->widget(), QStringLiteral("settings-en-") + names[i]));
    }
    // Shows that the second set of pictures really was made from English texts.
    QCOMPARE(window->tabs()->tabText(0), QStringLiteral("General"));
    window.reset();
    Catalogue::setEnglish(false);
}

// Makes the main() that creates the QApplication and runs the slots. The class is declared in a
// source file, so the meta-object code that moc makes for it has to be included here, below the
// class.
QTEST_MAIN(TestSettingsWindow)
#include "tst_settingswindow.moc"
