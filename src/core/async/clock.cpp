/*
 * Implements one-shot timers in real and in virtual time. SystemClock maps each pending id to a
 * QTimer, and the entry leaves the map when the timer fires or is cancelled. VirtualClock sorts
 * callbacks by deadline and id, and a second map from id to deadline lets cancelTimer() rebuild
 * the sort key, so both maps must change together. Its time moves in advance(), which fires due
 * timers and drains the main executor.
 */
#include "core/async/clock.h"

#include "core/async/mainexecutor.h"

#include <QTimer>

#include <cmath>
#include <limits>

namespace tovra {

Clock &Clock::system()
{
    // Never destroyed: timers may still be pending while the process exits.
    static SystemClock *const clock = new SystemClock;
    return *clock;
}

Clock::Duration secondsToDuration(double seconds)
{
    if (std::isnan(seconds) || seconds <= 0)
        return Clock::Duration::zero();
    const double ns = seconds * 1e9;
    // The cast below would overflow from this limit on, so larger values saturate: 1.5 s gives
    // 1,500,000,000 ns, while 1e10 s would be 1e19 ns and becomes Duration::max().
    if (ns >= static_cast<double>(std::numeric_limits<Clock::Duration::rep>::max()))
        return Clock::Duration::max();
    return Clock::Duration(static_cast<Clock::Duration::rep>(ns));
}

SystemClock::SystemClock() = default;

SystemClock::~SystemClock()
{
    for (auto &entry : m_timers)
        delete entry.second;
}

QDateTime SystemClock::now() const
{
    return QDateTime::currentDateTimeUtc();
}

Clock::TimerID SystemClock::startTimer(Duration delay, std::function<void()> callback)
{
    using namespace std::chrono;
    const TimerID id = m_nextID++;
    auto *timer = new QTimer;
    timer->setSingleShot(true);
    timer->setTimerType(Qt::PreciseTimer);
    // Round up so that a timer never fires before its delay has passed.
    const auto ms = delay <= Duration::zero() ? milliseconds(0) : ceil<milliseconds>(delay);
    const auto maxMs = milliseconds(std::numeric_limits<int>::max());
    timer->setInterval(ms > maxMs ? maxMs : ms);
    QObject::connect(timer, &QTimer::timeout, timer, [this, id, cb = std::move(callback)] {
        auto it = m_timers.find(id);
        if (it == m_timers.end())
            return;
        // This lambda, which owns cb, belongs to the timer that is emitting, so the timer must
        // outlive the call. Erasing the entry first makes cancelTimer(id) inside cb do nothing.
        it->second->deleteLater();
        m_timers.erase(it);
        cb();
    });
    m_timers.emplace(id, timer);
    timer->start();
    return id;
}

void SystemClock::cancelTimer(TimerID id)
{
    auto it = m_timers.find(id);
    if (it == m_timers.end())
        return;
    it->second->stop();
    it->second->deleteLater();
    m_timers.erase(it);
}

QDateTime VirtualClock::defaultStart()
{
    return QDateTime(QDate(2026, 1, 5), QTime(9, 0), Qt::UTC);
}

VirtualClock::VirtualClock(QDateTime start)
    : m_start(start.toUTC())
{}

QDateTime VirtualClock::now() const
{
    using namespace std::chrono;
    return m_start.addMSecs(duration_cast<milliseconds>(m_elapsed).count());
}

Clock::TimerID VirtualClock::startTimer(Duration delay, std::function<void()> callback)
{
    const TimerID id = m_nextID++;
    // With 2 s elapsed, a delay of 3 s is due at 5 s. The comparison subtracts instead of adding,
    // so a huge delay cannot overflow.
    Duration deadline = m_elapsed;
    if (delay > Duration::zero())
        deadline = delay > Duration::max() - m_elapsed ? Duration::max() : m_elapsed + delay;
    m_timers.emplace(Key{deadline, id}, std::move(callback));
    m_deadlines.emplace(id, deadline);
    return id;
}

void VirtualClock::cancelTimer(TimerID id)
{
    auto it = m_deadlines.find(id);
    if (it == m_deadlines.end())
        return;
    m_timers.erase(Key{it->second, id});
    m_deadlines.erase(it);
}

void VirtualClock::advance(Duration by)
{
    const Duration target = by > Duration::zero() ? m_elapsed + by : m_elapsed;
    // Tasks already queued run first, so the timers they start take part in this advance.
    mainthread::drain();
    // The front is looked up afresh each round, so new timers count. Advancing 3 s from 0 with a
    // timer at 2 s fires it at 2 s; a 1 s timer started by its callback is due at 3 s and fires
    // too.
    while (!m_timers.empty() && m_timers.begin()->first.deadline <= target) {
        auto node = m_timers.extract(m_timers.begin());
        m_deadlines.erase(node.key().id);
        if (node.key().deadline > m_elapsed)
            m_elapsed = node.key().deadline;
        node.mapped()();
        mainthread::drain();
    }
    m_elapsed = target;
    mainthread::drain();
}

} // namespace tovra
