#pragma once

#include "core/services/secretstore.h"

#include "fakebrowser.h"
#include "localhttpserver.h"

#include <QJsonDocument>
#include <QJsonObject>

#include <memory>
#include <optional>
#include <vector>

namespace tovra::test {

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
    return LocalHTTPServer::answer(status, "application/json", QJsonDocument(object).toJson(QJsonDocument::Compact));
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
