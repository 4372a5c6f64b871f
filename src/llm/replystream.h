#pragma once

#include "core/async/task.h"

#include <QByteArray>
#include <QString>

#include <memory>
#include <optional>

class QNetworkReply;

namespace tovra {

class ReplyActivity;

// One answer of the shared HTTP client, read by one task as its bytes arrive. Every wait is a
// suspension of the task (never a nested event loop) and ends with CancellationError when the
// task is cancelled. Destroying the stream aborts a transfer that is still running, which
// closes its connection; so a task that stops, for whatever reason, never leaves a request
// behind.
class ReplyStream
{
public:
    // Takes the reply over. `secret` is kept out of every error text.
    explicit ReplyStream(QNetworkReply *reply, QString secret = {});
    ReplyStream(const ReplyStream &) = delete;
    ReplyStream &operator=(const ReplyStream &) = delete;
    ~ReplyStream();

    // Waits until the answer's status line and headers are in, or the transfer has ended.
    Task<void> waitForHead();
    // The HTTP status; nothing before the head or when the answer is not an HTTP response.
    std::optional<int> status() const;
    // The body bytes that came since the last read, waiting for some; empty once the body has
    // ended. A failed transfer raises TransferError.
    Task<QByteArray> read();
    // The rest of the body once the transfer has ended; raises TransferError like read().
    Task<QByteArray> readAll();
    // Raises TransferError when the transfer has failed (an HTTP status that is not success
    // does not count: it is an answer).
    void checkTransfer() const;

private:
    Task<void> waitForActivity();

    QNetworkReply *m_reply;
    std::unique_ptr<ReplyActivity> m_activity;
    QString m_secret;
};

} // namespace tovra
