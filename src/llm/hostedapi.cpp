#include "llm/hostedapi.h"

#include "llm/llmerror.h"
#include "llm/replystream.h"

#include "core/text/wellformedtext.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QNetworkAccessManager>
#include <QStringDecoder>

#include <exception>
#include <utility>

namespace tovra {

namespace HostedAPI {

namespace {

bool isBlank(QChar c)
{
    return c == u'\t' || c.category() == QChar::Separator_Space;
}

} // namespace

QString trimBlanks(const QString &text)
{
    qsizetype begin = 0;
    qsizetype end = text.size();
    while (begin < end && isBlank(text.at(begin)))
        ++begin;
    while (end > begin && isBlank(text.at(end - 1)))
        --end;
    return text.mid(begin, end - begin);
}

QNetworkRequest jsonPost(const QUrl &url, std::chrono::milliseconds idleLimit)
{
    QNetworkRequest request(url);
    request.setHeader(QNetworkRequest::ContentTypeHeader, QStringLiteral("application/json"));
    request.setTransferTimeout(int(idleLimit.count()));
    OwnedReply::keepToOrigin(request);
    return request;
}

QByteArray compactJSON(const QJsonObject &object)
{
    return QJsonDocument(object).toJson(QJsonDocument::Compact);
}

std::optional<QString> dataPayload(const QString &line)
{
    if (!line.startsWith(u"data:"))
        return std::nullopt;
    return trimBlanks(line.mid(5));
}

std::optional<QJsonObject> jsonObject(const QString &payload)
{
    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(payload.toUtf8(), &error);
    if (error.error != QJsonParseError::NoError || !document.isObject())
        return std::nullopt;
    return document.object();
}

std::optional<QString> errorMessage(const QJsonObject &object)
{
    const QJsonValue error = object.value(u"error");
    if (error.isUndefined() || error.isNull())
        return std::nullopt;
    if (error.isString())
        return error.toString();
    if (const QJsonValue message = error.toObject().value(u"message"); message.isString())
        return message.toString();
    if (error.isObject())
        return QString::fromUtf8(QJsonDocument(error.toObject()).toJson(QJsonDocument::Compact));
    if (error.isArray())
        return QString::fromUtf8(QJsonDocument(error.toArray()).toJson(QJsonDocument::Compact));
    return error.toVariant().toString();
}

QString strictUTF8(const QByteArray &bytes)
{
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    QString text = decoder(bytes);
    if (decoder.hasError())
        return {};
    return text;
}

} // namespace HostedAPI

// What one call needs once the provider may be gone: the request (or why it could not be built)
// and the rules.
struct HostedProvider::Call
{
    QNetworkAccessManager *network;
    APIError::Client client;
    QString secret;
    HostedAPI::EventRule eventRule;
    HostedAPI::ReplyRule replyRule;
    APIRequest request;
    std::exception_ptr failure;
};

HostedProvider::HostedProvider(QNetworkAccessManager &network, APIError::Client client, QString apiKey,
                               HostedAPI::EventRule eventRule, HostedAPI::ReplyRule replyRule,
                               std::chrono::milliseconds idleTimeout)
    : m_network(&network)
    , m_client(client)
    , m_apiKey(std::move(apiKey))
    , m_eventRule(eventRule)
    , m_replyRule(replyRule)
    , m_idleTimeout(idleTimeout)
{}

QNetworkRequest HostedProvider::post(const QUrl &url) const
{
    return HostedAPI::jsonPost(url, m_idleTimeout);
}

HostedProvider::Call HostedProvider::prepare(bool stream, const QString &system, const QString &user) const
{
    Call call{m_network, m_client, m_apiKey, m_eventRule, m_replyRule, {}, {}};
    try {
        call.request = request(stream, system, user);
    } catch (...) {
        call.failure = std::current_exception();
    }
    return call;
}

TextStream HostedProvider::stream(const QString &system, const QString &user) const
{
    auto producer = [call = prepare(true, system, user)](TextStream::Writer out) {
        return pumpEvents(call, std::move(out));
    };
    return TextStream::start(producer);
}

Task<QString> HostedProvider::complete(QString system, QString user) const
{
    return fetchText(prepare(false, system, user));
}

namespace {

// A rule's error may quote the server, which may quote the key.
HostedAPI::EventStep ruleStep(HostedAPI::EventRule rule, const QString &payload, const QString &secret)
{
    try {
        return rule(payload);
    } catch (const APIError &error) {
        if (error.kind() != APIError::Kind::HTTP)
            throw;
        throw APIError::http(error.client(), error.status(), withoutSecret(error.text(), secret));
    }
}

} // namespace

Task<void> HostedProvider::pumpEvents(Call call, TextStream::Writer out)
{
    if (call.failure)
        std::rethrow_exception(call.failure);
    ReplyStream reply(call.network->post(call.request.request, call.request.body), HostedAPI::maxStreamBytes,
                      call.secret);
    co_await reply.waitForHead();
    const std::optional<int> status = reply.status();
    if (status != 200)
        reply.checkTransfer(); // no answer at all, or a refused redirection: the transfer's own failure
    if (status.value_or(-1) != 200)
        throw APIError::http(call.client, status.value_or(-1), QStringLiteral("ストリーム開始失敗"));

    bool anyData = false;
    bool whole = false;
    // The texts become records' texts, so a lone surrogate of the server's JSON ("\ud800") is
    // made U+FFFD; a high one at the end of a text waits for the next, which may begin with its
    // partner.
    QString pending;
    std::function<bool(const QByteArray &)> line = [&call, &out, &anyData, &whole, &pending](const QByteArray &bytes) {
        if (!bytes.startsWith("data:"))
            return true;
        anyData = true;
        const std::optional<QString> payload = HostedAPI::dataPayload(QString::fromUtf8(bytes));
        const HostedAPI::EventStep step = ruleStep(call.eventRule, *payload, call.secret);
        for (const QString &text : step.texts) {
            QString joined = std::exchange(pending, QString()) + text;
            if (!joined.isEmpty() && joined.back().isHighSurrogate()) {
                pending = joined.back();
                joined.chop(1);
            }
            if (!joined.isEmpty())
                out.send(wellFormedText(std::move(joined)));
        }
        whole = whole || step.finished || step.end;
        return !step.end;
    };
    co_await reply.readLines(std::move(line));
    if (!pending.isEmpty())
        out.send(wellFormedText(std::move(pending)));
    if (!whole)
        throw anyData ? ReplyError::incomplete() : ReplyError::unreadable();
}

Task<QString> HostedProvider::fetchText(Call call)
{
    if (call.failure)
        std::rethrow_exception(call.failure);
    ReplyStream reply(call.network->post(call.request.request, call.request.body), HostedAPI::maxReplyBytes,
                      call.secret);
    const QByteArray body = co_await reply.readAll();
    const std::optional<int> status = reply.status();
    if (status != 200)
        throw APIError::http(call.client, status.value_or(-1), withoutSecret(HostedAPI::strictUTF8(body), call.secret));

    QJsonParseError parsed;
    const QJsonDocument document = QJsonDocument::fromJson(body, &parsed);
    if (parsed.error != QJsonParseError::NoError || !document.isObject())
        throw ReplyError::unreadable();
    const QJsonObject object = document.object();
    if (const std::optional<QString> message = HostedAPI::errorMessage(object))
        throw APIError::http(call.client, 200, withoutSecret(*message, call.secret));
    co_return wellFormedText(call.replyRule(object));
}

} // namespace tovra
