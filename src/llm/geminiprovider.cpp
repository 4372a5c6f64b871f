/*
 * Builds the requests of the Gemini generate-content API and reads its answers; sending and
 * receiving are left to HostedProvider. The base class calls request() once for each call, then
 * hands every event's payload to streamEvent or the whole reply's object to replyText. Both
 * readers collect their text through texts(), so streamed and whole answers are walked alike. The
 * registration at the end ties the client to its backend id, host and readiness check.
 */
#include "llm/geminiprovider.h"

#include "llm/providerregistry.h"

#include <QJsonArray>

namespace tovra {

// The texts this client's errors are described with.
const APIError::Client APIError::Client::Gemini{
    QT_TRANSLATE_NOOP("Tovra", "Gemini API エラー(%1): %2"),
    QT_TRANSLATE_NOOP("Tovra", "Gemini API キー/モデルが未設定です(設定 > AI)。"),
    QT_TRANSLATE_NOOP("Tovra", "Google Gemini API"),
    false,
};

namespace {

const APIError::Client &kGemini = APIError::Client::Gemini;

// The shape {"parts":[{"text":…}]}, shared by the user's content and the system instruction.
QJsonObject textParts(const QString &text)
{
    return QJsonObject{{QStringLiteral("parts"), QJsonArray{QJsonObject{{QStringLiteral("text"), text}}}}};
}

} // namespace

// Both rules are static functions passed as plain pointers, so a running call can still use them
// once the provider is gone.
GeminiProvider::GeminiProvider(QNetworkAccessManager &network, QString apiKey, QString model, QString base,
                               std::chrono::milliseconds idleTimeout)
    : HostedProvider(network, kGemini, std::move(apiKey), &GeminiProvider::streamEvent, &GeminiProvider::replyText,
                     idleTimeout)
    , m_model(std::move(model))
    , m_base(std::move(base))
{}

std::optional<QUrl> GeminiProvider::url(bool stream) const
{
    if (apiKey().isEmpty() || m_model.isEmpty())
        return std::nullopt;
    const QString method =
        stream ? QStringLiteral(":streamGenerateContent?alt=sse") : QStringLiteral(":generateContent");
    // Strict mode refuses a model name with, say, a space in it, where the tolerant mode would
    // quietly escape it and ask for another path.
    const QUrl url(m_base + m_model + method, QUrl::StrictMode);
    if (!url.isValid())
        return std::nullopt;
    return url;
}

APIRequest GeminiProvider::request(bool stream, const QString &system, const QString &user) const
{
    const std::optional<QUrl> target = url(stream);
    // HostedProvider::prepare catches this, so the caller meets it through the stream or the task.
    if (!target)
        throw APIError::notConfigured(kGemini);
    APIRequest request{post(*target), bodyData(system, user)};
    request.request.setRawHeader("x-goog-api-key", apiKey().toUtf8());
    return request;
}

QByteArray GeminiProvider::bodyData(const QString &system, const QString &user)
{
    QJsonObject content = textParts(user);
    content.insert(QStringLiteral("role"), QStringLiteral("user"));
    QJsonObject body{{QStringLiteral("contents"), QJsonArray{content}}};
    // Without a system text the member is left out altogether.
    if (!system.isEmpty())
        body.insert(QStringLiteral("systemInstruction"), textParts(system));
    return HostedAPI::compactJSON(body);
}

QStringList GeminiProvider::texts(const QJsonObject &answer)
{
    QStringList texts;
    // Missing or mistyped members read as empty arrays and objects, so an answer without
    // candidates gives an empty list.
    for (const QJsonValue &candidate : answer.value(u"candidates").toArray()) {
        const QJsonArray parts = candidate.toObject().value(u"content").toObject().value(u"parts").toArray();
        for (const QJsonValue &part : parts) {
            const QJsonValue text = part.toObject().value(u"text");
            if (text.isString())
                texts.append(text.toString());
        }
    }
    return texts;
}

HostedAPI::EventStep GeminiProvider::streamEvent(const QString &payload)
{
    const std::optional<QJsonObject> answer = HostedAPI::jsonObject(payload);
    // A payload that is no JSON object is passed over, and the stream goes on without counting as
    // whole.
    if (!answer)
        return {};
    // An error can arrive inside a stream that began with status 200; it is raised before any text
    // of the same payload is taken.
    if (const std::optional<QString> message = HostedAPI::errorMessage(*answer))
        throw APIError::http(kGemini, 200, *message);
    HostedAPI::EventStep step;
    for (const QString &text : texts(*answer)) {
        if (!text.isEmpty())
            step.texts.append(text);
    }
    for (const QJsonValue &candidate : answer->value(u"candidates").toArray()) {
        // Sets `finished` and not `end`, so events after this one are still read and their texts
        // passed on.
        if (candidate.toObject().value(u"finishReason").isString())
            step.finished = true;
    }
    return step;
}

QString GeminiProvider::replyText(const QJsonObject &answer)
{
    return texts(answer).join(QString());
}

namespace {

const BackendProvider::Registration geminiRegistration{
    u"geminiAPI",
    {
        .host = "https://generativelanguage.googleapis.com",
        .make = [](const ProviderParts &p) -> BackendProvider::Provider {
            // The network is dereferenced, so the parts must carry one; the idle limit stays at
            // its default.
            return std::make_unique<GeminiProvider>(*p.network, p.key, p.model, onHost(p.address, u"/v1beta/models/"));
        },
        .unavailable = hostedReadiness,
    },
};

} // namespace

} // namespace tovra
