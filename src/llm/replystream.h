#pragma once

#include "llm/linesplitter.h"

#include "core/async/task.h"

#include <QByteArray>
#include <QNetworkReply>
#include <QPointer>
#include <QString>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

class QNetworkRequest;
class QUrl;

namespace tovra {

class ReplyActivity;

// One answer of the shared HTTP client, read by one task as its bytes arrive. Every wait is a
// suspension of the task (never a nested event loop) and ends with CancellationError when the
// task is cancelled. Destroying the stream aborts a transfer that is still running, which
// closes its connection; so a task that stops, for whatever reason, never leaves a request
// behind.
//
// The reply is held weakly: the network access manager deletes its replies when it goes first.
// Then the stream leaves the reply alone, and a wait or read raises
// TransferError(OperationCanceledError) as for an aborted transfer.
//
// Redirections: for a request made with keepToOrigin(), the stream follows a redirection only
// when mayFollow() allows it; any other one aborts the transfer, and the stream then fails with
// ReplyError::redirectRefused(status), before anything reaches the other server.
//
// The idle limit is the request's transfer timeout (Qt restarts it whenever data moves); when it
// runs out the stream fails with TransferError::idle(limit).
class ReplyStream
{
public:
    // Takes the reply over. `secret` is kept out of every error text.
    explicit ReplyStream(QNetworkReply *reply, QString secret = {});
    ReplyStream(const ReplyStream &) = delete;
    ReplyStream &operator=(const ReplyStream &) = delete;
    ~ReplyStream();

    // Makes the stream decide the request's redirections (Qt's user-verified policy).
    static void keepToOrigin(QNetworkRequest &request);
    // Whether a request at `from` may follow a redirection with `status` to `to`: only within the
    // origin (scheme, host and port alike, so never from https to http), and for a request with a
    // body only with 307 or 308, which send the same method and body again (301 to 303 would turn
    // a POST into a GET without its body).
    static bool mayFollow(const QUrl &from, const QUrl &to, int status, bool keepsBody);

    // Waits until the answer's status line and headers are in, or the transfer has ended.
    Task<void> waitForHead();
    // The HTTP status; nothing before the head or when the answer is not an HTTP response.
    std::optional<int> status() const;
    // The body bytes that came since the last read, waiting for some; empty once the body has
    // ended. A failed transfer raises its error (see checkTransfer()).
    Task<QByteArray> read();
    // The whole body, read as it arrives; more than `maxBytes` raises ReplyError::tooLarge at
    // once. Raises the transfer's error like read().
    Task<QByteArray> readAll(qsizetype maxBytes);
    // Reads the body line by line as it arrives and hands each line (without its terminator) to
    // `line`, until it answers false or the body ends. A line longer than `maxLineBytes` raises
    // ReplyError::lineTooLong after the lines before it; a failed transfer raises its error.
    Task<void> readLines(std::function<bool(const QByteArray &)> line,
                         qsizetype maxLineBytes = LineSplitter::defaultMaxLineBytes);
    // Raises the transfer's failure: ReplyError::redirectRefused for a refused redirection,
    // TransferError::idle when the idle limit ran out, ReplyError::damaged when the body could
    // not be decoded after a successful head, else TransferError with Qt's description. An HTTP
    // status that is not success does not count: it is an answer.
    void checkTransfer() const;

private:
    Task<void> waitForActivity();

    // The reply, or a raised TransferError when it went away with its manager.
    QNetworkReply &reply() const;

    QPointer<QNetworkReply> m_reply;
    std::unique_ptr<ReplyActivity> m_activity;
    QString m_secret;
    std::chrono::milliseconds m_idleLimit;
};

} // namespace tovra
