/*
 * Runs posted jobs one at a time, in posting order, on a single worker thread. post() and the
 * destructor change the shared state under the mutex, then wake work(), which sleeps while idle.
 */
#include "serialqueue.h"

#include <QtDebug>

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
    // Blocks until the jobs still queued have run, as work() returns only on an empty queue.
    if (m_worker.joinable())
        m_worker.join();
}

void SerialQueue::post(std::function<void()> job)
{
    {
        std::lock_guard lock(m_mutex);
        m_jobs.push_back(std::move(job));
    }
    m_wake.notify_one();
}

void SerialQueue::work()
{
    for (;;) {
        std::function<void()> job;
        {
            std::unique_lock lock(m_mutex);
            m_wake.wait(lock, [this] { return m_stopping || !m_jobs.empty(); });
            if (m_jobs.empty())
                return; // stopping, and everything posted has run
            // Moved out so that it runs with the mutex released; a job may then call post()
            // itself.
            job = std::move(m_jobs.front());
            m_jobs.pop_front();
        }
        // An exception leaving the thread's function would terminate the program.
        try {
            job();
        } catch (const std::exception &e) {
            qWarning("job on queue %s ended with an exception: %s", qPrintable(m_label), e.what());
        } catch (...) {
            qWarning("job on queue %s ended with an exception", qPrintable(m_label));
        }
    }
}

} // namespace tovra
