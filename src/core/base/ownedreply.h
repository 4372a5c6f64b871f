#pragma once

#include "core/async/task.h"

#include <QByteArray>
#include <QDateTime>
#include <QNetworkReply>
#include <QPointer>

#include <exception>
#include <memory>
#include <optional>

class QNetworkRequest;
class QUrl;

namespace tovra {

class ReplyWaker;

// Raised by a read when the body has grown past the reader's cap; the transfer is aborted first.
class ReplyTooLargeError : public std::exception
{
public:
    explicit ReplyTooLargeError(qint64 limit)
        : m_limit(limit)
    {}
    qint64 limit() const { return m_limit; }
    const char *what() const noexcept override { return "the answer is larger than its cap"; }

private:
    qint64 m_limit;
};

// Raised by a read when no byte came for the reader's idle limit; the transfer is aborted first.
class ReplyIdleError : public std::exception
{
public:
    explicit ReplyIdleError(double seconds)
        : m_seconds(seconds)
    {}
    double seconds() const { return m_seconds; }
    const char *what() const noexcept override { return "no data from the server within the idle limit"; }

private:
    double m_seconds;
};

// A network reply owned by a task, and the one reader of every reply of the program.
//
// - Memory: the reply's read buffer is bounded (readBufferBytes), so Qt's network thread stops
//   taking bytes from the socket while that much waits unread; a server that sends faster than
//   the task reads holds no more than that in memory, whatever its speed.
// - Cap: every reply has one (`maxBodyBytes`); a read that takes the body past it aborts the
//   transfer and raises ReplyTooLargeError.
// - Idle limit (optional, on the task's clock): a read that waits longer than it since the last
//   byte (or since the request, before the first) aborts the transfer and raises ReplyIdleError.
// - Redirections: for a request made with keepToOrigin(), one is followed only when mayFollow()
//   allows it; any other aborts the transfer before anything reaches the other server, and
//   refusedRedirect() names its status.
// - Lifetime: when the owner goes (done, failed or cancelled), an unfinished request is aborted
//   and the reply is deleted later. The reply is held weakly, since the network access manager
//   deletes its replies when it goes first; a wait or read then raises SignalSourceDestroyed.
//
// Every wait is a suspension of the task and ends with CancellationError when it is cancelled.
// Main thread.
class OwnedReply
{
public:
    static constexpr qint64 readBufferBytes = 1 << 20;

    // Takes the reply over.
    OwnedReply(QNetworkReply *reply, qint64 maxBodyBytes);
    OwnedReply(const OwnedReply &) = delete;
    OwnedReply &operator=(const OwnedReply &) = delete;
    ~OwnedReply();

    QNetworkReply *get() const { return m_reply.data(); }
    QNetworkReply *operator->() const { return m_reply.data(); }
    qint64 maxBodyBytes() const { return m_maxBytes; }

    // From now on, reads give up after this many seconds without a byte (0: no idle limit).
    void setIdleLimit(double seconds) { m_idleSeconds = seconds; }

    // Waits until the answer's status line and headers are in (a redirection being followed is
    // not the answer yet), or the transfer has ended.
    Task<void> waitForHead();
    // The HTTP status; nothing before the head, when the answer is not HTTP or the reply is gone.
    std::optional<int> status() const;
    // The body bytes that came since the last read, waiting for some; empty once the transfer
    // has ended (whether it ended well is the reply's error()).
    Task<QByteArray> read();
    // The rest of the body, read as it arrives, up to the end of the transfer.
    Task<QByteArray> readAll();
    // Reads the rest of the body and drops it, up to the end of the transfer.
    Task<void> discard();

    // The status of a redirection refused by the origin rule, which aborted the transfer.
    std::optional<int> refusedRedirect() const;

    // Reads a reply that no task waits for (its answer does not matter) the same way, without an
    // owner: the body is read as it arrives through the bounded buffer and dropped, the transfer
    // is aborted past `maxBodyBytes`, the origin rule applies to a request made with
    // keepToOrigin(), and the reply is deleted once it has ended.
    static void discardInBackground(QNetworkReply *reply, qint64 maxBodyBytes);

    // Makes the reader decide the request's redirections (Qt's user-verified policy) by mayFollow().
    static void keepToOrigin(QNetworkRequest &request);
    // Whether a request at `from` may follow a redirection with `status` to `to`: only within the
    // origin (scheme, host and port alike, so never from https to http), and for a request with a
    // body only with 307 or 308, which send the same method and body again (301 to 303 would turn
    // a POST into a GET without its body).
    static bool mayFollow(const QUrl &from, const QUrl &to, int status, bool keepsBody);
    // Whether an address may be asked for something that decides what the program does (a
    // policy, a feed): https with a host; plain http only to a loopback address, and only when
    // `allowLoopbackHTTP` (tests), since anyone on the path could answer a plain request.
    static bool isTrustedAddress(const QUrl &url, bool allowLoopbackHTTP);

private:
    Task<void> waitForActivity();
    // The reply, or a raised SignalSourceDestroyed when it went away with its manager.
    QNetworkReply &reply() const;

    QPointer<QNetworkReply> m_reply;
    std::unique_ptr<ReplyWaker> m_waker;
    qint64 m_maxBytes;
    qint64 m_taken = 0;
    double m_idleSeconds = 0;
    QDateTime m_lastByte;
    bool m_headSeen = false;
};

} // namespace tovra
