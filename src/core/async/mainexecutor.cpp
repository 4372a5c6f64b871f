#include "core/async/mainexecutor.h"

#include <QCoreApplication>
#include <QThread>
#include <QThreadPool>
#include <QtDebug>

#include <deque>
#include <exception>
#include <mutex>

namespace tovra::mainthread {

namespace {

struct Executor
{
    std::mutex mutex;
    std::deque<std::function<void()>> queue; // guarded by mutex
    bool scheduled = false; // a drain is queued in the event loop; guarded by mutex
};

// Never destroyed: a thread of a serial queue or of the pool may still post (a job that ends as the
// program exits) after the exit handlers have run; its work is then never run, as nothing drains.
Executor &executor()
{
    static Executor *const instance = new Executor;
    return *instance;
}

QThread *fallbackMainThread()
{
    static QThread *const thread = QThread::currentThread();
    return thread;
}

} // namespace

bool isCurrent()
{
    if (auto *app = QCoreApplication::instance())
        return QThread::currentThread() == app->thread();
    return QThread::currentThread() == fallbackMainThread();
}

void post(std::function<void()> work)
{
    Executor &ex = executor();
    QCoreApplication *const app = QCoreApplication::instance();
    bool schedule = false;
    {
        std::lock_guard lock(ex.mutex);
        ex.queue.push_back(std::move(work));
        // Without an application object nothing can be scheduled yet; the work waits for the
        // next post or an explicit drain().
        if (app && !ex.scheduled) {
            ex.scheduled = true;
            schedule = true;
        }
    }
    if (schedule)
        QMetaObject::invokeMethod(
            app, [] { drain(); }, Qt::QueuedConnection);
}

void drain()
{
    Executor &ex = executor();
    for (;;) {
        std::function<void()> work;
        {
            std::lock_guard lock(ex.mutex);
            if (ex.queue.empty()) {
                ex.scheduled = false;
                return;
            }
            work = std::move(ex.queue.front());
            ex.queue.pop_front();
        }
        try {
            work();
        } catch (const std::exception &e) {
            qWarning("main-thread work ended with an exception: %s", e.what());
        } catch (...) {
            qWarning("main-thread work ended with an exception");
        }
    }
}

void settle()
{
    QThreadPool *pool = QThreadPool::globalInstance();
    for (int round = 0; round < 500; ++round) {
        pool->waitForDone();
        if (pendingCount() == 0)
            return;
        drain();
    }
}

int pendingCount()
{
    Executor &ex = executor();
    std::lock_guard lock(ex.mutex);
    return static_cast<int>(ex.queue.size());
}

} // namespace tovra::mainthread
