#pragma once

#include "core/async/task.h"

#include <exception>
#include <memory>

namespace tovra {

// Raised by withTimeout() when the time limit runs out before the operation ends.
class TimeoutError : public std::exception
{
public:
    const char *what() const noexcept override { return "the operation timed out"; }
};

namespace detail {

template<class T>
struct TimeoutRace
{
    CancelToken operationToken;
    CancelToken sleepToken;
    bool decided = false;
    int finished = 0;
    Outcome<T> outcome;
    std::coroutine_handle<> waiter;

    void childEnded(Outcome<T> result, const CancelToken &other)
    {
        if (!decided) {
            decided = true;
            outcome = std::move(result);
            other.cancel();
        }
        if (++finished == 2 && waiter)
            postResume(std::exchange(waiter, {}));
    }

    struct BothEnded
    {
        TimeoutRace *race;
        bool await_ready() const noexcept { return race->finished == 2; }
        void await_suspend(std::coroutine_handle<> h) const noexcept { race->waiter = h; }
        void await_resume() const noexcept {}
    };
};

inline Task<void> sleepThenTimeOut(Clock::Duration limit)
{
    co_await sleepFor(limit);
    throw TimeoutError();
}

} // namespace detail

// Runs operation with a time limit: a race of the operation against a sleep of `seconds` on the
// task's clock (converted to whole nanoseconds, truncated). The first to end decides: the
// operation's result, the operation's own error, or TimeoutError when the sleep ends first; the
// other one is then cancelled. Returns only after both have ended, so an operation that does not
// stop at once when cancelled delays the return. When the calling task is cancelled, both are
// cancelled and the first to end still decides (usually the sleep, with CancellationError).
// `seconds` must be finite and not negative; a negative or NaN limit counts as zero.
template<class T>
Task<T> withTimeout(double seconds, Task<T> operation)
{
    const CancelToken parent = co_await currentToken();
    Clock *const clock = co_await currentClock();

    auto race = std::make_shared<detail::TimeoutRace<T>>();
    race->operationToken = parent.makeChild();
    race->sleepToken = parent.makeChild();

    auto operationRunner =
        detail::runTask(race->operationToken, *clock, std::move(operation),
                        [race](detail::Outcome<T> outcome) { race->childEnded(std::move(outcome), race->sleepToken); });
    auto sleepRunner = detail::runTask(race->sleepToken, *clock, detail::sleepThenTimeOut(secondsToDuration(seconds)),
                                       [race](detail::Outcome<void> ended) {
                                           detail::Outcome<T> outcome;
                                           outcome.error =
                                               ended.error ? ended.error : std::make_exception_ptr(TimeoutError());
                                           race->childEnded(std::move(outcome), race->operationToken);
                                       });
    operationRunner.handle.resume();
    sleepRunner.handle.resume();

    typename detail::TimeoutRace<T>::BothEnded bothEnded{race.get()};
    co_await bothEnded;

    if (race->outcome.error)
        std::rethrow_exception(race->outcome.error);
    if constexpr (!std::is_void_v<T>)
        co_return std::move(*race->outcome.value);
}

} // namespace tovra
