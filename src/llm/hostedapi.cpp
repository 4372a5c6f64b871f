/*
 * Sends the hosted clients' requests and turns the answers into text. stream() and complete() both
 * go through prepare(), which builds the request while the provider still exists and packs all a
 * call needs into a Call; the static coroutines pumpEvents and fetchText then work from that
 * alone. A stream's bytes pass as lines into EventData, whose joined payloads go to the client's
 * event rule, whose texts go to the writer. Server messages have the key taken out before they
 * enter an error.
 */
#include "llm/hostedapi.h"

#include "llm/llmerror.h"
#include "llm/replystream.h"

#include "core/async/timeout.h"
#include "core/text/wellformedtext.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QNetworkAccessManager>

#include <exception>
#include <memory>
#include <utility>

namespace tovra {

namespace HostedAPI {

namespace {

// The category takes in U+00A0 and U+3000 but not the line and paragraph separators, which have
// categories of their own.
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
    // Stopping at `begin` makes a text of blanks alone come out empty.
    while (end > begin && isBlank(text.at(end - 1)))
        --end;
    return text.mid(begin, end - begin);
}

QNetworkRequest jsonPost(const QUrl &url, std::chrono::milliseconds idleLimit)
{
    QNetworkRequest request(url);
    request.setHeader(QNetworkRequest::ContentTypeHeader, QStringLiteral("application/json"));
    // Qt counts this in milliseconds as an int and takes zero to mean no timeout.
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
    // Five is the length of "data:", so "data:  {} " gives "{}".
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

EventData::EventData(qsizetype maxBytes)
    : m_maxBytes(maxBytes)
{}

std::optional<QString> EventData::line(const QByteArray &line)
{
    // Hands the event on and clears it in one step, so the next event starts afresh: "data: a",
    // "data: b" and a blank line give "a\nb", and a second blank line gives nothing.
    if (line.isEmpty())
        return std::exchange(m_pending, std::nullopt);
    if (!line.startsWith("data:"))
        return std::nullopt;
    // Set even for an empty payload; it later decides between an incomplete and an unreadable
    // answer.
    m_sawData = true;
    const QString payload = *dataPayload(QString::fromUtf8(line));
    // Tests for presence, not for content: after a bare "data:" the pending text is empty but
    // there, so "data: x" makes it "\nx".
    if (m_pending) {
        *m_pending += u'\n';
        *m_pending += payload;
    } else {
        m_pending = payload;
    }
    // The line limit alone would not do, since an event may be made of endlessly many short lines.
    if (m_pending->size() > m_maxBytes)
        throw ReplyError::lineTooLong(m_maxBytes);
    return std::nullopt;
}

std::optional<QString> EventData::finish()
{
    return std::exchange(m_pending, std::nullopt);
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
    // Whatever building the request throws is kept, so that stream() and complete() report it
    // through their results instead of throwing at the caller.
    try {
        call.request = request(stream, system, user);
    } catch (...) {
        call.failure = std::current_exception();
    }
    return call;
}

TextStream HostedProvider::stream(const QString &system, const QString &user) const
{
    // The capture runs prepare() at once, inside stream(), so the producer never touches the
    // provider.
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
        // Only the HTTP kind is rebuilt with its text cleaned of the key; other kinds go on
        // unchanged.
        if (error.kind() != APIError::Kind::HTTP)
            throw;
        throw APIError::http(error.client(), error.status(), withoutSecret(error.text(), secret));
    }
}

} // namespace

namespace {

// Reads the start of a refused answer's body into `body`, up to HostedAPI::maxRefusalBytes.
Task<void> readRefusal(ReplyStream *reply, std::shared_ptr<QByteArray> body)
{
    // The size is checked before each read, so the last one may go past the limit; the caller cuts
    // the surplus. The body is shared with the caller, which keeps what came when the read is
    // timed out.
    while (body->size() < HostedAPI::maxRefusalBytes) {
        const QByteArray bytes = co_await reply->read();
        if (bytes.isEmpty())
            co_return;
        *body += bytes;
    }
}

} // namespace

Task<void> HostedProvider::pumpEvents(Call call, TextStream::Writer out)
{
    // Rethrown before the post, so a request that could not be built sends nothing.
    if (call.failure)
        std::rethrow_exception(call.failure);
    ReplyStream reply(call.network->post(call.request.request, call.request.body), HostedAPI::maxStreamBytes,
                      call.secret);
    co_await reply.waitForHead();
    const std::optional<int> status = reply.status();
    if (status != 200)
        reply.checkTransfer(); // no answer at all, or a refused redirection: the transfer's own failure
    if (status.value_or(-1) != 200) {
        // What the server says of the refusal, as much of it as comes soon.
        auto body = std::make_shared<QByteArray>();
        try {
            co_await withTimeout(HostedAPI::refusalReadSeconds, readRefusal(&reply, body));
        } catch (const LLMError &) {
            // A cut or broken body: what came stands.
        } catch (const TimeoutError &) {
            // A trickling body: what came stands.
        }
        throw APIError::http(call.client, status.value_or(-1),
                             HostedAPI::serverMessage(body->left(HostedAPI::maxRefusalBytes), call.secret),
                             HostedAPI::serverOf(call.request.request.url()));
    }

    HostedAPI::EventData events(LineSplitter::defaultMaxLineBytes);
    bool whole = false;
    bool ended = false;
    // The texts become records' texts, so a lone surrogate of the server's JSON ("\ud800") is
    // made U+FFFD; a high one at the end of a text waits for the next, which may begin with its
    // partner.
    QString pending;
    auto event = [&call, &out, &whole, &ended, &pending](const QString &payload) {
        const HostedAPI::EventStep step = ruleStep(call.eventRule, payload, call.secret);
        for (const QString &text : step.texts) {
            QString joined = std::exchange(pending, QString()) + text;
            if (!joined.isEmpty() && joined.back().isHighSurrogate()) {
                pending = joined.back();
                joined.chop(1);
            }
            if (!joined.isEmpty())
                out.send(wellFormedText(std::move(joined)));
        }
        // `whole` stays set once reached, so a later event without a finish mark does not undo it.
        whole = whole || step.finished || step.end;
        ended = step.end;
    };
    std::function<bool(const QByteArray &)> line = [&events, &event, &ended](const QByteArray &bytes) {
        if (const std::optional<QString> data = events.line(bytes))
            event(*data);
        return !ended;
    };
    co_await reply.readLines(std::move(line));
    // The body may stop without a closing blank line; its last event still counts, unless the rule
    // has already ended the stream.
    if (!ended) {
        if (const std::optional<QString> data = events.finish())
            event(*data);
    }
    // No partner can come any more, so the half held back goes out as U+FFFD.
    if (!pending.isEmpty())
        out.send(wellFormedText(std::move(pending)));
    // By now the texts have been sent, so a reader may hold part of an answer when this failure
    // arrives.
    if (!whole)
        throw events.sawData() ? ReplyError::incomplete() : ReplyError::unreadable();
}

Task<QString> HostedProvider::fetchText(Call call)
{
    if (call.failure)
        std::rethrow_exception(call.failure);
    ReplyStream reply(call.network->post(call.request.request, call.request.body), HostedAPI::maxReplyBytes,
                      call.secret);
    // Read in full before the status is looked at, because a refusal's body holds the server's
    // message.
    const QByteArray body = co_await reply.readAll();
    const std::optional<int> status = reply.status();
    // A missing status also differs from 200, and is reported as -1.
    if (status != 200)
        throw APIError::http(call.client, status.value_or(-1), HostedAPI::serverMessage(body, call.secret),
                             HostedAPI::serverOf(call.request.request.url()));

    QJsonParseError parsed;
    const QJsonDocument document = QJsonDocument::fromJson(body, &parsed);
    if (parsed.error != QJsonParseError::NoError || !document.isObject())
        throw ReplyError::unreadable();
    const QJsonObject object = document.object();
    // Checked before the reply rule, which might find no text in such an object and pass it off as
    // an empty answer.
    if (const std::optional<QString> message = HostedAPI::errorMessage(object))
        throw APIError::http(call.client, 200, withoutSecret(*message, call.secret));
    co_return wellFormedText(call.replyRule(object));
}

} // namespace tovra
