/*
 * Signs in through a fake browser, reads one day's events and unlinks, with one local HTTP server
 * standing in for both the token endpoint and the calendar API. The steps form a single long test
 * and must run in order: each relies on the keyring item, and the refusals on m_refuse, as the
 * steps before left them. While the handler answers, it records the codes and verifiers it
 * receives in m_secrets. The test collects the error messages, and its last step searches them and
 * both logs for everything recorded.
 */
#include "calendar/googleauth.h"
#include "calendar/googlecalendarservice.h"

#include "core/text/debuglog.h"
#include "platform/secretservicestore.h"

#include "calendartesting.h"
#include "localhttpserver.h"
#include "testsupport.h"

#include <QFile>
#include <QJsonArray>
#include <QTest>

using namespace tovra;
using namespace tovra::test;

namespace {

const QString kClientSecret = QStringLiteral("GOCSPX-flow-client-secret");
const QString kRefresh = QStringLiteral("1//flow-refresh-token");
// The two access tokens differ so that a token shows where it came from: the first is issued for a
// code, the second for a renewal.
const QString kFirstAccess = QStringLiteral("ya29.first-access");
const QString kRenewedAccess = QStringLiteral("ya29.renewed-access");

// Drops the result of spinUntil, so a task that never ends shows only as done being false, without
// a value or an error. Callers have to check the probe.
template<class T>
std::shared_ptr<Probe<T>> run(Task<T> task, Clock &clock)
{
    auto probe = startTask(std::move(task), clock);
    spinUntil([&] { return probe->done; }, 20000);
    return probe;
}

} // namespace

// The whole sign-in and a day's events, with the refresh token in a real keyring, against a token
// server and a calendar server of the test's own; nothing secret reaches a log or a message.
class TestCalendarFlow : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void signInFetchAndUnlink();

private:
    LocalHTTPServer::Response answer(const LocalHTTPServer::Request &request);
    std::unique_ptr<GoogleAuth> makeAuth();

    // Declared first, so it is constructed before the network, server and keyring members and
    // destroyed after them.
    SystemLogCapture m_log;
    QNetworkAccessManager m_network;
    LocalHTTPServer m_server;
    FakeBrowser m_browser;
    SecretServiceStore m_keyring;
    // No step advances it, so the 3600 seconds of the first access token do not run out between
    // steps.
    VirtualClock m_clock;
    // While set, /token answers 400 to code exchanges and renewals alike.
    bool m_refuse = false;
    QStringList m_secrets; // everything secret the flow handled
};

void TestCalendarFlow::initTestCase()
{
    TOVRA_REQUIRE_DAEMON("TOVRA_TEST_KEYRING", "gnome-keyring-daemon");
    QVERIFY(m_server.listen());
    m_server.setHandler([this](const LocalHTTPServer::Request &request) { return answer(request); });
    // A leftover item from an earlier run would hold the same constant token and let the check
    // after the sign-in pass without any write.
    m_keyring.remove(QString::fromLatin1(GoogleAuth::refreshTokenAccount));
}

// Routes by target. The token path must match exactly, while the calendar paths match by prefix
// because a query may follow them; anything else gets a 404.
LocalHTTPServer::Response TestCalendarFlow::answer(const LocalHTTPServer::Request &request)
{
    if (request.target == "/token") {
        const QMap<QString, QString> fields = formFields(request.body);
        // Recorded before the refusal below, so the code of a refused sign-in counts too. A
        // renewal has neither field and adds two empty strings, which the test removes before
        // searching.
        m_secrets << fields.value(QStringLiteral("code")) << fields.value(QStringLiteral("code_verifier"));
        if (m_refuse) {
            // A hostile answer that repeats everything it was sent.
            return LocalHTTPServer::answer(
                400, {}, "{\"error\":\"invalid_grant\",\"error_description\":\"" + request.body + "\"}");
        }
        // Only a code exchange hands out a refresh token. The renewal reply below has none, so the
        // one in the keyring has to stay in use.
        if (fields.value(QStringLiteral("grant_type")) == u"authorization_code")
            return jsonResponse({{QStringLiteral("access_token"), kFirstAccess},
                                 {QStringLiteral("expires_in"), 3600},
                                 {QStringLiteral("refresh_token"), kRefresh}});
        return jsonResponse({{QStringLiteral("access_token"), kRenewedAccess}, {QStringLiteral("expires_in"), 3600}});
    }
    // Does not look at the token, so a holder with the renewed token gets its list here and is
    // refused only when it asks for events.
    if (request.target.startsWith("/calendar/v3/users/me/calendarList")) {
        return jsonResponse({{QStringLiteral("kind"), QStringLiteral("calendar#calendarList")},
                             {QStringLiteral("items"),
                              QJsonArray{QJsonObject{{QStringLiteral("id"), QStringLiteral("me@x")},
                                                     {QStringLiteral("primary"), true}}}}});
    }
    if (request.target.startsWith("/calendar/v3/calendars/primary/events")) {
        // Accepts the first access token alone. The 401 body repeats the header, which puts the
        // renewed token within reach of the error message.
        if (request.headers.value("authorization") != "Bearer " + kFirstAccess.toUtf8()) {
            return LocalHTTPServer::answer(401, {},
                                           "token " + request.headers.value("authorization") + " is not valid here");
        }
        const QJsonObject item{
            {QStringLiteral("id"), QStringLiteral("standup")},
            {QStringLiteral("summary"), QStringLiteral("Standup")},
            {QStringLiteral("start"),
             QJsonObject{{QStringLiteral("dateTime"), QStringLiteral("2026-12-14T01:00:00Z")}}},
            {QStringLiteral("end"), QJsonObject{{QStringLiteral("dateTime"), QStringLiteral("2026-12-14T01:15:00Z")}}}};
        return jsonResponse(
            {{QStringLiteral("kind"), QStringLiteral("calendar#events")}, {QStringLiteral("items"), QJsonArray{item}}});
    }
    LocalHTTPServer::Response missing;
    missing.status = 404;
    return missing;
}

// Each call gives a holder with no access token cached, while the keyring, network and browser are
// shared. That is how later steps force a renewal.
std::unique_ptr<GoogleAuth> TestCalendarFlow::makeAuth()
{
    GoogleAuth::Services services;
    services.network = &m_network;
    services.secrets = &m_keyring;
    services.browser = &m_browser;
    // The .invalid domain never resolves, so only the fake browser can act on this URL.
    services.endpoints.authorization = QUrl(QStringLiteral("https://consent.invalid/o/oauth2/v2/auth"));
    services.endpoints.token = m_server.baseURL().resolved(QUrl(QStringLiteral("/token")));
    return std::make_unique<GoogleAuth>(QStringLiteral("flow-client.apps"), kClientSecret, services);
}

void TestCalendarFlow::signInFetchAndUnlink()
{
    QStringList messages;
    GoogleEndpoints endpoints;
    // Only the calendar address is set here; token requests use the endpoint given in makeAuth().
    endpoints.calendarAPI = m_server.baseURL();

    // Sign in: the refresh token lands in the keyring.
    const auto auth = makeAuth();
    const auto signIn = run(auth->authorize(), m_clock);
    QVERIFY(signIn->done);
    QVERIFY2(!signIn->error, signIn->error ? qPrintable(messageOf(signIn->error)) : "");
    // Read through a separate store object, so nothing that m_keyring itself may hold can satisfy
    // the check.
    QCOMPARE(SecretServiceStore().get(QString::fromLatin1(GoogleAuth::refreshTokenAccount)), std::optional(kRefresh));
    const auto linked = run(auth->isLinked(), m_clock);
    QCOMPARE(linked->value, std::optional(true));

    // The day's events with the cached access token.
    GoogleCalendarService service(*auth, QString(), m_network, endpoints);
    // 10:00 in Tokyo is 01:00 UTC, the moment the served event starts.
    const auto refreshed =
        run(service.refresh(QDateTime(QDate(2026, 12, 14), QTime(10, 0), QTimeZone("Asia/Tokyo"))), m_clock);
    QVERIFY(refreshed->done && !refreshed->error);
    QCOMPARE(service.events().size(), 1);
    QCOMPARE(service.events().first().title, QStringLiteral("Standup"));

    // Another holder renews from the keyring; the calendar server refuses its token and echoes it.
    const auto second = makeAuth();
    GoogleCalendarService other(*second, QString(), m_network, endpoints);
    const auto calendars = run(other.listCalendars(), m_clock);
    QVERIFY(calendars->value && calendars->value->size() == 1);
    QCOMPARE(second->cached()->accessToken, kRenewedAccess);
    // Local time is enough here, since the server refuses by token whatever day is asked for.
    const auto refused = run(other.refresh(QDateTime(QDate(2026, 12, 14), QTime(10, 0))), m_clock);
    QVERIFY(refused->error);
    messages << messageOf(refused->error);

    // A renewal refused by a server that repeats the request back.
    m_refuse = true;
    const auto third = makeAuth();
    const auto renewal = run(third->accessToken(), m_clock);
    QVERIFY(renewal->error);
    messages << messageOf(renewal->error);
    // This sends a fresh code and verifier, and the refusal repeats them in form-encoded shape.
    const auto failedSignIn = run(third->authorize(), m_clock);
    QVERIFY(failedSignIn->error);
    messages << messageOf(failedSignIn->error);
    m_refuse = false;
    // Neither the refused renewal nor the refused sign-in may cost the user the stored token.
    QCOMPARE(SecretServiceStore().get(QString::fromLatin1(GoogleAuth::refreshTokenAccount)), std::optional(kRefresh));

    // Unlinking removes the item; a holder without a cached token is then not authorized.
    run(auth->unlink(), m_clock);
    QVERIFY(!SecretServiceStore().get(QString::fromLatin1(GoogleAuth::refreshTokenAccount)));
    // The temporary holder lives until the end of the full expression, so it outlasts the wait
    // inside run().
    const auto after = run(makeAuth()->accessToken(), m_clock);
    QVERIFY(after->done);
    QCOMPARE(messageOf(after->error), QStringLiteral("Google 連携が未完了です。"));

    // Nothing secret in the logs or the messages.
    DebugLog::flush();
    QFile file(DebugLog::filePath());
    QVERIFY(file.open(QIODevice::ReadOnly));
    const QString debugLog = QString::fromUtf8(file.readAll());
    const QString systemLog = m_log.lines().join(u'\n');
    // Shows that both logs were really captured; an empty log would pass the search below for the
    // wrong reason.
    QVERIFY2(debugLog.contains(QStringLiteral("Google sign-in: linked")), qPrintable(debugLog));
    QVERIFY(systemLog.contains(QStringLiteral("Google sign-in: linked")));
    m_secrets << kClientSecret << kRefresh << kFirstAccess << kRenewedAccess;
    // Every text contains the empty string, so one left in the list would fail the search.
    m_secrets.removeAll(QString());
    // Four constants plus a code and a verifier from each of the two code exchanges make 8.
    QVERIFY(m_secrets.size() >= 8);
    for (const QString &secret : std::as_const(m_secrets)) {
        for (const QString &where : {debugLog, systemLog, messages.join(u'\n')}) {
            QVERIFY2(!where.contains(secret), qPrintable(secret));
            // Also looks for the form used in request bodies, where 1//flow-refresh-token reads
            // 1%2F%2Fflow-refresh-token.
            QVERIFY2(!where.contains(QString::fromLatin1(QUrl::toPercentEncoding(secret))), qPrintable(secret));
        }
    }
}

// Runs on a QCoreApplication, without a display. The moc output is included below because the
// Q_OBJECT class is defined in this .cpp.
QTEST_GUILESS_MAIN(TestCalendarFlow)
#include "tst_calendarflow.moc"
