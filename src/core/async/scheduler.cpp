/*
 * Runs posted, delayed and repeating jobs in a time that moves through advance(). Each timed run
 * goes through takeNext(), the job itself and finish(), which puts a repeating job back.
 * ManualScheduler holds m_mutex around these bookkeeping steps but not while a job runs, so jobs
 * can post, start or cancel others.
 */
#include "core/async/scheduler.h"

#include <QtDebug>

#include <algorithm>
#include <exception>

namespace tovra {

namespace detail {

TimedJobs::JobID TimedJobs::add(Duration deadline, Duration interval, Scheduler::Job job)
{
    const JobID id = m_nextID++;
    m_jobs.emplace(Key{deadline, id}, Entry{std::move(job), interval});
    m_ids.emplace(id, deadline);
    return id;
}

// Hands the removed entry to the caller, so that the job can be destroyed after the caller has
// unlocked. An unknown id gives an empty node.
TimedJobs::Node TimedJobs::cancel(JobID id)
{
    const auto it = m_ids.find(id);
    if (it == m_ids.end())
        return {};
    // Absent from m_jobs while it runs; finish() then sees that it is gone.
    Node node = m_jobs.extract(Key{it->second, id});
    m_ids.erase(it);
    return node;
}

TimedJobs::Node TimedJobs::takeNext()
{
    Node node = m_jobs.extract(m_jobs.begin());
    // A zero interval marks a one-shot job, whose id ends here. A repeating job keeps its id while
    // it runs, so cancel() can still stop it.
    if (node.mapped().interval == Duration::zero())
        m_ids.erase(node.key().id);
    return node;
}

// Returns an empty node when the job was queued again, otherwise the finished entry for the caller
// to destroy. With an interval of 10, a run due at 30 is queued again for 40, however late it
// ended.
TimedJobs::Node TimedJobs::finish(Node node)
{
    if (node.empty() || node.mapped().interval == Duration::zero())
        return node;
    const auto it = m_ids.find(node.key().id);
    if (it == m_ids.end())
        return node; // cancelled while it ran
    // A fixed rate: the next deadline follows from the last one, not from when the run ended.
    node.key().deadline += node.mapped().interval;
    // cancel() rebuilds the key from this deadline; a stale one would miss the entry.
    it->second = node.key().deadline;
    m_jobs.insert(std::move(node));
    return {};
}

} // namespace detail

namespace {

// Stops a job's exception here, so that advance() still reaches finish() and a repeating job goes
// on.
void runGuarded(const Scheduler::Job &job)
{
    try {
        job();
    } catch (const std::exception &e) {
        qWarning("scheduled job ended with an exception: %s", e.what());
    } catch (...) {
        qWarning("scheduled job ended with an exception");
    }
}

} // namespace

void ManualScheduler::post(Job job)
{
    std::lock_guard lock(m_mutex);
    m_posted.push_back(std::move(job));
}

Scheduler::JobID ManualScheduler::after(Duration delay, Job job)
{
    std::lock_guard lock(m_mutex);
    return m_timed.add(m_elapsed + std::max(delay, Duration::zero()), Duration::zero(), std::move(job));
}

Scheduler::JobID ManualScheduler::every(Duration interval, Job job)
{
    // An interval of zero would turn the job into a one-shot one, so the least is one tick.
    interval = std::max(interval, Duration(1));
    std::lock_guard lock(m_mutex);
    return m_timed.add(m_elapsed + interval, interval, std::move(job));
}

void ManualScheduler::cancel(JobID id)
{
    // Declared before the lock, so the job and its captures are destroyed after the unlock.
    detail::TimedJobs::Node dropped;
    std::lock_guard lock(m_mutex);
    dropped = m_timed.cancel(id);
}

bool ManualScheduler::takePosted(Job &job)
{
    std::lock_guard lock(m_mutex);
    if (m_posted.empty())
        return false;
    job = std::move(m_posted.front());
    m_posted.pop_front();
    return true;
}

void ManualScheduler::runPending()
{
    Job job;
    while (takePosted(job))
        runGuarded(job);
}

void ManualScheduler::advance(Duration by)
{
    Duration target{};
    {
        std::lock_guard lock(m_mutex);
        target = m_elapsed + std::max(by, Duration::zero());
    }
    runPending();
    // Advancing 25 from 0 with a job every 10 runs it at 10 and 20, leaves it queued for 30 and
    // ends at 25. Posted jobs run after each timed one, before the next is chosen.
    for (;;) {
        detail::TimedJobs::Node node;
        {
            std::lock_guard lock(m_mutex);
            if (m_timed.empty() || m_timed.nextDeadline() > target)
                break;
            node = m_timed.takeNext();
            m_elapsed = std::max(m_elapsed, node.key().deadline);
        }
        runGuarded(node.mapped().job);
        {
            std::lock_guard lock(m_mutex);
            node = m_timed.finish(std::move(node));
        }
        node = {};
        runPending();
    }
    std::lock_guard lock(m_mutex);
    m_elapsed = target;
}

Scheduler::Duration ManualScheduler::elapsed() const
{
    std::lock_guard lock(m_mutex);
    return m_elapsed;
}

int ManualScheduler::pendingTimers() const
{
    std::lock_guard lock(m_mutex);
    return m_timed.size();
}

} // namespace tovra
