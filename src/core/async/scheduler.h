#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <unordered_map>

namespace tovra {

// Jobs run one at a time, in order, on one serial context, with timed and repeating jobs beside
// the plain FIFO. The capture runs its sample hand-over, its mix tick and its restart delays on
// one: the Clock's timers cannot serve there, they fire on the main thread only.
//
// SerialQueue (a worker thread, real time) is the implementation of the program;
// ManualScheduler (time moved by the caller) is the one of the tests.
class Scheduler
{
public:
    using Job = std::function<void()>;
    using JobID = std::uint64_t;
    using Duration = std::chrono::nanoseconds;

    virtual ~Scheduler() = default;

    // Queues a job behind everything posted before it. Any thread.
    virtual void post(Job job) = 0;

    // Runs the job once, after delay (zero or less: as soon as possible). Returns an identifier
    // for cancel(); never 0. Any thread.
    virtual JobID after(Duration delay, Job job) = 0;

    // Runs the job every interval, the first time one interval from now. The deadlines keep a
    // fixed rate (start + k × interval); a run that comes late does not shift the ones after it,
    // so runs missed while the context was busy follow at once. interval must be positive.
    virtual JobID every(Duration interval, Job job) = 0;

    // Stops a timed or repeating job: no run of it starts after cancel() returns (one already
    // under way on the scheduler's thread finishes). A repeating job may cancel itself from its
    // own run. Unknown, ended and 0 identifiers are ignored. Any thread.
    virtual void cancel(JobID id) = 0;
};

namespace detail {

// The timed jobs of a scheduler, ordered by deadline (equal deadlines in the order they were
// added). Deadlines are durations since an epoch of the owner's choice. Not thread-safe: the
// owner holds its own lock around every call.
//
// A due job is taken out as a node, run without the lock, and handed back with finish(): a
// repeating job goes back in under its next deadline in the same node, so repeating costs no
// allocation.
class TimedJobs
{
public:
    using Duration = Scheduler::Duration;
    using JobID = Scheduler::JobID;

    struct Key
    {
        Duration deadline;
        JobID id;
        bool operator<(const Key &other) const
        {
            return deadline != other.deadline ? deadline < other.deadline : id < other.id;
        }
    };
    struct Entry
    {
        Scheduler::Job job;
        Duration interval; // zero: once
    };
    using Node = std::map<Key, Entry>::node_type;

    // The nodes that cancel() and finish() hand back hold jobs that are done with; the owner
    // lets them go after releasing its lock, since a job's captures may post when destroyed.
    JobID add(Duration deadline, Duration interval, Scheduler::Job job);
    [[nodiscard]] Node cancel(JobID id);

    bool empty() const { return m_jobs.empty(); }
    int size() const { return static_cast<int>(m_ids.size()); }
    // The earliest deadline; only when not empty().
    Duration nextDeadline() const { return m_jobs.begin()->first.deadline; }

    // Takes out the earliest job; only when not empty(). A one-shot job is forgotten at once; a
    // repeating one stays known, so that cancel() during its run stops it.
    Node takeNext();
    // Puts a repeating job back under its next deadline unless it was cancelled meanwhile; hands
    // back what is not put back.
    [[nodiscard]] Node finish(Node node);

private:
    JobID m_nextID = 1;
    std::map<Key, Entry> m_jobs;
    // Every job still to run, with its deadline; a repeating job under way keeps its entry.
    std::unordered_map<JobID, Duration> m_ids;
};

} // namespace detail

// A scheduler whose time moves only when the test moves it, on the thread that moves it.
// Posted jobs run at runPending() or during advance(); timed jobs at advance(), in deadline
// order, with elapsed() set to each one's deadline while it runs and the posted jobs run after
// each. So a 100 ms tick and restart delays of seconds are tested in microseconds.
// post(), after(), every() and cancel() may be called from any thread; the running is the
// caller's.
class ManualScheduler final : public Scheduler
{
public:
    void post(Job job) override;
    JobID after(Duration delay, Job job) override;
    JobID every(Duration interval, Job job) override;
    void cancel(JobID id) override;

    // Runs the posted jobs, and those they post, until none is left. Time does not move.
    void runPending();
    // Moves time forward by `by`, running everything that falls due on the way.
    void advance(Duration by);

    Duration elapsed() const;
    int pendingTimers() const;

private:
    // Takes the next posted job; false when there is none.
    bool takePosted(Job &job);

    mutable std::mutex m_mutex;
    Duration m_elapsed{0}; // guarded by m_mutex
    std::deque<Job> m_posted; // guarded by m_mutex
    detail::TimedJobs m_timed; // guarded by m_mutex
};

} // namespace tovra
