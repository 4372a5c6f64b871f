#pragma once

#include <QDateTime>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <unordered_map>

class QTimer;

namespace tovra {

// "Now" and one-shot timers, behind an interface so that tests run debounces, cooldowns and
// long limits in virtual time. Timers are started, cancelled and fired on the main thread.
class Clock
{
public:
    using Duration = std::chrono::nanoseconds;
    using TimerID = std::uint64_t;

    virtual ~Clock() = default;

    // The current wall-clock time, in UTC.
    virtual QDateTime now() const = 0;

    // Runs callback once on the main thread after delay (a delay of zero or less fires at the
    // next turn). Returns an identifier for cancelTimer(); never 0.
    virtual TimerID startTimer(Duration delay, std::function<void()> callback) = 0;

    // Stops a timer that has not fired yet; unknown or fired identifiers are ignored.
    virtual void cancelTimer(TimerID id) = 0;

    // The process's real clock.
    static Clock &system();
};

// Seconds as a floating-point number, converted to whole nanoseconds (truncated).
Clock::Duration secondsToDuration(double seconds);

// Real time: QDateTime::currentDateTimeUtc() and precise QTimers. Millisecond resolution.
class SystemClock final : public Clock
{
public:
    SystemClock();
    ~SystemClock() override;

    QDateTime now() const override;
    TimerID startTimer(Duration delay, std::function<void()> callback) override;
    void cancelTimer(TimerID id) override;

private:
    TimerID m_nextID = 1;
    std::unordered_map<TimerID, QTimer *> m_timers;
};

// Time that moves only when a test moves it. advance() fires the due timers in deadline order
// (timers with equal deadlines in the order they were started), setting now() to each timer's
// deadline before it fires and draining the main executor after each, so that every task woken
// by a timer has run before the next timer fires.
class VirtualClock final : public Clock
{
public:
    explicit VirtualClock(QDateTime start = defaultStart());

    QDateTime now() const override;
    TimerID startTimer(Duration delay, std::function<void()> callback) override;
    void cancelTimer(TimerID id) override;

    void advance(Duration by);
    void advanceSeconds(double seconds) { advance(secondsToDuration(seconds)); }
    // Fires the timers that are already due (delay zero) and drains; time does not move.
    void settle() { advance(Duration::zero()); }

    int pendingTimers() const { return static_cast<int>(m_timers.size()); }
    Duration elapsed() const { return m_elapsed; }

    static QDateTime defaultStart();

private:
    struct Key
    {
        Duration deadline;
        TimerID id;
        bool operator<(const Key &other) const
        {
            return deadline != other.deadline ? deadline < other.deadline : id < other.id;
        }
    };

    QDateTime m_start;
    Duration m_elapsed{0};
    TimerID m_nextID = 1;
    std::map<Key, std::function<void()>> m_timers;
    std::unordered_map<TimerID, Duration> m_deadlines;
};

} // namespace tovra
