#include "core/async/serialqueue.h"

#include <QtDebug>

#include <algorithm>
#include <exception>

#include <pthread.h>

namespace tovra {

SerialQueue::SerialQueue(QString label)
    : m_label(std::move(label))
{
    m_worker = std::thread([this] { work(); });
    // Thread names are limited to 15 bytes; the end of a reverse-DNS label is the telling part.
    QByteArray name = m_label.toUtf8();
    if (name.size() > 15)
        name = name.right(15);
    pthread_setname_np(m_worker.native_handle(), name.constData());
}

SerialQueue::~SerialQueue()
{
    {
        std::lock_guard lock(m_mutex);
        m_stopping = true;
    }
    m_wake.notify_one();
    if (m_worker.joinable())
        m_worker.join();
}

namespace {

using std::chrono::steady_clock;

Scheduler::Duration steadyNow()
{
    return steady_clock::now().time_since_epoch();
}

} // namespace

void SerialQueue::post(std::function<void()> job)
{
    {
        std::lock_guard lock(m_mutex);
        m_jobs.push_back(std::move(job));
    }
    m_wake.notify_one();
}

Scheduler::JobID SerialQueue::after(Duration delay, Job job)
{
    JobID id{};
    {
        std::lock_guard lock(m_mutex);
        id = m_timed.add(steadyNow() + std::max(delay, Duration::zero()), Duration::zero(), std::move(job));
    }
    // The new deadline may come before the one the worker sleeps towards.
    m_wake.notify_one();
    return id;
}

Scheduler::JobID SerialQueue::every(Duration interval, Job job)
{
    interval = std::max(interval, Duration(1));
    JobID id{};
    {
        std::lock_guard lock(m_mutex);
        id = m_timed.add(steadyNow() + interval, interval, std::move(job));
    }
    m_wake.notify_one();
    return id;
}

void SerialQueue::cancel(JobID id)
{
    detail::TimedJobs::Node dropped; // destroyed after the lock is released
    std::lock_guard lock(m_mutex);
    dropped = m_timed.cancel(id);
}

namespace {

void runJob(const std::function<void()> &job, const QString &label)
{
    try {
        job();
    } catch (const std::exception &e) {
        qWarning("job on queue %s ended with an exception: %s", qPrintable(label), e.what());
    } catch (...) {
        qWarning("job on queue %s ended with an exception", qPrintable(label));
    }
}

} // namespace

void SerialQueue::work()
{
    for (;;) {
        std::function<void()> job;
        detail::TimedJobs::Node timed;
        {
            std::unique_lock lock(m_mutex);
            for (;;) {
                // Once stopping, only what was posted still runs.
                if (!m_stopping && !m_timed.empty() && m_timed.nextDeadline() <= steadyNow()) {
                    timed = m_timed.takeNext();
                    break;
                }
                if (!m_jobs.empty()) {
                    job = std::move(m_jobs.front());
                    m_jobs.pop_front();
                    break;
                }
                if (m_stopping)
                    return; // everything posted has run
                if (m_timed.empty())
                    m_wake.wait(lock);
                else
                    m_wake.wait_until(lock,
                                      steady_clock::time_point(
                                          std::chrono::duration_cast<steady_clock::duration>(m_timed.nextDeadline())));
            }
        }
        if (timed.empty()) {
            runJob(job, m_label);
        } else {
            runJob(timed.mapped().job, m_label);
            std::lock_guard lock(m_mutex);
            // What is not put back is destroyed at the end of this turn, without the lock.
            timed = m_timed.finish(std::move(timed));
        }
    }
}

} // namespace tovra
