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

namespace tovra::OllamaService {

namespace {

QNetworkRequest tagsRequest(const QUrl &base)
{
    QNetworkRequest request(endpoint(base, QStringLiteral("api/tags")));
    OwnedReply::keepToOrigin(request);
    return request;
}

Task<bool> answersHead(QNetworkAccessManager *network, QUrl base)
{
    // A failed transfer leaves no status; the head is all that is looked at.
    ReplyStream reply(network->get(tagsRequest(base)), HostedAPI::maxReplyBytes);
    co_await reply.waitForHead();
    co_return reply.status() == 200;
}

Task<QByteArray> tagsBody(QNetworkAccessManager *network, QUrl base)
{
    ReplyStream reply(network->get(tagsRequest(base)), HostedAPI::maxReplyBytes);
    co_return co_await reply.readAll();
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
        co_return co_await withTimeout(probeTimeoutSeconds, answersHead(network, std::move(base)));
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
    QStringList names;
    for (const QJsonValue &model : QJsonDocument::fromJson(body).object().value(u"models").toArray()) {
        const QJsonValue name = model.toObject().value(u"name");
        if (name.isString())
            names.append(name.toString());
    }
    co_return names;
}

Task<bool> isInstalled(QNetworkAccessManager *network, QString model, QUrl base)
{
    const QStringList names = co_await installedModels(network, std::move(base));
    const QString tagged = model + u':';
    for (const QString &name : names) {
        if (name == model || name.startsWith(tagged))
            co_return true;
    }
    co_return false;
}

} // namespace tovra::OllamaService
