#include "llm/hostedapi.h"

#include "llm/linesplitter.h"
#include "llm/replystream.h"

#include <QJsonDocument>
#include <QNetworkAccessManager>
#include <QStringDecoder>

namespace tovra::HostedAPI {

namespace {

bool isBlank(QChar c)
{
    return c == u'\t' || c.category() == QChar::Separator_Space;
}

// A rule's error may quote the server, which may quote the key.
EventStep ruleStep(const EventRule &rule, const QString &payload, const QString &secret)
{
    try {
        return rule(payload);
    } catch (const APIError &error) {
        if (error.kind() != APIError::Kind::HTTP)
            throw;
        throw APIError::http(error.client(), error.status(), withoutSecret(error.text(), secret));
    }
}

Task<void> pumpEvents(QNetworkAccessManager *network, std::function<APIRequest()> build, APIError::Client client,
                      QString secret, EventRule rule, TextStream::Writer out)
{
    const APIRequest request = build();
    ReplyStream reply(network->post(request.request, request.body), secret);
    co_await reply.waitForHead();
    const std::optional<int> status = reply.status();
    if (!status)
        reply.checkTransfer(); // no answer at all: the transfer's own failure
    if (status.value_or(-1) != 200)
        throw APIError::http(client, status.value_or(-1), QStringLiteral("ストリーム開始失敗"));

    LineSplitter splitter;
    while (true) {
        const QByteArray bytes = co_await reply.read();
        const QList<QByteArray> lines = bytes.isEmpty() ? splitter.finish() : splitter.feed(bytes);
        for (const QByteArray &line : lines) {
            const std::optional<QString> payload = dataPayload(QString::fromUtf8(line));
            if (!payload)
                continue;
            const EventStep step = ruleStep(rule, *payload, secret);
            for (const QString &text : step.texts)
                out.send(text);
            if (step.end)
                co_return;
        }
        if (bytes.isEmpty())
            co_return;
    }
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

QNetworkRequest jsonPost(const QUrl &url)
{
    QNetworkRequest request(url);
    request.setHeader(QNetworkRequest::ContentTypeHeader, QStringLiteral("application/json"));
    request.setTransferTimeout(transferTimeoutMs);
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

QString strictUTF8(const QByteArray &bytes)
{
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    QString text = decoder(bytes);
    if (decoder.hasError())
        return {};
    return text;
}

Task<QByteArray> fetchReply(QNetworkAccessManager *network, APIRequest request, APIError::Client client, QString secret)
{
    ReplyStream reply(network->post(request.request, request.body), secret);
    QByteArray body = co_await reply.readAll();
    const std::optional<int> status = reply.status();
    if (status == 200)
        co_return body;
    throw APIError::http(client, status.value_or(-1), withoutSecret(strictUTF8(body), secret));
}

Task<QString> fetchReplyText(QNetworkAccessManager *network, std::function<APIRequest()> build, APIError::Client client,
                             QString secret, std::function<QString(const QJsonObject &)> text)
{
    APIRequest request = build();
    const QByteArray body = co_await fetchReply(network, std::move(request), client, std::move(secret));
    co_return text(QJsonDocument::fromJson(body).object());
}

TextStream openEventStream(QNetworkAccessManager *network, std::function<APIRequest()> build, APIError::Client client,
                           QString secret, EventRule rule)
{
    auto producer = [network, build = std::move(build), client, secret = std::move(secret),
                     rule = std::move(rule)](TextStream::Writer out) {
        return pumpEvents(network, build, client, secret, rule, std::move(out));
    };
    return TextStream::start(producer);
}

} // namespace tovra::HostedAPI
