#pragma once

// Coroutine tasks of the main thread.
//
// A Task<T> is a lazy coroutine: it starts when it is awaited (or spawned) and always runs on the
// main thread. Awaiting another Task is a plain call: the callee inherits the caller's
// cancellation token and clock, and its result or exception is handed to the caller. Every other
// suspension (a sleep, a signal, a job on the thread pool or on a serial queue) resumes through
// the main executor (mainexecutor.h), so resumptions happen one at a time, in the order in which
// they were woken.
//
// Cancellation is cooperative: a cancelled task keeps running until it reaches a cancellable
// suspension (sleepFor, nextSignal) or checks with isCancelled()/checkCancellation(); those raise
// CancellationError. Errors travel as exceptions inside tasks; module interfaces that are not
// tasks report errors as values.
//
// Coroutine parameters are copied into the frame only when taken by value: a Task function must
// not take references to caller state that may be gone by the time it runs.
//
// Two g++ 12 faults shape how co_await is written here (tests/lint has a reproducer of each):
// - In a statement that holds a co_await, a brace-initialised temporary (a lambda with a by-value
//   capture, an aggregate built with Type{…} or {…}, even the aggregate a declaration initialises
//   around the co_await) and the class-type result of a ?: are destroyed twice. Build such a
//   value in a local and move it in:
//       auto job = [path] { return read(path); };
//       const auto bytes = co_await runInPool(std::move(job));
//   never `co_await runInPool([path] { … })`. Lambdas that capture only by reference, `this`
//   included, results of calls and non-aggregate temporaries `Type(…)` are unaffected.
// - A co_await in the condition of if, while, do, for or switch loses the coroutine (it never
//   gets past the condition) when the coroutine's body declares no variable at its top level.
//   Await into a local first (`const bool stop = co_await isCancelled(); if (stop)`); a
//   condition that declares its variable (`while (auto v = co_await channel.receive())`) is fine.
// The lint_coroutine_rule test finds every such form, whether or not the body has a local.

#include "core/async/cancellation.h"
#include "core/async/clock.h"
#include "core/async/lifetimeguard.h"
#include "core/async/mainexecutor.h"

#include <QObject>
#include <QPointer>
#include <QThreadPool>

#include <coroutine>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

namespace tovra {

template<class T = void>
class Task;

// Raised by nextSignal() when the sender is destroyed before it emits.
class SignalSourceDestroyed : public std::exception
{
public:
    const char *what() const noexcept override { return "the signal's sender was destroyed"; }
};

namespace detail {

// What every coroutine of this library carries: its cancellation token, its clock and the
// coroutine to resume when it ends.
struct PromiseBase
{
    CancelToken token;
    Clock *clock = nullptr;
    std::coroutine_handle<> continuation;
    std::exception_ptr error;

    Clock &clockRef() const { return clock ? *clock : Clock::system(); }

    std::suspend_always initial_suspend() noexcept { return {}; }

    struct FinalAwaiter
    {
        bool await_ready() noexcept { return false; }
        template<class P>
        std::coroutine_handle<> await_suspend(std::coroutine_handle<P> h) noexcept
        {
            if (auto next = h.promise().continuation)
                return next;
            return std::noop_coroutine();
        }
        void await_resume() noexcept {}
    };
    FinalAwaiter final_suspend() noexcept { return {}; }

    void unhandled_exception() noexcept { error = std::current_exception(); }
};

template<class P>
concept ContextPromise = std::is_base_of_v<PromiseBase, P>;

template<class T>
struct TaskPromise : PromiseBase
{
    std::optional<T> value;
    Task<T> get_return_object() noexcept;
    template<class U>
    void return_value(U &&v)
    {
        value.emplace(std::forward<U>(v));
    }
};

template<>
struct TaskPromise<void> : PromiseBase
{
    Task<void> get_return_object() noexcept;
    void return_void() noexcept {}
};

template<class T>
struct ValueOf
{
    using type = T;
};
template<>
struct ValueOf<void>
{
    using type = std::monostate;
};

// The end of a task driven by a Runner: its value or its exception.
template<class T>
struct Outcome
{
    std::optional<typename ValueOf<T>::type> value;
    std::exception_ptr error;
};

} // namespace detail

template<class T>
class [[nodiscard]] Task
{
public:
    using promise_type = detail::TaskPromise<T>;
    using Handle = std::coroutine_handle<promise_type>;

    Task() = default;
    explicit Task(Handle h) noexcept
        : m_handle(h)
    {}
    Task(Task &&other) noexcept
        : m_handle(std::exchange(other.m_handle, {}))
    {}
    Task &operator=(Task &&other) noexcept
    {
        if (this != &other) {
            if (m_handle)
                m_handle.destroy();
            m_handle = std::exchange(other.m_handle, {});
        }
        return *this;
    }
    Task(const Task &) = delete;
    Task &operator=(const Task &) = delete;
    ~Task()
    {
        if (m_handle)
            m_handle.destroy();
    }

    bool isValid() const noexcept { return bool(m_handle); }

    struct Awaiter
    {
        Handle handle;

        bool await_ready() const noexcept { return handle.done(); }

        template<detail::ContextPromise P>
        std::coroutine_handle<> await_suspend(std::coroutine_handle<P> caller) noexcept
        {
            auto &callee = handle.promise();
            callee.token = caller.promise().token;
            callee.clock = caller.promise().clock;
            callee.continuation = caller;
            return handle;
        }

        T await_resume()
        {
            auto &p = handle.promise();
            if (p.error)
                std::rethrow_exception(p.error);
            if constexpr (!std::is_void_v<T>)
                return std::move(*p.value);
        }
    };

    // clang-format 14 reads these ref-qualifiers as binary operators.
    // clang-format off
    Awaiter operator co_await() && noexcept { return Awaiter{m_handle}; }
    Awaiter operator co_await() & noexcept { return Awaiter{m_handle}; }
    // clang-format on

private:
    Handle m_handle;
};

namespace detail {

template<class T>
Task<T> TaskPromise<T>::get_return_object() noexcept
{
    return Task<T>(std::coroutine_handle<TaskPromise<T>>::from_promise(*this));
}

inline Task<void> TaskPromise<void>::get_return_object() noexcept
{
    return Task<void>(std::coroutine_handle<TaskPromise<void>>::from_promise(*this));
}

// Resumes a suspended coroutine from the main executor.
inline void postResume(std::coroutine_handle<> h)
{
    mainthread::post([h] { h.resume(); });
}

// A self-destroying coroutine that drives one Task with a given token and clock and reports its
// outcome. It starts suspended; the owner either resumes it directly or posts its start.
struct Runner
{
    struct promise_type : PromiseBase
    {
        template<class... Args>
        promise_type(const CancelToken &t, Clock &c, Args &&...)
        {
            token = t;
            clock = &c;
        }
        Runner get_return_object() noexcept { return Runner{std::coroutine_handle<promise_type>::from_promise(*this)}; }
        std::suspend_never final_suspend() noexcept { return {}; }
        void return_void() noexcept {}
    };
    std::coroutine_handle<promise_type> handle;
};

template<class T, class OnDone>
Runner runTask(const CancelToken &, Clock &, Task<T> task, OnDone onDone)
{
    Outcome<T> outcome;
    try {
        if constexpr (std::is_void_v<T>) {
            co_await std::move(task);
            outcome.value.emplace();
        } else {
            outcome.value.emplace(co_await std::move(task));
        }
    } catch (...) {
        outcome.error = std::current_exception();
    }
    onDone(std::move(outcome));
}

// Reads the awaiting coroutine's context without suspending it.
template<class F>
struct ContextReader
{
    F read;
    std::invoke_result_t<F, PromiseBase &> result{};

    bool await_ready() const noexcept { return false; }
    template<ContextPromise P>
    bool await_suspend(std::coroutine_handle<P> h)
    {
        result = read(static_cast<PromiseBase &>(h.promise()));
        return false;
    }
    auto await_resume() { return std::move(result); }
};

template<class F>
ContextReader<F> readContext(F f)
{
    return ContextReader<F>{std::move(f)};
}

} // namespace detail

// ---- Context of the running task ----------------------------------------------------------

// co_await currentToken(): the running task's cancellation token (to hand to a pool job).
inline auto currentToken()
{
    return detail::readContext([](detail::PromiseBase &p) { return p.token; });
}

// co_await currentClock(): the clock the running task sleeps on.
inline auto currentClock()
{
    return detail::readContext([](detail::PromiseBase &p) { return &p.clockRef(); });
}

// co_await isCancelled(): whether the running task was cancelled.
inline auto isCancelled()
{
    return detail::readContext([](detail::PromiseBase &p) { return p.token.isCancelled(); });
}

// co_await checkCancellation(): raises CancellationError when the running task was cancelled.
struct CheckCancellation
{
    bool cancelled = false;
    bool await_ready() const noexcept { return false; }
    template<detail::ContextPromise P>
    bool await_suspend(std::coroutine_handle<P> h) noexcept
    {
        cancelled = h.promise().token.isCancelled();
        return false;
    }
    void await_resume() const
    {
        if (cancelled)
            throw CancellationError();
    }
};
inline CheckCancellation checkCancellation()
{
    return {};
}

// ---- Suspensions ---------------------------------------------------------------------------

// co_await sleepFor(d): resumes after d on the task's clock. A cancelled task (before or during
// the sleep) resumes at once with CancellationError.
class SleepAwaiter
{
public:
    explicit SleepAwaiter(Clock::Duration delay)
        : m_delay(delay)
    {}
    SleepAwaiter(const SleepAwaiter &) = delete;
    SleepAwaiter &operator=(const SleepAwaiter &) = delete;

    bool await_ready() const noexcept { return false; }

    template<detail::ContextPromise P>
    bool await_suspend(std::coroutine_handle<P> h)
    {
        auto &promise = h.promise();
        if (promise.token.isCancelled()) {
            m_cancelled = true;
            return false;
        }
        m_clock = &promise.clockRef();
        m_timer = m_clock->startTimer(m_delay, [this, h] {
            if (m_done)
                return;
            m_done = true;
            m_timer = 0;
            detail::postResume(h);
        });
        m_registration = promise.token.onCancel([this, h] {
            if (m_done)
                return;
            m_done = true;
            m_cancelled = true;
            m_clock->cancelTimer(std::exchange(m_timer, 0));
            detail::postResume(h);
        });
        return true;
    }

    void await_resume()
    {
        m_registration.reset();
        if (m_cancelled)
            throw CancellationError();
    }

private:
    Clock::Duration m_delay;
    Clock *m_clock = nullptr;
    Clock::TimerID m_timer = 0;
    CancelRegistration m_registration;
    bool m_done = false;
    bool m_cancelled = false;
};

inline SleepAwaiter sleepFor(Clock::Duration delay)
{
    return SleepAwaiter(delay);
}

inline SleepAwaiter sleepForSeconds(double seconds)
{
    return SleepAwaiter(secondsToDuration(seconds));
}

// co_await yieldNow(): goes to the back of the main executor's queue.
struct YieldAwaiter
{
    bool await_ready() const noexcept { return false; }
    void await_suspend(std::coroutine_handle<> h) const { detail::postResume(h); }
    void await_resume() const noexcept {}
};
inline YieldAwaiter yieldNow()
{
    return {};
}

namespace detail {

template<class... Args>
struct SignalResult
{
    using type = std::tuple<std::decay_t<Args>...>;
};
template<>
struct SignalResult<>
{
    using type = void;
};
template<class A>
struct SignalResult<A>
{
    using type = std::decay_t<A>;
};

} // namespace detail

// co_await nextSignal(sender, &Sender::signal): resumes at the next emission with its arguments
// (nothing, one value, or a tuple). Emissions from other threads are received on the main
// thread. Raises CancellationError when the task is cancelled while waiting and
// SignalSourceDestroyed when the sender goes away first.
template<class Sender, class Class, class... Args>
class SignalAwaiter
{
public:
    using Result = typename detail::SignalResult<Args...>::type;

    SignalAwaiter(Sender *sender, void (Class::*signal)(Args...))
        : m_sender(sender)
        , m_signal(signal)
    {
        static_assert(std::is_base_of_v<Class, Sender>, "the signal must belong to the sender");
    }
    SignalAwaiter(const SignalAwaiter &) = delete;
    SignalAwaiter &operator=(const SignalAwaiter &) = delete;

    bool await_ready() const noexcept { return false; }

    template<detail::ContextPromise P>
    bool await_suspend(std::coroutine_handle<P> h)
    {
        auto &promise = h.promise();
        if (promise.token.isCancelled()) {
            m_cancelled = true;
            return false;
        }
        if (!m_sender) {
            m_senderGone = true;
            return false;
        }
        m_receiver = std::make_unique<QObject>();
        m_emitted = QObject::connect(m_sender.data(), m_signal, m_receiver.get(), [this, h](Args... args) {
            if (m_done)
                return;
            m_done = true;
            m_values.emplace(args...);
            finish(h);
        });
        m_destroyed = QObject::connect(m_sender.data(), &QObject::destroyed, m_receiver.get(), [this, h] {
            if (m_done)
                return;
            m_done = true;
            m_senderGone = true;
            finish(h);
        });
        m_registration = promise.token.onCancel([this, h] {
            if (m_done)
                return;
            m_done = true;
            m_cancelled = true;
            finish(h);
        });
        return true;
    }

    Result await_resume()
    {
        m_registration.reset();
        m_receiver.reset();
        if (m_cancelled)
            throw CancellationError();
        if (m_senderGone)
            throw SignalSourceDestroyed();
        if constexpr (sizeof...(Args) == 1)
            return std::get<0>(std::move(*m_values));
        else if constexpr (sizeof...(Args) > 1)
            return std::move(*m_values);
    }

private:
    void finish(std::coroutine_handle<> h)
    {
        // Disconnect now; the receiver itself is deleted after resumption, outside the emission.
        QObject::disconnect(m_emitted);
        QObject::disconnect(m_destroyed);
        detail::postResume(h);
    }

    QPointer<Sender> m_sender;
    void (Class::*m_signal)(Args...);
    std::unique_ptr<QObject> m_receiver;
    QMetaObject::Connection m_emitted;
    QMetaObject::Connection m_destroyed;
    CancelRegistration m_registration;
    std::optional<std::tuple<std::decay_t<Args>...>> m_values;
    bool m_done = false;
    bool m_cancelled = false;
    bool m_senderGone = false;
};

template<class Sender, class Class, class... Args>
SignalAwaiter<Sender, Class, Args...> nextSignal(Sender *sender, void (Class::*signal)(Args...))
{
    return SignalAwaiter<Sender, Class, Args...>(sender, signal);
}

namespace detail {

// Runs a function elsewhere (submit() decides where) and resumes the awaiting task on the main
// thread with its result or exception. A function that takes a CancelToken receives the
// awaiting task's token and may poll it; the await itself always waits for the function to
// return.
template<class F, class Submit>
class OffloadAwaiter
{
public:
    static constexpr bool takesToken = std::is_invocable_v<F &, const CancelToken &>;
    using Result = typename std::conditional_t<takesToken, std::invoke_result<F &, const CancelToken &>,
                                               std::invoke_result<F &>>::type;

    OffloadAwaiter(F fn, Submit submit)
        : m_fn(std::move(fn))
        , m_submit(std::move(submit))
    {}
    OffloadAwaiter(const OffloadAwaiter &) = delete;
    OffloadAwaiter &operator=(const OffloadAwaiter &) = delete;

    bool await_ready() const noexcept { return false; }

    template<ContextPromise P>
    void await_suspend(std::coroutine_handle<P> h)
    {
        m_token = h.promise().token;
        m_submit([this, h] {
            try {
                if constexpr (std::is_void_v<Result>) {
                    invoke();
                    m_value.emplace();
                } else {
                    m_value.emplace(invoke());
                }
            } catch (...) {
                m_error = std::current_exception();
            }
            postResume(h);
        });
    }

    Result await_resume()
    {
        if (m_error)
            std::rethrow_exception(m_error);
        if constexpr (!std::is_void_v<Result>)
            return std::move(*m_value);
    }

private:
    decltype(auto) invoke()
    {
        if constexpr (takesToken)
            return m_fn(std::as_const(m_token));
        else
            return m_fn();
    }

    F m_fn;
    Submit m_submit;
    CancelToken m_token;
    std::optional<typename ValueOf<Result>::type> m_value;
    std::exception_ptr m_error;
};

} // namespace detail

// co_await runInPool(fn): runs fn on a thread of the pool (the global one by default) and hands
// its result back to the task on the main thread.
template<class F>
auto runInPool(F fn, QThreadPool *pool = nullptr)
{
    auto submit = [pool](std::function<void()> job) {
        (pool ? pool : QThreadPool::globalInstance())->start(std::move(job));
    };
    return detail::OffloadAwaiter<F, decltype(submit)>(std::move(fn), std::move(submit));
}

// ---- Detached tasks ------------------------------------------------------------------------

struct TaskHandleState
{
    CancelToken token;
    bool finished = false;
    std::exception_ptr error;
    std::vector<std::coroutine_handle<>> joiners;
};

class TaskHandle;

// Starts a task of its own (fire and forget) on the main thread. Like any other resumption, the
// start is posted: the task's first step runs after the caller's current step has returned.
// The task keeps its own cancellation token; the handle can cancel it. The handle does not own
// the task: dropped, it leaves the task running. So a spawned task owns what it uses (values,
// shared state), or the object it uses holds it in an OwnedTask and gives it a LifetimeGuard
// watch. Main thread only.
TaskHandle spawn(Task<void> task, Clock &clock = Clock::system());

// The same for a task of an object's own: the task's first step runs only while the watch the
// caller took of the object's guard is alive. An object that went before the task started is
// not touched at all; a cancellation alone would still let the task run up to its first
// cancellable suspension. `spawn(relay(), clock, m_guard.watch())`.
TaskHandle spawn(Task<void> task, Clock &clock, LifetimeGuard::Watch owner);

// Handle of a spawned task: cancel it, ask whether it ended, or wait for its end.
class TaskHandle
{
public:
    TaskHandle() = default;

    bool isValid() const noexcept { return bool(m_state); }
    void cancel() const
    {
        if (m_state)
            m_state->token.cancel();
    }
    bool isCancelled() const noexcept { return m_state && m_state->token.isCancelled(); }
    bool isFinished() const noexcept { return !m_state || m_state->finished; }

    // co_await handle.join(): resumes when the spawned task has ended (at once when it already
    // has). Not cancellable, and never raises: the task's own error stays with it.
    struct JoinAwaiter
    {
        std::shared_ptr<TaskHandleState> state;
        bool await_ready() const noexcept;
        void await_suspend(std::coroutine_handle<> h) const;
        void await_resume() const noexcept {}
    };
    JoinAwaiter join() const;

    // The exception the task ended with, if any.
    std::exception_ptr error() const;

private:
    friend TaskHandle spawn(Task<void> task, Clock &clock);
    std::shared_ptr<TaskHandleState> m_state;
};

inline bool TaskHandle::JoinAwaiter::await_ready() const noexcept
{
    return !state || state->finished;
}

inline void TaskHandle::JoinAwaiter::await_suspend(std::coroutine_handle<> h) const
{
    state->joiners.push_back(h);
}

inline TaskHandle::JoinAwaiter TaskHandle::join() const
{
    return JoinAwaiter{m_state};
}

inline std::exception_ptr TaskHandle::error() const
{
    return m_state ? m_state->error : nullptr;
}

namespace detail {

inline Task<void> startWhileAlive(Task<void> task, LifetimeGuard::Watch owner)
{
    if (!owner.alive())
        co_return;
    co_await std::move(task);
}

} // namespace detail

inline TaskHandle spawn(Task<void> task, Clock &clock, LifetimeGuard::Watch owner)
{
    return spawn(detail::startWhileAlive(std::move(task), std::move(owner)), clock);
}

inline TaskHandle spawn(Task<void> task, Clock &clock)
{
    TaskHandle handle;
    handle.m_state = std::make_shared<TaskHandleState>();
    auto state = handle.m_state;
    auto runner = detail::runTask(state->token, clock, std::move(task), [state](detail::Outcome<void> outcome) {
        state->finished = true;
        state->error = outcome.error;
        for (auto joiner : std::exchange(state->joiners, {}))
            detail::postResume(joiner);
    });
    detail::postResume(runner.handle);
    return handle;
}

// A spawned task that belongs to an object, as a member of it: dropping the handle (with the
// object, by reset(), or by putting another task in its place) cancels the task, so that a task
// never goes on waiting for its owner's timers, signals and channels after the owner went. The
// cancelled task ends at its next cancellable suspension (sleepFor, nextSignal, a channel's
// receive), without running what follows it. A wait that cannot be cancelled (a pool or serial-
// queue job, a join, a yield) still resumes when it ends, after the owner went: after such a
// wait the task asks the owner's LifetimeGuard (lifetimeguard.h) before it touches the owner.
// Main thread only.
class OwnedTask
{
public:
    OwnedTask() = default;
    // Takes a handle from spawn() over: `m_task = spawn(work(), clock, m_guard.watch());`.
    OwnedTask(TaskHandle handle) noexcept
        : m_handle(std::move(handle))
    {}
    OwnedTask(OwnedTask &&other) noexcept
        : m_handle(std::exchange(other.m_handle, {}))
    {}
    OwnedTask &operator=(OwnedTask &&other) noexcept
    {
        if (this != &other) {
            m_handle.cancel();
            m_handle = std::exchange(other.m_handle, {});
        }
        return *this;
    }
    OwnedTask(const OwnedTask &) = delete;
    OwnedTask &operator=(const OwnedTask &) = delete;
    ~OwnedTask() { m_handle.cancel(); }

    // Cancels the task and lets the handle go.
    void reset()
    {
        m_handle.cancel();
        m_handle = {};
    }

    const TaskHandle &handle() const noexcept { return m_handle; }
    bool isValid() const noexcept { return m_handle.isValid(); }
    void cancel() const { m_handle.cancel(); }
    bool isCancelled() const noexcept { return m_handle.isCancelled(); }
    bool isFinished() const noexcept { return m_handle.isFinished(); }
    TaskHandle::JoinAwaiter join() const { return m_handle.join(); }

private:
    TaskHandle m_handle;
};

} // namespace tovra
