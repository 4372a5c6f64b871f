/*
 * Signs in to Google through the browser with OAuth and PKCE, and hands out access tokens.
 * authorize opens the consent page, waits on a loopback receiver for the code and gives it to
 * exchange, which stores the refresh token and caches the access token. accessToken serves that
 * cache until it expires, then trades the stored refresh token for a new access token; both paths
 * go through tokenRequest. The process-wide link generation ties a cached token to its sign-in, so
 * unlinking or signing in again outdates the tokens cached by every GoogleAuth object.
 */
#include "calendar/googleauth.h"

#include "calendar/loopbackserver.h"

#include "core/async/timeout.h"
#include "core/services/secretstore.h"
#include "core/services/urlopener.h"
#include "core/text/debuglog.h"

#include <QCryptographicHash>
#include <QJsonDocument>
#include <QRandomGenerator>
#include <QUrlQuery>

#include <algorithm>

namespace tovra {

namespace {

// Raised whenever this process stores a sign-in or unlinks (main thread): an access token cached
// under an older value is not used again.
quint64 linkGeneration = 0;

// The result can stand in a URL without escaping, and PKCE wants it unpadded: the bytes FB FF give
// "-_8" where plain Base64 gives "+/8=".
QString base64URL(const QByteArray &bytes)
{
    return QString::fromLatin1(bytes.toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals));
}

// Closes the receiver however the sign-in ends.
struct ReceiverScope
{
    LoopbackServer &receiver;
    ~ReceiverScope() { receiver.stop(); }
};

} // namespace

GoogleAuth::GoogleAuth(QString clientID, QString clientSecret, Services services)
    : m_clientID(std::move(clientID))
    , m_clientSecret(std::move(clientSecret))
    , m_services(std::move(services))
{}

GoogleAuth::~GoogleAuth() = default;

QString GoogleAuth::randomURLSafe(int bytes)
{
    QByteArray random(bytes, Qt::Uninitialized);
    // The system generator is used because these values must not be predictable. 64 bytes become
    // 86 characters, within the 43 to 128 that PKCE allows for a verifier; 24 bytes become 32.
    QRandomGenerator::system()->generate(random.begin(), random.end());
    return base64URL(random);
}

QString GoogleAuth::codeChallenge(const QString &verifier)
{
    // The hash covers the verifier's text, not the random bytes behind it, because the server
    // repeats the calculation on the text that exchange sends.
    return base64URL(QCryptographicHash::hash(verifier.toUtf8(), QCryptographicHash::Sha256));
}

QUrl GoogleAuth::consentURL(const QString &redirect, const QString &challenge, const QString &state) const
{
    // Every value is written with all of its reserved characters encoded, a space as %20.
    const auto item = [](const char *name, const QString &value) {
        return QString::fromLatin1(name) + u'=' + QString::fromLatin1(QUrl::toPercentEncoding(value));
    };
    // "offline" asks for a refresh token, and "consent" shows the page again even to a user who
    // agreed before, as Google may otherwise leave the refresh token out.
    const QStringList items = {
        item("client_id", m_clientID),
        item("redirect_uri", redirect),
        item("response_type", QStringLiteral("code")),
        item("scope", m_services.endpoints.scopes.join(u' ')),
        item("code_challenge", challenge),
        item("code_challenge_method", QStringLiteral("S256")),
        item("access_type", QStringLiteral("offline")),
        item("prompt", QStringLiteral("consent")),
        item("state", state),
    };
    QUrl url = m_services.endpoints.authorization;
    url.setQuery(items.join(u'&'), QUrl::StrictMode);
    return url;
}

QDateTime GoogleAuth::expiryOf(const QJsonObject &reply, const QDateTime &now)
{
    // A missing value, or one sent as a string, takes the fallback lifetime without the margin. A
    // number such as 3600 becomes 3,600,000 ms less the margin; one no greater than the margin
    // yields a time that is already past, so accessToken will not reuse that token.
    const QJsonValue expiresIn = reply.value(u"expires_in");
    if (!expiresIn.isDouble())
        return now.addSecs(fallbackLifetimeSeconds);
    // No access token lives longer than a day; the bound also keeps the arithmetic in range.
    const double seconds = std::min(expiresIn.toDouble(), double(maxLifetimeSeconds));
    return now.addMSecs(qint64(seconds * 1000.0) - expiryMarginSeconds * 1000);
}

Task<GoogleAuth::Granted> GoogleAuth::tokenRequest(QList<QPair<QString, QString>> fields, QString fallback)
{
    // Every field not named here as harmless counts as secret, so a field added later is masked in
    // error text by default.
    QStringList secrets = {m_clientSecret};
    for (const auto &[name, value] : std::as_const(fields)) {
        if (name != u"client_id" && name != u"grant_type" && name != u"redirect_uri")
            secrets.append(value);
    }
    const GoogleHTTP::Reply reply = co_await GoogleHTTP::postForm(
        m_services.network, m_services.endpoints.token, GoogleHTTP::formEncode(fields), GoogleHTTP::maxTokenReplyBytes);
    Clock *const clock = co_await currentClock();

    QJsonParseError parsed;
    const QJsonDocument document = QJsonDocument::fromJson(reply.body, &parsed);
    const QJsonObject object = document.object();
    const bool isObject = parsed.error == QJsonParseError::NoError && document.isObject();
    // Status 200 is not enough: a page from a proxy can carry it too, so the body must be a JSON
    // object with a token string.
    if (reply.status == 200 && isObject && object.value(u"access_token").isString()) {
        Granted granted;
        granted.tokens.accessToken = object.value(u"access_token").toString();
        granted.tokens.expiresAt = expiryOf(object, clock->now());
        // Replies to a refresh usually carry no refresh token, so its absence is no failure.
        if (object.value(u"refresh_token").isString())
            granted.refreshToken = object.value(u"refresh_token").toString();
        co_return granted;
    }

    // Only Google's error and its description are shown: a reply may carry tokens or echo the
    // request, and a page from elsewhere says nothing to the user.
    QString detail;
    // Tested before the status, so an error object is reported whatever status came with it, for
    // example as "invalid_grant: Bad Request". A 502 with an HTML body becomes "HTTP 502".
    if (isObject && object.value(u"error").isString()) {
        detail = object.value(u"error").toString();
        if (object.value(u"error_description").isString())
            detail += QStringLiteral(": ") + object.value(u"error_description").toString();
        detail = GoogleHTTP::readableText(detail.toUtf8(), secrets);
    } else if (reply.status == 200) {
        detail = fallback;
    } else {
        detail = QStringLiteral("HTTP %1").arg(reply.status);
    }
    throw AuthError::tokenExchange(detail);
}

Task<void> GoogleAuth::exchange(QString code, QString verifier, QString redirect)
{
    QList<QPair<QString, QString>> fields = {
        {QStringLiteral("code"), code},
        {QStringLiteral("client_id"), m_clientID},
        {QStringLiteral("client_secret"), m_clientSecret},
        {QStringLiteral("redirect_uri"), redirect},
        {QStringLiteral("grant_type"), QStringLiteral("authorization_code")},
        {QStringLiteral("code_verifier"), verifier},
    };
    Granted granted = co_await tokenRequest(std::move(fields), QStringLiteral("unknown"));
    if (granted.refreshToken) {
        // Without a stored refresh token the account is not linked: the sign-in fails rather
        // than leave a link that ends with this access token.
        auto store = [secrets = m_services.secrets, token = *granted.refreshToken] {
            return secrets->set(token, QString::fromLatin1(refreshTokenAccount));
        };
        const bool stored = co_await runInPool(std::move(store));
        if (!stored)
            throw AuthError::tokenNotStored();
    }
    // Reached only once the refresh token, if one came, is stored, so a failed sign-in leaves the
    // earlier cache and generation untouched. The new token is cached under the raised number,
    // which outdates older ones.
    ++linkGeneration;
    m_cached = std::move(granted.tokens);
    m_cachedGeneration = linkGeneration;
}

Task<void> GoogleAuth::authorize()
{
    if (m_clientID.isEmpty())
        throw AuthError::missingClientID();

    const QString verifier = randomURLSafe(64);
    const QString challenge = codeChallenge(verifier);
    const QString state = randomURLSafe(24);

    LoopbackServer receiver;
    const quint16 port = receiver.start();
    // Declared after the receiver and therefore destroyed before it, so stop() runs on a living
    // object on every way out.
    const ReceiverScope scope{receiver};
    m_receiver = &receiver;
    const QString redirect = QStringLiteral("http://127.0.0.1:") + QString::number(port);

    DebugLog::log(QStringLiteral("Google sign-in: waiting for the browser on port %1").arg(port));
    // A browser that does not open is only logged; the wait below still ends by a code, a
    // cancellation or the time limit.
    if (!m_services.browser->open(consentURL(redirect, challenge, state)))
        DebugLog::log(QStringLiteral("Google sign-in: no browser took the consent page"));

    QString code;
    // Timeout and cancellation both end as an empty code and so as one userCancelled error, while
    // an error carried by the redirect keeps its own text.
    try {
        code = co_await withTimeout(redirectWaitSeconds, receiver.waitForCode(state));
    } catch (const TimeoutError &) {
        DebugLog::log(QStringLiteral("Google sign-in: no redirect within %1 s").arg(redirectWaitSeconds));
        code.clear();
    } catch (const CancellationError &) {
        code.clear();
    } catch (const AuthError &error) {
        DebugLog::log(QStringLiteral("Google sign-in failed: ") + error.message());
        throw;
    }
    // From here on cancelAuthorization finds no receiver and does nothing: the token exchange is
    // not interrupted by it. The port is closed before the exchange, and the scope calls stop() a
    // second time at the end.
    m_receiver.clear();
    if (code.isEmpty())
        throw AuthError::userCancelled();
    receiver.stop();

    try {
        co_await exchange(code, verifier, redirect);
    } catch (const MessageError &error) {
        DebugLog::log(QStringLiteral("Google sign-in failed: ") + error.message());
        throw;
    }
    DebugLog::log(QStringLiteral("Google sign-in: linked"));
}

void GoogleAuth::cancelAuthorization()
{
    if (m_receiver)
        m_receiver->cancel();
}

Task<QString> GoogleAuth::accessToken()
{
    Clock *const clock = co_await currentClock();
    if (m_cached && m_cachedGeneration == linkGeneration && m_cached->expiresAt > clock->now())
        co_return m_cached->accessToken;
    // Noted before the first wait on the keyring or the network. If it is 3 here and unlink raises
    // it to 4 during the refresh, the new token is neither cached nor returned.
    const quint64 generation = linkGeneration;

    auto read = [secrets = m_services.secrets] { return secrets->get(QString::fromLatin1(refreshTokenAccount)); };
    // The keyring may block, so it is read in the pool; the closure holds the secret store and not
    // this object.
    const std::optional<QString> refreshToken = co_await runInPool(std::move(read));
    if (!refreshToken || refreshToken->isEmpty())
        throw AuthError::notAuthorized();

    QList<QPair<QString, QString>> fields = {
        {QStringLiteral("client_id"), m_clientID},
        {QStringLiteral("client_secret"), m_clientSecret},
        {QStringLiteral("refresh_token"), *refreshToken},
        {QStringLiteral("grant_type"), QStringLiteral("refresh_token")},
    };
    Granted granted = co_await tokenRequest(std::move(fields), QStringLiteral("refresh failed"));
    // Unlinked or linked anew meanwhile: the token belongs to a link that is gone.
    if (generation != linkGeneration)
        throw AuthError::notAuthorized();
    m_cached = granted.tokens;
    m_cachedGeneration = generation;
    co_return granted.tokens.accessToken;
}

Task<bool> GoogleAuth::isLinked()
{
    // Tells only that a refresh token is stored; whether Google still accepts it shows when
    // accessToken uses it.
    auto read = [secrets = m_services.secrets] {
        return secrets->get(QString::fromLatin1(refreshTokenAccount)).has_value();
    };
    co_return co_await runInPool(std::move(read));
}

Task<void> GoogleAuth::unlink()
{
    // Both steps come before the wait, so the cached token is out of use while the removal still
    // runs, and a refresh under way is discarded when it returns. Nothing is sent to Google here.
    m_cached.reset();
    ++linkGeneration;
    auto remove = [secrets = m_services.secrets] { secrets->remove(QString::fromLatin1(refreshTokenAccount)); };
    co_await runInPool(std::move(remove));
}

} // namespace tovra
