#pragma once

#include "llm/hostedapi.h"
#include "llm/llmprovider.h"

#include <QString>
#include <QUrl>

#include <optional>

class QNetworkAccessManager;

namespace tovra {

// An OpenAI-style chat-completions server: the hosted OpenAI API or one the user names (a local
// Ollama server, for example). Failures: APIError with the given client (Client::OpenAICompatible,
// or Client::OpenAI for the vendor's own server).
class OpenAICompatibleProvider final : public HostedProvider
{
public:
    // `baseURL` is the API's base, normally ending in "/v1" (blanks at either end and one
    // trailing "/" are tolerated); an empty `apiKey` sends no "Authorization" header.
    OpenAICompatibleProvider(QNetworkAccessManager &network, QString baseURL, QString apiKey, QString model,
                             std::chrono::milliseconds idleTimeout = HostedAPI::idleTimeout,
                             const APIError::Client &client = APIError::Client::OpenAICompatible);

    const QString &baseURL() const { return m_baseURL; }
    const QString &model() const { return m_model; }

    // The chat-completions URL; nothing when the base or the model is empty or the URL does not
    // parse.
    std::optional<QUrl> endpoint() const;
    // Whether a key may go to this address: over https, or over http to this machine only (a
    // loopback address or "localhost"). Elsewhere the request carries no key.
    static bool keyMayTravel(const QUrl &url) { return ServerText::keyMayTravel(url); }
    // Raises APIError::notConfigured when there is no endpoint. The key is sent only where
    // keyMayTravel allows it.
    APIRequest request(bool stream, const QString &system, const QString &user) const override;

    // choices[0].message.content of a whole reply; empty when any step finds nothing.
    static QString replyText(const QJsonObject &body);
    // One payload of a stream: "[DONE]" ends it; choices[0].delta.content, when not empty, is
    // passed on; a choices[0].finish_reason makes the answer whole (for servers that close
    // without "[DONE]"); an "error" member ends the stream with APIError::http(200, its message).
    static HostedAPI::EventStep streamEvent(const QString &payload);

private:
    QString m_baseURL;
    QString m_model;
};

} // namespace tovra
