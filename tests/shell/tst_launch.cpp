// The object graph and the launch sequence: when a recording starts at launch, the usage events
// of two launches against a local collector, the live chat's providers, the restore of the
// autosave or the demo seed, the timers of the back-fill and the purges in virtual time, the
// test-runner guard, and the main window that closing only hides.

#include "assist/relatedsessions.h"
#include "assist/sessionsummarizer.h"
#include "core/async/mainexecutor.h"
#include "core/records/recordjson.h"
#include "core/records/sessionpersistence.h"
#include "core/settings/appsettings.h"
#include "core/settings/options.h"
#include "core/text/catalogue.h"
#include "localhttpserver.h"
#include "platform/unavailablelocalmodelruntime.h"
#include "platform/whisperruntime.h"
#include "platform/whisperserverruntime.h"
#include "sessionrows.h"
#include "settings_ui/aimodelstab.h"
#include "settings_ui/secretfield.h"
#include "settings_ui/settingswindow.h"
#include "shell/applaunch.h"
#include "shell/appwindows.h"
#include "shell/mainwindow.h"
#include "shell/statusitem.h"
#include "shell/versiongate.h"
#include "shelltesting.h"
#include "testsupport.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>

using namespace tovra;
using namespace tovra::test;

// The `variable` column of shouldAutoStart_data() holds an optional string, so an unset variable
// is a value of its own, apart from an empty one. QTest keeps column values by meta type, which is
// why the type is declared here.
Q_DECLARE_METATYPE(std::optional<QString>)

namespace {

// Each call makes a fresh id, so two lines of the same text still count as different segments.
// Fields not set here keep the defaults of TranscriptSegment.
TranscriptSegment line(const QString &text)
{
    TranscriptSegment segment;
    segment.id = QUuid::createUuid();
    segment.text = text;
    segment.createdAt = QDateTime::currentDateTimeUtc();
    return segment;
}

// The fresh id matters to the restore test: it tells the autosave from the demo seed by comparing
// the shown session's id with the autosave's.
TranscriptSession sessionWith(const QStringList &texts)
{
    TranscriptSession session;
    session.id = QUuid::createUuid();
    session.title = QStringLiteral("saved");
    session.startedAt = QDateTime::currentDateTimeUtc();
    for (const QString &text : texts)
        session.segments << line(text);
    return session;
}

// An event of one hour that starts at the moment of the call, so it is under way when the subject
// test makes it the current or the bound one.
CalEvent calendarEvent(const QString &title)
{
    CalEvent e;
    e.id = QUuid::createUuid().toString(QUuid::WithoutBraces);
    e.title = title;
    e.start = QDateTime::currentDateTimeUtc();
    e.end = e.start.addSecs(3600);
    return e;
}

// What a launch did through its hooks.
struct Calls
{
    // Raised inside the hooks' coroutine bodies, not by the launcher itself. A test that reads
    // them lets the clock settle or advances it first, so that a task which was only scheduled has
    // run.
    int starts = 0;
    int backfills = 0;
    QList<double> purges; // seconds after launch
};

// The hooks keep references to `calls` and `clock`, and the launcher keeps the hooks. Both
// therefore have to outlive the launcher, which holds in the tests because they declare the
// launcher last. `quits` may be null; a quit is then ignored.
AppLauncher::Hooks recordingHooks(Calls &calls, VirtualClock &clock, bool tray = true, int *quits = nullptr)
{
    AppLauncher::Hooks hooks;
    hooks.trayAvailable = [tray] { return tray; };
    hooks.confirmQuit = [](QWidget *) { return false; };
    hooks.quit = [quits] {
        if (quits)
            ++*quits;
    };
    // The coroutine reaches `calls` through the lambda object and not through a copy in its own
    // frame. The hook must stay alive until its task has run, so a launcher may not drop its hooks
    // while a start is pending.
    hooks.startRecording = [&calls]() -> Task<void> {
        ++calls.starts;
        co_return;
    };
    hooks.backfill = [&calls]() -> Task<void> {
        ++calls.backfills;
        co_return;
    };
    // Taken when the hooks are made, just before run(). Virtual time does not move between the
    // two, so a purge that fires when the clock stands 60 s further is noted as 60.
    const auto start = clock.elapsed();
    hooks.purge = [&calls, &clock, start] {
        calls.purges << std::chrono::duration<double>(clock.elapsed() - start).count();
    };
    return hooks;
}

// Starts from an empty environment, so nothing set in the developer's shell reaches a launch under
// test. Each entry is cut at its first `=`: "ORVANE_AUTOSTART=1" gives the value "1", and a value
// that holds further `=` signs keeps them.
QProcessEnvironment environment(const QStringList &entries)
{
    QProcessEnvironment env;
    for (const QString &entry : entries)
        env.insert(entry.section(u'=', 0, 0), entry.section(u'=', 1));
    return env;
}

} // namespace

class TestLaunch : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void init();
    void cleanup();
    void shouldAutoStart_data();
    void shouldAutoStart();
    void startsAtLaunchOnlyWhenAsked_data();
    void startsAtLaunchOnlyWhenAsked();
    void launchRecordingWaitsForTheList_data();
    void launchRecordingWaitsForTheList();
    void graphIsWiredAndCachedDecisionComesFirst();
    void oneBuildNumberForTheMenuAndTheGate();
    void liveChatProviders();
    void activationOnceOverTwoLaunches();
    void restoresTheAutosaveUnlessADemoSeedIsThere();
    void backfillAndPurgesOnTheClock();
    void testRunnerGetsNothing();
    void closingHidesWhileATrayExists();
    void settingsWindowShowsTheStoredKeys();
    void modelsWithoutARuntimeAreNotOffered();

private:
    // One folder for all the tests of the run, removed with the test object. Since it is shared,
    // init() clears the files that would steer the next launch.
    QTemporaryDir m_dir;
};

void TestLaunch::initTestCase()
{
    QVERIFY(m_dir.isValid());
    // Set before any test asks for a path, so that autosaves and demo seeds are written under the
    // temporary folder and not among the user's own records.
    setEnv("XDG_DATA_HOME", m_dir.filePath(QStringLiteral("data")));
    setEnv("XDG_RUNTIME_DIR", m_dir.path());
}

void TestLaunch::init()
{
    // Either file changes what a launch does: an autosave is restored, and a demo seed replaces it
    // and stops the recording. Left over from one test, they would decide the launches of the
    // next.
    QFile::remove(SessionPersistence::currentSessionPath());
    QFile::remove(SessionPersistence::demoSessionPath());
}

void TestLaunch::cleanup()
{
    // The windows and the controller cancel their waiting tasks as they go; each ends at the next
    // turn of the main executor (after the thread-pool job it may wait for), which must come
    // before the test returns (after the last one nothing else would free their frames).
    mainthread::settle();
}

void TestLaunch::shouldAutoStart_data()
{
    QTest::addColumn<std::optional<QString>>("variable");
    QTest::addColumn<bool>("autoStart");
    QTest::addColumn<bool>("onboarded");
    QTest::addColumn<bool>("demo");
    QTest::addColumn<bool>("running");
    QTest::addColumn<bool>("obsolete");
    QTest::addColumn<bool>("expected");
    const std::optional<QString> unset;
    const auto value = [](const char *text) { return std::optional(QString::fromLatin1(text)); };
    // In the rows that set the variable with the settings off, only the variable can turn the
    // answer true. Only the exact text "1" does so; "true", "01", " 1" and an empty value do not,
    // so the value is neither trimmed nor read as a number.
    QTest::newRow("1, settings off") << value("1") << false << false << false << false << false << true;
    QTest::newRow("true") << value("true") << false << false << false << false << false << false;
    QTest::newRow("01") << value("01") << false << false << false << false << false << false;
    QTest::newRow("1 with spaces") << value(" 1") << false << false << false << false << false << false;
    QTest::newRow("empty") << value("") << false << false << false << false << false << false;
    // With the variable unset the settings decide, and both are needed: auto-start switched on and
    // the onboarding finished. The two rows after this one each take one of them away.
    QTest::newRow("unset, settings on") << unset << true << true << false << false << false << true;
    QTest::newRow("unset, not onboarded") << unset << true << false << false << false << false << false;
    QTest::newRow("unset, auto-start off") << unset << false << true << false << false << false << false;
    // The last three rows ask for a start in every way, by the variable and by both settings, and
    // add one obstacle each. Any single obstacle is enough to turn the answer to false.
    QTest::newRow("demo seed") << value("1") << true << true << true << false << false << false;
    QTest::newRow("running") << value("1") << true << true << false << true << false << false;
    QTest::newRow("obsolete") << value("1") << true << true << false << false << true << false;
}

void TestLaunch::shouldAutoStart()
{
    QFETCH(std::optional<QString>, variable);
    QFETCH(bool, autoStart);
    QFETCH(bool, onboarded);
    QFETCH(bool, demo);
    QFETCH(bool, running);
    QFETCH(bool, obsolete);
    QFETCH(bool, expected);
    QProcessEnvironment env;
    if (variable)
        env.insert(QStringLiteral("ORVANE_AUTOSTART"), *variable);
    // The fields are filled by position and five of the six are plain booleans. A change in the
    // order of AutoStartInput's fields would still compile here and silently test something else,
    // so both have to change together.
    AutoStartInput input{environmentAsksAutoStart(env), autoStart, onboarded, demo, running, obsolete};
    // The qualification is needed: inside this class the bare name would find the test slot of the
    // same name instead of the free function.
    QCOMPARE(tovra::shouldAutoStart(input), expected);
}

void TestLaunch::startsAtLaunchOnlyWhenAsked_data()
{
    QTest::addColumn<QStringList>("env");
    QTest::addColumn<bool>("onboarded");
    QTest::addColumn<bool>("obsoleteCache");
    QTest::addColumn<int>("starts");
    // On a first run the onboarding is not finished, so the setting cannot start a recording. The
    // variable alone does, and only when it is exactly "1", as the next row shows.
    QTest::newRow("ORVANE_AUTOSTART=1, first run")
        << QStringList{QStringLiteral("ORVANE_AUTOSTART=1")} << false << false << 1;
    QTest::newRow("ORVANE_AUTOSTART=true, first run")
        << QStringList{QStringLiteral("ORVANE_AUTOSTART=true")} << false << false << 0;
    QTest::newRow("onboarded, auto-start on") << QStringList{} << true << false << 1;
    QTest::newRow("onboarded, cached obsolete") << QStringList{} << true << true << 0;
    // Another system's test-runner entries mean nothing here: the launch is made.
    QTest::newRow("another system's test-runner entries")
        << QStringList{QStringLiteral("XCTestConfigurationFilePath=/tmp/x"), QStringLiteral("XCTestBundlePath=/tmp/y")}
        << true << false << 1;
}

void TestLaunch::startsAtLaunchOnlyWhenAsked()
{
    QFETCH(QStringList, env);
    QFETCH(bool, onboarded);
    QFETCH(bool, obsoleteCache);
    QFETCH(int, starts);
    // The cached minimum has to be in the store before the rig is built, because the version gate
    // reads its cache while it is being made. The store is also declared before the rig that
    // borrows it, so it is destroyed after it.
    auto defaults = SettingsStore::inMemory();
    if (obsoleteCache)
        defaults->setInteger(VersionGate::cachedMinimumBuildKey, 46);
    ShellRig rig(defaults.get());
    rig.state->settings().setOnboardingCompleted(onboarded);
    Calls calls;
    AppLauncher launcher(*rig.state, recordingHooks(calls, rig.clock));
    QVERIFY(launcher.run(environment(env)));
    // The launcher has decided by the time run() returns, while the recording itself may begin on
    // a later turn. The flag is therefore checked before the clock settles, and the count of
    // starts after it.
    QCOMPARE(launcher.autoStarted(), starts > 0);
    rig.clock.settle();
    QCOMPARE(calls.starts, starts);
    QVERIFY(launcher.windowHost()->windowVisible());
    QVERIFY(launcher.statusItem()->installed());
    // Hiding the window has to leave the program running behind its tray icon. With Qt's default
    // the application would end once its last window was closed.
    QVERIFY(!QGuiApplication::quitOnLastWindowClosed());
}

void TestLaunch::launchRecordingWaitsForTheList_data()
{
    QTest::addColumn<QString>("window");
    QTest::addColumn<bool>("listed"); // the list is there before the limit
    QTest::newRow("the main window shows its list") << "main" << true;
    QTest::newRow("another window, the history lists its sessions") << "plain" << true;
    QTest::newRow("another window, no list within the limit") << "plain" << false;
}

void TestLaunch::launchRecordingWaitsForTheList()
{
    // The recording asked for at launch (the controller's own start) begins once the main window
    // has shown its list (with another window, once the history holds its rows), or at the latest
    // after the limit: the recognizer's model is not read while the list is filled and shown.
    QFETCH(QString, window);
    QFETCH(bool, listed);
    RecordingShellRig recording;
    ShellRig &rig = recording.rig;
    rig.state->settings().setOnboardingCompleted(true);
    AppWindows windows(*rig.state);
    Calls calls;
    AppLauncher::Hooks hooks = recordingHooks(calls, rig.clock);
    // Without a hook the launcher uses the controller's own start. `calls.starts` then stays at
    // zero, and the engines that the fake audio path has made show whether a recording has begun.
    hooks.startRecording = {};
    if (window == u"main") {
        hooks.makeWindow = [&windows] { return windows.mainWindow([] { return true; }, [] {}); };
        hooks.windowKeepsFrame = true;
    }
    // Empty until the signal arrives, so "the list was never shown" stays apart from "the list was
    // shown and no engine had been made", which is a zero.
    std::optional<size_t> enginesWhenShown;
    AppLauncher launcher(*rig.state, std::move(hooks));
    QVERIFY(launcher.run(environment({})));
    QVERIFY(launcher.autoStarted());
    if (window == u"main") {
        // Connected only after run() has returned. That is early enough because the list is first
        // shown on a later turn of the event loop, which spinUntil() then drives.
        QObject::connect(windows.mainWindow(), &MainWindow::listFirstShown, windows.mainWindow(),
                         [&] { enginesWhenShown = recording.audio.engines.size(); });
        QVERIFY(spinUntil([&] { return enginesWhenShown.has_value(); }));
        QCOMPARE(*enginesWhenShown, size_t(0)); // no engine made, no model read before it
    } else {
        rig.clock.settle();
        // Stops a tenth of a second before the limit, where nothing may have started. In the row
        // without a list the further 0.2 s pass the limit by 0.1 s, and the recording must then
        // begin although the history was never listed.
        rig.clock.advanceSeconds(AppLauncher::listWaitSeconds - 0.1);
        QVERIFY(recording.audio.engines.empty());
        QVERIFY(!recording.store().isStarting() && !recording.store().isRunning());
        if (listed) {
            auto load = startTask(rig.state->history().reload(), rig.clock);
            QVERIFY(spinUntil([&] { return load->done; }));
            QVERIFY(rig.state->history().isListed());
        } else {
            rig.clock.advanceSeconds(0.2);
        }
    }
    QVERIFY(spinUntil([&] {
        rig.clock.settle();
        return recording.store().isRunning();
    }));
    QCOMPARE(recording.audio.engines.size(), size_t(1));
    // Stops the recording and waits for the end of it, so no recording task is still under way
    // when the rig is taken down.
    QVERIFY(test::runToEnd(recording.store().stop(), rig.clock));
}

void TestLaunch::graphIsWiredAndCachedDecisionComesFirst()
{
    // The gate is built before the settings and answers from the cache before any fetch.
    LocalHTTPServer policy;
    QVERIFY(policy.listen());
    auto defaults = SettingsStore::inMemory();
    defaults->setInteger(VersionGate::cachedMinimumBuildKey, 46);
    defaults->setString(VersionGate::cachedMessageKey, QStringLiteral("cached"));
    QUrl url = policy.baseURL();
    url.setPath(VersionGate::policyPath);
    ShellRig rig(defaults.get(), [url](AppState::Config &config) { config.policyURL = url; });
    AppState &state = *rig.state;
    QVERIFY(state.versionGate().isObsolete());
    QCOMPARE(state.versionGate().message(), QStringLiteral("cached"));
    QCOMPARE(state.versionGate().policyURL(), url);
    // No request has reached the policy server by now, so the verdict and the message checked
    // above can only have come from the cached values.
    QVERIFY(policy.requests().isEmpty());
    // One graph: the controller reads these settings (its snapshot names the engine they choose
    // while none has run) and keeps the time of this clock, the chat writes the controller's chat.
    state.settings().setEngine(STTEngineKind::Whisper);
    QCOMPARE(state.store().archive().currentSession().engine, displayName(STTEngineKind::Whisper));
    state.settings().setEngine(STTEngineKind::System);
    QCOMPARE(state.store().archive().currentSession().engine, displayName(STTEngineKind::System));
    QCOMPARE(&state.settings().defaults(), defaults.get());
    // The rig's clock is a virtual one. A controller that took the time from the system would give
    // another instant here.
    QCOMPARE(state.store().live().sessionStart(), rig.clock.now());
    ChatMessage message;
    message.id = QUuid::createUuid();
    message.role = ChatMessage::Role::User;
    message.text = QStringLiteral("hello");
    message.createdAt = rig.clock.now();
    state.store().live().setChat({message});
    QCOMPARE(state.store().live().chat().size(), 1);
}

void TestLaunch::oneBuildNumberForTheMenuAndTheGate()
{
    // The application-information file names build 45 and the policy's minimum is 40: the menu,
    // the gate and its User-Agent all speak of build 45, and the build is not obsolete.
    QTemporaryDir folder;
    const QString path = folder.filePath(QStringLiteral("appinfo.json"));
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(R"({"CFBundleShortVersionString":"1.2.0","CFBundleVersion":"45"})");
    file.close();
    LocalHTTPServer policy;
    QVERIFY(policy.listen());
    // The answer asks for build 40 at least. The build is 45, and 45 is not below 40, so the
    // refresh must leave the gate open.
    policy.setHandler([](const LocalHTTPServer::Request &) { return test::json(R"({"minimumSupportedBuild":40})"); });
    QUrl url = policy.baseURL();
    url.setPath(VersionGate::policyPath);
    ShellRig rig(nullptr, [&](AppState::Config &config) {
        config.info = AppInfo::fromFile(path);
        config.policyURL = url;
        // The policy server of the test speaks plain HTTP on the loopback interface, which the
        // configuration has to allow explicitly.
        config.allowLoopbackHTTP = true;
    });
    VersionGate &gate = rig.state->versionGate();
    auto refreshed = startTask(gate.refresh(), rig.clock);
    QVERIFY(spinUntil([&] { return refreshed->done; }));
    QCOMPARE(policy.requests().size(), 1);
    QCOMPARE(policy.requests().constFirst().headers.value("user-agent"), QByteArray("Tovra-AI/45"));
    QCOMPARE(gate.currentBuild(), 45);
    QVERIFY(!gate.isObsolete());
    StatusItem item(*rig.state, {[] {}, [] { return false; }, [] {}});
    // buildMenu() hands over a menu that nobody else deletes here, so the pointer takes ownership
    // of it.
    std::unique_ptr<QMenu> menu(item.buildMenu());
    // The version line is the menu's action at index 9, so adding or moving entries above it means
    // changing this number. value() yields null when the menu is shorter, and the check then fails
    // instead of reading past the end.
    QVERIFY(menu->actions().value(9) && menu->actions().value(9)->text().startsWith(u"Tovra AI 1.2.0 (build 45)"));
}

void TestLaunch::liveChatProviders()
{
    ShellRig rig;
    AppState &state = *rig.state;
    state.store().live().setSegments({line(QStringLiteral("one")), line(QStringLiteral("two"))});
    QCOMPARE(state.liveTranscript(), QStringLiteral("one\ntwo"));
    RelatedContextBox &box = state.liveRelated();
    box.setEnabled(true);
    QCOMPARE(state.liveTranscript(), QStringLiteral("one\ntwo")); // on, but without text
    // The box's text: the stored summaries of its matches; the transcript reads it at every call.
    TranscriptSession related = sessionWith({QStringLiteral("earlier")});
    related.summary = QStringLiteral("- decided X");
    box.setMatches({{rowsOf({related}).first(), 1.0, QStringLiteral("reason")}});
    const SessionSummarizer summarizer(state.settings(), state.models(), state.onDeviceModel(),
                                       state.history().writer());
    auto prepared = startTask(box.prepare(summarizer, state.history().reader(), 3), rig.clock);
    rig.clock.settle();
    QVERIFY(prepared->done && !box.text().isEmpty());
    QCOMPARE(state.liveTranscript(), QStringLiteral("one\ntwo\n\n【関連する過去の文脈(要約)】\n") + box.text());
    // Switching the box off hides its text from the transcript without discarding it: two lines
    // further on it is switched on again, and the heading is back with no new prepare().
    box.setEnabled(false);
    QCOMPARE(state.liveTranscript(), QStringLiteral("one\ntwo"));
    box.setEnabled(true);
    state.store().live().setSegments({line(QStringLiteral("three"))});
    QVERIFY(state.liveTranscript().startsWith(u"three\n\n【"));
    // Cleared text: the bare transcript again.
    box.setMatches({});
    // Emptying the matches is followed by another prepare(), which is the step that renews the
    // text. With no matches the text becomes empty, and the heading goes with it although the box
    // is still on.
    auto cleared = startTask(box.prepare(summarizer, state.history().reader(), 3), rig.clock);
    rig.clock.settle();
    QVERIFY(box.text().isEmpty());
    QCOMPARE(state.liveTranscript(), QStringLiteral("three"));

    // Subject: the bound event, else the current one, else empty.
    QCOMPARE(state.liveSubject(), QString());
    state.store().live().setCurrentEvent(calendarEvent(QStringLiteral("Standup")));
    QCOMPARE(state.liveSubject(), QStringLiteral("Standup"));
    state.store().live().setSessionEvent(calendarEvent(QStringLiteral("Planning")));
    QCOMPARE(state.liveSubject(), QStringLiteral("Planning"));
    state.store().live().setSessionEvent(std::nullopt);
    QCOMPARE(state.liveSubject(), QStringLiteral("Standup"));
}

void TestLaunch::activationOnceOverTwoLaunches()
{
    LocalHTTPServer collector;
    QVERIFY(collector.listen());
    // Gathers the names over all requests, so it makes no difference whether the events of a
    // launch arrive in one request or in several.
    const auto events = [&collector] {
        QStringList names;
        for (const LocalHTTPServer::Request &request : collector.requests()) {
            const QJsonArray list = QJsonDocument::fromJson(request.body).object().value(u"events").toArray();
            for (const QJsonValue &e : list)
                names << e.toObject().value(u"name").toString();
        }
        return names;
    };
    const auto withCollector = [&collector](AppState::Config &config) {
        config.info = AppInfo::fromJSON(
            {{QStringLiteral("AnalyticsMeasurementID"), QStringLiteral("G-TEST")},
             {QStringLiteral("AnalyticsAPISecret"), QStringLiteral("secret")},
             {QStringLiteral("AnalyticsEndpoint"), collector.baseURL().toString(QUrl::StripTrailingSlash)}});
    };
    // Both launches share this store. The first one records in it that the activation was
    // reported, which is why the second sends the same events without "activation".
    auto defaults = SettingsStore::inMemory();
    for (int launch = 0; launch < 2; ++launch) {
        collector.clearRequests();
        ShellRig rig(defaults.get(), withCollector);
        Calls calls;
        AppLauncher launcher(*rig.state, recordingHooks(calls, rig.clock));
        QVERIFY(launcher.run(environment({})));
        QVERIFY(rig.state->settings().activationReported());
        // A last event marks the end of the launch's events.
        rig.state->analytics().send(QStringLiteral("probe"));
        QVERIFY(spinUntil([&] { return events().contains(QStringLiteral("probe")); }));
        QStringList names = events();
        // The order in which events arrive is not part of the check, so the names are sorted; the
        // expected lists are written in the same alphabetical order.
        names.sort();
        const QStringList expected = launch == 0
            ? QStringList{QStringLiteral("activation"), QStringLiteral("app_open"), QStringLiteral("probe"),
                          QStringLiteral("settings_snapshot")}
            : QStringList{QStringLiteral("app_open"), QStringLiteral("probe"), QStringLiteral("settings_snapshot")};
        QCOMPARE(names, expected);
    }

    // Analytics off: nothing is sent, and the flag is still set once.
    collector.clearRequests();
    auto quiet = SettingsStore::inMemory();
    ShellRig rig(quiet.get(), withCollector);
    rig.state->settings().setAnalyticsEnabled(false);
    Calls calls;
    AppLauncher launcher(*rig.state, recordingHooks(calls, rig.clock));
    QVERIFY(launcher.run(environment({})));
    QVERIFY(rig.state->settings().activationReported());
    QVERIFY(collector.requests().isEmpty());
}

void TestLaunch::restoresTheAutosaveUnlessADemoSeedIsThere()
{
    // The demo seed is written further down with a plain QFile, which does not create missing
    // folders, so the folder is made first.
    QVERIFY(QDir().mkpath(SessionPersistence::directory()));
    const TranscriptSession autosave = sessionWith({QStringLiteral("left from last time")});
    QVERIFY(SessionPersistence::saveCurrentSync(autosave));
    {
        // The first launch has a block of its own: its launcher and its whole object graph are
        // gone before the seed is written and the second launch begins.
        ShellRig rig;
        rig.state->settings().setOnboardingCompleted(true);
        Calls calls;
        AppLauncher launcher(*rig.state, recordingHooks(calls, rig.clock));
        QVERIFY(launcher.run(environment({})));
        QVERIFY(!launcher.demoSeedLoaded());
        QCOMPARE(rig.state->store().live().segments().size(), 1);
        QCOMPARE(rig.state->store().live().sessionID(), autosave.id);
        rig.clock.settle();
        QCOMPARE(calls.starts, 1); // continues it
    }

    // A demo seed wins: shown instead, no restore, no recording.
    const std::optional<QByteArray> seed =
        json::encodeSessionFile(sessionWith({QStringLiteral("demo a"), QStringLiteral("demo b")}));
    QVERIFY(seed);
    QFile file(SessionPersistence::demoSessionPath());
    // A short write would leave a cut-off seed that does not parse, so the number of bytes written
    // is compared as well. The close after it flushes the file before the launch reads it.
    QVERIFY(file.open(QIODevice::WriteOnly) && file.write(*seed) == seed->size());
    file.close();
    ShellRig rig;
    rig.state->settings().setOnboardingCompleted(true);
    Calls calls;
    AppLauncher launcher(*rig.state, recordingHooks(calls, rig.clock));
    // Both the setting and the variable ask for a recording here. That there is none in the end
    // shows that the seed outranks the two of them.
    QVERIFY(launcher.run(environment({QStringLiteral("ORVANE_AUTOSTART=1")})));
    QVERIFY(launcher.demoSeedLoaded());
    QCOMPARE(rig.state->store().live().segments().size(), 2);
    QVERIFY(rig.state->store().live().sessionID() != autosave.id);
    rig.clock.settle();
    QCOMPARE(calls.starts, 0);
}

void TestLaunch::backfillAndPurgesOnTheClock()
{
    ShellRig rig;
    Calls calls;
    AppLauncher launcher(*rig.state, recordingHooks(calls, rig.clock));
    QVERIFY(launcher.run(environment({})));
    // The steps add up to 29.9, 30.1 and 60.1 s, and finally to 172800.1 s. The back-fill falls
    // due at 30 s and does not repeat. The purges fall at 60 s and then at one and two whole days
    // after the launch, not a day after the first purge.
    rig.clock.advanceSeconds(29.9);
    QCOMPARE(calls.backfills, 0);
    rig.clock.advanceSeconds(0.2);
    QCOMPARE(calls.backfills, 1);
    rig.clock.advanceSeconds(30);
    QCOMPARE(calls.purges.size(), 1);
    QVERIFY(std::fabs(calls.purges[0] - 60) < 0.001);
    rig.clock.advanceSeconds(2 * 86400 - 60);
    QCOMPARE(calls.purges.size(), 3);
    QVERIFY(std::fabs(calls.purges[1] - 86400) < 0.001);
    QVERIFY(std::fabs(calls.purges[2] - 2 * 86400) < 0.001);
    QCOMPARE(calls.backfills, 1);
}

void TestLaunch::testRunnerGetsNothing()
{
    for (const char *entry : {"TOVRA_TEST_HOST=1"}) {
        ShellRig rig;
        // Counted before the launcher exists. The same number after run() shows that no back-fill
        // or purge was scheduled, and the day that then passes confirms it.
        const int timersBefore = rig.clock.pendingTimers();
        Calls calls;
        AppLauncher launcher(*rig.state, recordingHooks(calls, rig.clock));
        QVERIFY(!launcher.run(environment({QString::fromLatin1(entry), QStringLiteral("ORVANE_AUTOSTART=1")})));
        QVERIFY(!launcher.statusItem());
        QVERIFY(!launcher.windowHost());
        QCOMPARE(rig.clock.pendingTimers(), timersBefore);
        rig.clock.advanceSeconds(86400);
        QCOMPARE(calls.starts + calls.backfills + calls.purges.size(), 0);
        QVERIFY(!rig.state->settings().activationReported());
    }
}

void TestLaunch::closingHidesWhileATrayExists()
{
    for (const bool tray : {true, false}) {
        ShellRig rig;
        Calls calls;
        int quits = 0;
        AppLauncher::Hooks hooks = recordingHooks(calls, rig.clock, tray, &quits);
        int asked = 0;
        bool answer = false;
        // Replaces the fixed "no" of recordingHooks() with an answer the test can change between
        // two closes, and counts how often the question is put.
        hooks.confirmQuit = [&](QWidget *) {
            ++asked;
            return answer;
        };
        QWidget *content = nullptr;
        hooks.makeWindow = [&content] { return content = new QWidget; };
        AppLauncher launcher(*rig.state, std::move(hooks));
        QVERIFY(launcher.run(environment({})));
        QWidget *window = launcher.windowHost()->window();
        QCOMPARE(window, content);
        QVERIFY(window->isVisible());
        QCOMPARE(window->minimumSize(), QSize(900, 560));
        window->move(120, 80);
        const QRect placed = window->geometry();

        // close() returns false when the window refuses the close event, which it does with and
        // without a tray. What differs is what follows: with a tray the window is hidden, without
        // one the user is asked.
        QVERIFY(!window->close());
        if (tray) {
            QVERIFY(!window->isVisible());
            QCOMPARE(asked, 0);
            // The menu's "ウィンドウを開く" brings back the same window at the same place.
            launcher.statusItem()->openWindow();
            QCOMPARE(launcher.windowHost()->window(), content);
            QVERIFY(window->isVisible());
            QCOMPARE(window->geometry(), placed);
        } else {
            // No tray to come back from: asked, and kept when the answer is no.
            QCOMPARE(asked, 1);
            QVERIFY(window->isVisible());
            QCOMPARE(quits, 0);
            answer = true;
            // Even after a yes the window does not accept the close. The program ends through the
            // quit hook instead, which must be called exactly once.
            QVERIFY(!window->close());
            QCOMPARE(quits, 1);
        }
    }

    // A later launch opens the window where it was left.
    auto defaults = SettingsStore::inMemory();
    QRect left;
    {
        // The block ends the first launch, so its geometry has to be in the shared store by the
        // time the launcher is destroyed. The next launch reads it from there.
        ShellRig rig(defaults.get());
        Calls calls;
        AppLauncher launcher(*rig.state, recordingHooks(calls, rig.clock));
        QVERIFY(launcher.run(environment({})));
        launcher.windowHost()->window()->setGeometry(200, 150, 1000, 640);
        left = launcher.windowHost()->window()->geometry();
    }
    QVERIFY(defaults->contains(MainWindowHost::geometryKey));
    ShellRig rig(defaults.get());
    Calls calls;
    AppLauncher launcher(*rig.state, recordingHooks(calls, rig.clock));
    QVERIFY(launcher.run(environment({})));
    QCOMPARE(launcher.windowHost()->window()->geometry(), left);
}

namespace {

// A Whisper runtime that is there (it never loads a model in this test).
class PresentWhisperRuntime final : public WhisperRuntime
{
public:
    // The co_return that is never reached makes this a coroutine, so the error travels through the
    // task to whoever awaits it and is not thrown at the call itself.
    Task<std::shared_ptr<WhisperTranscriber>> createTranscriber(WhisperConfig) override
    {
        throw WhisperRuntimeError(QStringLiteral("not in this test"));
        co_return nullptr;
    }
};

} // namespace

// The program's model lists offer downloads only of what its runtimes can run: this build has
// none, so every "取得" is off and says why; given a Whisper runtime, its list offers them again.
void TestLaunch::modelsWithoutARuntimeAreNotOffered()
{
    // Without a runtime, with one, and with one while a Whisper server is set (its models are
    // the server's).
    for (const int kind : {0, 1, 2}) {
        // Kind 0 has no runtime, kind 1 has one, and kind 2 has one and a server as well. Only
        // kind 1 may leave the Whisper buttons enabled: in kind 0 nothing could run the model, and
        // in kind 2 the models are the server's.
        const bool whisperRuntime = kind >= 1;
        const bool server = kind == 2;
        ShellRig rig(nullptr, [whisperRuntime](AppState::Config &config) {
            if (whisperRuntime)
                config.whisperRuntime = std::make_shared<PresentWhisperRuntime>();
        });
        AppWindows windows(*rig.state);
        if (server)
            rig.state->settings().setWhisperServerURL(QStringLiteral("http://127.0.0.1:9/v1"));
        windows.openSettings();
        SettingsWindow *window = windows.settingsWindow();
        QVERIFY(window);
        // Looks up the buttons named "get" inside the section of the given object name. Their
        // number is compared with the presets below, so an empty result cannot pass for a list of
        // disabled buttons.
        auto fetches = [window](const char *section) {
            QList<QPushButton *> buttons;
            for (QPushButton *button : window->findChild<QWidget *>(QString::fromLatin1(section))
                                           ->findChildren<QPushButton *>(QStringLiteral("get")))
                buttons << button;
            return buttons;
        };
        const QList<QPushButton *> whisper = fetches("whisperModels");
        const QList<QPushButton *> local = fetches("localModels");
        QCOMPARE(whisper.size(), WhisperModelOption::presets().size());
        QCOMPARE(local.size(), LocalModelOption::presets().size());
        for (const QPushButton *button : whisper) {
            QCOMPARE(button->isEnabled(), whisperRuntime && !server);
            if (server)
                QCOMPARE(button->toolTip(), Tr::tr("取得できません: %1").arg(WhisperServerRuntime::modelsOnServer()));
        }
        // The local language models have no runtime in any of the three kinds, so their buttons
        // stay off throughout and give the runtime's own message as the reason.
        for (const QPushButton *button : local) {
            QVERIFY(!button->isEnabled());
            QCOMPARE(button->toolTip(), Tr::tr("取得できません: %1").arg(UnavailableLocalModelRuntime::message()));
        }
        window->close();
    }
}

// The test slot defined below this line runs as well: it is declared in the class, and QTest finds
// slots through the meta-object, not by their place in the source.
QTEST_MAIN(TestLaunch)

void TestLaunch::settingsWindowShowsTheStoredKeys()
{
    // The program's settings window: its AI models tab reads the keys stored before when the
    // window appears.
    ShellRig rig;
    // Stored before the window is made, since the point is that a key from an earlier time shows
    // up without being typed again.
    QVERIFY(rig.state->secrets().set(QStringLiteral("sk-stored"), QStringLiteral("api.openai")));
    AppWindows windows(*rig.state);
    windows.openSettings();
    SettingsWindow *window = windows.settingsWindow();
    QVERIFY(window && window->isVisible());
    QVERIFY(window->findChild<AIModelsTab *>());
    SecretField *field = nullptr;
    for (SecretField *candidate : window->findChildren<SecretField *>()) {
        if (candidate->account() == u"api.openai")
            field = candidate;
    }
    QVERIFY(field);
    // The key reaches the field some turns after the window has appeared, so the text is waited
    // for and not compared at once.
    QVERIFY(spinUntil([field] { return field->edit()->text() == u"sk-stored"; }));
    window->close();
}

#include "tst_launch.moc"
