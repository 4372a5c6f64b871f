/*
 * Drives a libpulse client synchronously: the calling thread itself runs a plain main loop, so
 * callbacks run inside connect() and finish(). Both turn their timeout into a deadline and give
 * runUntil() a condition to wait for. The context must be connected before operations are started
 * on it. A failure stays recorded in m_failure, so after one a later connect() returns false at
 * once.
 */
#include "platform/pulseconnection.h"

#include <pulse/context.h>
#include <pulse/error.h>
#include <pulse/mainloop.h>
#include <pulse/operation.h>

#include <algorithm>
#include <climits>

namespace tovra {

PulseConnection::PulseConnection(const QString &clientName)
{
    m_loop = pa_mainloop_new();
    if (!m_loop) {
        m_failure = Failure::Unreachable;
        m_errorText = QStringLiteral("pa_mainloop_new failed");
        return;
    }
    m_context = pa_context_new(pa_mainloop_get_api(m_loop), clientName.toUtf8().constData());
    if (!m_context) {
        m_failure = Failure::Unreachable;
        m_errorText = QStringLiteral("pa_context_new failed");
    }
}

PulseConnection::~PulseConnection()
{
    if (m_context) {
        // A context that was never told to connect has nothing to disconnect, only a reference to
        // release. The loop is freed last because the context works through its API.
        if (m_connectCalled)
            pa_context_disconnect(m_context);
        pa_context_unref(m_context);
    }
    if (m_loop)
        pa_mainloop_free(m_loop);
}

void PulseConnection::failFromContext()
{
    m_failure = Failure::Unreachable;
    // The context is null when the constructor failed, so there is no error number to read and a
    // generic one stands in.
    const int error = m_context ? pa_context_errno(m_context) : PA_ERR_INTERNAL;
    m_errorText = QString::fromUtf8(pa_strerror(error));
}

// Runs the main loop until done() holds, the context has failed, or the deadline passes. Each
// poll waits at most until the deadline, so a server that never answers cannot hold the thread.
template<class Done>
bool PulseConnection::runUntil(Done done, std::chrono::steady_clock::time_point deadline)
{
    using namespace std::chrono;
    // The condition is tested before the context state and the deadline, so an answer dispatched
    // in the last poll still counts.
    while (!done()) {
        if (!PA_CONTEXT_IS_GOOD(pa_context_get_state(m_context))) {
            failFromContext();
            return false;
        }
        const auto now = steady_clock::now();
        if (now >= deadline) {
            m_failure = Failure::TimedOut;
            m_errorText.clear();
            return false;
        }
        // The cast rounds down, and a limit of 0 would make the poll return at once and spin. With
        // 400 ns left the limit becomes 0 + 1 = 1 microsecond.
        const auto left = duration_cast<microseconds>(deadline - now).count() + 1;
        // The limit is an int of microseconds, about 35 minutes at most; a longer wait simply
        // takes more rounds.
        const int pollLimit = static_cast<int>(std::min<decltype(left)>(left, INT_MAX));
        if (pa_mainloop_prepare(m_loop, pollLimit) < 0 || pa_mainloop_poll(m_loop) < 0
            || pa_mainloop_dispatch(m_loop) < 0) {
            m_failure = Failure::Unreachable;
            m_errorText = QStringLiteral("the PulseAudio main loop failed");
            return false;
        }
    }
    return true;
}

bool PulseConnection::connect(std::chrono::milliseconds timeout)
{
    if (m_failure != Failure::None)
        return false;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    m_connectCalled = true;
    if (pa_context_connect(m_context, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
        failFromContext();
        return false;
    }
    return runUntil([this] { return pa_context_get_state(m_context) == PA_CONTEXT_READY; }, deadline);
}

bool PulseConnection::finish(pa_operation *operation, std::chrono::milliseconds timeout)
{
    if (!operation) {
        failFromContext();
        return false;
    }
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    const bool ended =
        runUntil([operation] { return pa_operation_get_state(operation) != PA_OPERATION_RUNNING; }, deadline);
    // Read before the cancel and the unref below: the first changes the state and the second may
    // free the operation.
    const bool done = pa_operation_get_state(operation) == PA_OPERATION_DONE;
    if (!ended)
        pa_operation_cancel(operation);
    pa_operation_unref(operation);
    if (ended && !done) {
        // Cancelled by libpulse: the connection went away under it.
        failFromContext();
        return false;
    }
    return ended;
}

} // namespace tovra
