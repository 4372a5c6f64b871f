#include "core/base/ownedreply.h"

#include "core/async/timeout.h"

#include <QHostAddress>
#include <QNetworkAccessManager>
#include <QNetworkRequest>
#include <QUrl>

namespace tovra {

// Wakes the reader on anything that may let it go on: the head, more bytes, the end, the reply's
// going away. It also decides the redirections of a request made with keepToOrigin().
class ReplyWaker : public QObject
{
    Q_OBJECT

public:
    // `reply` goes first when the waker is its child: then its going away wakes nobody.
    explicit ReplyWaker(QNetworkReply *reply, bool child = false)
        : QObject(child ? reply : nullptr)
        , m_origin(reply->url())
        , m_keepsBody(reply->operation() != QNetworkAccessManager::GetOperation
                      && reply->operation() != QNetworkAccessManager::HeadOperation
                      && reply->operation() != QNetworkAccessManager::DeleteOperation)
    {
        connect(reply, &QNetworkReply::metaDataChanged, this, [this, reply] {
            // The head came from Qt's transfer thread, so its request is running there: a size
            // given now reaches it, whatever became of the ones given before the start.
            if (!m_boundAtHead) {
                m_boundAtHead = true;
                reply->setReadBufferSize(OwnedReply::readBufferBytes);
            }
            Q_EMIT happened();
        });
        connect(reply, &QNetworkReply::readyRead, this, &ReplyWaker::happened);
        connect(reply, &QNetworkReply::finished, this, &ReplyWaker::happened);
        if (!child)
            connect(reply, &QObject::destroyed, this, &ReplyWaker::happened);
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
        if (OwnedReply::mayFollow(m_origin, target, status, m_keepsBody)) {
            Q_EMIT reply->redirectAllowed();
            return;
        }
        m_refused = status;
        reply->abort();
    }

    QUrl m_origin;
    bool m_keepsBody;
    bool m_boundAtHead = false;
    std::optional<int> m_refused;
};

namespace {

// Bounds what Qt's network thread takes in ahead of the reader. Qt hands the size to its
// transfer thread by a queued signal that only counts once the request has started there, and a
// request with a body starts on the next turn of the event loop: the size is given again right
// after that start, which comes before the body is sent and so before any answer.
void boundReadBuffer(QNetworkReply *reply)
{
    reply->setReadBufferSize(OwnedReply::readBufferBytes);
    QMetaObject::invokeMethod(
        reply, [reply] { reply->setReadBufferSize(OwnedReply::readBufferBytes); }, Qt::QueuedConnection);
}

// More waits unread than the bound allows: Qt's thread read the first bytes before the size
// reached it (a plain-http answer can come that fast). It is told again.
void reassertBound(QNetworkReply *reply)
{
    if (reply->bytesAvailable() > 2 * OwnedReply::readBufferBytes)
        reply->setReadBufferSize(OwnedReply::readBufferBytes);
}

int portOf(const QUrl &url)
{
    if (url.scheme() == u"https")
        return url.port(443);
    if (url.scheme() == u"http")
        return url.port(80);
    return url.port();
}

} // namespace

OwnedReply::OwnedReply(QNetworkReply *reply, qint64 maxBodyBytes)
    : m_reply(reply)
    , m_waker(std::make_unique<ReplyWaker>(reply))
    , m_maxBytes(maxBodyBytes)
{
    boundReadBuffer(reply);
}

OwnedReply::~OwnedReply()
{
    m_waker.reset();
    if (!m_reply)
        return;
    if (!m_reply->isFinished())
        m_reply->abort();
    m_reply->deleteLater();
}

QNetworkReply &OwnedReply::reply() const
{
    if (!m_reply)
        throw SignalSourceDestroyed();
    return *m_reply;
}

std::optional<int> OwnedReply::status() const
{
    if (!m_reply)
        return std::nullopt;
    const QVariant status = m_reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    if (!status.isValid())
        return std::nullopt;
    return status.toInt();
}

std::optional<int> OwnedReply::refusedRedirect() const
{
    return m_waker ? m_waker->refusedRedirect() : std::nullopt;
}

Task<void> OwnedReply::waitForActivity()
{
    co_await nextSignal(m_waker.get(), &ReplyWaker::happened);
}

Task<void> OwnedReply::waitForHead()
{
    while (!reply().isFinished()) {
        const std::optional<int> code = status();
        // A redirection that is being followed is not the answer yet.
        if (code && (*code < 300 || *code >= 400))
            co_return;
        co_await waitForActivity();
    }
}

Task<QByteArray> OwnedReply::read()
{
    Clock *const clock = co_await currentClock();
    if (m_idleSeconds > 0 && !m_lastByte.isValid())
        m_lastByte = clock->now();
    while (true) {
        QNetworkReply &current = reply();
        // The head counts as bytes from the server.
        if (!m_headSeen && status()) {
            m_headSeen = true;
            m_lastByte = clock->now();
        }
        if (current.bytesAvailable() > 0) {
            reassertBound(&current);
            QByteArray bytes = current.readAll();
            m_lastByte = clock->now();
            if (bytes.size() > m_maxBytes - m_taken) {
                current.abort();
                throw ReplyTooLargeError(m_maxBytes);
            }
            m_taken += bytes.size();
            co_return bytes;
        }
        if (current.isFinished())
            co_return QByteArray();
        if (m_idleSeconds <= 0) {
            co_await waitForActivity();
            continue;
        }
        const double left = m_idleSeconds - double(m_lastByte.msecsTo(clock->now())) / 1000.0;
        if (left <= 0) {
            current.abort();
            throw ReplyIdleError(m_idleSeconds);
        }
        try {
            co_await withTimeout(left, waitForActivity());
        } catch (const TimeoutError &) {
            // Measured again above: the limit has run out.
        }
    }
}

Task<QByteArray> OwnedReply::readAll()
{
    QByteArray body;
    while (true) {
        const QByteArray bytes = co_await read();
        if (bytes.isEmpty())
            co_return body;
        body += bytes;
    }
}

Task<void> OwnedReply::discard()
{
    while (true) {
        const QByteArray bytes = co_await read();
        if (bytes.isEmpty())
            co_return;
    }
}

void OwnedReply::discardInBackground(QNetworkReply *reply, qint64 maxBodyBytes)
{
    boundReadBuffer(reply);
    auto *waker = new ReplyWaker(reply, true);
    auto taken = std::make_shared<qint64>(0);
    QObject::connect(waker, &ReplyWaker::happened, reply, [reply, taken, maxBodyBytes] {
        reassertBound(reply);
        *taken += reply->readAll().size();
        if (*taken > maxBodyBytes && !reply->isFinished())
            reply->abort();
        if (reply->isFinished())
            reply->deleteLater();
    });
}

void OwnedReply::keepToOrigin(QNetworkRequest &request)
{
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::UserVerifiedRedirectPolicy);
}

bool OwnedReply::mayFollow(const QUrl &from, const QUrl &to, int status, bool keepsBody)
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

bool OwnedReply::isTrustedAddress(const QUrl &url, bool allowLoopbackHTTP)
{
    if (!url.isValid() || url.host().isEmpty())
        return false;
    if (url.scheme() == u"https")
        return true;
    return allowLoopbackHTTP && url.scheme() == u"http" && QHostAddress(url.host()).isLoopback();
}

} // namespace tovra

#include "ownedreply.moc"
