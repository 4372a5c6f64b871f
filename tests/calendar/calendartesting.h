#pragma once

#include "core/services/secretstore.h"
#include "core/services/urlopener.h"

#include "localhttpserver.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QUrlQuery>

#include <memory>
#include <optional>
#include <vector>

namespace tovra::test {

// The user's browser: records the pages it is asked to open and, when following, goes from the
// consent page straight to its redirect with a code and the page's state (or the ones set here).
class FakeBrowser final : public URLOpener
{
public:
    bool follow = true;
    QString code = QStringLiteral("4/0Ab-code+value");
    std::optional<QString> state; // the consent page's own when unset
    std::optional<QString> error;

    QList<QUrl> opened;
    int redirectsAnswered = 0;

    bool open(const QUrl &url) override
    {
        opened.append(url);
        if (!follow)
            return true;
        const QUrlQuery consent(url);
        QUrl redirect(consent.queryItemValue(QStringLiteral("redirect_uri"), QUrl::FullyDecoded));
        QUrlQuery back;
        if (!code.isEmpty())
            back.addQueryItem(QStringLiteral("code"), QString::fromLatin1(QUrl::toPercentEncoding(code)));
        back.addQueryItem(QStringLiteral("state"),
                          state.value_or(consent.queryItemValue(QStringLiteral("state"), QUrl::FullyDecoded)));
        if (error)
            back.addQueryItem(QStringLiteral("error"), *error);
        redirect.setQuery(back);
        QNetworkReply *reply = m_network.get(QNetworkRequest(redirect));
        QObject::connect(reply, &QNetworkReply::finished, reply, [this, reply] {
            if (reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt() == 200)
                ++redirectsAnswered;
            reply->deleteLater();
        });
        return true;
    }

    QString consentItem(const QString &name) const
    {
        return opened.isEmpty() ? QString() : QUrlQuery(opened.last()).queryItemValue(name, QUrl::FullyDecoded);
    }

private:
    QNetworkAccessManager m_network;
};

// A keyring that refuses every write (locked, or no Secret Service at all).
class RefusingSecretStore final : public SecretStore
{
public:
    std::optional<QString> get(const QString &) override { return std::nullopt; }
    bool set(const std::optional<QString> &, const QString &) override { return false; }
    void remove(const QString &) override {}
};

inline LocalHTTPServer::Response jsonResponse(const QJsonObject &object, int status = 200)
{
    LocalHTTPServer::Response response;
    response.status = status;
    response.headers = {{"Content-Type", "application/json"}};
    response.body = QJsonDocument(object).toJson(QJsonDocument::Compact);
    return response;
}

// An answer with a status and a body; a 3xx points at location.
inline LocalHTTPServer::Response plainResponse(int status, const QByteArray &body, const QUrl &location = {})
{
    LocalHTTPServer::Response response;
    response.status = status;
    response.body = body;
    if (status / 100 == 3)
        response.headers = {{"Location", location.toEncoded()}};
    return response;
}

// The fields of a form body, decoded.
inline QMap<QString, QString> formFields(const QByteArray &body)
{
    QMap<QString, QString> fields;
    for (const QByteArray &pair : body.split('&')) {
        const qsizetype equals = pair.indexOf('=');
        fields.insert(QString::fromUtf8(pair.left(equals)),
                      QString::fromUtf8(QByteArray::fromPercentEncoding(pair.mid(equals + 1))));
    }
    return fields;
}

} // namespace tovra::test
