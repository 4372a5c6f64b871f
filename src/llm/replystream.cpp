#include "llm/replystream.h"

#include "llm/llmerror.h"

#include <QNetworkReply>

namespace tovra {

// Wakes the reading task on anything that may let it go on: the head, more bytes, the end.
class ReplyActivity : public QObject
{
    Q_OBJECT

public:
    explicit ReplyActivity(QNetworkReply *reply)
    {
        connect(reply, &QNetworkReply::metaDataChanged, this, &ReplyActivity::happened);
        connect(reply, &QNetworkReply::readyRead, this, &ReplyActivity::happened);
        connect(reply, &QNetworkReply::finished, this, &ReplyActivity::happened);
    }

Q_SIGNALS:
    void happened();
};

namespace {

// Failures of the connection or the protocol, as opposed to the codes Qt derives from an HTTP
// status (content errors, 4xx and 5xx answers), which still are answers.
bool isTransferFailure(QNetworkReply::NetworkError code, bool hasStatus)
{
    if (code == QNetworkReply::NoError)
        return false;
    if (!hasStatus)
        return true;
    return code < QNetworkReply::ContentAccessDenied || code == QNetworkReply::ProtocolUnknownError
        || code == QNetworkReply::ProtocolFailure;
}

} // namespace

ReplyStream::ReplyStream(QNetworkReply *reply, QString secret)
    : m_reply(reply)
    , m_activity(std::make_unique<ReplyActivity>(reply))
    , m_secret(std::move(secret))
{}

ReplyStream::~ReplyStream()
{
    m_activity.reset();
    if (m_reply->isRunning())
        m_reply->abort();
    m_reply->deleteLater();
}

std::optional<int> ReplyStream::status() const
{
    const QVariant status = m_reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    if (!status.isValid())
        return std::nullopt;
    return status.toInt();
}

Task<void> ReplyStream::waitForActivity()
{
    co_await nextSignal(m_activity.get(), &ReplyActivity::happened);
}

Task<void> ReplyStream::waitForHead()
{
    while (!m_reply->isFinished()) {
        const std::optional<int> code = status();
        // A redirection that Qt follows is not the answer yet.
        if (code && (*code < 300 || *code >= 400))
            co_return;
        co_await waitForActivity();
    }
}

Task<QByteArray> ReplyStream::read()
{
    while (true) {
        if (m_reply->bytesAvailable() > 0)
            co_return m_reply->readAll();
        if (m_reply->isFinished()) {
            checkTransfer();
            co_return QByteArray();
        }
        co_await waitForActivity();
    }
}

Task<QByteArray> ReplyStream::readAll()
{
    while (!m_reply->isFinished())
        co_await waitForActivity();
    checkTransfer();
    co_return m_reply->readAll();
}

void ReplyStream::checkTransfer() const
{
    if (isTransferFailure(m_reply->error(), status().has_value()))
        throw TransferError(m_reply->error(), withoutSecret(m_reply->errorString(), m_secret));
}

} // namespace tovra

#include "replystream.moc"
