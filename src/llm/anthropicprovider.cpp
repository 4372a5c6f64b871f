/*
 * Speaks the Anthropic Messages API for the hosted-client base class. request() builds the HTTP
 * request and its JSON body, while replyText() and streamEvent() interpret whole replies and
 * stream payloads. Those two are static and are handed to HostedProvider as function pointers, so
 * they keep no state from one payload to the next. A registration at the end ties the backend's
 * name to a factory for this provider.
 */
#include "llm/anthropicprovider.h"

#include "llm/providerregistry.h"

#include <QJsonArray>

namespace tovra {

// The texts this client's errors are described with.
const APIError::Client APIError::Client::Anthropic{
    QT_TRANSLATE_NOOP("Tovra", "Anthropic API エラー(%1): %2"),
    QT_TRANSLATE_NOOP("Tovra", "Anthropic API キー/モデルが未設定です(設定 > AI)。"),
    QT_TRANSLATE_NOOP("Tovra", "Anthropic API(Claude)"),
    false,
};

namespace {

const APIError::Client &kAnthropic = APIError::Client::Anthropic;

} // namespace

AnthropicProvider::AnthropicProvider(QNetworkAccessManager &network, QString apiKey, QString model, QUrl endpoint,
                                     std::chrono::milliseconds idleTimeout)
    : HostedProvider(network, kAnthropic, std::move(apiKey), &AnthropicProvider::streamEvent,
                     &AnthropicProvider::replyText, idleTimeout)
    , m_model(std::move(model))
    , m_endpoint(std::move(endpoint))
{}

APIRequest AnthropicProvider::request(bool stream, const QString &system, const QString &user) const
{
    // Checked before anything is built, so a missing key or model is reported as a setting to fill
    // in and not as a refusal from the server.
    if (apiKey().isEmpty() || m_model.isEmpty())
        throw APIError::notConfigured(kAnthropic);
    APIRequest request{post(m_endpoint), {}};
    request.request.setRawHeader("x-api-key", apiKey().toUtf8());
    request.request.setRawHeader("anthropic-version", "2023-06-01");
    QJsonObject body{
        {QStringLiteral("model"), m_model},
        {QStringLiteral("max_tokens"), 4096},
        {QStringLiteral("stream"), stream},
        {QStringLiteral("messages"),
         QJsonArray{QJsonObject{{QStringLiteral("role"), QStringLiteral("user")}, {QStringLiteral("content"), user}}}},
    };
    // The system prompt is a top-level field in this API, not a message with a role of its own,
    // and is left out when empty.
    if (!system.isEmpty())
        body.insert(QStringLiteral("system"), system);
    request.body = HostedAPI::compactJSON(body);
    return request;
}

QString AnthropicProvider::replyText(const QJsonObject &body)
{
    QString text;
    // A missing "content", or one that is not an array, gives an empty list and so an empty reply.
    // Blocks of other types are skipped, and the texts are joined without a separator.
    for (const QJsonValue &value : body.value(u"content").toArray()) {
        const QJsonObject block = value.toObject();
        if (block.value(u"type").toString() == u"text" && block.value(u"text").isString())
            text += block.value(u"text").toString();
    }
    return text;
}

// An "error" event is thrown with status 200 because the HTTP answer itself had succeeded:
// APIError then describes it by its message alone, without naming a setting to check. When the
// event holds no readable message, the raw payload stands in for it.
HostedAPI::EventStep AnthropicProvider::streamEvent(const QString &payload)
{
    // A payload that yields no JSON object is passed over and does not end the stream.
    const std::optional<QJsonObject> event = HostedAPI::jsonObject(payload);
    if (!event)
        return {};
    const QString type = event->value(u"type").toString();
    if (type == u"content_block_delta") {
        const QJsonObject delta = event->value(u"delta").toObject();
        if (delta.value(u"type").toString() == u"text_delta" && delta.value(u"text").isString())
            return {{delta.value(u"text").toString()}, false};
        return {};
    }
    if (type == u"message_stop")
        return {.end = true};
    // An error after the stream began (an overloaded server, for one) ends it as a failure, so
    // that a reply broken off is never taken for a complete one.
    if (type == u"error")
        throw APIError::http(kAnthropic, 200, HostedAPI::errorMessage(*event).value_or(payload));
    return {};
}

namespace {

const BackendProvider::Registration anthropicRegistration{
    u"anthropicAPI",
    {
        .host = "https://api.anthropic.com",
        .make = [](const ProviderParts &p) -> BackendProvider::Provider {
            return std::make_unique<AnthropicProvider>(*p.network, p.key, p.model,
                                                       QUrl(onHost(p.address, u"/v1/messages")));
        },
        .unavailable = hostedReadiness,
    },
};

} // namespace

} // namespace tovra
