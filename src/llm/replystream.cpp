#include "llm/replystream.h"

#include "llm/llmerror.h"

#include <QNetworkReply>
#include <QNetworkRequest>

namespace tovra {

namespace {

// Failures of the connection or the protocol, as opposed to the codes Qt derives from an HTTP
// status (4xx and 5xx answers), which still are answers.
bool isConnectionFailure(QNetworkReply::NetworkError code)
{
    return code < QNetworkReply::ContentAccessDenied || code == QNetworkReply::ProtocolUnknownError
        || code == QNetworkReply::ProtocolFailure;
}

TransferError replyGone()
{
    return TransferError(QNetworkReply::OperationCanceledError, QStringLiteral("Operation canceled"));
}

} // namespace

ReplyStream::ReplyStream(QNetworkReply *reply, qint64 maxBodyBytes, QString secret)
    : m_reply(reply, maxBodyBytes)
    , m_secret(std::move(secret))
    , m_idleLimit(reply->request().transferTimeout())
{}

QNetworkReply &ReplyStream::reply() const
{
    if (!m_reply.get())
        throw replyGone();
    return *m_reply.get();
}

Task<void> ReplyStream::waitForHead()
{
    try {
        co_await m_reply.waitForHead();
    } catch (const SignalSourceDestroyed &) {
        throw replyGone();
    }
}

Task<QByteArray> ReplyStream::read()
{
    QByteArray bytes;
    try {
        bytes = co_await m_reply.read();
    } catch (const ReplyTooLargeError &error) {
        throw ReplyError::tooLarge(error.limit());
    } catch (const SignalSourceDestroyed &) {
        throw replyGone();
    }
    if (bytes.isEmpty())
        checkTransfer();
    co_return bytes;
}

Task<QByteArray> ReplyStream::readAll()
{
    QByteArray body;
    while (true) {
        const QByteArray bytes = co_await read();
        if (bytes.isEmpty())
            co_return body;
        body += bytes;
    }
}

Task<void> ReplyStream::readLines(std::function<bool(const QByteArray &)> line, qsizetype maxLineBytes)
{
    LineSplitter splitter(maxLineBytes);
    while (true) {
        const QByteArray bytes = co_await read();
        const QList<QByteArray> lines = bytes.isEmpty() ? splitter.finish() : splitter.feed(bytes);
        for (const QByteArray &each : lines) {
            if (!line(each))
                co_return;
        }
        if (splitter.overflowed())
            throw ReplyError::lineTooLong(maxLineBytes);
        if (bytes.isEmpty())
            co_return;
    }
}

void ReplyStream::checkTransfer() const
{
    const QNetworkReply::NetworkError code = reply().error();
    if (code == QNetworkReply::NoError)
        return;
    if (const std::optional<int> refused = m_reply.refusedRedirect())
        throw ReplyError::redirectRefused(*refused);
    // Nothing but Qt's own timer aborts a reply that is still being read.
    if (code == QNetworkReply::OperationCanceledError && m_idleLimit.count() > 0)
        throw TransferError::idle(m_idleLimit);
    const QString message = withoutSecret(reply().errorString(), m_secret);
    const std::optional<int> answered = status();
    if (!answered || isConnectionFailure(code))
        throw TransferError(code, message);
    // A successful head followed by a body that could not be taken in (Qt's "Decompression
    // failed", for one) is no answer.
    if (*answered >= 200 && *answered < 300)
        throw ReplyError::damaged(message);
}

} // namespace tovra
