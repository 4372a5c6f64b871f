#pragma once

#include <QtGlobal>

#include <atomic>
#include <exception>
#include <functional>
#include <memory>

namespace tovra {

// Raised inside a task when it notices that it was cancelled (a cancelled sleep, signal wait or
// an explicit checkCancellation()).
class CancellationError : public std::exception
{
public:
    const char *what() const noexcept override { return "the task was cancelled"; }
};

namespace detail {
struct CancelState;
}

// A registered cancellation callback; destroying or resetting it unregisters the callback.
// Whether a task's failure is its cancellation (a CancellationError), which callers usually treat
// as no failure at all.
bool isCancellation(const std::exception_ptr &error);

class CancelRegistration
{
public:
    CancelRegistration() = default;
    CancelRegistration(CancelRegistration &&other) noexcept;
    CancelRegistration &operator=(CancelRegistration &&other) noexcept;
    CancelRegistration(const CancelRegistration &) = delete;
    CancelRegistration &operator=(const CancelRegistration &) = delete;
    ~CancelRegistration();

    void reset();

private:
    friend class CancelToken;
    CancelRegistration(std::weak_ptr<detail::CancelState> state, quint64 id);

    std::weak_ptr<detail::CancelState> m_state;
    quint64 m_id = 0;
};

// Shared, cooperative cancellation flag of one task. Copies share the state.
//
// isCancelled() may be read from any thread (a thread-pool job polls it). cancel() may be called
// from any thread; the flag is set at once and the callbacks always run on the main thread, in
// the order in which they were registered. Callbacks must not resume coroutines directly: they
// post the resumption to the main executor so that cancel() never re-enters task code.
class CancelToken
{
public:
    CancelToken();

    bool isCancelled() const noexcept;
    void cancel() const;

    // A new token that is cancelled together with this one (but not the other way round).
    CancelToken makeChild() const;

    // Main thread only. When the token is already cancelled the callback runs before this
    // returns and the registration is empty.
    [[nodiscard]] CancelRegistration onCancel(std::function<void()> callback) const;

private:
    std::shared_ptr<detail::CancelState> m_state;
};

} // namespace tovra
