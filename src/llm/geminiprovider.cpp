#include "llm/geminiprovider.h"

#include <QJsonArray>

namespace tovra {

namespace {

constexpr auto kClient = APIError::Client::Gemini;

QJsonObject textParts(const QString &text)
{
    return QJsonObject{{QStringLiteral("parts"), QJsonArray{QJsonObject{{QStringLiteral("text"), text}}}}};
}

} // namespace

GeminiProvider::GeminiProvider(QNetworkAccessManager &network, QString apiKey, QString model, QString base)
    : m_network(&network)
    , m_apiKey(std::move(apiKey))
    , m_model(std::move(model))
    , m_base(std::move(base))
{}

std::optional<QUrl> GeminiProvider::url(bool stream) const
{
    if (m_apiKey.isEmpty() || m_model.isEmpty())
        return std::nullopt;
    const QString method =
        stream ? QStringLiteral(":streamGenerateContent?alt=sse") : QStringLiteral(":generateContent");
    const QUrl url(m_base + m_model + method, QUrl::StrictMode);
    if (!url.isValid())
        return std::nullopt;
    return url;
}

APIRequest GeminiProvider::request(bool stream, const QString &system, const QString &user) const
{
    const std::optional<QUrl> target = url(stream);
    if (!target)
        throw APIError::notConfigured(kClient);
    APIRequest request{HostedAPI::jsonPost(*target), bodyData(system, user)};
    request.request.setRawHeader("x-goog-api-key", m_apiKey.toUtf8());
    return request;
}

QByteArray GeminiProvider::bodyData(const QString &system, const QString &user)
{
    QJsonObject content = textParts(user);
    content.insert(QStringLiteral("role"), QStringLiteral("user"));
    QJsonObject body{{QStringLiteral("contents"), QJsonArray{content}}};
    if (!system.isEmpty())
        body.insert(QStringLiteral("systemInstruction"), textParts(system));
    return HostedAPI::compactJSON(body);
}

QStringList GeminiProvider::texts(const QJsonObject &answer)
{
    QStringList texts;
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
    if (!answer)
        return {};
    HostedAPI::EventStep step;
    for (const QString &text : texts(*answer)) {
        if (!text.isEmpty())
            step.texts.append(text);
    }
    return step;
}

TextStream GeminiProvider::stream(const QString &system, const QString &user) const
{
    auto build = [self = *this, system, user] { return self.request(true, system, user); };
    return HostedAPI::openEventStream(m_network, build, kClient, m_apiKey, &GeminiProvider::streamEvent);
}

Task<QString> GeminiProvider::complete(QString system, QString user) const
{
    auto build = [self = *this, system = std::move(system), user = std::move(user)] {
        return self.request(false, system, user);
    };
    const auto joinedTexts = [](const QJsonObject &answer) { return texts(answer).join(QString()); };
    return HostedAPI::fetchReplyText(m_network, build, kClient, m_apiKey, joinedTexts);
}

} // namespace tovra
