#pragma once

#include "llm/hostedapi.h"
#include "llm/llmprovider.h"

#include <QString>
#include <QStringList>
#include <QUrl>

#include <optional>

class QNetworkAccessManager;

namespace tovra {

// The Gemini generate-content API. The key travels in the "x-goog-api-key" header, never in the
// URL, so that no URL (in a log, an error text, a proxy) carries it. Failures: APIError with
// Client::Gemini.
class GeminiProvider final : public HostedProvider
{
public:
    // `base` is the models base ("/v1beta/models/" on the vendor's host, ending in "/"); key and
    // model are used as given.
    GeminiProvider(QNetworkAccessManager &network, QString apiKey, QString model, QString base,
                   std::chrono::milliseconds idleTimeout = HostedAPI::idleTimeout);

    const QString &model() const { return m_model; }
    const QString &base() const { return m_base; }

    // base + model + ":generateContent", or ":streamGenerateContent?alt=sse" for a stream, joined
    // without escaping; nothing when the key or the model is empty or the text is no valid URL.
    std::optional<QUrl> url(bool stream) const;
    // Raises APIError::notConfigured when there is no URL.
    APIRequest request(bool stream, const QString &system, const QString &user) const override;
    static QByteArray bodyData(const QString &system, const QString &user);
    // The "text" strings of every part of every candidate, in order.
    static QStringList texts(const QJsonObject &answer);

    // The texts of a whole reply, joined directly.
    static QString replyText(const QJsonObject &answer);
    // One payload of a stream: each non-empty text is passed on; a candidate with a
    // "finishReason" makes the answer whole (the body ends after it); an "error" member ends the
    // stream with APIError::http(200, its message).
    static HostedAPI::EventStep streamEvent(const QString &payload);

private:
    QString m_model;
    QString m_base;
};

} // namespace tovra
