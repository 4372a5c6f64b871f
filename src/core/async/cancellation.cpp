/*
 * Keeps a cancellation flag and its callbacks in a state block that copies of a token share.
 * cancel() sets the atomic flag on the calling thread, then runCallbacks() runs the callbacks on
 * the main thread, directly or through a post. onCancel() returns a registration holding a weak
 * reference, so it does not keep the state alive. A child token is cancelled through a callback
 * registered on its parent.
 */
#include "core/async/cancellation.h"

#include "core/async/mainexecutor.h"

#include <map>
#include <mutex>
#include <vector>

namespace tovra {

namespace detail {

struct CancelState
{
    std::atomic<bool> cancelled{false};
    std::mutex mutex;
    bool callbacksDone = false; // guarded by mutex
    quint64 nextID = 1; // guarded by mutex
    std::map<quint64, std::function<void()>> callbacks; // guarded by mutex, run on main thread
    CancelRegistration parentLink; // keeps a child registered on its parent

    // Main thread: runs every callback once, outside the lock.
    void runCallbacks()
    {
        std::map<quint64, std::function<void()>> toRun;
        {
            std::lock_guard lock(mutex);
            if (callbacksDone)
                return;
            callbacksDone = true;
            toRun.swap(callbacks);
        }
        // Ids rise with each registration, so map order is registration order. A callback that
        // resets its own registration finds nothing in the emptied member map and is not destroyed
        // while it runs.
        for (auto &entry : toRun)
            entry.second();
    }
};

} // namespace detail

CancelRegistration::CancelRegistration(std::weak_ptr<detail::CancelState> state, quint64 id)
    : m_state(std::move(state))
    , m_id(id)
{}

CancelRegistration::CancelRegistration(CancelRegistration &&other) noexcept
    : m_state(std::move(other.m_state))
    , m_id(std::exchange(other.m_id, 0))
{}

CancelRegistration &CancelRegistration::operator=(CancelRegistration &&other) noexcept
{
    if (this != &other) {
        reset();
        m_state = std::move(other.m_state);
        m_id = std::exchange(other.m_id, 0);
    }
    return *this;
}

CancelRegistration::~CancelRegistration()
{
    reset();
}

void CancelRegistration::reset()
{
    if (auto state = m_state.lock()) {
        // Declared before the lock, so it goes after the unlock: destroying captures may reset
        // another registration on this state, which locks the same mutex.
        std::function<void()> dropped; // destroyed outside the lock
        std::lock_guard lock(state->mutex);
        auto it = state->callbacks.find(m_id);
        if (it != state->callbacks.end()) {
            dropped = std::move(it->second);
            state->callbacks.erase(it);
        }
    }
    m_state.reset();
    m_id = 0;
}

CancelToken::CancelToken()
    : m_state(std::make_shared<detail::CancelState>())
{}

bool CancelToken::isCancelled() const noexcept
{
    return m_state->cancelled.load(std::memory_order_acquire);
}

void CancelToken::cancel() const
{
    if (m_state->cancelled.exchange(true, std::memory_order_acq_rel))
        return;
    if (mainthread::isCurrent()) {
        m_state->runCallbacks();
    } else {
        mainthread::post([state = m_state] { state->runCallbacks(); });
    }
}

CancelToken CancelToken::makeChild() const
{
    CancelToken child;
    // The parent holds this callback, so a strong capture would keep the child's state alive for
    // as long as the callback stays registered.
    child.m_state->parentLink = onCancel([weak = std::weak_ptr(child.m_state)] {
        if (auto state = weak.lock()) {
            state->cancelled.store(true, std::memory_order_release);
            state->runCallbacks();
        }
    });
    // Another thread may have set the parent's flag while its callbacks are still queued. The
    // child then reports the cancellation at once, and its own callbacks follow when the parent's
    // run.
    if (isCancelled())
        child.m_state->cancelled.store(true, std::memory_order_release);
    return child;
}

CancelRegistration CancelToken::onCancel(std::function<void()> callback) const
{
    {
        std::lock_guard lock(m_state->mutex);
        if (!m_state->callbacksDone && !isCancelled()) {
            const quint64 id = m_state->nextID++;
            m_state->callbacks.emplace(id, std::move(callback));
            return CancelRegistration(m_state, id);
        }
    }
    // Already cancelled: the callback sees the cancellation at once.
    callback();
    return {};
}

// The error must not be null, since rethrowing a null exception_ptr is undefined. Types derived
// from CancellationError count too.
bool isCancellation(const std::exception_ptr &error)
{
    try {
        std::rethrow_exception(error);
    } catch (const CancellationError &) {
        return true;
    } catch (...) {
        return false;
    }
}

} // namespace tovra
