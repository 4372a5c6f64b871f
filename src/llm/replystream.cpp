#include "llm/replystream.h"

#include "llm/llmerror.h"

#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QUrl>

namespace tovra {

// Wakes the reading task on anything that may let it go on: the head, more bytes, the end. It
// also decides the redirections of a request made with keepToOrigin().
class ReplyActivity : public QObject
{
    Q_OBJECT

public:
    explicit ReplyActivity(QNetworkReply *reply)
        : m_origin(reply->url())
        , m_keepsBody(reply->operation() != QNetworkAccessManager::GetOperation
                      && reply->operation() != QNetworkAccessManager::HeadOperation
                      && reply->operation() != QNetworkAccessManager::DeleteOperation)
    {
        connect(reply, &QNetworkReply::metaDataChanged, this, &ReplyActivity::happened);
        connect(reply, &QNetworkReply::readyRead, this, &ReplyActivity::happened);
        connect(reply, &QNetworkReply::finished, this, &ReplyActivity::happened);
        // The reply goes with its manager: the waiting task learns it at once.
        connect(reply, &QObject::destroyed, this, &ReplyActivity::happened);
        if (reply->request().attribute(QNetworkRequest::RedirectPolicyAttribute).toInt()
            == QNetworkRequest::UserVerifiedRedirectPolicy) {
            connect(reply, &QNetworkReply::redirected, this,
                    [this, reply](const QUrl &target) { decide(reply, reply->url().resolved(target)); });
        }
    }

    std::optional<int> refusedRedirect() const { return m_refused; }

Q_SIGNALS:
    void happened();

private:
    void decide(QNetworkReply *reply, const QUrl &target)
    {
        // The operation is taken from the request as it was sent: by the time Qt asks, it has
        // already turned a POST answered with 301 to 303 into a GET.
        const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
        if (ReplyStream::mayFollow(m_origin, target, status, m_keepsBody)) {
            Q_EMIT reply->redirectAllowed();
            return;
        }
        m_refused = status;
        reply->abort();
    }

    QUrl m_origin;
    bool m_keepsBody;
    std::optional<int> m_refused;
};

namespace {

int portOf(const QUrl &url)
{
    if (url.scheme() == u"https")
        return url.port(443);
    if (url.scheme() == u"http")
        return url.port(80);
    return url.port();
}

// Failures of the connection or the protocol, as opposed to the codes Qt derives from an HTTP
// status (4xx and 5xx answers), which still are answers.
bool isConnectionFailure(QNetworkReply::NetworkError code)
{
    return code < QNetworkReply::ContentAccessDenied || code == QNetworkReply::ProtocolUnknownError
        || code == QNetworkReply::ProtocolFailure;
}

} // namespace

ReplyStream::ReplyStream(QNetworkReply *reply, QString secret)
    : m_reply(reply)
    , m_activity(std::make_unique<ReplyActivity>(reply))
    , m_secret(std::move(secret))
    , m_idleLimit(reply->request().transferTimeout())
{}

ReplyStream::~ReplyStream()
{
    m_activity.reset();
    if (!m_reply)
        return;
    if (m_reply->isRunning())
        m_reply->abort();
    m_reply->deleteLater();
}

void ReplyStream::keepToOrigin(QNetworkRequest &request)
{
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::UserVerifiedRedirectPolicy);
}

bool ReplyStream::mayFollow(const QUrl &from, const QUrl &to, int status, bool keepsBody)
{
    const bool keepsMethod = status == 307 || status == 308;
    const bool redirection = keepsMethod || status == 301 || status == 302 || status == 303;
    if (!redirection || (keepsBody && !keepsMethod))
        return false;
    if (!to.isValid() || to.isRelative() || to.host().isEmpty())
        return false;
    return to.scheme() == from.scheme() && to.host().compare(from.host(), Qt::CaseInsensitive) == 0
        && portOf(to) == portOf(from);
}

QNetworkReply &ReplyStream::reply() const
{
    if (!m_reply)
        throw TransferError(QNetworkReply::OperationCanceledError, QStringLiteral("Operation canceled"));
    return *m_reply;
}

std::optional<int> ReplyStream::status() const
{
    if (!m_reply)
        return std::nullopt;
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
    while (!reply().isFinished()) {
        const std::optional<int> code = status();
        // A redirection that is being followed is not the answer yet.
        if (code && (*code < 300 || *code >= 400))
            co_return;
        co_await waitForActivity();
    }
}

Task<QByteArray> ReplyStream::read()
{
    while (true) {
        QNetworkReply &current = reply();
        if (current.bytesAvailable() > 0)
            co_return current.readAll();
        if (current.isFinished()) {
            checkTransfer();
            co_return QByteArray();
        }
        co_await waitForActivity();
    }
}

Task<QByteArray> ReplyStream::readAll(qsizetype maxBytes)
{
    QByteArray body;
    while (true) {
        const QByteArray bytes = co_await read();
        if (bytes.isEmpty())
            co_return body;
        if (bytes.size() > maxBytes - body.size())
            throw ReplyError::tooLarge(maxBytes);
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
    if (const std::optional<int> refused = m_activity ? m_activity->refusedRedirect() : std::nullopt)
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

#include "replystream.moc"
