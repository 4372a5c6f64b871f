#pragma once

#include "llm/hostedapi.h"
#include "llm/llmprovider.h"

#include <QString>
#include <QUrl>

class QNetworkAccessManager;

namespace tovra {

// The Anthropic Messages API. Failures: APIError with Client::Anthropic.
class AnthropicProvider final : public HostedProvider
{
public:
    // `endpoint` is the Messages URL ("/v1/messages" on the vendor's host); key and model are
    // sent as given.
    AnthropicProvider(QNetworkAccessManager &network, QString apiKey, QString model, QUrl endpoint,
                      std::chrono::milliseconds idleTimeout = HostedAPI::idleTimeout);

    const QString &model() const { return m_model; }
    const QUrl &endpoint() const { return m_endpoint; }

    // Raises APIError::notConfigured when the key or the model is empty.
    APIRequest request(bool stream, const QString &system, const QString &user) const override;

    // The "text" of every block of type "text" in "content", joined directly.
    static QString replyText(const QJsonObject &body);
    // One payload of a stream: a text delta is passed on, "message_stop" ends the stream, an
    // "error" event ends it with APIError::http(200, the error's message), everything else is
    // passed over.
    static HostedAPI::EventStep streamEvent(const QString &payload);

private:
    QString m_model;
    QUrl m_endpoint;
};

} // namespace tovra
