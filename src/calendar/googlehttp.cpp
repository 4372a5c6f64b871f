/*
 * Sends a single GET or form POST and returns status and body, or throws TransportError when no
 * complete answer came. Both kinds of request share one exchange, which sets the redirect policy,
 * the time limit and the size cap, so a new kind should go through it too. An HTTP error status is
 * returned, not thrown: judging it is left to the caller, who can make the body fit for a message
 * with the text helper here.
 */
#include "calendar/googlehttp.h"

#include "core/async/timeout.h"
#include "core/base/ownedreply.h"
#include "core/text/catalogue.h"

#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>

#include <optional>

namespace tovra {

TransportError::TransportError(const QString &reason)
    : MessageError(Tr::tr("通信できませんでした: %1").arg(reason))
{}

namespace GoogleHTTP {

namespace {

// The whole exchange: the head, then the body read as it arrives, up to its cap.
Task<QByteArray> readBody(OwnedReply *reply)
{
    co_return co_await reply->readAll();
}

Task<Reply> exchange(QNetworkAccessManager *network, QNetworkRequest request, std::optional<QByteArray> body,
                     qsizetype maxBytes)
{
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
    // The presence of a body selects POST, so an empty form is still posted.
    OwnedReply reply(body ? network->post(request, *body) : network->get(request), maxBytes);

    Reply answer;
    try {
        answer.body = co_await withTimeout(timeoutSeconds, readBody(&reply));
    } catch (const TimeoutError &) {
        throw TransportError(Tr::tr("%1 秒以内に応答がありませんでした").arg(timeoutSeconds));
    } catch (const ReplyTooLargeError &) {
        throw TransportError(Tr::tr("応答が大きすぎます(上限 %1 バイト)").arg(maxBytes));
    } catch (const SignalSourceDestroyed &) {
        throw TransportError(Tr::tr("接続が閉じられました"));
    }

    // Without a status no HTTP head arrived, so the reason comes from the network layer.
    const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    if (!status.isValid())
        throw TransportError(reply->errorString());
    // Qt numbers connection and proxy errors below ContentAccessDenied and errors made from HTTP
    // statuses from there on. A 404 therefore passes and is returned with its body, while a
    // connection closed halfway throws.
    if (reply->error() != QNetworkReply::NoError && reply->error() < QNetworkReply::ContentAccessDenied)
        throw TransportError(reply->errorString()); // the connection broke off during the body
    answer.status = status.toInt();
    co_return answer;
}

} // namespace

QByteArray formEncode(const QList<QPair<QString, QString>> &fields)
{
    // A value cannot break the pairs apart: the field q with "a b&c" gives "q=a%20b%26c".
    QByteArray body;
    for (const auto &[name, value] : fields) {
        if (!body.isEmpty())
            body += '&';
        body += name.toUtf8() + '=' + QUrl::toPercentEncoding(value);
    }
    return body;
}

Task<Reply> get(QNetworkAccessManager *network, QUrl url, QString bearerToken, qsizetype maxBytes)
{
    QNetworkRequest request(url);
    if (!bearerToken.isEmpty())
        request.setRawHeader("Authorization", "Bearer " + bearerToken.toUtf8());
    co_return co_await exchange(network, request, std::nullopt, maxBytes);
}

Task<Reply> postForm(QNetworkAccessManager *network, QUrl url, QByteArray body, qsizetype maxBytes)
{
    QNetworkRequest request(url);
    request.setHeader(QNetworkRequest::ContentTypeHeader, QByteArrayLiteral("application/x-www-form-urlencoded"));
    co_return co_await exchange(network, request, std::move(body), maxBytes);
}

// Secrets are replaced before the text is cut. The other way round, one lying across the limit
// would lose its end, no longer match and leave its beginning in the message.
QString readableText(const QByteArray &bytes, const QStringList &secrets)
{
    QString text = QString::fromUtf8(bytes);
    for (const QString &secret : secrets) {
        if (secret.isEmpty())
            continue;
        // Also as a form or a query would carry it.
        text.replace(QString::fromLatin1(QUrl::toPercentEncoding(secret)), QStringLiteral("…"));
        text.replace(secret, QStringLiteral("…"));
    }
    QString kept;
    kept.reserve(std::min(text.size(), maxErrorTextChars));
    for (const QChar c : std::as_const(text)) {
        if (c.category() == QChar::Other_Control || c.category() == QChar::Other_Format)
            continue;
        // A high surrogate needs room for two: with 299 characters kept it ends the text, with 298
        // both halves fit.
        if (kept.size() >= maxErrorTextChars - (c.isHighSurrogate() ? 1 : 0))
            break; // a pair of surrogates is kept whole or not at all
        kept += c;
    }
    return kept.trimmed();
}

} // namespace GoogleHTTP

} // namespace tovra
