/*
 * Turns a system and a user text into a chat-completions request and reads the answer, whole or
 * streamed, back into text. The constructor hands streamEvent and replyText to HostedProvider as
 * parsers; both are static and work from the JSON alone, while request() and endpoint() use the
 * base URL and model stored here. At load time two registrations enter the client in the provider
 * registry under separate raw values, one on a fixed host and one on the address from the
 * settings.
 */
#include "llm/openaicompatibleprovider.h"

#include "llm/providerregistry.h"

#include "core/text/catalogue.h"

#include <QJsonArray>

namespace tovra {

// The texts this client's errors are described with.
const APIError::Client APIError::Client::OpenAICompatible{
    QT_TRANSLATE_NOOP("Tovra", "API エラー(%1): %2"),
    QT_TRANSLATE_NOOP("Tovra", "OpenAI 互換 API の base URL / モデルが未設定です(設定 > AI)。"),
    QT_TRANSLATE_NOOP("Tovra", "OpenAI 互換 API / ローカル"),
    true,
};
// The OpenAI API itself: the same client, at the vendor's host.
const APIError::Client APIError::Client::OpenAI{
    QT_TRANSLATE_NOOP("Tovra", "API エラー(%1): %2"),
    QT_TRANSLATE_NOOP("Tovra", "OpenAI 互換 API の base URL / モデルが未設定です(設定 > AI)。"),
    QT_TRANSLATE_NOOP("Tovra", "OpenAI API(GPT)"),
    false,
};

namespace {

const APIError::Client &kOpenAICompatible = APIError::Client::OpenAICompatible;

QJsonObject message(const QString &role, const QString &content)
{
    return QJsonObject{{QStringLiteral("role"), role}, {QStringLiteral("content"), content}};
}

// The first element of "choices", as an object.
QJsonObject firstChoice(const QJsonObject &object)
{
    // A missing or empty array makes at(0) undefined and the result an empty object, so the
    // lookups chained onto it end in an empty string instead of failing.
    return object.value(u"choices").toArray().at(0).toObject();
}

} // namespace

OpenAICompatibleProvider::OpenAICompatibleProvider(QNetworkAccessManager &network, QString baseURL, QString apiKey,
                                                   QString model, std::chrono::milliseconds idleTimeout,
                                                   const APIError::Client &client)
    : HostedProvider(network, client, std::move(apiKey), &OpenAICompatibleProvider::streamEvent,
                     &OpenAICompatibleProvider::replyText, idleTimeout)
    , m_baseURL(std::move(baseURL))
    , m_model(std::move(model))
{}

std::optional<QUrl> OpenAICompatibleProvider::endpoint() const
{
    QString base = HostedAPI::trimBlanks(m_baseURL);
    if (base.isEmpty() || m_model.isEmpty())
        return std::nullopt;
    // One slash goes, so that a base ending in "/v1/" gives "/v1/chat/completions"; with "/v1//"
    // one slash stays and the path has two in a row.
    if (base.endsWith(u'/'))
        base.chop(1);
    // Strict parsing makes a malformed base invalid, where Qt's default tolerant mode would try to
    // correct it.
    const QUrl url(base + QStringLiteral("/chat/completions"), QUrl::StrictMode);
    if (!url.isValid())
        return std::nullopt;
    return url;
}

APIRequest OpenAICompatibleProvider::request(bool stream, const QString &system, const QString &user) const
{
    const std::optional<QUrl> url = endpoint();
    if (!url)
        throw APIError::notConfigured(client());
    APIRequest request{post(*url), {}};
    // A key barred from this address is left out without an error, and the request is still built.
    if (!apiKey().isEmpty() && keyMayTravel(*url))
        request.request.setRawHeader("Authorization", "Bearer " + apiKey().toUtf8());
    request.body = HostedAPI::compactJSON({
        {QStringLiteral("model"), m_model},
        {QStringLiteral("stream"), stream},
        {QStringLiteral("messages"),
         QJsonArray{message(QStringLiteral("system"), system), message(QStringLiteral("user"), user)}},
    });
    return request;
}

QString OpenAICompatibleProvider::replyText(const QJsonObject &body)
{
    return firstChoice(body).value(u"message").toObject().value(u"content").toString();
}

HostedAPI::EventStep OpenAICompatibleProvider::streamEvent(const QString &payload)
{
    // The end marker is not JSON, so it has to be caught before parsing, which would find no
    // object in it and skip it.
    if (payload == u"[DONE]")
        return {.end = true};
    const std::optional<QJsonObject> object = HostedAPI::jsonObject(payload);
    if (!object)
        return {};
    if (const std::optional<QString> message = HostedAPI::errorMessage(*object))
        throw APIError::http(kOpenAICompatible, 200, *message);
    const QJsonObject choice = firstChoice(*object);
    HostedAPI::EventStep step;
    const QString content = choice.value(u"delta").toObject().value(u"content").toString();
    if (!content.isEmpty())
        step.texts.append(content);
    // Chunks before the last usually carry null here, which does not count; a string such as
    // "stop" does, and text in the same event is still passed on.
    step.finished = choice.value(u"finish_reason").isString();
    return step;
}

namespace {

// The OpenAI API itself.
const BackendProvider::Registration openAIRegistration{
    u"openAIAPI",
    {
        .host = "https://api.openai.com",
        .make = [](const ProviderParts &p) -> BackendProvider::Provider {
            return std::make_unique<OpenAICompatibleProvider>(*p.network, onHost(p.address, u"/v1"), p.key, p.model,
                                                              HostedAPI::idleTimeout, APIError::Client::OpenAI);
        },
        .unavailable = hostedReadiness,
    },
};

// A server of the user's at the address the settings give.
const BackendProvider::Registration compatibleRegistration{
    u"openAICompatible",
    {
        .addressSetting = &AppSettings::apiBaseURL,
        .make = [](const ProviderParts &p) -> BackendProvider::Provider {
            return std::make_unique<OpenAICompatibleProvider>(*p.network, p.address, p.key, p.model);
        },
        // The client's own rule: an address that parses, and a model.
        .unavailable = [](const Readiness &r) -> std::optional<QString> {
            // A throwaway provider applies the same URL rule as a real request; the key plays no
            // part in it and is left empty. The trimmed test goes further: a model of blanks only
            // passes endpoint() but is turned down here.
            if (OpenAICompatibleProvider(*r.network, r.address, QString(), r.model).endpoint()
                && !r.model.trimmed().isEmpty())
                return std::nullopt;
            return Tr::tr("%1 の接続先(base URL)かモデルが設定されていません").arg(r.backend.label());
        },
    },
};

} // namespace

} // namespace tovra
