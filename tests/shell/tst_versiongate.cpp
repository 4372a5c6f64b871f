// The version gate against a policy server on the loopback interface (which also plays a hostile
// one), the cached decision across launches, and the update-required screen.

#include "core/settings/settingsstore.h"
#include "localhttpserver.h"
#include "shell/versiongate.h"
#include "shelltesting.h"
#include "testsupport.h"
#include "viewshots.h"

#include <QLabel>
#include <QNetworkAccessManager>
#include <QNetworkProxy>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>

using namespace tovra;
using namespace tovra::test;

// Drives a VersionGate through policy fetches and checks what it decides, shows, caches and logs.
// The handler set once on the loopback server returns whatever m_answer holds at that moment, so a
// test sets the answer, makes a gate with gate(), and runs one fetch with refresh(). Gates made in
// the same test read the same in-memory settings, and a new gate over them plays the next launch.
// Time moves only when a test advances the virtual clock, which lets the hourly poll and the
// request limit be tested without waiting. The last tests put the update-required screen over a
// gate and press its buttons.
Q_DECLARE_METATYPE(std::optional<tovra::VersionGate::Policy>)

namespace {

// Builds an expected value for the decoding rows. A field left out stays nullopt, which is how an
// absent or null key must decode.
VersionGate::Policy policy(qint64 minimum, std::optional<QString> message = std::nullopt,
                           std::optional<QString> url = std::nullopt)
{
    return {minimum, std::move(message), std::move(url)};
}

} // namespace

class TestVersionGate : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void init();
    // Runs after every data row as well as every test. The gates go while the settings they were
    // given still exist; init() then replaces m_defaults for the next row.
    void cleanup() { m_gates.clear(); }
    void decodesThePolicyDocument_data();
    void decodesThePolicyDocument();
    void obsoleteThenClearedAndCachedAcrossLaunches();
    void failedFetchesChangeNothing_data();
    void failedFetchesChangeNothing();
    void downloadPageOnlyAsWebAddress_data();
    void downloadPageOnlyAsWebAddress();
    void pollsAtOnceThenHourly();
    void hostileHostsChangeNothing_data();
    void hostileHostsChangeNothing();
    void screenShowsTheMessageAsText();

private:
    // One refresh of a gate to its end.
    bool refresh(VersionGate &gate);
    // The gate belongs to m_gates and the pointer holds until cleanup(), even when further gates
    // are added, since the vector moves only the owning pointers. Build 45 sits between the
    // minimums used here: 46 blocks it, 40 does not.
    VersionGate *gate(int build = 45);

    LocalHTTPServer m_server;
    // Read afresh for each request, so changing it between two refreshes changes the second
    // answer. init() does not reset it, so a test has to set it before fetching from m_server.
    LocalHTTPServer::Response m_answer;
    std::unique_ptr<SettingsStore> m_defaults;
    QNetworkAccessManager m_network;
    // Shared by all the tests and not reset between them, so tests advance it by intervals and do
    // not rely on an absolute time.
    VirtualClock m_clock;
    SystemLogCapture m_log;
    // Declared last, so it is destroyed first, before the settings, network manager and clock that
    // the gates work with.
    std::vector<std::unique_ptr<VersionGate>> m_gates;
};

void TestVersionGate::initTestCase()
{
    QVERIFY(m_server.listen());
    m_server.setHandler([this](const LocalHTTPServer::Request &) { return m_answer; });
}

void TestVersionGate::init()
{
    // Each row starts with an empty cache, no recorded requests and a drained log. The exact
    // request counts and the comparison with a single log line depend on this.
    m_defaults = SettingsStore::inMemory();
    m_server.clearRequests();
    m_log.take();
}

VersionGate *TestVersionGate::gate(int build)
{
    QUrl url = m_server.baseURL();
    url.setPath(VersionGate::policyPath);
    m_gates.push_back(std::make_unique<VersionGate>(*m_defaults, m_network, url, build, true));
    return m_gates.back().get();
}

// True means that the task ended in time without an error, not that a policy was accepted: a 500
// answer also gives true. Callers therefore check the gate's state afterwards. The probe's error
// is read only once it is done.
bool TestVersionGate::refresh(VersionGate &gate)
{
    auto probe = startTask(gate.refresh(), m_clock);
    return spinUntil([&] { return probe->done; }) && !probe->error;
}

void TestVersionGate::decodesThePolicyDocument_data()
{
    QTest::addColumn<QByteArray>("body");
    // QFETCH and addColumn can carry this type only because it is declared as a metatype at the
    // top of the file.
    QTest::addColumn<std::optional<VersionGate::Policy>>("expected");
    QTest::newRow("minimum only") << QByteArray(R"({"minimumSupportedBuild":46})") << std::optional(policy(46));
    QTest::newRow("everything") << QByteArray(
        R"({"minimumSupportedBuild":46,"message":"<b>Update</b>","downloadURL":"https://x.test/d","extra":[1]})")
                                << std::optional(
                                       policy(46, QStringLiteral("<b>Update</b>"), QStringLiteral("https://x.test/d")));
    // A JSON null counts as a missing key, so this row decodes to the same value as the one with
    // the minimum alone.
    QTest::newRow("nulls are absent") << QByteArray(
        R"({"minimumSupportedBuild":46,"message":null,"downloadURL":null,"appstore":null})")
                                      << std::optional(policy(46));
    // The nested 99 would block build 45 if it were used; the expected minimum stays at the outer
    // 40.
    QTest::newRow("appstore object, never applied")
        << QByteArray(R"({"minimumSupportedBuild":40,"appstore":{"minimumSupportedBuild":99,"message":"m"}})")
        << std::optional(policy(40));
    // Decoding keeps the address as it came. Whether it can be offered as a page is decided later,
    // by downloadURL().
    QTest::newRow("invalid address kept as text")
        << QByteArray(R"({"minimumSupportedBuild":1,"downloadURL":"not a url"})")
        << std::optional(policy(1, std::nullopt, QStringLiteral("not a url")));
    // A named empty optional, because a row's value must have exactly the column's type; a bare
    // std::nullopt would not match it.
    const std::optional<VersionGate::Policy> none;
    QTest::newRow("minimum as text") << QByteArray(R"({"minimumSupportedBuild":"46"})") << none;
    QTest::newRow("minimum missing") << QByteArray(R"({"message":"m"})") << none;
    QTest::newRow("minimum null") << QByteArray(R"({"minimumSupportedBuild":null})") << none;
    QTest::newRow("minimum fraction") << QByteArray(R"({"minimumSupportedBuild":46.5})") << none;
    QTest::newRow("message a number") << QByteArray(R"({"minimumSupportedBuild":46,"message":5})") << none;
    QTest::newRow("address an object") << QByteArray(R"({"minimumSupportedBuild":46,"downloadURL":{}})") << none;
    // The appstore part is never applied, yet a wrong type there rejects the whole document,
    // including its valid minimum of 46.
    QTest::newRow("appstore a string") << QByteArray(R"({"minimumSupportedBuild":46,"appstore":"x"})") << none;
    QTest::newRow("appstore of wrong shape")
        << QByteArray(R"({"minimumSupportedBuild":46,"appstore":{"minimumSupportedBuild":"1"}})") << none;
    QTest::newRow("array") << QByteArray("[46]") << none;
    QTest::newRow("html") << QByteArray("<html><body>502 Bad Gateway</body></html>") << none;
    // The closing brace is missing. A lenient reader could take 4 as the minimum, so a truncated
    // document must give nothing at all.
    QTest::newRow("cut off") << QByteArray(R"({"minimumSupportedBuild":4)") << none;
}

void TestVersionGate::decodesThePolicyDocument()
{
    QFETCH(QByteArray, body);
    QFETCH(std::optional<VersionGate::Policy>, expected);
    QCOMPARE(VersionGate::decode(body), expected);
}

void TestVersionGate::obsoleteThenClearedAndCachedAcrossLaunches()
{
    VersionGate *first = gate();
    QVERIFY(!first->isObsolete());
    // Taken while the cache is empty, so it is the built-in text; the third gate is compared with
    // it at the end.
    const QString defaultMessage = first->message();
    QVERIFY(!defaultMessage.isEmpty());

    QSignalSpy obsolete(first, &VersionGate::isObsoleteChanged);
    m_answer = json(R"({"minimumSupportedBuild":46,"message":"Please update.","downloadURL":"https://x.test/d"})", 200);
    QVERIFY(refresh(*first));
    QVERIFY(first->isObsolete());
    QCOMPARE(obsolete.count(), 1);
    QCOMPARE(first->message(), QStringLiteral("Please update."));
    QCOMPARE(first->downloadURL(), std::optional(QUrl(QStringLiteral("https://x.test/d"))));
    QCOMPARE(m_server.requests().last().headers.value("user-agent"), QByteArray("Tovra-AI/45"));
    QCOMPARE(m_server.requests().last().target, QByteArray("/updates/policy.json"));
    // The fetch must have written the minimum as an integer, since the next gate decides from this
    // value alone.
    QCOMPARE(m_defaults->object(VersionGate::cachedMinimumBuildKey), std::optional<SettingsStore::Value>(qint64(46)));
    QVERIFY(m_log.takeDebugMessages(u"VersionGate:")
                .contains(QStringLiteral("VersionGate: channel=web minBuild=46 current=45 obsolete=true")));

    // The next launch is blocked before any fetch, with the cached message and page.
    VersionGate *second = gate();
    QVERIFY(second->isObsolete());
    QCOMPARE(second->message(), QStringLiteral("Please update."));
    QVERIFY(second->downloadURL());

    // A lowered minimum clears it; without "message" and "downloadURL" the cache loses them
    // and this run keeps what it shows.
    m_answer = json(R"({"minimumSupportedBuild":40})", 200);
    QVERIFY(refresh(*second));
    QVERIFY(!second->isObsolete());
    QCOMPARE(second->message(), QStringLiteral("Please update."));
    QVERIFY(second->downloadURL());
    QVERIFY(!m_defaults->contains(VersionGate::cachedMessageKey));
    QVERIFY(!m_defaults->contains(VersionGate::cachedDownloadURLKey));

    // The launch after that shows the default text and no page.
    VersionGate *third = gate();
    QVERIFY(!third->isObsolete());
    QCOMPARE(third->message(), defaultMessage);
    QVERIFY(!third->downloadURL());
}

void TestVersionGate::failedFetchesChangeNothing_data()
{
    QTest::addColumn<int>("status");
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<bool>("redirect");
    QTest::newRow("304") << 304 << QByteArray() << false;
    // The body is a valid policy that would lift the block, as 40 is below 45. Only the status
    // tells the gate to ignore it.
    QTest::newRow("500") << 500 << QByteArray(R"({"minimumSupportedBuild":40})") << false;
    QTest::newRow("minimum as text") << 200 << QByteArray(R"({"minimumSupportedBuild":"40"})") << false;
    QTest::newRow("appstore a string") << 200 << QByteArray(R"({"minimumSupportedBuild":40,"appstore":"x"})") << false;
    QTest::newRow("html") << 200 << QByteArray("<html>maintenance</html>") << false;
    QTest::newRow("redirect elsewhere") << 302 << QByteArray() << true;
}

void TestVersionGate::failedFetchesChangeNothing()
{
    QFETCH(int, status);
    QFETCH(QByteArray, body);
    QFETCH(bool, redirect);
    // Seeded before the gate is made, because the gate takes its first decision from the cache.
    // With 46 against build 45 it starts blocked, so a wrongly accepted 40 would show as a change.
    m_defaults->setInteger(VersionGate::cachedMinimumBuildKey, 46);
    m_defaults->setString(VersionGate::cachedMessageKey, QStringLiteral("cached"));
    VersionGate *subject = gate();
    QVERIFY(subject->isObsolete());
    m_answer = json(body, status);
    if (redirect)
        m_answer.headers << qMakePair(QByteArray("Location"), QByteArray("http://127.0.0.1:9/updates/policy.json"));
    QSignalSpy changes(subject, &VersionGate::isObsoleteChanged);
    QVERIFY(refresh(*subject));
    QCOMPARE(m_server.requests().size(), 1);
    QVERIFY(subject->isObsolete());
    QCOMPARE(subject->message(), QStringLiteral("cached"));
    QCOMPARE(changes.count(), 0);
    QCOMPARE(m_defaults->object(VersionGate::cachedMinimumBuildKey), std::optional<SettingsStore::Value>(qint64(46)));
    // Compares the full list, so the failure must be logged exactly once and nothing else under
    // this prefix.
    QCOMPARE(m_log.takeDebugMessages(u"VersionGate:"),
             QStringList(QStringLiteral("VersionGate: policy 取得失敗(キャッシュ判定を維持: obsolete=true)")));
}

void TestVersionGate::downloadPageOnlyAsWebAddress_data()
{
    // The column holds a raw JSON value with its own quotes, so that null can stand without them.
    QTest::addColumn<QByteArray>("address");
    QTest::addColumn<bool>("offered");
    QTest::newRow("https") << QByteArray("\"https://example.com/download\"") << true;
    QTest::newRow("http") << QByteArray("\"http://example.com/download\"") << true;
    QTest::newRow("null") << QByteArray("null") << false;
    QTest::newRow("not an address") << QByteArray("\"::not a url::\"") << false;
    QTest::newRow("javascript") << QByteArray("\"javascript:alert(1)\"") << false;
    QTest::newRow("file") << QByteArray("\"file:///etc/passwd\"") << false;
    QTest::newRow("custom scheme") << QByteArray("\"x-apple.systempreferences:foo\"") << false;
    QTest::newRow("no host") << QByteArray("\"https:///path\"") << false;
}

void TestVersionGate::downloadPageOnlyAsWebAddress()
{
    QFETCH(QByteArray, address);
    QFETCH(bool, offered);
    VersionGate *subject = gate();
    // The address is spliced in as it is: the null row gives
    // {"minimumSupportedBuild":46,"downloadURL":null}.
    m_answer = json(R"({"minimumSupportedBuild":46,"downloadURL":)" + address + "}", 200);
    QVERIFY(refresh(*subject));
    // A refused address does not void the policy: the build is still blocked, just without a page
    // to open.
    QVERIFY(subject->isObsolete());
    QCOMPARE(subject->downloadURL().has_value(), offered);
    // Whatever came is cached as received; a later launch offers it only by the same rule.
    QCOMPARE(m_defaults->contains(VersionGate::cachedDownloadURLKey), address != "null");
    // This gate fetches nothing, so its answer comes from the cached text and shows that the
    // address rule is applied on reading too.
    QCOMPARE(gate()->downloadURL().has_value(), offered);

    RecordingOpener opener;
    UpdateRequiredView screen(*subject, opener, [] {});
    // The screen is never shown here, so isVisible() would be false in every row. isVisibleTo()
    // tells whether the button would appear along with the screen.
    QCOMPARE(screen.downloadButton()->isVisibleTo(&screen), offered);
    if (offered) {
        screen.downloadButton()->click();
        QCOMPARE(opener.opened, QList<QUrl>{*subject->downloadURL()});
    }
}

void TestVersionGate::pollsAtOnceThenHourly()
{
    // Every poll fails, which also shows that a failure does not end the loop.
    m_answer = json({}, 500);
    VersionGate *subject = gate();
    subject->start(m_clock);
    QVERIFY(m_server.waitForRequests(1));
    // The failure is logged once the fetch has ended, before the hour's sleep begins (the fetch's
    // own time limit is a timer too).
    QVERIFY(spinUntil([&] { return m_log.lines().filter(u"取得失敗").size() == 1 && m_clock.pendingTimers() > 0; }));
    // Stops one second short of the interval. The zero wait then lets the event loop deliver a
    // request sent too early before the count is checked; the last second brings the second
    // request.
    m_clock.advanceSeconds(VersionGate::pollIntervalSeconds - 1);
    QTest::qWait(0);
    QCOMPARE(m_server.requests().size(), 1);
    m_clock.advanceSeconds(1);
    QVERIFY(m_server.waitForRequests(2));
    QVERIFY(spinUntil([&] { return m_log.lines().filter(u"取得失敗").size() == 2; }));

    // A second start replaces the loop: one fetch at once, not two loops.
    m_server.clearRequests();
    subject->start(m_clock);
    QVERIFY(m_server.waitForRequests(1));
    // The log is not drained in this test, so its count runs on: two failures from the first loop
    // and one from the restarted one.
    QVERIFY(spinUntil([&] { return m_log.lines().filter(u"取得失敗").size() == 3 && m_clock.pendingTimers() > 0; }));
    m_clock.advanceSeconds(VersionGate::pollIntervalSeconds);
    QVERIFY(m_server.waitForRequests(2));
    // Gives a surviving first loop time to send its own request. The count would then be three:
    // one at the restart and two after the hour.
    QTest::qWait(50);
    QCOMPARE(m_server.requests().size(), 2);
}

void TestVersionGate::hostileHostsChangeNothing_data()
{
    QTest::addColumn<QString>("how");
    QTest::newRow("a body that never ends, at full speed") << QStringLiteral("endless");
    QTest::newRow("one byte a second") << QStringLiteral("trickle");
    QTest::newRow("plain http to a host on the path") << QStringLiteral("plain");
}

void TestVersionGate::hostileHostsChangeNothing()
{
    // Each host would raise the minimum past this build if the gate took its word.
    QFETCH(QString, how);
    // A minimum of 40 leaves build 45 unblocked, so accepting any host's 99 would turn
    // isObsolete() true.
    m_defaults->setInteger(VersionGate::cachedMinimumBuildKey, 40);
    const QByteArray raised = R"({"minimumSupportedBuild":99})";

    // The message string is opened and then filled without end, so the document never becomes
    // complete.
    FloodServer flood(FloodServer::endless(R"({"minimumSupportedBuild":99,"message":")", "x"));
    QVERIFY(flood.start());
    // A proxy stands for whoever is on the path to a plain-http host: it answers in its place.
    LocalHTTPServer onPath;
    QVERIFY(onPath.listen());
    onPath.setHandler([&](const LocalHTTPServer::Request &) { return json(raised, 200); });
    QNetworkAccessManager proxied;
    proxied.setProxy(QNetworkProxy(QNetworkProxy::HttpProxy, QStringLiteral("127.0.0.1"), onPath.baseURL().port()));

    QUrl url = how == u"endless" ? flood.baseURL() : m_server.baseURL();
    url.setPath(VersionGate::policyPath);
    if (how == u"plain")
        url = QUrl(QStringLiteral("http://updates.example.com") + VersionGate::policyPath);
    if (how == u"trickle") {
        LocalHTTPServer::Response trickle = json({}, 200);
        // One slice for each byte, let out one at a time by release() in the loop below.
        for (const char byte : raised)
            trickle.slices.append({QByteArray(1, byte), true});
        m_answer = trickle;
    }
    VersionGate subject(*m_defaults, how == u"plain" ? proxied : m_network, url, 45, true);
    QVERIFY(!subject.isObsolete());

    // Measured from here, after the servers are set up, so that the bound applies to what the
    // fetch itself takes up.
    const MemoryGrowth growth;
    // Started directly instead of through the refresh() helper, which would wait for the end: the
    // test has to send bytes and move the clock while the fetch is running.
    auto probe = startTask(subject.refresh(), m_clock);
    if (how == u"endless")
        standStillWhileSending(flood);
    if (how == u"trickle") {
        // One more byte every second of the gate's clock: the limit covers the whole exchange.
        QVERIFY(m_server.waitForRequests(1));
        for (int second = 0; second <= VersionGate::requestTimeoutSeconds && !probe->done; ++second) {
            m_server.release();
            // The condition is never true, so this just turns the event loop briefly, letting the
            // released byte arrive before the clock moves on.
            spinUntil([] { return false; }, 5);
            m_clock.advanceSeconds(1);
        }
        // Over by the limit, however long the rest of the document would take.
        QVERIFY(spinUntil([&] { return probe->done; }, 500));
    }
    QVERIFY(spinUntil([&] { return probe->done; }));
    QVERIFY(!probe->error);
    QVERIFY2(growth.bytes() < MemoryGrowth::bound, growth.text());
    QVERIFY(!subject.isObsolete());
    QCOMPARE(m_defaults->object(VersionGate::cachedMinimumBuildKey), std::optional<SettingsStore::Value>(qint64(40)));
    QVERIFY(m_log.takeDebugMessages(u"VersionGate:")
                .contains(QStringLiteral("VersionGate: policy 取得失敗(キャッシュ判定を維持: obsolete=false)")));
    if (how == u"plain")
        QCOMPARE(onPath.requests().size(), 0); // nothing was asked
}

void TestVersionGate::screenShowsTheMessageAsText()
{
    VersionGate *subject = gate();
    const QString hostile = QStringLiteral("<b>Bold</b> <a href=\"file:///etc\">link</a> <img src=x>");
    // The quotes inside the message are escaped to keep the JSON valid; decoded, the text must
    // equal the original, markup included.
    m_answer = json(R"({"minimumSupportedBuild":46,"message":")" + hostile.toUtf8().replace('"', "\\\"") + "\"}", 200);
    QVERIFY(refresh(*subject));
    RecordingOpener opener;
    int checks = 0;
    UpdateRequiredView screen(*subject, opener, [&] { ++checks; });
    QCOMPARE(screen.messageLabel()->textFormat(), Qt::PlainText);
    QCOMPARE(screen.messageLabel()->text(), hostile);
    QVERIFY(!screen.downloadButton()->isVisibleTo(&screen));
    screen.checkButton()->click();
    QCOMPARE(checks, 1);
    // The check button runs only the callback given to the screen; it opens no address.
    QVERIFY(opener.opened.isEmpty());
    screen.resize(640, 420);
    QVERIFY(saveShots(screen, QStringLiteral("update-required-hostile-message")));

    // With the maker's own message and a download page.
    m_answer = json(
        R"({"minimumSupportedBuild":46,"message":"このバージョンはサポートを終了しました。新しいバージョンをダウンロードしてください。","downloadURL":"https://example.com/download"})",
        200);
    // The screen is not rebuilt: the button hidden before must appear because the same gate now
    // has a page.
    QVERIFY(refresh(*subject));
    QVERIFY(screen.downloadButton()->isVisibleTo(&screen));
    QVERIFY(saveShots(screen, QStringLiteral("update-required")));
}

QTEST_MAIN(TestVersionGate)
#include "tst_versiongate.moc"
