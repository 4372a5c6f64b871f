// The onboarding: the step machine, completion, the sound-server permission poll on the virtual
// clock, the consent links, the calendar link against a local token server, and the local-AI
// step's memory rule and Ollama setup against a local server playing Ollama; pictures of every
// step in light and dark.

#include "calendar/googleauth.h"
#include "core/async/clock.h"
#include "core/services/permissions.h"
#include "core/services/secretstore.h"
#include "core/services/urlopener.h"
#include "core/settings/applanguage.h"
#include "core/settings/appsettings.h"
#include "core/text/catalogue.h"
#include "llm/ollamapullstate.h"
#include "settings_ui/formparts.h"
#include "settings_ui/onboardingview.h"

#include "accessibilitywalk.h"
#include "fakebrowser.h"
#include "focuscheck.h"
#include "layoutcheck.h"
#include "localhttpserver.h"
#include "showntexts.h"
#include "testsupport.h"
#include "viewshots.h"

#include <QAccessible>
#include <QApplication>
#include <QCheckBox>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QPushButton>
#include <QScrollArea>
#include <QSignalSpy>
#include <QStackedWidget>
#include <QTcpServer>
#include <QTest>
#include <QUrlQuery>

using namespace tovra;
using namespace tovra::test;

namespace {

// The application's font as it was, put back at the end of the scope.
struct RestoredFont
{
    // The member initializer copies the font when the object is declared, so it must be declared
    // before the test calls QApplication::setFont(). The destructor puts it back even when a
    // failed QVERIFY returns early.
    QFont font = QApplication::font();
    ~RestoredFont() { QApplication::setFont(font); }
};

// The sound server layer's refusals, as the catalogue has them (the answers are given in the
// interface language in force when they are asked for).
const char *const micRefusal = "マイク(既定の入力)が見つかりません。サウンドの設定で入力装置を選んでください。";
const char *const screenRefusal =
    "システム音声を取り込むモニター入力が見つかりません。サウンドの設定で出力装置を確認してください。";

// Stands in for the sound-server layer. The two answers are plain fields that a test overwrites
// before or while a view is open, and the next request reports the new value. Neither request
// awaits anything, so an answer needs no real time.
class FakePermissions final : public Permissions
{
public:
    // The reasons are source texts of the catalogue.
    PermissionAnswer mic{false, QString::fromUtf8(micRefusal)};
    // Both answers start as refusals, so a test that sets nothing sees the permission step with
    // nothing granted, and a test that wants a working sound server has to overwrite both fields.
    PermissionAnswer screen{false, QString::fromUtf8(screenRefusal)};
    // Counts microphone requests and leaves screen requests out, so that one round of the poll,
    // which asks for both, adds one. permissionPoll() reads its ticks off this number.
    int asked = 0;
    Task<PermissionAnswer> requestMicrophone() override
    {
        ++asked;
        co_return shown(mic);
    }
    Task<PermissionAnswer> requestScreenRecording() override { co_return shown(screen); }

private:
    // Takes the answer by value, so the field keeps its source text and the next request can
    // translate it afresh, perhaps in the other language. Translating the field in place would
    // hand an already translated text to the catalogue the second time.
    static PermissionAnswer shown(PermissionAnswer answer)
    {
        // The byte array from toUtf8() is a temporary that lives until the end of this full
        // expression, which is long enough for the pointer passed to tr().
        answer.reason = Tr::tr(answer.reason.toUtf8().constData());
        return answer;
    }
};

// A loopback address where nothing listens.
QUrl deadBase()
{
    // Listening without a port lets the system pick a free one. The number is read before close(),
    // because a server that no longer listens reports port 0. A connection to the closed port on
    // the loopback is refused at once, so tests need not wait for a network timeout.
    QTcpServer server;
    server.listen(QHostAddress::LocalHost);
    const quint16 port = server.serverPort();
    server.close();
    return QUrl(QStringLiteral("http://127.0.0.1:%1").arg(port));
}

} // namespace

// Fixture and tests in one class. init() rebuilds the state before each data row, a test then
// changes the member fields it cares about, and makeView() wires them into a new view. Order
// matters: addresses and the site are copied when makeView() runs, so they must be set before it,
// while the fields read through lambdas or request handlers also take effect later. Real HTTP on
// the loopback needs the event loop and timers need the virtual clock, so most waits drive both.
class TestOnboarding : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    // Qt Test calls init() before and cleanup() after every data row of every test below, also
    // after a row that failed. The _data functions run before init(), so they cannot use the
    // servers' addresses.
    void init();
    void cleanup();

    void steps_data();
    void steps();
    void completion_data();
    void completion();
    void permissionPoll();
    void speechRowSaysWhatCanBeTranscribed_data();
    void speechRowSaysWhatCanBeTranscribed();
    void permissionStepSaysWhatToDo_data();
    void permissionStepSaysWhatToDo();
    void consentLinks_data();
    void consentLinks();
    void calendar_data();
    void calendar();
    void calendarCancel_data();
    void calendarCancel();
    void calendarWithoutAClient_data();
    void calendarWithoutAClient();
    void termsWithoutASite();
    void configuredServerAnswers_data();
    void configuredServerAnswers();

    void memoryRule_data();
    void memoryRule();
    void defaultTarget_data();
    void defaultTarget();
    void ollamaSetup_data();
    void ollamaSetup();
    void setupRunsOnce();
    void failedPullSaysWhyAndIsCheckedAgain_data();
    void failedPullSaysWhyAndIsCheckedAgain();

    void textFitsEveryStep_data();
    void textFitsEveryStep();
    void namesWhatRunsHere_data();
    void namesWhatRunsHere();
    void controlsAreNamedAsShown_data();
    void controlsAreNamedAsShown();
    void trayHintFollowsTheDesktop_data();
    void trayHintFollowsTheDesktop();
    void focusGoesToTheNewPage_data();
    void focusGoesToTheNewPage();
    void focusShowsAndPagesTakeNone_data();
    void focusShowsAndPagesTakeNone();
    void shots();

private:
    // Builds and shows a view over the current fields. The view gets raw pointers to the fixture's
    // members, so it must be gone before any of them is replaced; tests hold it in a local
    // variable or reset it first.
    std::unique_ptr<OnboardingView> makeView();
    void goTo(OnboardingView &view, int step);
    // Turns to the step, waits for the local-AI step's look for Ollama to be shown, and lays the
    // view out at its least size; false when the look never ends.
    bool showAtLeastSize(OnboardingView &view, int step);
    // Returns null when no button has that object name. The callers use the result unchecked, so a
    // renamed button ends the test program instead of failing one check.
    QPushButton *button(OnboardingView &view, const char *name)
    {
        return view.findChild<QPushButton *>(QString::fromLatin1(name));
    }

    // Declared first, so it is destroyed after everything that may hold a timer on it. init() does
    // not reset it: virtual time runs on from row to row, and tests may count on differences of
    // time but not on an absolute reading.
    VirtualClock m_clock;
    // Declared before m_settings, which is built over it: members are destroyed in reverse order,
    // so the settings go first. Whoever replaces the store has to build new settings over it as
    // well.
    std::unique_ptr<SettingsStore> m_store;
    std::unique_ptr<AppSettings> m_settings;
    QNetworkAccessManager m_network;
    std::unique_ptr<OllamaPullState> m_pull;
    FakePermissions m_permissions;
    FakeBrowser m_browser;
    InMemorySecretStore m_secrets;
    std::unique_ptr<LocalHTTPServer> m_ollama;
    std::unique_ptr<LocalHTTPServer> m_google;
    // 2^35 bytes, 32 GiB, lies above the 2^34 limit of the memory rule, so by default the local-AI
    // step looks for Ollama on its own. Tests that want it quiet lower the value.
    quint64 m_memory = quint64(1) << 35;
    QStringList m_speechLocales; // the languages with a speech model
    QUrl m_site; // the maker's site with the terms, empty in a build without one
    // What each calendar sign-in is made with: the build's client, none (a build without one), or
    // no sign-in at all.
    enum class AuthMade { WithClient, WithoutClient, None };
    // Read inside the makeAuth lambda when the view asks for a sign-in, not when the view is made.
    AuthMade m_authMade = AuthMade::WithClient;
    QUrl m_ollamaBase;
    bool m_hasTray = true; // whether the desktop has a tray
    QList<QPair<QString, AnalyticsParams>> m_events;
    int m_recordings = 0;

    // What the fake Ollama has and does.
    QStringList m_installed;
    // Counts requests to /api/pull, refused ones included.
    int m_pulls = 0;
    // The reply of a pull, sent slice by slice. A slice marked true is held back until the test
    // calls release() on the server, which lets a test look at the view in the middle of a pull;
    // unmarked slices go out by themselves.
    QList<LocalHTTPServer::Slice> m_pullLines;
    // A refusal of the pull (status and body), none when 0.
    int m_pullStatus = 0;
    // Sent as it stands, so it may be JSON, plain text or an HTML page;
    // failedPullSaysWhyAndIsCheckedAgain() uses all three.
    QByteArray m_pullRefusal;
};

// Gives every data row the same start: a Japanese desktop with enough memory, a tray, an English
// speech model, refused permissions, and an Ollama that answers and has its default model. A
// failed QVERIFY in here makes Qt Test skip the row.
void TestOnboarding::init()
{
    m_store = SettingsStore::inMemory();
    m_settings = std::make_unique<AppSettings>(*m_store);
    m_pull = std::make_unique<OllamaPullState>(m_network);
    // Assigning a new value resets both answers and the counter while the object keeps its
    // address, which makeView() hands to the view.
    m_permissions = FakePermissions();
    m_browser.opened.clear();
    m_browser.follow = true;
    // The secret store is a member that outlives the rows, and linking a calendar writes this
    // account into it. Without the removal, a later row would open with a calendar already linked.
    m_secrets.remove(QString::fromLatin1(GoogleAuth::refreshTokenAccount));
    m_memory = quint64(1) << 35;
    m_speechLocales = {QStringLiteral("en-US")};
    m_site = QUrl(QStringLiteral("https://tovra.example"));
    m_authMade = AuthMade::WithClient;
    m_hasTray = true;
    // Written through the settings, so the store already holds this key when a test takes its
    // snapshot of keys. A test that swaps in a new store loses it and has to set it again if it
    // matters.
    m_settings->setLocaleID(QStringLiteral("ja-JP")); // a Japanese desktop's default
    m_events.clear();
    m_recordings = 0;
    // Listed with a tag, as Ollama does. The view must count "qwen3:latest" as the model "qwen3";
    // the "answers with the model" row of ollamaSetup() depends on that match.
    m_installed = {QStringLiteral("qwen3:latest")};
    m_pulls = 0;
    // No slice is marked as held, so a pull started under these defaults runs to its success line
    // without help from the test.
    m_pullLines = {{R"({"status":"pulling manifest"})"}, {R"({"status":"success"})"}};
    m_pullStatus = 0;
    m_pullRefusal.clear();
    m_ollama = std::make_unique<LocalHTTPServer>();
    QVERIFY(m_ollama->listen());
    // The handler reads the fields when a request arrives, so a test may change the installed
    // models, the pull's slices or the refusal after init(), and even between two visits to the
    // step.
    m_ollama->setHandler([this](const LocalHTTPServer::Request &request) {
        if (request.url().path() == u"/api/tags") {
            // The JSON is put together by hand: one installed "qwen3:latest" gives
            // {"models":[{"name":"qwen3:latest"}]}, and an empty list gives {"models":[]}. Names
            // go in unescaped, so a test must not use one with a quote or a backslash.
            QByteArray body = R"({"models":[)";
            // The comma goes before each entry but the first, where i is 0, which leaves no
            // trailing comma at any length of the list.
            for (qsizetype i = 0; i < m_installed.size(); ++i)
                body += (i ? "," : "") + QByteArray(R"({"name":")") + m_installed[i].toUtf8() + "\"}";
            return json(body + "]}");
        }
        if (request.url().path() == u"/api/pull") {
            // Counted before the refusal is looked at: the tests of failed pulls wait for m_pulls
            // to reach 1 although that pull is turned down.
            ++m_pulls;
            if (m_pullStatus)
                return json(m_pullRefusal, m_pullStatus);
            return ndjson(m_pullLines);
        }
        // Paths the fake does not know get a 404, so a view that asked for something else would
        // see a failure and not an accidental success.
        return json("{}", 404);
    });
    // Taken after listen(), since the port is part of the address. Tests of an absent Ollama
    // replace it with deadBase() before they call makeView().
    m_ollamaBase = m_ollama->baseURL();
    m_google = std::make_unique<LocalHTTPServer>();
    // Listens without a handler here, because makeAuth needs an address with a port to build its
    // endpoints. calendar() adds the handler that answers the code exchange.
    QVERIFY(m_google->listen());
}

// The catalogue's language is global to the process. A row that fails while it is English returns
// early, and resetting it here keeps the next row from running in the wrong language. The test's
// own view is a local and is already gone, so the servers can be closed.
void TestOnboarding::cleanup()
{
    Catalogue::setEnglish(false);
    m_ollama.reset();
    m_google.reset();
}

// Fills the view's services from the fixture. Values such as the Ollama address and the site are
// copied now; what goes in as a lambda is looked up each time the view calls it. The view comes
// back shown, with its first round of work on the virtual clock done.
std::unique_ptr<OnboardingView> TestOnboarding::makeView()
{
    OnboardingView::Services services;
    services.settings = m_settings.get();
    services.secrets = &m_secrets;
    services.permissions = &m_permissions;
    services.browser = &m_browser;
    services.network = &m_network;
    services.pull = m_pull.get();
    // Events are recorded instead of sent, so completion() can check their exact number, name and
    // parameters.
    services.sendEvent = [this](const QString &name, const AnalyticsParams &params) {
        m_events.append({name, params});
    };
    // Each call makes a new sign-in. The null result stands for a build where no sign-in can be
    // made, and the view has to cope with it; calendarWithoutAClient() expects the same message as
    // for a sign-in without a client.
    services.makeAuth = [this]() -> std::unique_ptr<GoogleAuth> {
        if (m_authMade == AuthMade::None)
            return nullptr;
        GoogleEndpoints endpoints;
        // Resolving an absolute path against the base keeps scheme, host and port and replaces the
        // path, so both endpoints stay on the local server and no request leaves the machine.
        endpoints.authorization = m_google->baseURL().resolved(QUrl(QStringLiteral("/auth")));
        endpoints.token = m_google->baseURL().resolved(QUrl(QStringLiteral("/token")));
        // Identifier and secret come and go together: without the client both are null strings,
        // and the view must not open the browser then.
        const bool client = m_authMade == AuthMade::WithClient;
        return std::make_unique<GoogleAuth>(client ? QStringLiteral("client-1") : QString(),
                                            client ? QStringLiteral("secret-1") : QString(),
                                            GoogleAuth::Services{&m_network, &m_secrets, &m_browser, endpoints});
    };
    // The lambdas hold this and not copies of the fields, so the view sees the values of the
    // moment it asks.
    services.startRecording = [this] { ++m_recordings; };
    services.physicalMemory = [this] { return m_memory; };
    services.speechLocales = [this] { return m_speechLocales; };
    services.trayAvailable = [this] { return m_hasTray; };
    services.ollamaBase = m_ollamaBase;
    services.site = m_site;
    services.clock = &m_clock;
    auto view = std::make_unique<OnboardingView>(services);
    // Showing comes before settling because the permission poll is tied to the view being shown;
    // permissionPoll() checks that it stops on hide(). Settling does not move the virtual time, so
    // the first two-second interval is still whole when the caller gets the view.
    view->show();
    m_clock.settle();
    return view;
}

// Clicks Next until the step is reached; it cannot go back, and a step at or before the current
// one is a no-op. On the consent step it ticks both boxes before leaving, as Next is disabled
// otherwise. goTo(view, 2) therefore arrives with the boxes untouched, while goTo(view, 4) passes
// through and leaves both ticked. Next must be enabled on every other step, or the loop would not
// end.
void TestOnboarding::goTo(OnboardingView &view, int step)
{
    while (view.step() < step) {
        if (view.step() == 2) {
            view.findChild<QCheckBox *>(QStringLiteral("terms"))->setChecked(true);
            view.findChild<QCheckBox *>(QStringLiteral("consent"))->setChecked(true);
        }
        QTest::mouseClick(button(view, "next"), Qt::LeftButton);
        // Settled after each click, so that work started by entering a page has run before the
        // next click or the caller's checks.
        m_clock.settle();
    }
}

// Only the local-AI step has to be waited for, since its row depends on a real HTTP reply. The
// wait ends on the "missing" or the "installed" label; a set-up that ends on the download button
// shows neither, so it would run out and return false. Used by the checks of layout and of
// accessible names.
bool TestOnboarding::showAtLeastSize(OnboardingView &view, int step)
{
    goTo(view, step);
    if (step == 3) {
        auto *missing = view.findChild<QLabel *>(QStringLiteral("ollamaMissing"));
        auto *installed = view.findChild<QLabel *>(QStringLiteral("modelInstalled"));
        const bool shown = spinUntil([&] {
            // spinUntil() lets the network reply come in, and settle() runs what that reply woke
            // on the virtual clock. With either one alone the row would not change.
            m_clock.settle();
            return !missing->isHidden() || !installed->isHidden();
        });
        if (!shown)
            return false;
    }
    // The hint is read after the row has settled, as the labels shown on the page count towards
    // it. Processing events lets the layout take effect before a caller measures the texts.
    view.resize(view.minimumSizeHint());
    QApplication::processEvents();
    return true;
}

// One row for each state of the footer. In the toggles column the terms box is bit 1 and the
// consent box is bit 2. Steps 3 and 4 can be reached with both boxes ticked and no other way,
// hence their value 3.
void TestOnboarding::steps_data()
{
    QTest::addColumn<int>("step");
    QTest::addColumn<int>("toggles"); // on step 2: 0 none, 1 terms only, 2 consent only, 3 both
    QTest::addColumn<bool>("back");
    QTest::addColumn<bool>("next");
    QTest::addColumn<bool>("nextEnabled");
    QTest::addColumn<bool>("finish");

    QTest::newRow("welcome") << 0 << 0 << false << true << true << false;
    QTest::newRow("permissions, nothing granted") << 1 << 0 << true << true << true << false;
    QTest::newRow("consent, neither") << 2 << 0 << true << true << false << false;
    QTest::newRow("consent, terms only") << 2 << 1 << true << true << false << false;
    QTest::newRow("consent, consent only") << 2 << 2 << true << true << false << false;
    QTest::newRow("consent, both") << 2 << 3 << true << true << true << false;
    QTest::newRow("AI model") << 3 << 3 << true << true << true << false;
    QTest::newRow("finish") << 4 << 3 << true << false << false << true;
}

// Checks which buttons each step shows, then goes back and forward once to see that the boxes keep
// their state.
void TestOnboarding::steps()
{
    QFETCH(int, step);
    QFETCH(int, toggles);
    QFETCH(bool, back);
    QFETCH(bool, next);
    QFETCH(bool, nextEnabled);
    QFETCH(bool, finish);

    auto view = makeView();
    // Stops at the consent step at the latest, so that the row can set its own boxes there before
    // anything ticks them. The second goTo() then goes on for steps 3 and 4 and does nothing for
    // the others.
    goTo(*view, std::min(step, 2));
    if (step == 2) {
        // The value 1 ticks the terms alone, 2 the consent alone and 3 both: 2 & 1 is 0, 2 & 2 is
        // 2.
        view->findChild<QCheckBox *>(QStringLiteral("terms"))->setChecked(toggles & 1);
        view->findChild<QCheckBox *>(QStringLiteral("consent"))->setChecked(toggles & 2);
    }
    goTo(*view, step);
    QCOMPARE(view->step(), step);
    // isHidden() tells whether the widget itself was hidden, whatever its parents do. The tests
    // use it in place of isVisible() so that a control on a page that is not in front can be
    // checked too.
    QCOMPARE(!button(*view, "back")->isHidden(), back);
    QCOMPARE(!button(*view, "next")->isHidden(), next);
    if (next)
        QCOMPARE(button(*view, "next")->isEnabled(), nextEnabled);
    QCOMPARE(!button(*view, "later")->isHidden(), finish);
    QCOMPARE(!button(*view, "startRecording")->isHidden(), finish);

    // Back and forth keeps the toggles.
    if (step >= 1) {
        QTest::mouseClick(button(*view, "back"), Qt::LeftButton);
        QCOMPARE(view->step(), step - 1);
        // Next works again unless the step gone back to is the consent step without both boxes.
        // From step 3 the way back leads there, but that row has toggles 3, so it can go forward
        // again.
        if (step - 1 != 2 || (toggles == 3)) {
            QTest::mouseClick(button(*view, "next"), Qt::LeftButton);
            QCOMPARE(view->step(), step);
        }
    }
    // The terms box is ticked by hand on step 2 and by goTo() on the way to steps 3 and 4. For the
    // first two steps it must still be clear, since nothing may tick it for the user.
    QCOMPARE(view->findChild<QCheckBox *>(QStringLiteral("terms"))->isChecked(), step >= 2 && (toggles & 1));
}

// Covers both buttons that finish the flow, analytics switched off, and a calendar linked
// beforehand, which changes the value in the event but not what is stored.
void TestOnboarding::completion_data()
{
    QTest::addColumn<bool>("record");
    QTest::addColumn<bool>("analytics");
    QTest::addColumn<bool>("linked");

    QTest::newRow("later") << false << true << false;
    QTest::newRow("start recording") << true << true << false;
    QTest::newRow("analytics turned off on the consent step") << false << false << false;
    QTest::newRow("with a linked calendar") << true << true << true;
}

// Walks to the last step, finishes with one of the two buttons and checks what was stored, sent
// and started. Both buttons have to complete the onboarding; they differ in whether a recording
// starts.
void TestOnboarding::completion()
{
    QFETCH(bool, record);
    QFETCH(bool, analytics);
    QFETCH(bool, linked);
    // The token has to be in the secret store before the view is made, so that the view finds the
    // calendar linked when it opens.
    if (linked)
        m_secrets.set(QStringLiteral("1//refresh"), QString::fromLatin1(GoogleAuth::refreshTokenAccount));
    auto view = makeView();
    // Without a token the condition holds at once. With one, the "linked" label may take a few
    // turns of the event loop to appear, and finishing earlier could report the calendar as not
    // linked.
    QVERIFY(spinUntil([&] {
        m_clock.settle();
        return !linked || !view->findChild<QLabel *>(QStringLiteral("linked"))->isHidden();
    }));
    goTo(*view, 2);
    view->findChild<QCheckBox *>(QStringLiteral("analytics"))->setChecked(analytics);
    // Analytics is on by default, so ticking the box again changes nothing and writes no key,
    // while clearing it writes the key at once. That makes the key's presence the opposite of the
    // column's value.
    QCOMPARE(m_store->contains(QStringLiteral("settings.analytics")), !analytics); // a change is stored at once
    QCOMPARE(m_settings->analyticsEnabled(), analytics);
    goTo(*view, 4);
    // Reaching the last page is not completion: the flag stays clear until one of the two buttons
    // is pressed, so quitting here brings no finished onboarding into the store.
    QVERIFY(!m_settings->onboardingCompleted());
    QSignalSpy finished(view.get(), &OnboardingView::finished);
    QTest::mouseClick(button(*view, record ? "startRecording" : "later"), Qt::LeftButton);
    QCOMPARE(finished.size(), 1);
    QVERIFY(m_store->boolValue(QStringLiteral("settings.onboardingCompleted")));
    QVERIFY(m_store->boolValue(QStringLiteral("settings.recordingConsentAcknowledged")));
    // string() gives an optional, so the comparison tells a stored "1" apart from a key that was
    // not written at all.
    QCOMPARE(m_store->string(QStringLiteral("settings.termsAcceptedVersion")),
             std::optional<QString>(QStringLiteral("1")));
    QCOMPARE(m_recordings, record ? 1 : 0);
    if (analytics) {
        // The counts are exact on purpose: one event with one parameter. A second event or an
        // added parameter fails here, which keeps what is sent in step with what the test lists.
        QCOMPARE(m_events.size(), 1);
        QCOMPARE(m_events[0].first, QStringLiteral("onboarding_completed"));
        QCOMPARE(m_events[0].second.size(), 1);
        QCOMPARE(m_events[0].second[0].first, QStringLiteral("calendar_linked"));
        // The value travels as the text "true" or "false", not as a bool. std::get throws when the
        // variant holds another type, so a change of type shows up as well.
        QCOMPARE(std::get<QString>(m_events[0].second[0].second),
                 linked ? QStringLiteral("true") : QStringLiteral("false"));
    } else {
        QVERIFY(m_events.isEmpty());
    }
}

// Drives the two-second poll by hand on the virtual clock. Neither makeView() nor goTo() moves the
// time, so the interval counts from when the view was shown.
void TestOnboarding::permissionPoll()
{
    // With ja-JP among the models, the speech row is ready from the start, and what changes below
    // comes from the two sound permissions alone.
    m_speechLocales = {QStringLiteral("ja-JP"), QStringLiteral("en-US")}; // the speech row ready
    auto view = makeView();
    goTo(*view, 1);
    auto *mic = view->findChild<QWidget *>(QStringLiteral("mic"));
    auto *screen = view->findChild<QWidget *>(QStringLiteral("screen"));
    auto *hint = view->findChild<QLabel *>(QStringLiteral("screenHint"));
    QVERIFY(!mic->findChild<QPushButton *>(QStringLiteral("allow"))->isHidden());
    QCOMPARE(mic->findChild<QLabel *>(QStringLiteral("reason"))->text(), Tr::tr(micRefusal));
    QVERIFY(!hint->isHidden());
    QVERIFY(!view->findChild<QWidget *>(QStringLiteral("speech"))
                 ->findChild<QLabel *>(QStringLiteral("granted"))
                 ->isHidden());

    // The sound server gets a microphone and a monitor: the next tick of the 2 s poll shows it.
    m_permissions.mic = {true, {}};
    m_permissions.screen = {true, {}};
    // A difference is checked and not an absolute count, because opening the view has already
    // asked once or more.
    const int asked = m_permissions.asked;
    // 1.9 s falls short of the tick, so the new answers must not be shown yet; the next 0.1 s
    // completes the 2 s and brings one request, not more.
    m_clock.advanceSeconds(1.9);
    QCOMPARE(m_permissions.asked, asked);
    QVERIFY(!mic->findChild<QPushButton *>(QStringLiteral("allow"))->isHidden());
    m_clock.advanceSeconds(0.1);
    QCOMPARE(m_permissions.asked, asked + 1);
    QVERIFY(mic->findChild<QPushButton *>(QStringLiteral("allow"))->isHidden());
    QVERIFY(!mic->findChild<QLabel *>(QStringLiteral("granted"))->isHidden());
    QVERIFY(!screen->findChild<QLabel *>(QStringLiteral("granted"))->isHidden());
    QVERIFY(hint->isHidden());

    // It keeps polling on every step, and stops with the view.
    goTo(*view, 3);
    // Two more seconds make one more round, two in all since the snapshot, though the permissions
    // page is no longer in front.
    m_clock.advanceSeconds(2);
    QCOMPARE(m_permissions.asked, asked + 2);
    // Ten seconds would hold five ticks, so an unchanged count shows that the poll ended with the
    // view and was not merely late.
    view->hide();
    m_clock.advanceSeconds(10);
    QCOMPARE(m_permissions.asked, asked + 2);
}

// Each row gives the recognition language, the installed models and perhaps a Whisper server, and
// then the exact texts the row must show. An empty reason or button text means that the widget
// must be hidden.
void TestOnboarding::speechRowSaysWhatCanBeTranscribed_data()
{
    QTest::addColumn<QString>("locale");
    QTest::addColumn<QStringList>("installed");
    QTest::addColumn<bool>("ready");
    QTest::addColumn<QString>("detail");
    QTest::addColumn<QString>("reason");
    QTest::addColumn<QString>("button"); // empty: none
    QTest::addColumn<QString>("server"); // the Whisper server, with the Whisper engine; empty: none

    const QString english = QStringLiteral("en-US");
    // The chosen language has no model but another one does, so the row explains what is lacking
    // and also offers the switch to English.
    QTest::newRow("Japanese desktop, English model only")
        << "ja-JP" << QStringList{english} << false
        << "このパソコンの中で文字起こしします。文字起こしできる言語: 英語(en-US)"
        << "日本語(ja-JP) の音声モデルがないため、このままでは文字起こしできません。 whisper.cpp の「whisper-server -m "
           "<モデル>」か faster-whisper のサーバーを起動し、設定 → AI モデル → Whisper サーバー "
           "にそのアドレスを入れて、"
           "ライブ書き起こしを Whisper にしてください。"
        << "英語(en-US) に切り替え"
        << "";
    QTest::newRow("English chosen") << "en-US" << QStringList{english} << true
                                    << "このパソコンの中で文字起こしします。文字起こしできる言語: 英語(en-US)"
                                    << ""
                                    << ""
                                    << "";
    QTest::newRow("both installed")
        << "ja-JP" << QStringList{QStringLiteral("ja-JP"), english} << true
        << "このパソコンの中で文字起こしします。文字起こしできる言語: 日本語(ja-JP)、英語(en-US)"
        << ""
        << ""
        << "";
    // With no model there is no language to switch to, so the reason names the package to install
    // and no button is offered.
    QTest::newRow("no model at all")
        << "ja-JP" << QStringList() << false << "このパソコンの中で文字起こしします"
        << "文字起こしの音声モデルがありません。pocketsphinx-en-us パッケージで英語の音声モデルが入ります。"
        << ""
        << "";
    // A Whisper server takes the place of the installed models: ja-JP counts as ready although the
    // English model is the only one present.
    QTest::newRow("Japanese through a Whisper server")
        << "ja-JP" << QStringList{english} << true << "Whisper サーバー(http://127.0.0.1:8080/v1)で文字起こしします"
        << ""
        << ""
        << "http://127.0.0.1:8080/v1";
}

// The speech row says which languages this system can transcribe; when the recognition
// language is not one of them it says so and offers the switch to one that is.
void TestOnboarding::speechRowSaysWhatCanBeTranscribed()
{
    QFETCH(QString, locale);
    QFETCH(QStringList, installed);
    QFETCH(bool, ready);
    QFETCH(QString, detail);
    QFETCH(QString, reason);
    // This local hides the member function button(), which is why the widgets below are looked up
    // with findChild().
    QFETCH(QString, button);
    QFETCH(QString, server);
    m_speechLocales = installed;
    m_settings->setLocaleID(locale);
    if (!server.isEmpty()) {
        // The engine is set along with the address, since these rows are about transcription
        // through Whisper; in the others the built-in engine stays in force.
        m_settings->setEngine(STTEngineKind::Whisper);
        m_settings->setWhisperServerURL(server);
    }
    // Taken after the row's own settings are written, so that any new key found later was written
    // by the view.
    const QStringList keysBefore = m_store->keys();
    auto view = makeView();
    goTo(*view, 1);
    auto *row = view->findChild<QWidget *>(QStringLiteral("speech"));
    auto *granted = row->findChild<QLabel *>(QStringLiteral("granted"));
    auto *why = row->findChild<QLabel *>(QStringLiteral("reason"));
    auto *change = row->findChild<QPushButton *>(QStringLiteral("switchLanguage"));
    QVERIFY(change && row->findChild<QLabel *>(QStringLiteral("speechDetail")));
    QCOMPARE(!granted->isHidden(), ready);
    QCOMPARE(row->findChild<QLabel *>(QStringLiteral("speechDetail"))->text(), detail);
    QCOMPARE(!why->isHidden(), !reason.isEmpty());
    if (!reason.isEmpty())
        QCOMPARE(why->text(), reason);
    QCOMPARE(!change->isHidden(), !button.isEmpty());
    QCOMPARE(m_store->keys(), keysBefore); // showing it stores nothing
    // Rows without a switch have nothing to press and end here; the rest follow the click.
    if (button.isEmpty())
        return;
    QCOMPARE(change->text(), button);
    // No virtual time passes and nothing is settled after the click: the language must be stored
    // and the row turned to "granted" within the click itself, not at the next poll.
    QTest::mouseClick(change, Qt::LeftButton);
    QCOMPARE(m_settings->localeID(), QStringLiteral("en-US"));
    QVERIFY(!granted->isHidden());
    QVERIFY(why->isHidden());
    QVERIFY(change->isHidden());
}

// Three introductions are possible: all there, something to press, and something to prepare
// without a button. The last one is for a system without any speech model, where no row has a
// button to offer.
void TestOnboarding::permissionStepSaysWhatToDo_data()
{
    QTest::addColumn<bool>("mic");
    QTest::addColumn<bool>("screen");
    QTest::addColumn<QStringList>("installed");
    QTest::addColumn<QString>("intro");
    const QStringList english{QStringLiteral("en-US")};
    const QString ready = QStringLiteral("録音・文字起こしに必要なものはそろっています。");
    const QString buttons =
        QStringLiteral("録音・文字起こしに必要です。✔ のない項目は、その行のボタンで確認・変更してください。");
    const QString prepare =
        QStringLiteral("録音・文字起こしに必要です。✔ のない項目は、その行の説明に従って準備してください。");
    QTest::newRow("everything there: no buttons to press")
        << true << true << QStringList{QStringLiteral("ja-JP")} << ready;
    QTest::newRow("no microphone") << false << true << QStringList{QStringLiteral("ja-JP")} << buttons;
    QTest::newRow("no monitor") << true << false << QStringList{QStringLiteral("ja-JP")} << buttons;
    QTest::newRow("the language has no model: the switch") << true << true << english << buttons;
    QTest::newRow("no speech model at all: nothing to press") << true << true << QStringList() << prepare;
}

// The permission step's introduction says what to do in each state, and points at buttons only
// when there are some.
void TestOnboarding::permissionStepSaysWhatToDo()
{
    QFETCH(bool, mic);
    QFETCH(bool, screen);
    QFETCH(QStringList, installed);
    QFETCH(QString, intro);
    // A granted permission carries no reason. A refused one gets the source text, which the fake
    // translates when it is asked.
    m_permissions.mic = {mic, mic ? QString() : QString::fromUtf8(micRefusal)};
    m_permissions.screen = {screen, screen ? QString() : QString::fromUtf8(screenRefusal)};
    m_speechLocales = installed;
    auto view = makeView();
    goTo(*view, 1);
    auto *introduction = view->findChild<QLabel *>(QStringLiteral("permissionIntro"));
    QVERIFY(introduction);
    QCOMPARE(introduction->text(), intro);
    int buttonsShown = 0;
    // Counts the buttons that are really shown in the three rows, independently of the
    // introduction's wording.
    for (const char *row : {"mic", "speech", "screen"}) {
        for (const QPushButton *button :
             view->findChild<QWidget *>(QString::fromLatin1(row))->findChildren<QPushButton *>())
            buttonsShown += button->isHidden() ? 0 : 1;
    }
    // Ties the text to the page: the word for "button" may appear exactly when at least one button
    // is shown. Of the three introductions in the data, one contains it, so rewording them has to
    // keep that split.
    QCOMPARE(buttonsShown > 0, intro.contains(QStringLiteral("ボタン")));
}

// The site serves Japanese at its root and English under /en/, so the language goes into the
// address and not just into the text.
void TestOnboarding::consentLinks_data()
{
    QTest::addColumn<QStringList>("languages");
    QTest::addColumn<QString>("terms");
    QTest::addColumn<QString>("privacy");
    QTest::newRow("Japanese") << QStringList{QStringLiteral("ja")} << "https://tovra.example/agreement/"
                              << "https://tovra.example/privacy/";
    QTest::newRow("English") << QStringList{QStringLiteral("en")} << "https://tovra.example/en/agreement/"
                             << "https://tovra.example/en/privacy/";
}

void TestOnboarding::consentLinks()
{
    QFETCH(QStringList, languages);
    QFETCH(QString, terms);
    QFETCH(QString, privacy);
    // The language is stored under the key of the application's language setting and the catalogue
    // is left alone, so the addresses must follow the stored choice. It has to be stored before
    // the view is made.
    m_store->setStringList(AppLanguage::languagesKey, languages);
    auto view = makeView();
    goTo(*view, 2);
    // The label is recognised by the link in its text, so the test does not depend on its object
    // name.
    QLabel *links = nullptr;
    for (QLabel *label : view->findChildren<QLabel *>())
        if (label->text().contains(u"href"))
            links = label;
    QVERIFY(links);
    // The signal is emitted directly, which spares the test from finding a link's position inside
    // rich text. The link targets are the words "terms" and "privacy"; the view turns them into
    // addresses.
    Q_EMIT links->linkActivated(QStringLiteral("terms"));
    Q_EMIT links->linkActivated(QStringLiteral("privacy"));
    QCOMPARE(m_browser.opened, (QList<QUrl>{QUrl(terms), QUrl(privacy)}));
}

// Success takes more than a good status: in the second row the server answers 200 but sends no
// refresh token, and without one the link would not last, so it counts as failed.
void TestOnboarding::calendar_data()
{
    QTest::addColumn<int>("tokenStatus");
    QTest::addColumn<bool>("refreshToken");
    QTest::addColumn<bool>("linked");
    QTest::addColumn<QString>("statusStart");

    QTest::newRow("linked") << 200 << true << true << QStringLiteral("連携しました。");
    QTest::newRow("signed in, but no refresh token stored") << 200 << false << false << QStringLiteral("連携に失敗: ");
    QTest::newRow("the code exchange is refused") << 400 << false << false << QStringLiteral("連携に失敗: ");
}

// Runs the whole sign-in against the local token server, with the fake browser playing the user
// who agrees.
void TestOnboarding::calendar()
{
    QFETCH(int, tokenStatus);
    QFETCH(bool, refreshToken);
    QFETCH(bool, linked);
    QFETCH(QString, statusStart);
    // One answer serves every path, as the outcome here depends on the code exchange alone.
    m_google->setHandler([&](const LocalHTTPServer::Request &) {
        if (tokenStatus != 200)
            return json(R"({"error":"invalid_grant","error_description":"Bad Request"})", tokenStatus);
        QJsonObject reply{{QStringLiteral("access_token"), QStringLiteral("ya29.a")},
                          {QStringLiteral("expires_in"), 3599}};
        if (refreshToken)
            reply.insert(QStringLiteral("refresh_token"), QStringLiteral("1//refresh"));
        return json(QJsonDocument(reply).toJson(QJsonDocument::Compact));
    });
    auto view = makeView();
    goTo(*view, 4);
    auto *link = button(*view, "link");
    auto *status = view->findChild<QLabel *>(QStringLiteral("linkStatus"));
    QTest::mouseClick(link, Qt::LeftButton);
    // Read straight after the click, before any event is processed: the prompt and the disabled
    // button must be in place at once, so that a second click cannot start a second sign-in.
    QCOMPARE(status->text(), QStringLiteral("ブラウザで認可してください…"));
    QVERIFY(!link->isEnabled());
    // Either sign ends the wait: a successful link hides the button, a failed one enables it
    // again.
    QVERIFY(spinUntil([&] { return link->isEnabled() || link->isHidden(); }));
    QVERIFY2(status->text().startsWith(statusStart), qPrintable(status->text()));
    // Success is written in the quiet secondary colour and failure in orange, so the colour is
    // checked along with the words.
    QCOMPARE(status->palette().color(QPalette::WindowText),
             formparts::toneColor(linked ? formparts::Tone::Secondary : formparts::Tone::Orange, *status));
    QCOMPARE(!view->findChild<QLabel *>(QStringLiteral("linked"))->isHidden(), linked);
    QCOMPARE(link->isHidden(), linked);
    // Linking also turns the calendar setting on, and a failure must leave both it and the secret
    // store untouched; no half-linked state may remain.
    QCOMPARE(m_settings->calendarBoundaryEnabled(), linked);
    QCOMPARE(m_secrets.get(QString::fromLatin1(GoogleAuth::refreshTokenAccount)).has_value(), linked);
}

void TestOnboarding::calendarCancel_data()
{
    QTest::addColumn<bool>("timeout"); // else the cancel button
    QTest::newRow("cancel") << false;
    QTest::newRow("no answer within 300 s") << true;
}

// Both ways out of a sign-in that nobody answers must end alike: the button usable again, the
// failure shown, the loopback receiver closed and the calendar setting unchanged.
void TestOnboarding::calendarCancel()
{
    QFETCH(bool, timeout);
    m_browser.follow = false; // the user never answers in the browser
    auto view = makeView();
    goTo(*view, 4);
    QTest::mouseClick(button(*view, "link"), Qt::LeftButton);
    // The port of the loopback receiver is known from the address the browser was given, so the
    // test has to wait for it to be opened.
    QVERIFY(spinUntil([&] { return !m_browser.opened.isEmpty(); }));
    // The redirect address sits percent-encoded inside the query. Without full decoding its colons
    // and slashes would stay escaped and port() below would find no port.
    const QUrl redirect(
        QUrlQuery(m_browser.opened.last()).queryItemValue(QStringLiteral("redirect_uri"), QUrl::FullyDecoded));
    auto *cancel = button(*view, "linkCancel");
    QVERIFY(!cancel->isHidden());
    if (timeout) {
        // One second short of the limit, 299 s of 300, the view must still be waiting.
        m_clock.advanceSeconds(GoogleAuth::redirectWaitSeconds - 1);
        // Real time this once: were the sign-in to give up too early, its effects would reach the
        // view during these 20 ms and the check below would catch them.
        QTest::qWait(20);
        QVERIFY(!button(*view, "link")->isEnabled()); // still waiting
        m_clock.advanceSeconds(1);
    } else {
        QTest::mouseClick(cancel, Qt::LeftButton);
    }
    QVERIFY(spinUntil([&] { return button(*view, "link")->isEnabled(); }));
    QVERIFY(view->findChild<QLabel *>(QStringLiteral("linkStatus"))->text().startsWith(QStringLiteral("連携に失敗: ")));
    QVERIFY(cancel->isHidden());
    // The loopback receiver is closed.
    QTcpSocket probe;
    // A connection that fails shows that nothing listens on the port any more. On the loopback the
    // refusal comes quickly; 2 s is the upper limit.
    probe.connectToHost(QHostAddress::LocalHost, quint16(redirect.port()));
    QVERIFY(!probe.waitForConnected(2000));
    QVERIFY(!m_settings->calendarBoundaryEnabled());
}

void TestOnboarding::calendarWithoutAClient_data()
{
    QTest::addColumn<bool>("signIn"); // a sign-in without a client, else none made at all
    QTest::newRow("a sign-in without the build's client") << true;
    QTest::newRow("no sign-in made") << false;
}

// A build without the Google client cannot link: the step says what the user can do, in the
// warning colour, and names no file or variable of the packager's.
void TestOnboarding::calendarWithoutAClient()
{
    QFETCH(bool, signIn);
    // The two builds differ in what makeAuth returns, a sign-in without credentials or null, and
    // the user must see no difference.
    m_authMade = signIn ? AuthMade::WithoutClient : AuthMade::None;
    auto view = makeView();
    goTo(*view, 4);
    QTest::mouseClick(button(*view, "link"), Qt::LeftButton);
    QVERIFY(spinUntil([&] { return button(*view, "link")->isEnabled(); }));
    auto *status = view->findChild<QLabel *>(QStringLiteral("linkStatus"));
    QCOMPARE(status->text(),
             QStringLiteral("このビルドは Google カレンダー連携に対応していないため、連携できません。"
                            "連携は任意です。「あとで」か「録音を始める」でそのまま進めてください。"));
    // The slash rules out any file path or address in the message; the other words are names that
    // mean something to a packager but not to a user.
    for (const char *word : {"TOVRA_APPINFO", "appinfo", "GoogleOAuth", "/"})
        QVERIFY2(!status->text().contains(QString::fromLatin1(word)), word);
    QCOMPARE(status->palette().color(QPalette::WindowText), formparts::toneColor(formparts::Tone::Orange, *status));
    // The attempt has to stop before the browser, or the user would land on a page that cannot
    // complete the link.
    QVERIFY(m_browser.opened.isEmpty());
    QVERIFY(!m_settings->calendarBoundaryEnabled());
}

// A build without the maker's site shows the agreement without links that lead nowhere.
void TestOnboarding::termsWithoutASite()
{
    // Cleared before makeView(), which copies the site into the services.
    m_site = QUrl();
    auto view = makeView();
    goTo(*view, 2);
    auto *terms = view->findChild<QLabel *>(QStringLiteral("termsText"));
    QVERIFY(terms);
    QCOMPARE(terms->text(), QStringLiteral("利用規約とプライバシーポリシーに同意します"));
    // As plain text, with mouse links switched off, the sentence can neither look like a link nor
    // act as one.
    QCOMPARE(terms->textFormat(), Qt::PlainText);
    QVERIFY(!(terms->textInteractionFlags() & Qt::LinksAccessibleByMouse));
    // Goes through the labels of all pages, not just the consent page, so a link left anywhere in
    // the view is found.
    for (QLabel *label : view->findChildren<QLabel *>())
        QVERIFY2(!label->text().contains(u"href"), qPrintable(label->text()));
    // The agreement still gates the step.
    QVERIFY(!button(*view, "next")->isEnabled());
    // Both boxes are needed, as in a build with links; the missing site changes the sentence and
    // not the rule.
    view->findChild<QCheckBox *>(QStringLiteral("terms"))->setChecked(true);
    view->findChild<QCheckBox *>(QStringLiteral("consent"))->setChecked(true);
    QVERIFY(button(*view, "next")->isEnabled());
}

void TestOnboarding::configuredServerAnswers_data()
{
    QTest::addColumn<bool>("answers"); // whether the configured compatible server answers
    QTest::newRow("the configured server answers") << true;
    QTest::newRow("neither answers") << false;
}

// The flow run again after a compatible server was set up elsewhere: where Ollama's address does
// not answer, the configured server is asked too, and the row says which one answers; nothing
// is written either way.
void TestOnboarding::configuredServerAnswers()
{
    QFETCH(bool, answers);
    // The fake Ollama plays the configured server here. It is told apart from Ollama's own
    // address, which is made a dead one on the next line.
    const QString configured = (answers ? m_ollama->baseURL() : deadBase()).toString() + QStringLiteral("/v1");
    m_ollamaBase = deadBase();
    m_store->setString(QStringLiteral("settings.consultBackend"), QStringLiteral("openAICompatible"));
    m_store->setString(QStringLiteral("settings.apiBaseURL"), configured);
    m_store->setString(QStringLiteral("settings.apiModel"), QStringLiteral("llama3.1"));
    // The values are written to the store directly, as an earlier run would have left them, and
    // the settings are then built anew over it so that they start from these values.
    m_settings = std::make_unique<AppSettings>(*m_store);
    const QStringList keys = m_store->keys();
    auto view = makeView();
    goTo(*view, 3);
    auto *missing = view->findChild<QLabel *>(QStringLiteral("ollamaMissing"));
    auto *server = view->findChild<QLabel *>(QStringLiteral("configuredServer"));
    QVERIFY(missing && server);
    // One of the two labels must appear in either case; which one it is gets checked afterwards,
    // so a wrong answer fails at once and does not run out the wait.
    QVERIFY(spinUntil([&] {
        m_clock.settle();
        return !missing->isHidden() || !server->isHidden();
    }));
    QCOMPARE(!server->isHidden(), answers);
    QCOMPARE(!missing->isHidden(), !answers);
    if (answers) {
        // The row names the user's own server and model, not Ollama's default model, as that is
        // what would be used.
        QCOMPARE(view->findChild<QLabel *>(QStringLiteral("modelName"))->text(),
                 QStringLiteral("OpenAI 互換サーバ — llama3.1"));
        QVERIFY(server->text().contains(m_ollama->baseURL().toString()));
        // Nothing can be downloaded to a server of the user's, so checking again is the one action
        // left in the row.
        QVERIFY(button(*view, "modelDownload")->isHidden());
        QVERIFY(!button(*view, "modelRecheck")->isHidden());
        // The configured server is asked for its model list at /api/tags, the same path as
        // Ollama's. The flag collects over all requests, as others may come before or after.
        bool asked = false;
        for (const LocalHTTPServer::Request &request : m_ollama->requests())
            asked = asked || request.url().path() == u"/api/tags";
        QVERIFY(asked);
    }
    QCOMPARE(m_store->keys(), keys);
    QCOMPARE(m_settings->apiBaseURL(), configured);
    QCOMPARE(m_pulls, 0);
}

// The limit is 2^34 bytes, 16 GiB, and belongs to the large side; one byte less is small. The
// other two rows lie a factor of four above it and of two below it.
void TestOnboarding::memoryRule_data()
{
    QTest::addColumn<quint64>("memory");
    QTest::addColumn<bool>("large");
    QTest::newRow("2^34: large") << (quint64(1) << 34) << true;
    QTest::newRow("2^34 - 1: small") << ((quint64(1) << 34) - 1) << false;
    QTest::newRow("64 GiB") << (quint64(1) << 36) << true;
    QTest::newRow("8 GiB") << (quint64(1) << 33) << false;
}

void TestOnboarding::memoryRule()
{
    QFETCH(quint64, memory);
    QFETCH(bool, large);
    // Checks the bare rule first and then what the view makes of it, so a failure tells which of
    // the two is wrong.
    QCOMPARE(OnboardingView::isLargeMemory(memory), large);
    m_memory = memory;
    // With no model installed, a set-up that runs has to pull. The pull is thereby the visible
    // sign that the large-memory branch acted on its own.
    m_installed.clear();
    auto view = makeView();
    goTo(*view, 3);
    QCOMPARE(!view->findChild<QWidget *>(QStringLiteral("largeMemory"))->isHidden(), large);
    QCOMPARE(!view->findChild<QWidget *>(QStringLiteral("smallMemory"))->isHidden(), !large);
    if (large) {
        QVERIFY(spinUntil([&] {
            m_clock.settle();
            return m_pulls == 1 && !m_pull->isPulling();
        }));
        QCOMPARE(m_settings->consultBackend(), AIBackend::OpenAICompatible);
    } else {
        // To show that something does not happen, the test gives a stray request 50 ms of real
        // time to arrive before it looks at the server's list.
        QTest::qWait(50);
        m_clock.settle();
        QVERIFY(m_ollama->requests().isEmpty()); // not even asked
        QVERIFY(!m_store->string(QStringLiteral("settings.consultBackend")));
    }
}

// Asks when the set-up may write Ollama into the settings: when the user has chosen nothing, or
// has chosen Ollama's own address. Any other backend or server belongs to the user and must stay.
void TestOnboarding::defaultTarget_data()
{
    QTest::addColumn<QString>("stored"); // the stored consultation backend, empty: none
    QTest::addColumn<QString>("base");
    QTest::addColumn<bool>("target");
    QTest::newRow("never chosen") << QString() << QString() << true;
    QTest::newRow("never chosen, Ollama's address set") << QString() << "OLLAMA/v1" << true;
    QTest::newRow("never chosen, a hosted compatible server set") << QString() << "https://api.example.com/v1" << false;
    // A text that is no address is still something the user typed, so it counts as a choice and
    // not as empty.
    QTest::newRow("never chosen, a server's text that is no address") << QString() << "api example" << false;
    QTest::newRow("already Ollama's") << "openAICompatible"
                                      << "OLLAMA/v1" << true;
    // The stored address may end in a slash. It has to count as the same address, or Ollama's own
    // would be taken for a foreign server.
    QTest::newRow("Ollama's, with a slash") << "openAICompatible"
                                            << "OLLAMA/v1/" << true;
    QTest::newRow("another compatible server") << "openAICompatible"
                                               << "https://api.example.com/v1" << false;
    QTest::newRow("a hosted API") << "anthropicAPI" << QString() << false;
    QTest::newRow("the on-device model, chosen") << "appleOnDevice" << QString() << false;
}

void TestOnboarding::defaultTarget()
{
    QFETCH(QString, stored);
    QFETCH(QString, base);
    QFETCH(bool, target);
    if (!stored.isEmpty())
        m_store->setString(QStringLiteral("settings.consultBackend"), stored);
    // The data function runs before init() has started the server, so it writes the word OLLAMA
    // and the real address with its port goes in here.
    base.replace(QStringLiteral("OLLAMA"), m_ollamaBase.toString());
    m_store->setString(QStringLiteral("settings.apiBaseURL"), base);
    m_settings = std::make_unique<AppSettings>(*m_store);
    // 1024 bytes is far below the 2^34 limit, so no set-up can start and alter the settings that
    // the question is about.
    m_memory = 1024; // nothing runs on its own
    auto view = makeView();
    QCOMPARE(view->ollamaIsDefaultTarget(), target);
}

// The rows cross the state of the server with what the user had stored. "changed" tells whether
// the settings may be written and "pulls" whether a download may start, and the two are
// independent: with the model present, the settings are written and nothing is pulled.
void TestOnboarding::ollamaSetup_data()
{
    QTest::addColumn<QString>("server"); // "with model", "without model", "down"
    QTest::addColumn<QString>("stored"); // stored consultation backend, empty: none
    QTest::addColumn<QString>("base"); // the stored compatible server's address, empty: none
    QTest::addColumn<QString>("model"); // the stored compatible server's model, empty: none
    QTest::addColumn<bool>("changed");
    QTest::addColumn<QString>("endModel"); // the compatible server's model afterwards, when changed
    QTest::addColumn<int>("pulls");
    QTest::addColumn<QString>("row"); // the row's visible state

    const QString none;
    const QString qwen = QStringLiteral("qwen3");
    QTest::newRow("answers with the model") << "with model" << none << none << none << true << qwen << 0 << "installed";
    QTest::newRow("answers without it: pulled")
        << "without model" << none << none << none << true << qwen << 1 << "installed";
    QTest::newRow("does not answer: nothing changed")
        << "down" << none << none << none << false << none << 0 << "missing";
    // The backend is the user's, so the step neither writes nor pulls; it merely offers the
    // download, which is the "download" state.
    QTest::newRow("the user's own backend stays") << "without model"
                                                  << "anthropicAPI" << none << none << false << none << 0 << "download";
    // The roles were never chosen, but a compatible server was set up: it stays, and no model
    // of its own is asked of Ollama.
    QTest::newRow("a hosted compatible server stays") << "without model" << none << "https://api.example.com/v1"
                                                      << "gpt-4o" << false << none << 0 << "download";
    // The address is Ollama's but no model is named, so the default is filled in and pulled, just
    // as if nothing had been stored.
    QTest::newRow("Ollama's address already set: its default model pulled")
        << "without model" << none << "OLLAMA/v1" << none << true << qwen << 1 << "installed";
    // The user's own model wins: it stays in the settings, and qwen3 is offered but not fetched
    // unasked.
    QTest::newRow("Ollama's address with the user's model: kept, the default not pulled")
        << "without model" << none << "OLLAMA/v1"
        << "llama3.1" << true << "llama3.1" << 0 << "download";
    // A model name without an address belongs to no server, so it does not count as a choice and
    // gives way to qwen3.
    QTest::newRow("a model name without a server: Ollama's default model")
        << "with model" << none << none << "gpt-4o" << true << qwen << 0 << "installed";
}

void TestOnboarding::ollamaSetup()
{
    QFETCH(QString, server);
    QFETCH(QString, stored);
    QFETCH(QString, base);
    QFETCH(QString, model);
    QFETCH(bool, changed);
    QFETCH(QString, endModel);
    QFETCH(int, pulls);
    QFETCH(QString, row);
    // Empty columns are left out of the store instead of being written as empty values, so a key
    // that was not chosen is really absent.
    if (!stored.isEmpty())
        m_store->setString(QStringLiteral("settings.consultBackend"), stored);
    base.replace(QStringLiteral("OLLAMA"), m_ollamaBase.toString());
    if (!base.isEmpty())
        m_store->setString(QStringLiteral("settings.apiBaseURL"), base);
    if (!model.isEmpty())
        m_store->setString(QStringLiteral("settings.apiModel"), model);
    m_settings = std::make_unique<AppSettings>(*m_store);
    // The server has some model, but not the one the step looks for, so an answer that merely
    // lists anything must not count as installed.
    if (server == u"without model")
        m_installed = {QStringLiteral("llama3.1:8b")};
    // Comes after the placeholder was replaced, which needs the address of the live server.
    if (server == u"down")
        m_ollamaBase = deadBase();
    // All three lines are held, so each release() below sends one. They stand for the start, a
    // quarter of the way and the end.
    m_pullLines = {{R"({"status":"pulling manifest"})", true},
                   {R"({"status":"pulling 6a07","total":400,"completed":100})", true},
                   {R"({"status":"success"})", true}};
    const QStringList keysBefore = m_store->keys();
    auto view = makeView();
    goTo(*view, 3);
    auto *installed = view->findChild<QLabel *>(QStringLiteral("modelInstalled"));
    auto *missing = view->findChild<QLabel *>(QStringLiteral("ollamaMissing"));
    auto *download = button(*view, "modelDownload");
    auto *progress = view->findChild<QLabel *>(QStringLiteral("modelProgress"));
    // The first release sends the manifest line, the second 100 of 400 bytes, which must show as
    // 25%, and the third the success. Without the held lines the pull could end before the
    // progress was ever seen.
    if (pulls) {
        QVERIFY(spinUntil([&] { return m_pull->isPulling(); }));
        m_ollama->release();
        m_ollama->release();
        QVERIFY(spinUntil([&] { return progress->text() == u"25%"; }));
        QVERIFY(!view->findChild<QWidget *>(QStringLiteral("modelBar"))->isHidden());
        m_ollama->release();
    }
    // Rows without a pull go straight to this wait. Any of the three end states ends it, and the
    // comparisons after it tell which one was reached.
    QVERIFY(spinUntil([&] {
        m_clock.settle();
        return !installed->isHidden() || !missing->isHidden() || !download->isHidden();
    }));
    QCOMPARE(m_pulls, pulls);
    QCOMPARE(!installed->isHidden(), row == u"installed");
    QCOMPARE(!missing->isHidden(), row == u"missing");
    QCOMPARE(!download->isHidden(), row == u"download");
    // The step's model is Ollama's default one, whatever the compatible server's model is.
    QCOMPARE(view->findChild<QLabel *>(QStringLiteral("modelName"))->text(), QStringLiteral("Ollama — qwen3"));
    // Whatever model is in the user's settings, a pull must ask for qwen3 and for a streamed
    // reply, since the progress is read from the stream.
    for (const LocalHTTPServer::Request &request : m_ollama->requests()) {
        if (request.url().path() == u"/api/pull")
            QCOMPARE(request.body, QByteArray(R"({"name":"qwen3","stream":true})"));
    }
    if (changed) {
        // The set-up moves all three roles to the compatible server together. A role left behind
        // would go on using a backend that the user never set up.
        QCOMPARE(m_settings->consultBackend(), AIBackend::OpenAICompatible);
        QCOMPARE(m_settings->suggestBackend(), AIBackend::OpenAICompatible);
        QCOMPARE(m_settings->correctionBackend(), AIBackend::OpenAICompatible);
        QCOMPARE(m_settings->apiBaseURL(), m_ollamaBase.toString() + QStringLiteral("/v1"));
        QCOMPARE(m_settings->apiModel(), endModel);
        // The correction's model of another backend ("sonnet") gives way to the server's own.
        QCOMPARE(m_settings->correctionModel(), QString());
        QCOMPARE(m_settings->consultModel(), QString());
    } else {
        // Not one setting written.
        QCOMPARE(m_store->keys(), keysBefore);
        // The keys alone would not reveal an overwritten value, so the address and the model are
        // compared as well.
        QCOMPARE(m_settings->apiBaseURL(), base);
        QCOMPARE(m_settings->apiModel(), model);
    }
}

void TestOnboarding::setupRunsOnce()
{
    // The list stays empty for the whole test, even after the pull. A second set-up would
    // therefore find the model missing again and show up as a second pull.
    m_installed.clear();
    auto view = makeView();
    goTo(*view, 3);
    QVERIFY(spinUntil([&] {
        m_clock.settle();
        return m_pulls == 1 && !m_pull->isPulling();
    }));
    // The user changes the model elsewhere; leaving the step and coming back writes nothing again.
    m_settings->setAPIModel(QStringLiteral("llama3.1"));
    // Leaving and coming back is what starts the check again; the model changed just above must
    // survive it.
    QTest::mouseClick(button(*view, "back"), Qt::LeftButton);
    goTo(*view, 3);
    // Leaves 50 ms of real time for an unwanted second pull to reach the server before the count
    // is read.
    QTest::qWait(50);
    m_clock.settle();
    QCOMPARE(m_pulls, 1);
    QCOMPARE(m_settings->apiModel(), QStringLiteral("llama3.1"));
    // The stored backend is now Ollama's: a new presentation still counts it as the default
    // target, so only the model check repeats.
    QVERIFY(view->ollamaIsDefaultTarget());
}

// The bodies cover the forms a refusal can take: JSON with an error field, plain text, a whole
// HTML page from a proxy, and an overlong message.
void TestOnboarding::failedPullSaysWhyAndIsCheckedAgain_data()
{
    QTest::addColumn<bool>("english");
    QTest::addColumn<int>("status");
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<QString>("said"); // the server's words as shown, empty: none
    QTest::addColumn<QString>("setting");
    const QString japanese = QStringLiteral("「設定 > AI モデル」");
    const QString english = QStringLiteral("Settings > AI models");
    const QByteArray missing = R"({"error":"pull model manifest: file does not exist"})";
    const QString missingSaid = QStringLiteral("pull model manifest: file does not exist");
    QTest::newRow("Japanese, no such model") << false << 404 << missing << missingSaid << japanese;
    QTest::newRow("English, no such model") << true << 404 << missing << missingSaid << english;
    // The line break at the end of the body is dropped before the text is shown.
    QTest::newRow("plain text") << false << 500 << QByteArray("disk full\n") << QStringLiteral("disk full") << japanese;
    // Markup is no message for a user, so for this body the expected text is empty and none of the
    // page may appear.
    QTest::newRow("an HTML page") << true << 502 << QByteArray("<html><body>Bad gateway</body></html>") << QString()
                                  << english;
    // The body is {"error":"xxx…"} with 3000 letters. The view may show 200 of them followed by an
    // ellipsis, so that a server cannot stretch the page.
    QTest::newRow("a long message, cut") << false << 500 << (R"({"error":")" + QByteArray(3000, 'x') + R"("})")
                                         << QString(200, u'x') + u'…' << japanese;
}

// A refused pull says what failed, at which server, in the server's words and what to check;
// leaving the step and coming back checks again.
void TestOnboarding::failedPullSaysWhyAndIsCheckedAgain()
{
    QFETCH(bool, english);
    QFETCH(int, status);
    QFETCH(QByteArray, body);
    QFETCH(QString, said);
    QFETCH(QString, setting);
    m_installed.clear();
    m_pullStatus = status;
    m_pullRefusal = body;
    // English has to stay on until the pull has failed, because the error text is made at that
    // moment and not when the view is built.
    Catalogue::setEnglish(english);
    auto view = makeView();
    goTo(*view, 3);
    auto *error = view->findChild<QLabel *>(QStringLiteral("modelError"));
    QVERIFY(spinUntil([&] {
        m_clock.settle();
        return m_pulls == 1 && !m_pull->isPulling();
    }));
    Catalogue::setEnglish(false);
    QVERIFY(!error->isHidden());
    const QString text = error->text();
    // The message must name the model, the server's address, the status and the place in the
    // settings, which is what a user needs to find the cause.
    for (const QString &part :
         {QStringLiteral("qwen3"), m_ollamaBase.toDisplayString(), QString::number(status), setting})
        QVERIFY2(text.contains(part), qPrintable(part + QStringLiteral(" not in ") + text));
    if (said.isEmpty())
        QVERIFY2(!text.contains(u'<') && !text.contains(QStringLiteral("Bad gateway")), qPrintable(text));
    else
        QVERIFY2(text.contains(said), qPrintable(text));

    // The server is mended; Back and Next check again and pull.
    m_pullStatus = 0;
    QTest::mouseClick(button(*view, "back"), Qt::LeftButton);
    goTo(*view, 3);
    auto *installed = view->findChild<QLabel *>(QStringLiteral("modelInstalled"));
    // The fake's list of models is still empty, so the "installed" label can come from the second
    // pull's success alone.
    QVERIFY(spinUntil([&] {
        m_clock.settle();
        return m_pulls == 2 && !m_pull->isPulling() && !installed->isHidden();
    }));
    // The old error has to go when the retry succeeds, or the row would report both outcomes at
    // once.
    QVERIFY(error->isHidden());
}

// Two languages, two text sizes and Ollama present or absent make eight rows, as both the length
// of the texts and the labels shown on the local-AI step affect the layout.
void TestOnboarding::textFitsEveryStep_data()
{
    QTest::addColumn<bool>("english"); // the longer texts
    QTest::addColumn<double>("textScale"); // of the desktop's font
    QTest::addColumn<bool>("ollama"); // whether the local server answers (its two AI steps)
    for (const bool english : {false, true}) {
        for (const double scale : {1.0, 1.45}) {
            const char *language = english ? "English" : "Japanese";
            const char *size = scale > 1 ? "largest" : "default";
            QTest::addRow("%s, %s text size", language, size) << english << scale << true;
            QTest::addRow("%s, %s text size, no Ollama", language, size) << english << scale << false;
        }
    }
}

// Every text of every step fits at the view's least size, in both languages, at the desktop's
// font and at the largest text size (extra large).
void TestOnboarding::textFitsEveryStep()
{
    QFETCH(bool, english);
    QFETCH(double, textScale);
    QFETCH(bool, ollama);
    // Declared before the view, so it is destroyed after it: the view is gone by the time the
    // desktop's font comes back.
    const RestoredFont desktop;
    QFont font = desktop.font;
    // A 10 pt font becomes 14.5 pt at the scale of 1.45. The font must be one set in points, since
    // pointSizeF() gives -1 for a font set in pixels.
    font.setPointSizeF(desktop.font.pointSizeF() * textScale);
    QApplication::setFont(font);
    if (!ollama)
        m_ollamaBase = deadBase();
    // English is in force while the view is built and settled for the first time, and is taken
    // back at once so that the global language does not stay changed during the walk.
    Catalogue::setEnglish(english);
    auto view = makeView();
    Catalogue::setEnglish(false);
    // One view is walked forward through all steps, as goTo() cannot go back. Its size is set anew
    // on each step, since the least size may differ with the labels shown.
    for (int step = 0; step <= OnboardingView::lastStep; ++step) {
        QVERIFY(showAtLeastSize(*view, step));
        TOVRA_VERIFY_TEXTS_FIT(*view, QStringLiteral("step %1").arg(step));
    }
}

void TestOnboarding::controlsAreNamedAsShown_data()
{
    QTest::addColumn<bool>("english");
    QTest::addColumn<bool>("site"); // whether the build links the maker's pages
    for (const bool english : {false, true}) {
        const char *language = english ? "English" : "Japanese";
        QTest::addRow("%s, linked terms", language) << english << true;
        QTest::addRow("%s, terms without a site", language) << english << false;
    }
}

// A screen reader walking each step at the view's least size hears every control under a name of
// its own that says what it shows, without marks drawn instead of words; the terms box is read as
// the whole sentence beside it.
void TestOnboarding::controlsAreNamedAsShown()
{
    QFETCH(bool, english);
    QFETCH(bool, site);
    if (!site)
        m_site = QUrl();
    Catalogue::setEnglish(english);
    auto view = makeView();
    Catalogue::setEnglish(false);
    // Faults are gathered over all steps and reported together, so one run shows every control
    // that needs a name.
    QStringList faults;
    for (int step = 0; step <= OnboardingView::lastStep; ++step) {
        QVERIFY(showAtLeastSize(*view, step));
        for (const QString &fault : test::accessibleNameFaults(*view))
            faults << QStringLiteral("step %1: %2").arg(step).arg(fault);
    }
    QVERIFY2(faults.isEmpty(), qPrintable(faults.join(u'\n')));
    QAccessibleInterface *terms =
        QAccessible::queryAccessibleInterface(view->findChild<QCheckBox *>(QStringLiteral("terms")));
    QVERIFY(terms);
    // The label may hold links or plain text depending on the site column. Reducing it to the text
    // a reader sees gives one expected name for both.
    const QString sentence = test::shownPlainText(*view->findChild<QLabel *>(QStringLiteral("termsText")));
    // Without this check, an empty label and an unnamed box would compare as equal and pass.
    QVERIFY(!sentence.isEmpty());
    QCOMPARE(terms->text(QAccessible::Name), sentence);
}

void TestOnboarding::namesWhatRunsHere_data()
{
    QTest::addColumn<bool>("english");
    QTest::newRow("Japanese") << false;
    QTest::newRow("English") << true;
}

// No step speaks of another platform's parts: the program stays in the system tray here.
void TestOnboarding::namesWhatRunsHere()
{
    QFETCH(bool, english);
    Catalogue::setEnglish(english);
    auto view = makeView();
    Catalogue::setEnglish(false);
    // Nor does one promise AI inside the computer: only transcription runs here.
    const QStringList words{QStringLiteral("メニューバー"),
                            QStringLiteral("menu bar"),
                            QStringLiteral("Apple"),
                            QStringLiteral("MLX"),
                            QStringLiteral("macOS"),
                            QStringLiteral("AI は既定で端末内"),
                            QStringLiteral("AI run on this device")};
    QStringList found;
    bool tray = false;
    // Searches the texts that shownTexts() finds in a view just opened, without turning a page.
    // The loop both looks for forbidden words and notes whether the tray is mentioned.
    for (const QString &text : shownTexts(*view)) {
        tray = tray || text.contains(english ? QStringLiteral("system tray") : QStringLiteral("システムトレイ"));
        for (const QString &word : words) {
            // Case is ignored, so "Menu Bar" at the start of a sentence is found as well as "menu
            // bar".
            if (text.contains(word, Qt::CaseInsensitive))
                found << QStringLiteral("«%1» in «%2»").arg(word, text);
        }
    }
    QVERIFY2(found.isEmpty(), qPrintable(found.join(u'\n')));
    // The absence of wrong words could also come from having found no text at all; the mention of
    // the tray shows that the texts were really read.
    QVERIFY(tray);
}

// Each row lists what must be said and what must not. The texts for a desktop with a tray and
// without one exclude each other, so a hint that mixes the two fails.
void TestOnboarding::trayHintFollowsTheDesktop_data()
{
    QTest::addColumn<bool>("english");
    QTest::addColumn<bool>("hasTray");
    QTest::addColumn<QStringList>("said");
    QTest::addColumn<QStringList>("unsaid");
    // These marks belong to the catalogue's markup. If they show up in the label, the text was
    // displayed without being converted.
    const QStringList markdown{QStringLiteral("**"), QStringLiteral("`")};
    QTest::newRow("tray, Japanese") << false << true
                                    << QStringList{QStringLiteral("システムトレイ(通知領域)に常駐"),
                                                   QStringLiteral("メニューの先頭の項目"), QStringLiteral("中クリック"),
                                                   QStringLiteral("ウィンドウ下の ●")}
                                    << markdown + QStringList{QStringLiteral("トレイがない")};
    QTest::newRow("tray, English") << true << true
                                   << QStringList{QStringLiteral("It stays in the system tray"),
                                                  QStringLiteral("first item of the tray icon's menu"),
                                                  QStringLiteral("middle click"),
                                                  QStringLiteral("the ● at the bottom of the window")}
                                   << markdown + QStringList{QStringLiteral("no system tray")};
    QTest::newRow("no tray, Japanese") << false << false
                                       << QStringList{QStringLiteral("システムトレイがない"),
                                                      QStringLiteral("ウィンドウ下の ● で録音を開始・停止"),
                                                      QStringLiteral("ウィンドウを閉じると、終了するかどうかを確認")}
                                       << markdown
            + QStringList{QStringLiteral("常駐"), QStringLiteral("クリック"), QStringLiteral("トレイのアイコン")};
    QTest::newRow("no tray, English") << true << false
                                      << QStringList{QStringLiteral("This desktop has no system tray"),
                                                     QStringLiteral("the ● at the bottom of the window starts and "
                                                                    "stops recording"),
                                                     QStringLiteral("Closing the window asks whether to quit")}
                                      << markdown
            + QStringList{QStringLiteral("stays in"), QStringLiteral("click"), QStringLiteral("tray icon")};
}

// The first page tells how to record where the user can: the tray where the desktop has one,
// else the window's record button and the question its closing asks.
void TestOnboarding::trayHintFollowsTheDesktop()
{
    QFETCH(bool, english);
    QFETCH(bool, hasTray);
    QFETCH(QStringList, said);
    QFETCH(QStringList, unsaid);
    // Set before makeView(), so that the first page is built for the right desktop.
    m_hasTray = hasTray;
    Catalogue::setEnglish(english);
    auto view = makeView();
    Catalogue::setEnglish(false);
    auto *hint = view->findChild<QLabel *>(QStringLiteral("trayHint"));
    QVERIFY(hint);
    // isVisibleTo() asks whether the hint would be seen once the view is shown, so it also fails
    // when a parent inside the view is hidden.
    QVERIFY(hint->isVisibleTo(view.get()));
    const QString text = hint->text();
    for (const QString &part : said)
        QVERIFY2(text.contains(part), qPrintable(QStringLiteral("«%1» not in «%2»").arg(part, text)));
    for (const QString &part : unsaid)
        QVERIFY2(!text.contains(part, Qt::CaseInsensitive), qPrintable(QStringLiteral("«%1» in «%2»").arg(part, text)));
    // The hint differs in length between the four rows, so each of them is measured at its own
    // least size and then saved as a picture.
    view->resize(view->minimumSizeHint());
    QApplication::processEvents();
    TOVRA_VERIFY_TEXTS_FIT(*view, QStringLiteral("welcome"));
    QVERIFY(saveShots(
        *view,
        QStringLiteral("onboarding-0-welcome-%1-%2").arg(hasTray ? u"tray" : u"no-tray", english ? u"en" : u"ja")));
}

// The expected names depend on the defaults of init(): the microphone is refused, so its "allow"
// button is the first control of the permissions page. A granted microphone would move the focus
// elsewhere.
void TestOnboarding::focusGoesToTheNewPage_data()
{
    QTest::addColumn<int>("from");
    QTest::addColumn<QString>("button"); // pressed with the space bar
    QTest::addColumn<QString>("focused"); // the object name of the widget that has the focus then
    QTest::newRow("welcome, next") << 0 << QStringLiteral("next") << QStringLiteral("allow");
    QTest::newRow("permissions, next") << 1 << QStringLiteral("next") << QStringLiteral("terms");
    QTest::newRow("AI model, next") << 3 << QStringLiteral("next") << QStringLiteral("link");
    // The welcome page has no control: the button that goes on has it.
    QTest::newRow("permissions, back") << 1 << QStringLiteral("back") << QStringLiteral("next");
    QTest::newRow("consent, back") << 2 << QStringLiteral("back") << QStringLiteral("allow");
    QTest::newRow("AI model, back") << 3 << QStringLiteral("back") << QStringLiteral("terms");
}

// Next and Back, pressed from the keyboard, give the focus to the new page's first control, so
// that Tab goes on from there.
void TestOnboarding::focusGoesToTheNewPage()
{
    QFETCH(int, from);
    QFETCH(QString, button);
    QFETCH(QString, focused);
    auto view = makeView();
    // Qt reports a focus widget for the active window, and a test's window is not sure to be
    // activated by the platform, so it is done by hand.
    QApplication::setActiveWindow(view.get());
    goTo(*view, from);
    QCOMPARE(view->step(), from);
    // The local string named button hides the member function, hence the explicit this. The
    // Latin-1 copy lives until the end of the statement, which covers the call.
    QPushButton *pressed = this->button(*view, button.toLatin1().constData());
    // The focus is put on the button first, as it is when a user tabs to it. The test is about
    // where the focus goes from there.
    pressed->setFocus(Qt::TabFocusReason);
    QTest::keyClick(pressed, Qt::Key_Space);
    m_clock.settle();
    QCOMPARE(view->step(), from + (button == u"next" ? 1 : -1));
    QWidget *now = QApplication::focusWidget();
    QVERIFY(now);
    QCOMPARE(now->objectName(), focused);
    auto *steps = view->findChild<QStackedWidget *>();
    // Next lies in the footer outside the stack of pages, so it is exempt; any other target has to
    // be inside the page now in front.
    if (focused != u"next")
        QVERIFY(steps->currentWidget()->isAncestorOf(now));
}

void TestOnboarding::focusShowsAndPagesTakeNone_data()
{
    QTest::addColumn<bool>("english");
    QTest::addColumn<bool>("dark");
    for (const bool english : {false, true})
        for (const bool dark : {false, true})
            QTest::addRow("%s, %s", english ? "en" : "ja", dark ? "dark" : "light") << english << dark;
}

// No page or its scroll area is a Tab stop of its own; the flat Later button shows a ring of
// 2 px at 3:1 when it has the focus.
void TestOnboarding::focusShowsAndPagesTakeNone()
{
    QFETCH(bool, english);
    QFETCH(bool, dark);
    Catalogue::setEnglish(english);
    // The appearance is set before the view is built, so its colours are those of the row from the
    // first paint on.
    useAppearance(dark);
    auto view = makeView();
    Catalogue::setEnglish(false);
    view->resize(view->minimumSizeHint());
    QApplication::setActiveWindow(view.get());
    // The Later button is shown on the last step alone, so the walk has to end there before its
    // ring can be measured.
    goTo(*view, OnboardingView::lastStep);
    QPushButton *later = button(*view, "later");
    // Here isVisible() is used and not isHidden(), since a ring can be measured only on a button
    // that is really on the screen.
    QVERIFY(later->isVisible());
    TOVRA_VERIFY_FOCUS_RING(*later, QStringLiteral("Later"));
    const QStringList containers = containersTakingFocus(*view);
    QVERIFY2(containers.isEmpty(), qPrintable(containers.join(u'\n')));
    // The focus is set again for the picture, as the checks above may have moved it.
    later->setFocus(Qt::TabFocusReason);
    QVERIFY(saveShots(*view, QStringLiteral("onboarding-4-later-focused-%1").arg(english ? u"en" : u"ja")));
    useAppearance(false);
}

// Saves pictures of every step and of the states that look different: pulling, installed, no
// Ollama, little memory, a configured server, no site and no calendar client. Each part changes
// the fixture and makes a new view, so the order of the resets below matters.
void TestOnboarding::shots()
{
    m_secrets.remove(QString::fromLatin1(GoogleAuth::refreshTokenAccount));
    m_installed.clear();
    // Held lines again, so that the pull can be stopped in the middle for its picture: 173 of 400
    // is 0.4325.
    m_pullLines = {{R"({"status":"pulling manifest"})", true},
                   {R"({"status":"pulling 6a07","total":400,"completed":173})", true},
                   {R"({"status":"success"})", true}};
    auto view = makeView();
    QVERIFY(saveShots(*view, QStringLiteral("onboarding-0-welcome")));
    goTo(*view, 1);
    QVERIFY(saveShots(*view, QStringLiteral("onboarding-1-permissions")));
    goTo(*view, 2);
    // One of the two boxes is ticked for the picture, which shows a ticked and an empty box and
    // Next still disabled. The following goTo() ticks both.
    view->findChild<QCheckBox *>(QStringLiteral("terms"))->setChecked(true);
    QVERIFY(saveShots(*view, QStringLiteral("onboarding-2-consent")));
    goTo(*view, 3);
    QVERIFY(spinUntil([&] { return m_pull->isPulling(); }));
    m_ollama->release();
    m_ollama->release();
    // Waits for 0.4325 to arrive; the bound of 0.4 lies just under it and avoids comparing
    // floating-point values for equality.
    QVERIFY(spinUntil([&] { return m_pull->progress() > 0.4; }));
    QVERIFY(saveShots(*view, QStringLiteral("onboarding-3-ai-pulling")));
    m_ollama->release();
    QVERIFY(spinUntil([&] { return !view->findChild<QLabel *>(QStringLiteral("modelInstalled"))->isHidden(); }));
    QVERIFY(saveShots(*view, QStringLiteral("onboarding-3-ai-installed")));
    goTo(*view, 4);
    QVERIFY(saveShots(*view, QStringLiteral("onboarding-4-finish")));
    // The view holds a raw pointer to m_settings, which is replaced below, so it has to be gone
    // first.
    view.reset();

    m_ollamaBase = deadBase();
    // The first view has written Ollama into the settings. A fresh store gives the next one a user
    // who has chosen nothing.
    m_store = SettingsStore::inMemory();
    m_settings = std::make_unique<AppSettings>(*m_store);
    auto missing = makeView();
    goTo(*missing, 3);
    QVERIFY(spinUntil([&] { return !missing->findChild<QLabel *>(QStringLiteral("ollamaMissing"))->isHidden(); }));
    QVERIFY(saveShots(*missing, QStringLiteral("onboarding-3-ai-no-ollama")));
    missing.reset();

    // 8 GiB is 2^33 bytes, below the limit of 2^34, so the step shows its small-memory text. There
    // is nothing to wait for, as Ollama is not asked.
    m_memory = quint64(8) << 30;
    auto small = makeView();
    goTo(*small, 3);
    QVERIFY(saveShots(*small, QStringLiteral("onboarding-3-ai-small-memory")));
    small.reset();

    // The English texts are longer: they must still fit the fixed frame.
    Catalogue::setEnglish(true);
    // Back above the limit; otherwise the local-AI step would not look for Ollama and the wait
    // below would run out.
    m_memory = quint64(1) << 35;
    m_settings->setLocaleID(QStringLiteral("ja-JP")); // no speech model here: the switch shows
    auto english = makeView();
    QVERIFY(saveShots(*english, QStringLiteral("onboarding-0-welcome-en")));
    goTo(*english, 1);
    QVERIFY(saveShots(*english, QStringLiteral("onboarding-1-permissions-en")));
    goTo(*english, 2);
    QVERIFY(saveShots(*english, QStringLiteral("onboarding-2-consent-en")));
    goTo(*english, 3);
    QVERIFY(spinUntil([&] { return !english->findChild<QLabel *>(QStringLiteral("ollamaMissing"))->isHidden(); }));
    QVERIFY(saveShots(*english, QStringLiteral("onboarding-3-ai-no-ollama-en")));
    english.reset();
    Catalogue::setEnglish(false);

    // A build without the site and the calendar client, run again over a compatible server of
    // the user's that answers where Ollama's address does not; in both languages.
    for (const bool inEnglish : {false, true}) {
        // English stays on for the whole pass here, since the texts for the configured server and
        // for the failed link are made later than the view.
        Catalogue::setEnglish(inEnglish);
        const QString suffix = inEnglish ? QStringLiteral("-en") : QString();
        m_site = QUrl();
        m_authMade = AuthMade::WithoutClient;
        // Each pass starts from a new store, so that the first language leaves nothing behind for
        // the second. The view of the previous pass was local to the loop body and is already
        // destroyed.
        m_store = SettingsStore::inMemory();
        m_store->setString(QStringLiteral("settings.consultBackend"), QStringLiteral("openAICompatible"));
        m_store->setString(QStringLiteral("settings.apiBaseURL"),
                           m_ollama->baseURL().toString() + QStringLiteral("/v1"));
        m_store->setString(QStringLiteral("settings.apiModel"), QStringLiteral("llama3.1"));
        m_settings = std::make_unique<AppSettings>(*m_store);
        m_ollamaBase = deadBase();
        auto build = makeView();
        goTo(*build, 2);
        QVERIFY(saveShots(*build, QStringLiteral("onboarding-2-consent-no-site") + suffix));
        goTo(*build, 3);
        QVERIFY(spinUntil([&] { return !build->findChild<QLabel *>(QStringLiteral("configuredServer"))->isHidden(); }));
        QVERIFY(saveShots(*build, QStringLiteral("onboarding-3-ai-configured-server") + suffix));
        goTo(*build, 4);
        QTest::mouseClick(button(*build, "link"), Qt::LeftButton);
        // The refused link enables its button again, which shows that the message for the picture
        // is in place.
        QVERIFY(spinUntil([&] { return button(*build, "link")->isEnabled(); }));
        QVERIFY(saveShots(*build, QStringLiteral("onboarding-4-finish-no-calendar") + suffix));
        Catalogue::setEnglish(false);
    }
}

// Creates the QApplication that widgets need and runs the private slots as tests. The class with
// Q_OBJECT is defined in a .cpp file, so its generated meta-object code has to be included after
// it, or the program would not link.
QTEST_MAIN(TestOnboarding)
#include "tst_onboarding.moc"
