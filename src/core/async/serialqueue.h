#pragma once

#include "core/async/scheduler.h"
#include "core/async/task.h"

#include <QString>

#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <thread>
#include <type_traits>

namespace tovra {

// One worker thread working a FIFO of jobs, one at a time, in the order they were posted, and
// timed and repeating jobs on the steady clock (the Scheduler interface). Used where work must
// not overlap and must keep its order (the live-session autosave, the debug log, capture and
// speaker tracking).
//
// A timed job that falls due runs before the posted jobs still waiting: it is late already.
//
// The destructor runs every job that was posted before it, then stops the thread: nothing that
// was queued is dropped. Timed and repeating jobs that have not fallen due by then never run.
class SerialQueue final : public Scheduler
{
public:
    explicit SerialQueue(QString label);
    ~SerialQueue() override;
    SerialQueue(const SerialQueue &) = delete;
    SerialQueue &operator=(const SerialQueue &) = delete;

    const QString &label() const { return m_label; }

    // Queues a job and returns at once. Callable from any thread.
    void post(std::function<void()> job) override;
    JobID after(Duration delay, Job job) override;
    JobID every(Duration interval, Job job) override;
    void cancel(JobID id) override;

    // Queues a job behind everything posted before and waits for its result (or exception).
    // Called from one of this queue's own jobs it runs the job inline instead of deadlocking.
    template<class F>
    std::invoke_result_t<F &> postAndWait(F fn)
    {
        if (isCurrent())
            return fn();
        using R = std::invoke_result_t<F &>;
        std::packaged_task<R()> job(std::move(fn));
        auto result = job.get_future();
        post([&job] { job(); });
        return result.get();
    }

    // co_await queue.run(fn): runs fn on this queue and resumes the task on the main thread.
    template<class F>
    auto run(F fn)
    {
        auto submit = [this](std::function<void()> job) { post(std::move(job)); };
        return detail::OffloadAwaiter<F, decltype(submit)>(std::move(fn), std::move(submit));
    }

    // True while called from one of this queue's jobs.
    bool isCurrent() const { return std::this_thread::get_id() == m_worker.get_id(); }

private:
    void work();

    const QString m_label;
    std::mutex m_mutex;
    std::condition_variable m_wake;
    std::deque<std::function<void()>> m_jobs; // guarded by m_mutex
    detail::TimedJobs m_timed; // deadlines on the steady clock; guarded by m_mutex
    bool m_stopping = false; // guarded by m_mutex
    std::thread m_worker;
};

} // namespace tovra
