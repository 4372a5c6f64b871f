#pragma once

#include "core/async/task.h"

#include <QNetworkReply>
#include <QPointer>

namespace tovra {

// Owns a network reply inside a task: when the task leaves the scope (done, failed or
// cancelled) an unfinished request is aborted and the reply is deleted later. Holds it weakly,
// since the network access manager deletes its replies when it goes first.
class OwnedReply
{
public:
    explicit OwnedReply(QNetworkReply *reply)
        : m_reply(reply)
    {}
    OwnedReply(const OwnedReply &) = delete;
    OwnedReply &operator=(const OwnedReply &) = delete;
    ~OwnedReply()
    {
        if (!m_reply)
            return;
        if (!m_reply->isFinished())
            m_reply->abort();
        m_reply->deleteLater();
    }

    QNetworkReply *get() const { return m_reply.data(); }
    QNetworkReply *operator->() const { return m_reply.data(); }

    // co_await reply.finished(): resumes once the request has ended. Raises CancellationError
    // when the task is cancelled first (the owner then aborts the request) and
    // SignalSourceDestroyed when the reply went away with its manager.
    Task<void> finished() const
    {
        QNetworkReply *const reply = m_reply.data();
        if (!reply)
            throw SignalSourceDestroyed();
        if (!reply->isFinished())
            co_await nextSignal(reply, &QNetworkReply::finished);
    }

private:
    QPointer<QNetworkReply> m_reply;
};

} // namespace tovra
