/*
 * Turns scroll geometry into a follow state, and the follow state into scroll requests. A probe
 * can flip the state through write(), turning it on asks for a scroll to the end, and that scroll
 * opens a window in which probes cannot switch following off. The scrolling itself is left to the
 * receiver of the signal.
 */
#include "views/timelinefollow.h"

namespace tovra {

TimelineFollow::TimelineFollow(Clock &clock, QObject *parent)
    : QObject(parent)
    , m_clock(clock)
{}

TimelineFollow::~TimelineFollow()
{
    if (m_timer)
        m_clock.cancelTimer(m_timer);
}

void TimelineFollow::bind(std::function<bool()> get, std::function<void(bool)> set)
{
    m_get = std::move(get);
    m_set = std::move(set);
}

bool TimelineFollow::following() const
{
    return m_get ? m_get() : m_fallback;
}

void TimelineFollow::write(bool on)
{
    if (following() == on)
        return;
    if (m_set)
        m_set(on);
    else
        m_fallback = on;
    Q_EMIT followingChanged(on);
    if (on)
        scrollToEnd();
}

void TimelineFollow::setFollowing(bool on)
{
    write(on);
}

void TimelineFollow::hostChanged(bool on)
{
    Q_EMIT followingChanged(on);
    if (on)
        scrollToEnd();
}

void TimelineFollow::probe(Probe probe)
{
    const auto previous = m_last;
    if (previous && *previous == probe)
        return;
    m_last = probe;
    // Far from the end, a first probe just sets the baseline. After offset 1000, a probe at 996
    // keeps following and one at 995 ends it.
    if (probe.distance > nearEnd) {
        if (!previous || m_autoScrolling)
            return;
        if (probe.offset >= previous->offset - upwardSlack)
            return;
        if (following())
            write(false);
    } else if (!following()) {
        write(true);
    }
}

void TimelineFollow::contentGrew()
{
    if (following())
        scrollToEnd();
}

void TimelineFollow::scrollToEnd()
{
    const quint64 generation = ++m_generation;
    // Set before the signal, so that probes from a slot that scrolls at once already fall inside
    // the window.
    m_autoScrolling = true;
    Q_EMIT scrollToEndRequested(animate ? animate() : false);
    // Only the newest scroll's timer is kept; an older one firing would find a newer generation.
    if (m_timer)
        m_clock.cancelTimer(m_timer);
    m_timer = m_clock.startTimer(settleTime, [this, generation] {
        m_timer = 0;
        if (m_generation == generation)
            m_autoScrolling = false;
    });
}

} // namespace tovra
