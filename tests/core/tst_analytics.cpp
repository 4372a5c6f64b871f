/*
 * Runs Analytics against an HTTP server on this machine and reads back what it posted. Fixture
 * gives a test fresh settings in memory, info() points the endpoint at m_server, and body(),
 * eventParams() and paramsOf() take the recorded requests apart. The server, network manager,
 * clock and log capture are shared by all tests, so init() clears the handler, the requests and
 * the log before each one. The clock is not set back, so tests compare with m_clock.now() or with
 * time differences. A request has to be awaited with waitForRequests() before it is read.
 */
#include "core/settings/analytics.h"
#include "core/settings/appsettings.h"
#include "core/settings/settingsstore.h"
#include "localhttpserver.h"
#include "testsupport.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QNetworkAccessManager>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>
#include <QUrlQuery>

#include <chrono>

using namespace std::chrono_literals;
using namespace tovra;
using tovra::test::LocalHTTPServer;

class TestAnalytics : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    // Qt Test calls this before each test function and, for those with a _data function, before
    // each row; initTestCase() runs once at the start.
    void init();

    void eventRequest();
    void clientIdentifierIsKeptForGood();
    void eventsBeforeStartAreDropped();
    void analyticsOffAtLaunch();
    void nothingIsSentWhileTheUsersChoiceIsUnknown();
    void engagementTimeIsClamped_data();
    void engagementTimeIsClamped();
    void switchingOffDropsAndOnResumes();
    void settingsSnapshot();
    void launchEventsReportActivationOnce();
    void missingVersionIsAQuestionMark();
    void withoutCredentialsNothingIsSent();
    void redirectsStayOnTheOrigin_data();
    void redirectsStayOnTheOrigin();
    void endlessAnswerIsCutOff();

private:
    // The order of the members matters: settings is built from *defaults, so defaults has to come
    // first, and it is destroyed last. Tests declare the Fixture before the Analytics that refers
    // to both.
    struct Fixture
    {
        std::unique_ptr<SettingsStore> defaults = SettingsStore::inMemory();
        AppSettings settings{*defaults};
    };
    AppInfo info(const QString &version = QStringLiteral("1.2.0")) const;
    QJsonObject body(qsizetype index) const;
    QJsonObject eventParams(qsizetype index) const;
    // The parameters of the request that carried the named event (requests may arrive in any
    // order, over parallel connections).
    QJsonObject paramsOf(const QString &name) const;
    QStringList eventNames() const;

    LocalHTTPServer m_server;
    QNetworkAccessManager m_network;
    VirtualClock m_clock;
    QTemporaryDir m_runtime;
    test::SystemLogCapture m_log;
};

// The endpoint contains the port m_server listens on, so listen() must have succeeded before this
// is called.
AppInfo TestAnalytics::info(const QString &version) const
{
    return AppInfo::fromJSON({
        {QStringLiteral("CFBundleShortVersionString"), version},
        {QStringLiteral("AnalyticsMeasurementID"), QStringLiteral("G-ABCDE12345")},
        {QStringLiteral("AnalyticsAPISecret"), QStringLiteral("s3cr3tS3cr3tS3cr3tS3cr")},
        {QStringLiteral("AnalyticsEndpoint"), m_server.baseURL().toString()},
    });
}

// Index counts in order of arrival and must be below the number of requests; at() does not allow
// one past the end.
QJsonObject TestAnalytics::body(qsizetype index) const
{
    return QJsonDocument::fromJson(m_server.requests().at(index).body).object();
}

QJsonObject TestAnalytics::eventParams(qsizetype index) const
{
    // Reads just the first event of the request. A missing key at any step gives an empty object,
    // so a malformed body shows up as a failed comparison in the test.
    return body(index).value(u"events").toArray().at(0).toObject().value(u"params").toObject();
}

QJsonObject TestAnalytics::paramsOf(const QString &name) const
{
    // Returns the first match in order of arrival. When a name occurs twice, as app_open does over
    // two launches, the later one is not reached.
    for (qsizetype i = 0; i < m_server.requests().size(); ++i) {
        const QJsonObject event = body(i).value(u"events").toArray().at(0).toObject();
        if (event.value(u"name").toString() == name)
            return event.value(u"params").toObject();
    }
    return {};
}

QStringList TestAnalytics::eventNames() const
{
    QStringList names;
    for (qsizetype i = 0; i < m_server.requests().size(); ++i)
        names << body(i).value(u"events").toArray().at(0).toObject().value(u"name").toString();
    // Sorted because the order of arrival is not fixed, so expected lists have to be written in
    // alphabetical order.
    names.sort();
    return names;
}

void TestAnalytics::initTestCase()
{
    QVERIFY(m_server.listen());
    // Set before any test builds an Analytics, so that whatever uses the runtime directory gets a
    // temporary one and not the user's.
    qputenv("XDG_RUNTIME_DIR", m_runtime.path().toUtf8());
}

void TestAnalytics::init()
{
    // Needed for more than a clean start: redirectsStayOnTheOrigin() leaves a handler that refers
    // to its own local variables, which are gone by the next test.
    m_server.setHandler({});
    m_server.clearRequests();
    // The lines are thrown away, so a test that counts log lines sees only its own.
    m_log.take();
}

void TestAnalytics::eventRequest()
{
    Fixture f;
    f.settings.setEngine(STTEngineKind::Whisper);
    Analytics analytics(f.settings, *f.defaults, info(), m_network, m_clock);
    analytics.startIfEnabled();
    // The session's identifier is its start time in milliseconds, written as decimal text.
    QCOMPARE(analytics.sessionID(), QString::number(m_clock.now().toMSecsSinceEpoch()));
    // One parameter of each kind (text, whole number, fraction, bool), plus a session_id that has
    // to give way to the real one.
    analytics.send(QStringLiteral("correction_failed"),
                   {{QStringLiteral("reason"), QStringLiteral("timeout")},
                    {QStringLiteral("count"), qint64(3)},
                    {QStringLiteral("ratio"), 0.5},
                    {QStringLiteral("auto"), true},
                    {QStringLiteral("session_id"), QStringLiteral("mine")}});
    QVERIFY(m_server.waitForRequests(1));

    const auto &request = m_server.requests().at(0);
    QCOMPARE(request.method, QByteArray("POST"));
    QCOMPARE(request.url().path(), QStringLiteral("/mp/collect"));
    const QUrlQuery query(request.url());
    QCOMPARE(query.queryItemValue(QStringLiteral("measurement_id")), QStringLiteral("G-ABCDE12345"));
    QCOMPARE(query.queryItemValue(QStringLiteral("api_secret")), QStringLiteral("s3cr3tS3cr3tS3cr3tS3cr"));
    QCOMPARE(request.headers.value("content-type"), QByteArray("application/json"));
    // QJsonDocument puts line breaks in its indented form but none in its compact one.
    QVERIFY(!request.body.contains('\n')); // compact

    const QJsonObject b = body(0);
    QCOMPARE(b.value(u"client_id").toString(), analytics.clientID());
    QCOMPARE(b.value(u"non_personalized_ads"), QJsonValue(true));
    const QJsonObject properties = b.value(u"user_properties").toObject();
    // QJsonObject gives its keys sorted, hence the alphabetical list. Comparing the full list also
    // catches a property added by mistake.
    QCOMPARE(
        properties.keys(),
        (QStringList{QStringLiteral("app_version"), QStringLiteral("distribution_channel"), QStringLiteral("locale"),
                     QStringLiteral("os_version"), QStringLiteral("platform"), QStringLiteral("stt_engine")}));
    // Each property is wrapped in an object of its own with a "value" key. The engine is reported
    // under the text "whisperKit", not under the name of the enum value.
    QCOMPARE(properties.value(u"stt_engine").toObject().value(u"value").toString(), QStringLiteral("whisperKit"));
    QCOMPARE(properties.value(u"app_version").toObject().value(u"value").toString(), QStringLiteral("1.2.0"));
    QCOMPARE(properties.value(u"platform").toObject().value(u"value").toString(), QStringLiteral("linux"));
    QCOMPARE(properties.value(u"distribution_channel").toObject().value(u"value").toString(), QStringLiteral("web"));
    QVERIFY(!properties.value(u"os_version").toObject().value(u"value").toString().isEmpty());

    const QJsonArray events = b.value(u"events").toArray();
    QCOMPARE(events.size(), 1);
    QCOMPARE(events.at(0).toObject().value(u"name").toString(), QStringLiteral("correction_failed"));
    const QJsonObject params = eventParams(0);
    QCOMPARE(params.value(u"reason").toString(), QStringLiteral("timeout"));
    // Compares the JSON types as well: a count sent as the text "3" would not be equal.
    QCOMPARE(params.value(u"count"), QJsonValue(3));
    QCOMPARE(params.value(u"ratio"), QJsonValue(0.5));
    QCOMPARE(params.value(u"auto"), QJsonValue(true));
    QCOMPARE(params.value(u"session_id").toString(), analytics.sessionID()); // the caller's is replaced
    // The clock has not moved since the start, so the elapsed time is 0, and that is raised to 1.
    QCOMPARE(params.value(u"engagement_time_msec"), QJsonValue(1));
}

void TestAnalytics::clientIdentifierIsKeptForGood()
{
    Fixture f;
    QVERIFY(!f.defaults->contains(QStringLiteral("analytics.clientID")));
    Analytics first(f.settings, *f.defaults, info(), m_network, m_clock);
    first.startIfEnabled();
    const QString id = first.clientID();
    // Capital letters in groups of 8-4-4-4-12 without braces. QUuid::toString() by default gives
    // small letters in braces, so the format has to be made on purpose.
    QVERIFY(QRegularExpression(QStringLiteral("^[0-9A-F]{8}(-[0-9A-F]{4}){3}-[0-9A-F]{12}$")).match(id).hasMatch());
    QCOMPARE(f.defaults->string(QStringLiteral("analytics.clientID")), std::optional<QString>(id));

    // The next launch, and text placed there by hand, are used unchanged.
    Analytics next(f.settings, *f.defaults, info(), m_network, m_clock);
    next.startIfEnabled();
    QCOMPARE(next.clientID(), id);
    // Not in the form of a UUID, yet it has to be kept: stored text is neither checked nor
    // replaced.
    f.defaults->setString(QStringLiteral("analytics.clientID"), QStringLiteral("legacy-id"));
    Analytics legacy(f.settings, *f.defaults, info(), m_network, m_clock);
    legacy.startIfEnabled();
    legacy.send(QStringLiteral("app_open"));
    // Only the third object sends anything, so the first request recorded is its own.
    QVERIFY(m_server.waitForRequests(1));
    QCOMPARE(body(0).value(u"client_id").toString(), QStringLiteral("legacy-id"));
}

void TestAnalytics::eventsBeforeStartAreDropped()
{
    Fixture f;
    Analytics analytics(f.settings, *f.defaults, info(), m_network, m_clock);
    analytics.send(QStringLiteral("early"));
    analytics.startIfEnabled();
    analytics.send(QStringLiteral("after_start"));
    QVERIFY(m_server.waitForRequests(1));
    // The wait above ends at the first request. The extra time lets a wrongly sent "early" arrive,
    // which would otherwise go unseen.
    QTest::qWait(50);
    QCOMPARE(eventNames(), QStringList{QStringLiteral("after_start")});
}

void TestAnalytics::analyticsOffAtLaunch()
{
    Fixture f;
    f.settings.setAnalyticsEnabled(false);
    Analytics analytics(f.settings, *f.defaults, info(), m_network, m_clock);
    sendLaunchEvents(analytics, f.settings);
    QVERIFY(!analytics.isStarted());
    // With analytics off, not even an identifier may be made and stored.
    QVERIFY(!f.defaults->contains(QStringLiteral("analytics.clientID")));

    // Moves the clock away from the launch, so that a session identifier taken at launch would
    // differ from the one expected below.
    m_clock.advance(10s);
    f.settings.setAnalyticsEnabled(true);
    analytics.startIfEnabled(); // switched on in the settings: the session starts now
    QCOMPARE(analytics.sessionID(), QString::number(m_clock.now().toMSecsSinceEpoch()));
    analytics.send(QStringLiteral("marker"));
    QVERIFY(m_server.waitForRequests(1));
    QTest::qWait(50);
    // Just the marker: the launch events from the time it was off were dropped, not kept for
    // later.
    QCOMPARE(m_server.requests().size(), 1);
    QVERIFY(f.defaults->contains(QStringLiteral("analytics.clientID")));
}

void TestAnalytics::nothingIsSentWhileTheUsersChoiceIsUnknown()
{
    // The settings file could not be read: whether the user allowed analytics is not known.
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("defaults.json"));
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly));
    // The text stops with two braces still open, so it is not valid JSON, although the "false" for
    // analytics can be made out in it.
    file.write(R"({"settings.analytics": {"bool": false}, "settings.micGain": {"real": 1)");
    file.close();
    const auto defaults = SettingsStore::openFile(path);
    QVERIFY(defaults->readProblem());
    AppSettings settings(*defaults);
    Analytics analytics(settings, *defaults, info(), m_network, m_clock);
    // Neither the launch events nor the marker may go out, even though a fresh store, as in the
    // other tests, has analytics switched on.
    sendLaunchEvents(analytics, settings);
    analytics.send(QStringLiteral("marker"));
    QTest::qWait(50);
    QVERIFY(m_server.requests().isEmpty());
    QVERIFY(!analytics.isStarted());
    QVERIFY(!defaults->contains(QStringLiteral("analytics.clientID")));

    // Chosen again in this run: that choice counts.
    settings.setAnalyticsEnabled(true);
    analytics.startIfEnabled();
    analytics.send(QStringLiteral("marker"));
    QVERIFY(m_server.waitForRequests(1));
    // Both markers have the same name, so the length of the list decides: had the first one been
    // kept and sent late, there would be two.
    QCOMPARE(eventNames(), QStringList{QStringLiteral("marker")});
}

void TestAnalytics::engagementTimeIsClamped_data()
{
    QTest::addColumn<qint64>("gapMs");
    QTest::addColumn<int>("expected");
    QTest::newRow("same millisecond") << qint64(0) << 1;
    QTest::newRow("five seconds") << qint64(5000) << 5000;
    // 30 x 60 x 1000 = 1800000 ms is the upper limit and still passes unchanged; one millisecond
    // more is cut back to it. At the lower end, 0 becomes 1.
    QTest::newRow("exactly thirty minutes") << qint64(1800000) << 1800000;
    QTest::newRow("over thirty minutes") << qint64(1800001) << 1800000;
}

void TestAnalytics::engagementTimeIsClamped()
{
    QFETCH(qint64, gapMs);
    QFETCH(int, expected);
    Fixture f;
    Analytics analytics(f.settings, *f.defaults, info(), m_network, m_clock);
    analytics.startIfEnabled();
    analytics.send(QStringLiteral("first"));
    // Moving the virtual clock stands in for the wait, so the thirty-minute rows take no real
    // time.
    m_clock.advance(std::chrono::milliseconds(gapMs));
    analytics.send(QStringLiteral("second"));
    QVERIFY(m_server.waitForRequests(2));
    // Looked up by name, because the second event may reach the server before the first.
    QCOMPARE(paramsOf(QStringLiteral("second")).value(u"engagement_time_msec"), QJsonValue(expected));
}

void TestAnalytics::switchingOffDropsAndOnResumes()
{
    Fixture f;
    Analytics analytics(f.settings, *f.defaults, info(), m_network, m_clock);
    analytics.startIfEnabled();
    const QString session = analytics.sessionID();
    analytics.send(QStringLiteral("first"));
    // The times are 0 s for "first", 1 s for "dropped" and 3 s for "resumed". The last must report
    // 3000 ms; had the dropped event moved the mark, it would report 2000.
    m_clock.advance(1s);
    f.settings.setAnalyticsEnabled(false);
    analytics.send(QStringLiteral("dropped"));
    m_clock.advance(2s);
    f.settings.setAnalyticsEnabled(true);
    analytics.startIfEnabled(); // already started: nothing changes
    analytics.send(QStringLiteral("resumed"));
    QVERIFY(m_server.waitForRequests(2));
    QTest::qWait(50);
    // The switch is obeyed at each send: switching off needs no call to Analytics.
    QCOMPARE(eventNames(), (QStringList{QStringLiteral("first"), QStringLiteral("resumed")}));
    QCOMPARE(paramsOf(QStringLiteral("resumed")).value(u"session_id").toString(), session);
    // Measured from the last event actually sent.
    QCOMPARE(paramsOf(QStringLiteral("resumed")).value(u"engagement_time_msec"), QJsonValue(3000));
}

void TestAnalytics::settingsSnapshot()
{
    Fixture f;
    // The fraction is there to show that it is cut off, not rounded: 90.9 is reported as 90, not
    // 91.
    f.settings.setIdleSegmentSeconds(90.9);
    f.settings.setCalendarBoundaryEnabled(true);
    f.settings.setCorrectionTriggerSegments(12);
    Analytics analytics(f.settings, *f.defaults, info(), m_network, m_clock);
    analytics.startIfEnabled();
    analytics.sendSettingsSnapshot();
    QVERIFY(m_server.waitForRequests(1));
    QCOMPARE(body(0).value(u"events").toArray().at(0).toObject().value(u"name").toString(),
             QStringLiteral("settings_snapshot"));
    const QJsonObject p = eventParams(0);
    // The ten values checked below plus session_id and engagement_time_msec, which send() adds. A
    // new value in the snapshot has to be counted here too.
    QCOMPARE(p.size(), 12);
    // This value and the others not set above are the defaults of a fresh store, so changing a
    // default in AppSettings means changing it here.
    QCOMPARE(p.value(u"vad_threshold"), QJsonValue(0.02));
    QCOMPARE(p.value(u"auto_stop_silence_sec"), QJsonValue(3.0));
    QCOMPARE(p.value(u"vad_onset_sec"), QJsonValue(0.2));
    QCOMPARE(p.value(u"idle_segment_sec"), QJsonValue(90));
    // The snapshot sends its switches as the text "true", whereas a bool given to send() stays a
    // JSON bool, as eventRequest() shows.
    QCOMPARE(p.value(u"idle_auto_history"), QJsonValue(QStringLiteral("true")));
    QCOMPARE(p.value(u"vox_enabled"), QJsonValue(QStringLiteral("true")));
    QCOMPARE(p.value(u"calendar_boundary"), QJsonValue(QStringLiteral("true")));
    QCOMPARE(p.value(u"correction_enabled"), QJsonValue(QStringLiteral("true")));
    QCOMPARE(p.value(u"correction_trigger_segments"), QJsonValue(12));
    QCOMPARE(p.value(u"web_suggest"), QJsonValue(QStringLiteral("true")));
}

void TestAnalytics::launchEventsReportActivationOnce()
{
    Fixture f;
    {
        // The block destroys this Analytics before the requests are awaited, so events already
        // sent must still arrive after it is gone.
        Analytics analytics(f.settings, *f.defaults, info(), m_network, m_clock);
        sendLaunchEvents(analytics, f.settings);
    }
    QVERIFY(m_server.waitForRequests(3));
    QVERIFY(f.settings.activationReported());

    // A new AppSettings over the same store plays the next launch, so the activation mark has to
    // come from the store and not from the earlier object.
    AppSettings nextLaunch(*f.defaults);
    Analytics analytics(nextLaunch, *f.defaults, info(), m_network, m_clock);
    sendLaunchEvents(analytics, nextLaunch);
    // Three requests from the first launch and two from the second, which leaves out the
    // activation.
    QVERIFY(m_server.waitForRequests(5));
    QTest::qWait(50);
    QCOMPARE(eventNames(),
             (QStringList{QStringLiteral("activation"), QStringLiteral("app_open"), QStringLiteral("app_open"),
                          QStringLiteral("settings_snapshot"), QStringLiteral("settings_snapshot")}));
}

void TestAnalytics::missingVersionIsAQuestionMark()
{
    Fixture f;
    // The version key is present but its text is empty; that has to count as missing.
    Analytics analytics(f.settings, *f.defaults, info(QString()), m_network, m_clock);
    analytics.startIfEnabled();
    analytics.send(QStringLiteral("app_open"));
    QVERIFY(m_server.waitForRequests(1));
    QCOMPARE(body(0).value(u"user_properties").toObject().value(u"app_version").toObject().value(u"value").toString(),
             QStringLiteral("?"));
}

void TestAnalytics::withoutCredentialsNothingIsSent()
{
    Fixture f;
    // A secret without a measurement ID: half of the credentials is as good as none.
    Analytics analytics(f.settings, *f.defaults,
                        AppInfo::fromJSON({{QStringLiteral("AnalyticsEndpoint"), m_server.baseURL().toString()},
                                           {QStringLiteral("AnalyticsAPISecret"), QStringLiteral("s3cr3t-value")}}),
                        m_network, m_clock);
    analytics.startIfEnabled();
    analytics.send(QStringLiteral("one"));
    analytics.send(QStringLiteral("two"));
    QTest::qWait(100);
    QVERIFY(m_server.requests().isEmpty());
    const QStringList log = m_log.take();
    // Two events but one line: the reason is logged once, not at every send.
    QCOMPARE(log.size(), 1);
    QVERIFY(log[0].startsWith(QStringLiteral("OVDBG Analytics: ")));
    // The secret was given to this object, so the check shows that the log line does not carry it
    // along.
    QVERIFY(!log[0].contains(QStringLiteral("s3cr3t-value")));
}

void TestAnalytics::redirectsStayOnTheOrigin_data()
{
    QTest::addColumn<QByteArray>("where");
    QTest::addColumn<int>("status");
    QTest::addColumn<int>("collected"); // requests the endpoint's own server gets
    // 307 and 308 ask for the same method and body again, so following them would hand the whole
    // event to the other server.
    QTest::newRow("307 to another port") << QByteArray("other") << 307 << 1;
    QTest::newRow("308 to another port") << QByteArray("other") << 308 << 1;
    // Clients commonly follow a 302 with a GET, which would reach the collector without the event.
    // It must not be followed even on the same origin.
    QTest::newRow("302 on the origin: the POST would lose its body") << QByteArray("same") << 302 << 1;
    QTest::newRow("307 on the origin is followed") << QByteArray("same") << 307 << 2;
}

void TestAnalytics::redirectsStayOnTheOrigin()
{
    // Another origin never learns the client identifier or the events.
    QFETCH(QByteArray, where);
    QFETCH(int, status);
    QFETCH(int, collected);
    LocalHTTPServer other;
    QVERIFY(other.listen());
    // The new path differs from /mp/collect, so the handler gives it the default response, and a
    // redirect that is followed ends after one step.
    const QByteArray elsewhere =
        (where == "other" ? other.baseURL() : m_server.baseURL()).toString().toUtf8() + "/mp/collect-moved";
    m_server.setHandler([&](const LocalHTTPServer::Request &request) {
        LocalHTTPServer::Response response;
        if (request.url().path() == u"/mp/collect") {
            response.status = status;
            response.headers = {{"Location", elsewhere}};
        }
        return response;
    });
    Fixture f;
    Analytics analytics(f.settings, *f.defaults, info(), m_network, m_clock);
    analytics.startIfEnabled();
    analytics.send(QStringLiteral("app_open"));
    QVERIFY(m_server.waitForRequests(collected));
    // Expected to run out after 300 ms with nothing received. The same time lets a surplus request
    // reach m_server before the exact count below.
    QVERIFY(!other.waitForRequests(1, 300));
    QCOMPARE(m_server.requests().size(), collected);
    // The second request is the one that followed the redirect; its body must have come along
    // unchanged in who it speaks for.
    if (collected == 2)
        QCOMPARE(body(1).value(u"client_id").toString(), analytics.clientID());
}

void TestAnalytics::endlessAnswerIsCutOff()
{
    // The collector's answer is never looked at, but it is read, within a bound: an endless one
    // at full speed neither fills the memory nor keeps the connection.
    test::FloodServer flood(test::FloodServer::endless("{\"x\":\"", "x"));
    QVERIFY(flood.start());
    AppInfo endless = AppInfo::fromJSON({
        {QStringLiteral("AnalyticsMeasurementID"), QStringLiteral("G-ABCDE12345")},
        {QStringLiteral("AnalyticsAPISecret"), QStringLiteral("s3cr3tS3cr3tS3cr3tS3cr")},
        {QStringLiteral("AnalyticsEndpoint"), flood.baseURL().toString()},
    });
    Fixture f;
    // Taken after the flood server has started and before Analytics exists, so the growth measured
    // covers the sending and reading.
    const test::MemoryGrowth growth;
    {
        Analytics analytics(f.settings, *f.defaults, endless, m_network, m_clock);
        analytics.startIfEnabled();
        analytics.send(QStringLiteral("app_open"));
        test::standStillWhileSending(flood);
        // Exactly one close by the client: the answer was cut off, and no second connection was
        // opened and dropped by that point.
        QVERIFY(test::spinUntil([&] { return flood.clientCloses() == 1; }));
    }
    QVERIFY2(growth.bytes() < test::MemoryGrowth::bound, growth.text());
    // The memory check alone is not enough: an answer read and discarded for ever would pass it,
    // but not this limit on the bytes sent.
    QVERIFY(flood.bytesSent() < test::FloodServer::floodCeilingBytes);
}

QTEST_GUILESS_MAIN(TestAnalytics)
#include "tst_analytics.moc"
