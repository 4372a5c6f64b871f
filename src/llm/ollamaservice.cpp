#include "llm/ollamaservice.h"

#include "llm/hostedapi.h"
#include "llm/llmerror.h"
#include "llm/replystream.h"

#include "core/async/timeout.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkRequest>

#include <algorithm>
#include <memory>

namespace tovra::OllamaService {

namespace {

QNetworkRequest tagsRequest(const QUrl &base)
{
    QNetworkRequest request(endpoint(base, QStringLiteral("api/tags")));
    OwnedReply::keepToOrigin(request);
    return request;
}

// Whether a body is what Ollama's "api/tags" answers: a JSON object with a "models" array, or
// Ollama's error object ({"error": "…"}). A page or any other text is another server's.
bool isOllamaAnswer(const QByteArray &body)
{
    QJsonParseError parsed;
    const QJsonDocument document = QJsonDocument::fromJson(body, &parsed);
    if (parsed.error != QJsonParseError::NoError || !document.isObject())
        return false;
    const QJsonObject object = document.object();
    return object.value(u"models").isArray() || object.value(u"error").isString();
}

Task<bool> answersAsOllama(QNetworkAccessManager *network, QUrl base)
{
    // A failed transfer leaves no status.
    ReplyStream reply(network->get(tagsRequest(base)), HostedAPI::maxReplyBytes);
    co_await reply.waitForHead();
    if (reply.status() != 200)
        co_return false;
    const QByteArray body = co_await reply.readAll();
    co_return isOllamaAnswer(body);
}

Task<QByteArray> tagsBody(QNetworkAccessManager *network, QUrl base)
{
    ReplyStream reply(network->get(tagsRequest(base)), HostedAPI::maxReplyBytes);
    co_return co_await reply.readAll();
}

QStringList namesIn(const QByteArray &body)
{
    QStringList names;
    for (const QJsonValue &model : QJsonDocument::fromJson(body).object().value(u"models").toArray()) {
        const QJsonValue name = model.toObject().value(u"name");
        if (name.isString())
            names.append(name.toString());
    }
    return names;
}

// What one request of the list found: whether its head said 200, and the body once read whole.
struct TagsAnswer
{
    bool answered = false;
    bool whole = false;
    QByteArray body;
};

Task<void> readTags(QNetworkAccessManager *network, QUrl base, std::shared_ptr<TagsAnswer> answer)
{
    ReplyStream reply(network->get(tagsRequest(base)), HostedAPI::maxReplyBytes);
    co_await withTimeout(probeTimeoutSeconds, reply.waitForHead());
    if (reply.status() != 200)
        co_return;
    answer->answered = true;
    answer->body = co_await reply.readAll();
    answer->whole = true;
}

} // namespace

std::optional<QUrl> nativeBase(const QString &apiBaseURL)
{
    QString base = HostedAPI::trimBlanks(apiBaseURL);
    if (base.isEmpty())
        return std::nullopt;
    if (base.endsWith(u'/'))
        base.chop(1);
    if (base.endsWith(u"/v1"))
        base.chop(3);
    const QUrl url(base, QUrl::StrictMode);
    if (!url.isValid())
        return std::nullopt;
    return url;
}

QUrl endpoint(const QUrl &base, const QString &path)
{
    QUrl url = base;
    const QString basePath = url.path();
    url.setPath(basePath.endsWith(u'/') ? basePath + path : basePath + u'/' + path);
    return url;
}

Task<bool> isRunning(QNetworkAccessManager *network, QUrl base)
{
    try {
        co_return co_await withTimeout(probeTimeoutSeconds, answersAsOllama(network, std::move(base)));
    } catch (const LLMError &) {
        co_return false;
    } catch (const TimeoutError &) {
        co_return false;
    }
}

Task<QStringList> installedModels(QNetworkAccessManager *network, QUrl base)
{
    QByteArray body;
    try {
        body = co_await withTimeout(listTimeoutSeconds, tagsBody(network, std::move(base)));
    } catch (const LLMError &) {
        co_return QStringList();
    } catch (const TimeoutError &) {
        co_return QStringList();
    }
    co_return namesIn(body);
}

bool lists(const QStringList &names, const QString &model)
{
    const QString tagged = model + u':';
    return std::any_of(names.begin(), names.end(),
                       [&](const QString &name) { return name == model || name.startsWith(tagged); });
}

Task<bool> isInstalled(QNetworkAccessManager *network, QString model, QUrl base)
{
    const QStringList names = co_await installedModels(network, std::move(base));
    co_return lists(names, model);
}

Task<std::optional<QStringList>> listedModels(QNetworkAccessManager *network, QUrl base)
{
    auto answer = std::make_shared<TagsAnswer>();
    try {
        co_await withTimeout(listTimeoutSeconds, readTags(network, std::move(base), answer));
    } catch (const LLMError &) {
        // A head without 200 or a body cut, too large or refused: what was found stands.
    } catch (const TimeoutError &) {
        // No head within the probe's limit, or no whole body within the list's.
    }
    // A whole body of another form is another server's answer.
    if (!answer->answered || (answer->whole && !isOllamaAnswer(answer->body)))
        co_return std::nullopt;
    co_return namesIn(answer->body);
}

} // namespace tovra::OllamaService
