#pragma once

#include "core/async/clock.h"
#include "core/async/mainexecutor.h"
#include "core/async/task.h"

#include <QByteArray>
#include <QSemaphore>
#include <QString>
#include <QStringList>
#include <QThreadPool>

#include <exception>
#include <memory>
#include <mutex>
#include <optional>

namespace tovra::test {

// The end of a task started by startTask(): whether it ended, and with what.
template<class T>
struct Probe
{
    bool done = false;
    std::optional<typename detail::ValueOf<T>::type> value;
    std::exception_ptr error;
    TaskHandle handle;

    // True when the task ended with an exception of type E.
    template<class E>
    bool failedWith() const
    {
        if (!error)
            return false;
        try {
            std::rethrow_exception(error);
        } catch (const E &) {
            return true;
        } catch (...) {
            return false;
        }
    }
};

template<class T>
Task<void> captureInto(Task<T> task, std::shared_ptr<Probe<T>> probe)
{
    try {
        if constexpr (std::is_void_v<T>) {
            co_await std::move(task);
            probe->value.emplace();
        } else {
            probe->value.emplace(co_await std::move(task));
        }
    } catch (...) {
        probe->error = std::current_exception();
    }
    probe->done = true;
}

// A member declared after a rig's clock and before what spawns tasks on it: when those go
// first, the tasks they cancel finish here, at a drain of the main executor, instead of being
// left suspended when the test process ends.
struct FinishCancelledTasks
{
    FinishCancelledTasks() = default;
    FinishCancelledTasks(const FinishCancelledTasks &) = delete;
    FinishCancelledTasks &operator=(const FinishCancelledTasks &) = delete;
    ~FinishCancelledTasks() { mainthread::drain(); }
};

// Spawns a task on the given clock and records how it ends. The task starts at the next drain
// of the main executor (VirtualClock::settle() or the event loop).
template<class T>
std::shared_ptr<Probe<T>> startTask(Task<T> task, Clock &clock = Clock::system())
{
    auto probe = std::make_shared<Probe<T>>();
    probe->handle = spawn(captureInto(std::move(task), probe), clock);
    return probe;
}

// Runs the event loop until the predicate holds or the real-time guard runs out, looking at the
// predicate after each pass over the pending events; between passes the thread sleeps briefly.
bool spinUntil(const std::function<bool()> &done, int guardMs = 10000);

// Runs a task on a virtual clock to its end (its timers due now, pool work and the main
// executor), without moving the clock; false when spinUntil's guard ran out first.
bool runToEnd(Task<void> task, VirtualClock &clock);

// Hands the global pool as many waiting jobs as it has threads, from occupy() to release() (or
// its end), so that work handed to the pool meanwhile waits in its queue behind them.
class PoolHold
{
public:
    PoolHold() = default;
    PoolHold(const PoolHold &) = delete;
    PoolHold &operator=(const PoolHold &) = delete;
    ~PoolHold() { release(); }

    void occupy()
    {
        QThreadPool *pool = QThreadPool::globalInstance();
        m_threads = pool->maxThreadCount();
        for (int i = 0; i < m_threads; ++i)
            pool->start([free = m_free] { free->acquire(); });
    }
    void release()
    {
        m_free->release(m_threads);
        m_threads = 0;
    }

private:
    // Shared with the jobs, which may start after the hold has gone.
    std::shared_ptr<QSemaphore> m_free = std::make_shared<QSemaphore>();
    int m_threads = 0;
};

// Sets an environment variable for the rest of the process.
void setEnv(const char *name, const QString &value);

// Makes root the home of the rest of the process: HOME and XDG_RUNTIME_DIR are root, the
// configuration and data folders "config" and "data" below it, TMPDIR its "tmp" (made here).
// False when the temporary folder cannot be made.
bool usePrivateHome(const QString &root);

// Whether the tests run under CI (CI=true), where a missing daemon is a failure, not a skip.
bool underCi();

// A path the build gave relative to the folder of the test programs (tovra_test_path), made
// whole: the compilation of a test names no folder of its checkout, so that a compiler cache
// filled in another checkout serves it. An absolute path is returned as it is.
QString builtPath(const char *path);

// The Qt Multimedia plugins (media backends) loaded into a process, by file name: this one when
// pid is 0.
QStringList loadedMediaPlugins(qint64 pid = 0);

// Collects the system log's lines in place of syslog for as long as it lives (one at a time).
// Lines may come from any thread. Constructing one leaves the debug log alone, so a test member
// may be one and the test still choose the debug log's folder in initTestCase. Reading first
// waits for the debug log's queue (DebugLog::flush()), so that every entry logged before the
// call is there.
class SystemLogCapture
{
public:
    SystemLogCapture();
    ~SystemLogCapture();
    SystemLogCapture(const SystemLogCapture &) = delete;
    SystemLogCapture &operator=(const SystemLogCapture &) = delete;

    // The lines collected so far, which are then forgotten.
    QStringList take();
    // The lines collected so far, left in place.
    QStringList lines() const;
    // take(), keeping only the debug log's entries (the lines marked "OVDBG ") whose message
    // starts with prefix, as messages without the mark.
    QStringList takeDebugMessages(QStringView prefix = {});

private:
    mutable std::mutex m_mutex;
    QStringList m_lines; // guarded by m_mutex
};

} // namespace tovra::test

// Stops the test case unless the daemon that support/run-with-daemons.sh started for it is
// there (its marker variable is set): a failure under CI, a skip elsewhere. For initTestCase.
#define TOVRA_REQUIRE_DAEMON(marker, what)                                                                             \
    do {                                                                                                               \
        if (!qEnvironmentVariableIsSet(marker)) {                                                                      \
            const char *why = "no private " what " (" marker " is not set): run the test through "                     \
                              "ctest or tests/support/run-with-daemons.sh";                                            \
            if (::tovra::test::underCi())                                                                              \
                QFAIL(why);                                                                                            \
            QSKIP(why);                                                                                                \
        }                                                                                                              \
    } while (false)
