#pragma once

#include "calendar/autherror.h"
#include "calendar/googleendpoints.h"
#include "calendar/googlehttp.h"

#include "core/async/task.h"

#include <QDateTime>
#include <QJsonObject>
#include <QList>
#include <QPair>
#include <QPointer>
#include <QString>
#include <QUrl>

#include <optional>

class QNetworkAccessManager;

namespace tovra {

class LoopbackServer;
class SecretStore;
class URLOpener;

// The Google sign-in of one holder (the controller, the settings pane, the event link each build
// their own): the authorization-code flow with PKCE (S256) over a loopback redirect, the refresh
// token in the secret store under "google.refreshToken" (shared by every instance: the account
// counts as linked while it is there), access tokens in this instance's memory only. A sign-in or
// an unlink through any instance of the process ends the access tokens every instance cached
// before it.
//
// Main thread; the operations are tasks. While authorize() waits for the browser, accessToken()
// may run. The secret store is called on the thread pool. The owner keeps the object alive until
// its tasks have ended.
class GoogleAuth
{
public:
    static constexpr const char *refreshTokenAccount = "google.refreshToken";
    // How long the sign-in waits for the browser's redirect.
    static constexpr double redirectWaitSeconds = 300;
    // An access token is used until this long before Google's expiry.
    static constexpr qint64 expiryMarginSeconds = 60;
    // The lifetime taken when a reply gives none.
    static constexpr qint64 fallbackLifetimeSeconds = 2940;
    // A longer lifetime in a reply is taken as this.
    static constexpr qint64 maxLifetimeSeconds = 24 * 3600;

    struct Tokens
    {
        QString accessToken;
        QDateTime expiresAt; // used only while now is before it
    };

    struct Services
    {
        QNetworkAccessManager *network = nullptr;
        SecretStore *secrets = nullptr;
        URLOpener *browser = nullptr;
        GoogleEndpoints endpoints;
    };

    GoogleAuth(QString clientID, QString clientSecret, Services services);
    ~GoogleAuth();
    GoogleAuth(const GoogleAuth &) = delete;
    GoogleAuth &operator=(const GoogleAuth &) = delete;

    // Consent in the browser, then the code exchange. On success an access token is cached and
    // the refresh token Google returned is stored (failing with TokenNotStored when the keyring
    // refuses it). Fails with MissingClientID before anything else when the build has no client;
    // with UserCancelled when the redirect does not come within redirectWaitSeconds, on
    // cancelAuthorization() or when the task is cancelled. The receiver is closed on every way out.
    Task<void> authorize();
    // Ends a waiting authorize() with UserCancelled; nothing when none waits.
    void cancelAuthorization();
    // A valid access token: the cached one while it lasts (strictly before its expiry), else one
    // renewed from the stored refresh token (NotAuthorized when there is none).
    Task<QString> accessToken();
    // Whether a refresh token is stored.
    Task<bool> isLinked();
    // Removes the stored refresh token and this instance's cached token.
    Task<void> unlink();

    const QString &clientID() const { return m_clientID; }
    std::optional<Tokens> cached() const { return m_cached; }

    // n random bytes from the system's secure source as base64url without padding.
    static QString randomURLSafe(int bytes);
    // base64url (no padding) of the SHA-256 of the verifier's UTF-8 bytes.
    static QString codeChallenge(const QString &verifier);
    // The consent page's address, its nine query items in order.
    QUrl consentURL(const QString &redirect, const QString &challenge, const QString &state) const;
    // The expiry of an accepted token reply received at now.
    static QDateTime expiryOf(const QJsonObject &reply, const QDateTime &now);

private:
    struct Granted
    {
        Tokens tokens;
        std::optional<QString> refreshToken;
    };

    Task<Granted> tokenRequest(QList<QPair<QString, QString>> fields, QString fallback);
    Task<void> exchange(QString code, QString verifier, QString redirect);

    QString m_clientID;
    QString m_clientSecret;
    Services m_services;
    std::optional<Tokens> m_cached;
    quint64 m_cachedGeneration = 0; // the link the cached token belongs to
    QPointer<LoopbackServer> m_receiver;
};

} // namespace tovra
