/*
 * Drives GoogleAuth through sign-in, caching, renewal, failure and unlinking, with a local HTTP
 * server as the token endpoint and a fake browser as the consent page. Before each test init()
 * replaces server and browser and empties the store, and makeAuth() wires them into a holder. A
 * test starts a task on a virtual clock, spins until its probe is done, then compares the probe,
 * the requests the server saw and the store. Time limits are reached by advancing the clock, not
 * by waiting; tests that do so use a clock of their own, because m_clock is shared.
 */
#include "calendar/googleauth.h"
#include "calendar/googlehttp.h"
#include "calendar/loopbackserver.h"

#include "core/async/clock.h"

#include "calendartesting.h"
#include "localhttpserver.h"
#include "testsupport.h"

#include <QJsonArray>
#include <QRegularExpression>
#include <QTcpSocket>
#include <QTest>

using namespace tovra;
using namespace tovra::test;

namespace {

const QString kClientID = QStringLiteral("client-id.apps");
const QString kClientSecret = QStringLiteral("GOCSPX-client-secret");
// Differs from the refresh token that the default handler in init() hands out, so a look at the
// store tells a kept token from a replaced one.
const QString kStoredRefresh = QStringLiteral("1//stored-refresh-token");

// The alphabet of base64url without padding. An empty text matches too, so callers also check the
// length.
bool isURLSafe(const QString &text)
{
    static const QRegularExpression alphabet(QStringLiteral("^[A-Za-z0-9_-]*$"));
    return alphabet.match(text).hasMatch();
}

// The kind of the AuthError a task ended with, -1 for anything else.
template<class P>
int authKind(const P &probe)
{
    // An exception_ptr can be inspected only by rethrowing it. Without an error nothing is thrown
    // and the result is -1, so a task that succeeded cannot pass for one that failed with some
    // kind.
    try {
        if (probe->error)
            std::rethrow_exception(probe->error);
    } catch (const AuthError &error) {
        return int(error.kind());
    } catch (...) {}
    return -1;
}

// Gives an empty text when there is no error, so it can be used before it is known whether the
// task failed.
template<class P>
QString messageOfProbe(const P &probe)
{
    return probe->error ? messageOf(probe->error) : QString();
}

// A listening port completes the connection in the system even while this thread blocks in the
// wait, so a receiver left open is noticed. A refusal and a wait of 2000 ms without a connection
// both count as closed.
bool portIsClosed(quint16 port)
{
    QTcpSocket socket;
    socket.connectToHost(QHostAddress::LocalHost, port);
    return !socket.waitForConnected(2000);
}

} // namespace

// Lets the kind be a column type in redirectErrors_data(). The macro has to stand outside any
// namespace and before the first use.
Q_DECLARE_METATYPE(AuthError::Kind)

class TestGoogleAuth : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void init();
    void pkceValues();
    void consentQuery();
    void formEncoding_data();
    void formEncoding();
    void signInExchangesTheCode();
    void expiry_data();
    void expiry();
    void renewalKeepsTheStoredRefreshToken();
    void exchangeWithoutRefreshTokenKeepsTheEarlierOne();
    void tokenFailures_data();
    void tokenFailures();
    void transportFailure();
    void tokenRequestTimesOut();
    void missingClientID();
    void redirectErrors_data();
    void redirectErrors();
    void redirectWaitEnds_data();
    void redirectWaitEnds();
    void strayRequestsLeaveTheSignInWaiting_data();
    void strayRequestsLeaveTheSignInWaiting();
    void keyringRefusesTheToken();
    void notAuthorizedWithoutRefreshToken();
    void unlinkEndsEveryHoldersToken();

private:
    std::unique_ptr<GoogleAuth> makeAuth(SecretStore &store, QString clientID = kClientID);

    QNetworkAccessManager m_network;
    // Held by pointer so that init() can put a new server in place for each test.
    std::unique_ptr<LocalHTTPServer> m_server;
    std::unique_ptr<FakeBrowser> m_browserOwner;
    // Points into m_browserOwner; init() sets both together, since replacing the owner alone would
    // leave this dangling.
    FakeBrowser *m_browserPtr = nullptr;
    // Lives as long as the test object, so a token stored by one test would reach the next if
    // init() did not remove it.
    InMemorySecretStore m_store;
    // Never advanced. A test that moves time declares a local clock instead, so no shift carries
    // over to later tests.
    VirtualClock m_clock;
};

// Qt Test calls this before every test function and again for each data row, so rows do not see
// each other's requests or tokens.
void TestGoogleAuth::init()
{
    // Dropping the old server also drops its handler, which may hold references to locals of the
    // test that set it, and its list of recorded requests.
    m_server = std::make_unique<LocalHTTPServer>();
    QVERIFY(m_server->listen());
    // The default answer succeeds for code exchanges and renewals alike and includes a refresh
    // token each time. Tests that need anything else set their own handler.
    m_server->setHandler([](const LocalHTTPServer::Request &) {
        return jsonResponse({{QStringLiteral("access_token"), QStringLiteral("ya29.access")},
                             {QStringLiteral("expires_in"), 3600},
                             {QStringLiteral("refresh_token"), QStringLiteral("1//new-refresh-token")}});
    });
    // A new browser forgets any state, error or follow setting made by the test before.
    m_browserOwner = std::make_unique<FakeBrowser>();
    m_browserPtr = m_browserOwner.get();
    m_store.remove(QString::fromLatin1(GoogleAuth::refreshTokenAccount));
}

// Two calls with the same store give two holders of one link, each with its own access token; the
// unlink test builds on this. The store is passed by reference and must outlive the holder.
std::unique_ptr<GoogleAuth> TestGoogleAuth::makeAuth(SecretStore &store, QString clientID)
{
    GoogleAuth::Services services;
    services.network = &m_network;
    services.secrets = &store;
    services.browser = m_browserPtr;
    // The .invalid domain never resolves, so a consent page can be opened only by the fake
    // browser.
    services.endpoints.authorization = QUrl(QStringLiteral("https://consent.invalid/o/oauth2/v2/auth"));
    services.endpoints.token = m_server->baseURL().resolved(QUrl(QStringLiteral("/token")));
    return std::make_unique<GoogleAuth>(std::move(clientID), kClientSecret, services);
}

void TestGoogleAuth::pkceValues()
{
    // The argument counts random bytes and the result is unpadded base64url, six bits to a
    // character: 64 bytes are 512 bits and need 86 characters, 24 bytes are 192 bits and need
    // exactly 32.
    const QString verifier = GoogleAuth::randomURLSafe(64);
    const QString state = GoogleAuth::randomURLSafe(24);
    QCOMPARE(verifier.size(), 86);
    QCOMPARE(state.size(), 32);
    QVERIFY(isURLSafe(verifier) && isURLSafe(state));
    QVERIFY(verifier != GoogleAuth::randomURLSafe(64));
    // RFC 7636, appendix B.
    QCOMPARE(GoogleAuth::codeChallenge(QStringLiteral("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk")),
             QStringLiteral("E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM"));
    // A SHA-256 digest has 32 bytes, so 256 bits give 43 characters without padding.
    const QString challenge = GoogleAuth::codeChallenge(verifier);
    QCOMPARE(challenge.size(), 43);
    QVERIFY(isURLSafe(challenge));
}

void TestGoogleAuth::consentQuery()
{
    const auto auth = makeAuth(m_store);
    const QUrl url =
        auth->consentURL(QStringLiteral("http://127.0.0.1:50123"), QStringLiteral("CHAL"), QStringLiteral("STATE"));
    QCOMPARE(url.toString(QUrl::RemoveQuery), QStringLiteral("https://consent.invalid/o/oauth2/v2/auth"));
    // Taken fully encoded, because a decoded query would hide whether the colon and slashes of the
    // redirect were escaped. The comparison as one string also fixes the order of the parameters
    // and %20, not a plus, between the two scopes.
    const QString query = url.query(QUrl::FullyEncoded);
    QCOMPARE(query,
             QStringLiteral("client_id=client-id.apps"
                            "&redirect_uri=http%3A%2F%2F127.0.0.1%3A50123"
                            "&response_type=code"
                            "&scope=https%3A%2F%2Fwww.googleapis.com%2Fauth%2Fcalendar.calendarlist.readonly"
                            "%20https%3A%2F%2Fwww.googleapis.com%2Fauth%2Fcalendar.events.readonly"
                            "&code_challenge=CHAL&code_challenge_method=S256&access_type=offline"
                            "&prompt=consent&state=STATE"));
}

void TestGoogleAuth::formEncoding_data()
{
    QTest::addColumn<QString>("value");
    QTest::addColumn<QByteArray>("encoded");
    QTest::newRow("redirect") << "http://127.0.0.1:8080" << QByteArray("http%3A%2F%2F127.0.0.1%3A8080");
    QTest::newRow("unreserved") << "Az09-._~" << QByteArray("Az09-._~");
    // In a form body a bare plus reads as a space, so the space becomes %20 and a real plus %2B.
    // The characters &, = and # would otherwise split or cut the field.
    QTest::newRow("query characters") << "a b+c=d&e?f#g" << QByteArray("a%20b%2Bc%3Dd%26e%3Ff%23g");
    QTest::newRow("sub-delimiters") << "!$'()*,;@" << QByteArray("%21%24%27%28%29%2A%2C%3B%40");
    // Escapes work on UTF-8 bytes: é is C3 A9 and 日 is E6 97 A5, which makes five escapes for two
    // characters.
    QTest::newRow("beyond ASCII") << QStringLiteral("é日") << QByteArray("%C3%A9%E6%97%A5");
}

void TestGoogleAuth::formEncoding()
{
    QFETCH(QString, value);
    QFETCH(QByteArray, encoded);
    // The second field has no value and must still appear with its equals sign.
    QCOMPARE(GoogleHTTP::formEncode({{QStringLiteral("redirect_uri"), value}, {QStringLiteral("x"), QString()}}),
             "redirect_uri=" + encoded + "&x=");
}

void TestGoogleAuth::signInExchangesTheCode()
{
    const auto auth = makeAuth(m_store);
    const auto probe = startTask(auth->authorize(), m_clock);
    QVERIFY(spinUntil([&] { return probe->done; }));
    QVERIFY2(!probe->error, qPrintable(messageOfProbe(probe)));
    // The end of the task does not prove that the browser already has its page, so that is awaited
    // separately.
    QVERIFY(spinUntil([&] { return m_browserPtr->redirectsAnswered == 1; }));

    const QUrl redirect(m_browserPtr->consentItem(QStringLiteral("redirect_uri")));
    QCOMPARE(redirect.host(), QStringLiteral("127.0.0.1"));
    QCOMPARE(redirect.path(), QString());
    QVERIFY(portIsClosed(quint16(redirect.port())));

    QCOMPARE(m_server->requests().size(), 1);
    const LocalHTTPServer::Request &request = m_server->requests().first();
    QCOMPARE(request.method, QByteArray("POST"));
    QCOMPARE(request.target, QByteArray("/token"));
    QCOMPARE(request.headers.value("content-type"), QByteArray("application/x-www-form-urlencoded"));
    // Checked on the raw body, since formFields() decodes and would accept unescaped slashes as
    // well.
    QVERIFY(request.body.contains("redirect_uri=http%3A%2F%2F127.0.0.1%3A"));
    const QMap<QString, QString> fields = formFields(request.body);
    // QMap returns its keys sorted, so the list is alphabetical whatever order was sent. A missing
    // or an extra field fails the comparison.
    QCOMPARE(
        fields.keys(),
        QStringList({QStringLiteral("client_id"), QStringLiteral("client_secret"), QStringLiteral("code"),
                     QStringLiteral("code_verifier"), QStringLiteral("grant_type"), QStringLiteral("redirect_uri")}));
    QCOMPARE(fields.value(QStringLiteral("code")), m_browserPtr->code);
    QCOMPARE(fields.value(QStringLiteral("client_id")), kClientID);
    QCOMPARE(fields.value(QStringLiteral("client_secret")), kClientSecret);
    QCOMPARE(fields.value(QStringLiteral("grant_type")), QStringLiteral("authorization_code"));
    // OAuth requires the exchange to repeat the redirect address of the consent request exactly,
    // port included.
    QCOMPARE(fields.value(QStringLiteral("redirect_uri")), redirect.toString());
    // Hashing the verifier sent to the token server has to give the challenge shown earlier to the
    // consent page. This ties the two requests to the same sign-in.
    QCOMPARE(GoogleAuth::codeChallenge(fields.value(QStringLiteral("code_verifier"))),
             m_browserPtr->consentItem(QStringLiteral("code_challenge")));

    QCOMPARE(m_store.get(QString::fromLatin1(GoogleAuth::refreshTokenAccount)),
             std::optional<QString>(QStringLiteral("1//new-refresh-token")));
    QCOMPARE(auth->cached()->accessToken, QStringLiteral("ya29.access"));
    // The cached token answers without another request.
    const auto token = startTask(auth->accessToken(), m_clock);
    QVERIFY(spinUntil([&] { return token->done; }));
    QCOMPARE(token->value.value_or(QString()), QStringLiteral("ya29.access"));
    QCOMPARE(m_server->requests().size(), 1);
}

void TestGoogleAuth::expiry_data()
{
    QTest::addColumn<QJsonValue>("expiresIn"); // undefined: left out
    // The expected use is the lifetime less a margin of 60 seconds, so 3600 gives 3540. Results of
    // zero or less mean that the token has expired on arrival.
    QTest::addColumn<qint64>("usedForSeconds");
    QTest::newRow("one hour") << QJsonValue(3600) << qint64(3540);
    // Without a usable number the lifetime counts as 3000 seconds, which leaves 2940. The next row
    // expects the same, because a number sent as text is not converted.
    QTest::newRow("missing") << QJsonValue(QJsonValue::Undefined) << qint64(2940);
    QTest::newRow("text") << QJsonValue(QStringLiteral("3600")) << qint64(2940);
    QTest::newRow("below the margin") << QJsonValue(30) << qint64(-30);
    QTest::newRow("negative") << QJsonValue(-100) << qint64(-160);
    // The lifetime is capped at a day, 86400 - 60 = 86340 seconds. A value like 1e300 would not
    // fit an integer number of seconds.
    QTest::newRow("beyond a day") << QJsonValue(1e300) << qint64(24 * 3600 - 60);
}

void TestGoogleAuth::expiry()
{
    QFETCH(QJsonValue, expiresIn);
    QFETCH(qint64, usedForSeconds);
    // Numbers the tokens, so the text of an answer tells whether it came from the cache or from a
    // new request.
    int issued = 0;
    m_server->setHandler([&](const LocalHTTPServer::Request &) {
        QJsonObject reply{{QStringLiteral("access_token"), QStringLiteral("token-%1").arg(++issued)}};
        if (!expiresIn.isUndefined())
            reply.insert(QStringLiteral("expires_in"), expiresIn);
        // The reply has no refresh token, so the second renewal must again send the stored one.
        return jsonResponse(reply);
    });
    m_store.set(kStoredRefresh, QString::fromLatin1(GoogleAuth::refreshTokenAccount));
    VirtualClock clock;
    const auto auth = makeAuth(m_store);
    // Gives an empty text if the task failed, which then fails the comparison with the expected
    // token.
    const auto ask = [&] {
        const auto probe = startTask(auth->accessToken(), clock);
        spinUntil([&] { return probe->done; });
        return probe->value.value_or(QString());
    };
    // Real time does not enter the virtual clock, so the expiry can be compared exactly and not
    // within a tolerance.
    const QDateTime start = clock.now();
    QCOMPARE(ask(), QStringLiteral("token-1"));
    QCOMPARE(auth->cached()->expiresAt, start.addSecs(usedForSeconds));
    // A row with 3540 checks the token at 3539.999 seconds and again at 3540. For -30 or -160 the
    // clock stays put and the very next call must already renew.
    if (usedForSeconds > 0) {
        clock.advanceSeconds(double(usedForSeconds) - 0.001);
        QCOMPARE(ask(), QStringLiteral("token-1"));
        clock.advanceSeconds(0.001); // the expiry instant itself renews
    }
    QCOMPARE(ask(), QStringLiteral("token-2"));
    QCOMPARE(issued, 2);
    const QMap<QString, QString> fields = formFields(m_server->requests().last().body);
    QCOMPARE(fields.value(QStringLiteral("grant_type")), QStringLiteral("refresh_token"));
    QCOMPARE(fields.value(QStringLiteral("refresh_token")), kStoredRefresh);
    QCOMPARE(fields.value(QStringLiteral("client_secret")), kClientSecret);
}

// The default handler does send a new refresh token with this renewal, so the test shows that a
// renewal leaves the store alone; only a sign-in replaces the item.
void TestGoogleAuth::renewalKeepsTheStoredRefreshToken()
{
    m_store.set(kStoredRefresh, QString::fromLatin1(GoogleAuth::refreshTokenAccount));
    const auto auth = makeAuth(m_store);
    const auto probe = startTask(auth->accessToken(), m_clock);
    QVERIFY(spinUntil([&] { return probe->done; }));
    QCOMPARE(probe->value.value_or(QString()), QStringLiteral("ya29.access"));
    QCOMPARE(m_store.get(QString::fromLatin1(GoogleAuth::refreshTokenAccount)), std::optional(kStoredRefresh));
}

// A token server may leave the refresh token out of its reply to a code exchange. The sign-in must
// then succeed with the new access token and must not overwrite the earlier refresh token with
// nothing.
void TestGoogleAuth::exchangeWithoutRefreshTokenKeepsTheEarlierOne()
{
    m_server->setHandler([](const LocalHTTPServer::Request &) {
        return jsonResponse({{QStringLiteral("access_token"), QStringLiteral("ya29.only")}});
    });
    m_store.set(kStoredRefresh, QString::fromLatin1(GoogleAuth::refreshTokenAccount));
    const auto auth = makeAuth(m_store);
    const auto probe = startTask(auth->authorize(), m_clock);
    QVERIFY(spinUntil([&] { return probe->done; }));
    QVERIFY(!probe->error);
    QCOMPARE(m_store.get(QString::fromLatin1(GoogleAuth::refreshTokenAccount)), std::optional(kStoredRefresh));
    QCOMPARE(auth->cached()->accessToken, QStringLiteral("ya29.only"));
}

void TestGoogleAuth::tokenFailures_data()
{
    QTest::addColumn<int>("status");
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<QString>("detail");

    // Members to splice into a reply, as if the server repeated what it was sent. None of this may
    // show up in the expected detail.
    const QByteArray echo = "\"code\":\"4/0Ab-code+value\",\"refresh_token\":\"1//stored-refresh-token\"";
    QTest::newRow("Google's refusal") << 400
                                      << "{\"error\":\"invalid_grant\",\"error_description\":\"Bad Request\"," + echo
            + "}"
                                      << "invalid_grant: Bad Request";
    // The escape character is dropped while the printable rest, [31m, stays. The client secret is
    // replaced by an ellipsis even though it stands inside the description.
    QTest::newRow("refusal with control characters and a secret")
        << 401
        << QByteArray("{\"error\":\"invalid_client\",\"error_description\":\"x\\u001b[31m GOCSPX-client-secret\"}")
        << "invalid_client: x[31m …";
    // This marks the fallback text of a sign-in; tokenFailures() swaps in the wording of a renewal
    // for the second half.
    QTest::newRow("200 without access token") << 200 << "{" + echo + "}"
                                              << "unknown";
    QTest::newRow("captive portal page") << 200 << QByteArray("<html>Sign in to the Wi-Fi</html>") << "unknown";
    // The body is not JSON and holds a token, so only the status reaches the message.
    QTest::newRow("proxy error") << 502 << QByteArray("<html>Bad gateway 1//stored-refresh-token</html>") << "HTTP 502";
    QTest::newRow("redirect") << 302 << QByteArray() << "HTTP 302";
    // The prefix "e: " takes 3 characters, so the 5000 are cut to the limit less 3 and the whole
    // detail is exactly maxErrorTextChars long.
    QTest::newRow("long description") << 400
                                      << "{\"error\":\"e\",\"error_description\":\"" + QByteArray(5000, 'd') + "\"}"
                                      << QStringLiteral("e: ") + QString(GoogleHTTP::maxErrorTextChars - 3, u'd');
}

// Sends each reply through both paths that ask for tokens, first the code exchange and then a
// renewal by the same holder. A failure on either must leave no access token cached.
void TestGoogleAuth::tokenFailures()
{
    QFETCH(int, status);
    QFETCH(QByteArray, body);
    QFETCH(QString, detail);
    const QUrl elsewhere = m_server->baseURL().resolved(QUrl(QStringLiteral("/elsewhere")));
    // The redirect target would hand out a working token, so following a 302 would show up as a
    // success and as a second target in the list of requests.
    m_server->setHandler([&](const LocalHTTPServer::Request &request) {
        if (request.target == "/elsewhere")
            return jsonResponse({{QStringLiteral("access_token"), QStringLiteral("stolen")}});
        return plainResponse(status, body, elsewhere);
    });

    // The code exchange of a sign-in.
    const auto auth = makeAuth(m_store);
    const auto signIn = startTask(auth->authorize(), m_clock);
    QVERIFY(spinUntil([&] { return signIn->done; }));
    QCOMPARE(authKind(signIn), int(AuthError::Kind::TokenExchange));
    QCOMPARE(messageOfProbe(signIn), QStringLiteral("トークン取得に失敗しました: ") + detail);
    QVERIFY(!auth->cached());
    // The store was empty before, so a failed sign-in must not have written anything.
    QVERIFY(!m_store.get(QString::fromLatin1(GoogleAuth::refreshTokenAccount)));

    // A renewal: the same, with its own fallback text.
    m_store.set(kStoredRefresh, QString::fromLatin1(GoogleAuth::refreshTokenAccount));
    const auto renewal = startTask(auth->accessToken(), m_clock);
    QVERIFY(spinUntil([&] { return renewal->done; }));
    QCOMPARE(authKind(renewal), int(AuthError::Kind::TokenExchange));
    QCOMPARE(messageOfProbe(renewal),
             QStringLiteral("トークン取得に失敗しました: ")
                 + (detail == u"unknown" ? QStringLiteral("refresh failed") : detail));
    QVERIFY(!auth->cached());
    // A refused renewal keeps the refresh token, whatever the reason given, so a passing fault
    // such as a 502 does not force a new sign-in.
    QCOMPARE(m_store.get(QString::fromLatin1(GoogleAuth::refreshTokenAccount)), std::optional(kStoredRefresh));
    for (const LocalHTTPServer::Request &request : m_server->requests())
        QCOMPARE(request.target, QByteArray("/token")); // a redirect is not followed
}

// Fills in the services by hand because makeAuth() would point at the running server. Nothing is
// expected to listen on port 1, so the connection fails before any HTTP status exists and the
// error is a TransportError, not an AuthError.
void TestGoogleAuth::transportFailure()
{
    GoogleAuth::Services services;
    services.network = &m_network;
    services.secrets = &m_store;
    services.browser = m_browserPtr;
    services.endpoints.token = QUrl(QStringLiteral("http://127.0.0.1:1/token"));
    GoogleAuth auth(kClientID, kClientSecret, services);
    m_store.set(kStoredRefresh, QString::fromLatin1(GoogleAuth::refreshTokenAccount));
    const auto probe = startTask(auth.accessToken(), m_clock);
    QVERIFY(spinUntil([&] { return probe->done; }));
    QVERIFY(probe->failedWith<TransportError>());
    QVERIFY2(messageOfProbe(probe).startsWith(QStringLiteral("通信できませんでした: ")),
             qPrintable(messageOfProbe(probe)));
    QVERIFY(!messageOfProbe(probe).contains(kStoredRefresh));
}

void TestGoogleAuth::tokenRequestTimesOut()
{
    // The request is accepted but never answered, so only the time limit can end the task.
    m_server->setHandler([](const LocalHTTPServer::Request &) {
        LocalHTTPServer::Response response;
        response.hold = true;
        return response;
    });
    m_store.set(kStoredRefresh, QString::fromLatin1(GoogleAuth::refreshTokenAccount));
    const auto auth = makeAuth(m_store);
    VirtualClock clock;
    const auto probe = startTask(auth->accessToken(), clock);
    // The clock may move only once the request is out. Advanced earlier, the limit would start
    // from the later time and the two steps below would not reach it.
    QVERIFY(m_server->waitForRequests(1));
    // Half a second before the limit the task must still wait; the other half second brings it to
    // the limit exactly.
    clock.advanceSeconds(GoogleHTTP::timeoutSeconds - 0.5);
    QVERIFY(!probe->done);
    clock.advanceSeconds(0.5);
    QVERIFY(spinUntil([&] { return probe->done; }));
    QVERIFY(probe->failedWith<TransportError>());
}

void TestGoogleAuth::missingClientID()
{
    const auto auth = makeAuth(m_store, QString());
    const auto probe = startTask(auth->authorize(), m_clock);
    QVERIFY(spinUntil([&] { return probe->done; }));
    QCOMPARE(authKind(probe), int(AuthError::Kind::MissingClientID));
    QVERIFY(messageOfProbe(probe).contains(QStringLiteral("TOVRA_APPINFO")));
    QVERIFY(messageOfProbe(probe).contains(QStringLiteral("GoogleOAuthClientID")));
    // The ID is checked first, so no consent page opens and nothing is sent.
    QVERIFY(m_browserPtr->opened.isEmpty());
    QVERIFY(m_server->requests().isEmpty());
}

void TestGoogleAuth::redirectErrors_data()
{
    QTest::addColumn<QString>("state"); // empty: the consent page's
    QTest::addColumn<QString>("error");
    QTest::addColumn<AuthError::Kind>("kind");
    QTest::addColumn<QString>("message");
    // The empty first column leaves the browser its own state, without which the receiver would
    // ignore the redirect.
    QTest::newRow("denied") << ""
                            << "access_denied" << AuthError::Kind::TokenExchange
                            << "トークン取得に失敗しました: access_denied";
}

void TestGoogleAuth::redirectErrors()
{
    QFETCH(QString, state);
    QFETCH(QString, error);
    QFETCH(AuthError::Kind, kind);
    QFETCH(QString, message);
    if (!state.isEmpty())
        m_browserPtr->state = state;
    // A refusal comes back with an error in place of a code, so the code is cleared and the two
    // are not sent together.
    if (!error.isEmpty()) {
        m_browserPtr->error = error;
        m_browserPtr->code.clear();
    }
    const auto auth = makeAuth(m_store);
    const auto probe = startTask(auth->authorize(), m_clock);
    QVERIFY(spinUntil([&] { return probe->done; }));
    QCOMPARE(authKind(probe), int(kind));
    QCOMPARE(messageOfProbe(probe), message);
    // Without a code there is nothing to exchange. The error kind is TokenExchange even though the
    // token server was never asked.
    QVERIFY(m_server->requests().isEmpty());
    QVERIFY(portIsClosed(quint16(QUrl(m_browserPtr->consentItem(QStringLiteral("redirect_uri"))).port())));
}

void TestGoogleAuth::redirectWaitEnds_data()
{
    QTest::addColumn<QString>("how");
    QTest::newRow("time limit") << "time";
    QTest::newRow("cancelAuthorization") << "cancel";
    QTest::newRow("task cancelled") << "task";
}

// The time limit, a cancel through the holder and a cancel of the task itself must look the same
// to the caller: UserCancelled, with the port released.
void TestGoogleAuth::redirectWaitEnds()
{
    QFETCH(QString, how);
    m_browserPtr->follow = false; // the user closed the tab
    const auto auth = makeAuth(m_store);
    VirtualClock clock;
    const auto probe = startTask(auth->authorize(), clock);
    // Once the page has been opened, the consent URL holds the port of the receiver, which is kept
    // for the check after the end.
    QVERIFY(spinUntil([&] { return !m_browserPtr->opened.isEmpty(); }));
    const auto port = quint16(QUrl(m_browserPtr->consentItem(QStringLiteral("redirect_uri"))).port());
    // One second short of the limit the sign-in still waits. The time row adds that second; the
    // other two end the wait without it.
    clock.advanceSeconds(GoogleAuth::redirectWaitSeconds - 1);
    QVERIFY(!probe->done);
    if (how == u"time")
        clock.advanceSeconds(1);
    else if (how == u"cancel")
        auth->cancelAuthorization();
    else
        probe->handle.cancel();
    QVERIFY(spinUntil([&] { return probe->done; }));
    QCOMPARE(authKind(probe), int(AuthError::Kind::UserCancelled));
    QVERIFY(portIsClosed(port));
}

void TestGoogleAuth::strayRequestsLeaveTheSignInWaiting_data()
{
    QTest::addColumn<QString>("then");
    QTest::newRow("the redirect with the state signs in") << "redirect";
    QTest::newRow("the time limit still ends it") << "time";
    QTest::newRow("the user's cancel still ends it") << "cancel";
}

void TestGoogleAuth::strayRequestsLeaveTheSignInWaiting()
{
    // A local page can reach the receiver's port, but only the redirect with this sign-in's state
    // decides: a favicon, a forged state or an error without the state get the failure page.
    QFETCH(QString, then);
    // The browser only records the page, so the test itself decides which requests reach the
    // receiver and when.
    m_browserPtr->follow = false;
    const auto auth = makeAuth(m_store);
    VirtualClock clock;
    const auto probe = startTask(auth->authorize(), clock);
    QVERIFY(spinUntil([&] { return !m_browserPtr->opened.isEmpty(); }));
    const QUrl receiver(m_browserPtr->consentItem(QStringLiteral("redirect_uri")));
    const QString state = m_browserPtr->consentItem(QStringLiteral("state"));
    // Sends a real request to the receiver and returns the body of the page. The spin also lets
    // the receiver answer, since it runs in this same thread.
    const auto fetch = [&](const QString &pathAndQuery) {
        QNetworkReply *reply = m_network.get(QNetworkRequest(receiver.resolved(QUrl(pathAndQuery))));
        spinUntil([&] { return reply->isFinished(); });
        const QByteArray body = reply->readAll();
        reply->deleteLater();
        return body;
    };
    // This is a whole HTTP response with its headers, while fetch() returns only the body; hence
    // the comparison with endsWith().
    const QByteArray failed = LoopbackServer::response(false);
    // None of the four carries the right state: two have no state and a code or an error, one has
    // a wrong state, and the icon has no query at all.
    for (const QString &stray : {QStringLiteral("/favicon.ico"), QStringLiteral("/?code=forged&state=forged"),
                                 QStringLiteral("/?error=access_denied"), QStringLiteral("/?code=c")}) {
        QVERIFY2(failed.endsWith(fetch(stray)), qPrintable(stray));
        QVERIFY(!probe->done);
    }
    clock.advanceSeconds(GoogleAuth::redirectWaitSeconds - 1);
    QVERIFY(!probe->done);
    if (then == u"redirect") {
        // After four strays the receiver must still accept the real redirect, answer it with the
        // success page and pass on this code, not the forged one.
        QVERIFY(LoopbackServer::response(true).endsWith(fetch(QStringLiteral("/?code=c0de&state=") + state)));
        QVERIFY(spinUntil([&] { return probe->done; }));
        QVERIFY2(!probe->error, qPrintable(messageOfProbe(probe)));
        QCOMPARE(formFields(m_server->requests().constFirst().body).value(QStringLiteral("code")),
                 QStringLiteral("c0de"));
    } else {
        if (then == u"time")
            clock.advanceSeconds(1);
        else
            auth->cancelAuthorization();
        QVERIFY(spinUntil([&] { return probe->done; }));
        QCOMPARE(authKind(probe), int(AuthError::Kind::UserCancelled));
        // An empty list also shows that none of the stray codes was sent to the token server.
        QVERIFY(m_server->requests().isEmpty());
    }
    QVERIFY(portIsClosed(quint16(receiver.port())));
}

// The exchange itself succeeds with the default handler, so the failure comes from the store
// alone. The fresh access token is dropped too; otherwise the holder would seem linked until it
// expired.
void TestGoogleAuth::keyringRefusesTheToken()
{
    RefusingSecretStore refusing;
    const auto auth = makeAuth(refusing);
    const auto probe = startTask(auth->authorize(), m_clock);
    QVERIFY(spinUntil([&] { return probe->done; }));
    QCOMPARE(authKind(probe), int(AuthError::Kind::TokenNotStored));
    QVERIFY(messageOfProbe(probe).contains(QStringLiteral("キーリング")));
    QVERIFY(!auth->cached());
    const auto linked = startTask(auth->isLinked(), m_clock);
    QVERIFY(spinUntil([&] { return linked->done; }));
    QCOMPARE(linked->value, std::optional(false));
}

// init() has emptied the store, so there is nothing to renew with and the call must fail without a
// request.
void TestGoogleAuth::notAuthorizedWithoutRefreshToken()
{
    const auto auth = makeAuth(m_store);
    const auto probe = startTask(auth->accessToken(), m_clock);
    QVERIFY(spinUntil([&] { return probe->done; }));
    QCOMPARE(authKind(probe), int(AuthError::Kind::NotAuthorized));
    QCOMPARE(messageOfProbe(probe), QStringLiteral("Google 連携が未完了です。"));
    QVERIFY(m_server->requests().isEmpty());
}

void TestGoogleAuth::unlinkEndsEveryHoldersToken()
{
    // The controller and the settings pane each hold a sign-in; the pane unlinks, then links
    // again: the controller's cached token is not used past either.
    m_store.set(kStoredRefresh, QString::fromLatin1(GoogleAuth::refreshTokenAccount));
    const auto monitor = makeAuth(m_store);
    const auto pane = makeAuth(m_store);
    const auto token = [&](GoogleAuth &auth) {
        auto probe = startTask(auth.accessToken(), m_clock);
        // QVERIFY leaves the enclosing function with a bare return, which a lambda returning a
        // probe does not allow. The inner lambda returns nothing; if the wait fails, the probe is
        // still handed back.
        [&] { QVERIFY(spinUntil([&] { return probe->done; })); }();
        return probe;
    };
    QCOMPARE(token(*monitor)->value.value_or(QString()), QStringLiteral("ya29.access"));
    QCOMPARE(token(*monitor)->value.value_or(QString()), QStringLiteral("ya29.access"));
    QCOMPARE(m_server->requests().size(), 1); // cached

    const auto unlink = startTask(pane->unlink(), m_clock);
    QVERIFY(spinUntil([&] { return unlink->done; }));
    // On the unmoved clock the cached token still has its full 3540 seconds, so only the unlink by
    // the other holder can explain the refusal. The request count stays at 1 because no refresh
    // token is left to send.
    QCOMPARE(authKind(token(*monitor)), int(AuthError::Kind::NotAuthorized));
    QCOMPARE(m_server->requests().size(), 1);

    const auto link = startTask(pane->authorize(), m_clock);
    QVERIFY(spinUntil([&] { return link->done; }));
    QVERIFY2(!link->error, qPrintable(messageOfProbe(link)));
    QCOMPARE(m_server->requests().size(), 2);
    // The new link must not revive the token cached before the unlink. Both tokens have the same
    // text, so the third request and the refresh token it carries are what prove the renewal.
    QCOMPARE(token(*monitor)->value.value_or(QString()), QStringLiteral("ya29.access"));
    QCOMPARE(m_server->requests().size(), 3); // renewed from the new link
    QCOMPARE(formFields(m_server->requests().last().body).value(QStringLiteral("refresh_token")),
             QStringLiteral("1//new-refresh-token"));
    QCOMPARE(token(*pane)->value.value_or(QString()), QStringLiteral("ya29.access"));
    QCOMPARE(m_server->requests().size(), 3); // the pane's own sign-in is still cached
}

QTEST_GUILESS_MAIN(TestGoogleAuth)
#include "tst_googleauth.moc"
