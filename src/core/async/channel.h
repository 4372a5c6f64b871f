#pragma once

#include "core/async/mainexecutor.h"
#include "core/async/task.h"

#include <coroutine>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>

namespace tovra {

// An unbounded queue from any number of producers (any thread) to one consumer task on the main
// thread. Nothing sent is ever dropped; close() ends the channel once what was sent before it
// has been received.
//
//     while (auto update = co_await channel.receive()) { … }
//
// receive() raises CancellationError when the consuming task is cancelled while it waits.
template<class T>
class AsyncChannel
{
    struct State
    {
        mutable std::mutex mutex;
        std::deque<T> items;
        bool closed = false;
        std::coroutine_handle<> waiter;
    };

public:
    AsyncChannel() = default;
    AsyncChannel(const AsyncChannel &) = delete;
    AsyncChannel &operator=(const AsyncChannel &) = delete;

    // Any thread. Values sent after close() are dropped.
    void send(T value)
    {
        std::coroutine_handle<> wake;
        {
            std::lock_guard lock(m_state->mutex);
            if (m_state->closed)
                return;
            m_state->items.push_back(std::move(value));
            wake = std::exchange(m_state->waiter, {});
        }
        if (wake)
            detail::postResume(wake);
    }

    // Any thread; idempotent.
    void close()
    {
        std::coroutine_handle<> wake;
        {
            std::lock_guard lock(m_state->mutex);
            m_state->closed = true;
            wake = std::exchange(m_state->waiter, {});
        }
        if (wake)
            detail::postResume(wake);
    }

    bool isClosed() const
    {
        std::lock_guard lock(m_state->mutex);
        return m_state->closed;
    }

    // Values waiting to be received.
    std::size_t pending() const
    {
        std::lock_guard lock(m_state->mutex);
        return m_state->items.size();
    }

    class ReceiveAwaiter
    {
    public:
        explicit ReceiveAwaiter(std::shared_ptr<typename AsyncChannel::State> state)
            : m_state(std::move(state))
        {}

        bool await_ready() const
        {
            std::lock_guard lock(m_state->mutex);
            return !m_state->items.empty() || m_state->closed;
        }

        template<detail::ContextPromise P>
        bool await_suspend(std::coroutine_handle<P> h)
        {
            if (h.promise().token.isCancelled()) {
                m_cancelled = true;
                return false;
            }
            {
                std::lock_guard lock(m_state->mutex);
                if (!m_state->items.empty() || m_state->closed)
                    return false;
                m_state->waiter = h;
            }
            m_registration = h.promise().token.onCancel([state = m_state, h, this] {
                bool wasWaiting = false;
                {
                    std::lock_guard lock(state->mutex);
                    if (state->waiter == h) {
                        state->waiter = {};
                        wasWaiting = true;
                    }
                }
                if (wasWaiting) {
                    m_cancelled = true;
                    detail::postResume(h);
                }
            });
            return true;
        }

        std::optional<T> await_resume()
        {
            m_registration.reset();
            if (m_cancelled)
                throw CancellationError();
            std::lock_guard lock(m_state->mutex);
            if (m_state->items.empty())
                return std::nullopt; // closed and drained
            T value = std::move(m_state->items.front());
            m_state->items.pop_front();
            return value;
        }

    private:
        std::shared_ptr<typename AsyncChannel::State> m_state;
        CancelRegistration m_registration;
        bool m_cancelled = false;
    };

    // co_await receive(): the next value, or nothing once the channel is closed and empty.
    ReceiveAwaiter receive() { return ReceiveAwaiter(m_state); }

private:
    std::shared_ptr<State> m_state = std::make_shared<State>();
};

} // namespace tovra
