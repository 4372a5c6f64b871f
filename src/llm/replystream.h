#pragma once

#include "llm/linesplitter.h"

#include "core/async/task.h"
#include "core/base/ownedreply.h"

#include <QByteArray>
#include <QNetworkReply>
#include <QString>

#include <chrono>
#include <functional>
#include <optional>

namespace tovra {

// One answer of the shared HTTP client, read by one task as its bytes arrive, over the program's
// one reader (OwnedReply: a bounded read buffer, the cap, the origin rule for redirections).
// Every wait is a suspension of the task (never a nested event loop) and ends with
// CancellationError when the task is cancelled. Destroying the stream aborts a transfer that is
// still running, which closes its connection; so a task that stops, for whatever reason, never
// leaves a request behind.
//
// The reply is held weakly: the network access manager deletes its replies when it goes first.
// Then the stream leaves the reply alone, and a wait or read raises
// TransferError(OperationCanceledError) as for an aborted transfer.
//
// Redirections: for a request made with OwnedReply::keepToOrigin(), a redirection the origin
// rule refuses aborts the transfer, and the stream then fails with
// ReplyError::redirectRefused(status), before anything reaches the other server.
//
// The idle limit is the request's transfer timeout (Qt restarts it whenever data moves); when it
// runs out the stream fails with TransferError::idle(limit).
class ReplyStream
{
public:
    // Takes the reply over. A body longer than `maxBodyBytes` fails with ReplyError::tooLarge as
    // soon as a read takes it past the cap. `secret` is kept out of every error text.
    ReplyStream(QNetworkReply *reply, qint64 maxBodyBytes, QString secret = {});
    ReplyStream(const ReplyStream &) = delete;
    ReplyStream &operator=(const ReplyStream &) = delete;

    // Waits until the answer's status line and headers are in, or the transfer has ended.
    Task<void> waitForHead();
    // The HTTP status; nothing before the head or when the answer is not an HTTP response.
    std::optional<int> status() const { return m_reply.status(); }
    // The body bytes that came since the last read, waiting for some; empty once the body has
    // ended. A failed transfer raises its error (see checkTransfer()).
    Task<QByteArray> read();
    // The whole body, read as it arrives. Raises the transfer's error like read().
    Task<QByteArray> readAll();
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
    // The reply, or a raised TransferError when it went away with its manager.
    QNetworkReply &reply() const;

    OwnedReply m_reply;
    QString m_secret;
    std::chrono::milliseconds m_idleLimit;
};

} // namespace tovra
