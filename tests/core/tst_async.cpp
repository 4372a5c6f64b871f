/*
 * Tests the coroutine layer and its executors: tasks, sleeps, signal waits, pool and serial-queue
 * jobs, channels, schedulers, timeouts and lifetime guards. startTask() returns a probe holding
 * the task's handle, value and error. Tests with a VirtualClock move it by hand, with settle() for
 * work that is due and advance() for time, while tests with real threads spin until the probe is
 * done. The small coroutines ahead of the test class report through pointers to the test's locals,
 * which must outlive them. main() also serves as the child program of one test.
 */
#include "core/async/channel.h"
#include "core/async/lifetimeguard.h"
#include "core/async/mainexecutor.h"
#include "core/async/scheduler.h"
#include "core/async/serialqueue.h"
#include "core/async/task.h"
#include "core/async/timeout.h"
#include "testsupport.h"

#include <QObject>
#include <QProcess>
#include <QSemaphore>
#include <QTest>
#include <QThread>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <future>
#include <memory>
#include <stdexcept>

using namespace std::chrono_literals;
using namespace tovra;
using tovra::test::startTask;

namespace {

// The three signals cover the result shapes of nextSignal(): nothing, a plain value, and several
// values to unpack.
class Emitter : public QObject
{
    Q_OBJECT
Q_SIGNALS:
    void nothing();
    void one(int value);
    void two(int value, const QString &text);
};

// A type of its own lets the timeout test tell the operation's own failure from TimeoutError and
// CancellationError.
class OperationFailed : public std::runtime_error
{
public:
    OperationFailed()
        : std::runtime_error("operation failed")
    {}
};

// The name is taken by value because the coroutine goes on after the call that made it has
// returned; its frame then holds its own copy. The log stays with the caller.
Task<void> sleepAndRecord(QStringList *log, QString name, Clock::Duration d)
{
    co_await sleepFor(d);
    log->append(name);
}

Task<int> childTask(QStringList *log)
{
    log->append(QStringLiteral("child starts"));
    co_await sleepFor(1s);
    log->append(QStringLiteral("child ends"));
    co_return 7;
}

Task<void> parentTask(QStringList *log)
{
    log->append(QStringLiteral("parent starts"));
    const int v = co_await childTask(log);
    log->append(QStringLiteral("parent got %1").arg(v));
}

Task<void> lingerFor(double seconds)
{
    co_await sleepForSeconds(seconds);
}

// An operation of withTimeout's tests: after `seconds` it answers 42 or fails. When cancelled it
// keeps going for `lingerSeconds` before it stops, like work that notices cancellation late.
Task<int> operation(double seconds, bool fails, double lingerSeconds)
{
    // A co_await is not allowed inside a catch handler, so the handler just sets this flag and the
    // linger is awaited after it.
    bool cancelled = false;
    try {
        co_await sleepForSeconds(seconds);
    } catch (const CancellationError &) {
        cancelled = true;
    }
    if (cancelled) {
        if (lingerSeconds > 0) {
            // A task of its own, so that the linger is not cancelled too.
            Clock *clock = co_await currentClock();
            co_await spawn(lingerFor(lingerSeconds), *clock).join();
        }
        // Cancellation is still reported after the linger, so the operation ends as cancelled and
        // not with a value.
        throw CancellationError();
    }
    if (fails)
        throw OperationFailed();
    co_return 42;
}

// Counts its living copies, to show that values handed to coroutines and jobs are destroyed once.
struct Counted
{
    // Points to a counter in the test, which must outlive the last copy. A final count above zero
    // means a copy was never destroyed, and one below zero means one was destroyed twice.
    int *live;
    explicit Counted(int *l)
        : live(l)
    {
        ++*live;
    }
    // Declaring this constructor suppresses the implicit move constructor, so a std::move of a
    // Counted copies it and is counted as well.
    Counted(const Counted &other)
        : live(other.live)
    {
        ++*live;
    }
    ~Counted() { --*live; }
};

// The value is copied into the coroutine's frame and then into each job's closure, so copies exist
// on both sides of the thread switch. The jobs return 1 and 2, which makes the result 3.
Task<int> offloadWithCopies(Counted value, SerialQueue *queue)
{
    auto poolJob = [value] { return 1; };
    const int a = co_await runInPool(std::move(poolJob));
    auto queueJob = [value] { return 2; };
    const int b = co_await queue->run(std::move(queueJob));
    co_return a + b;
}

// Sleeps, then writes what it saw of its owner: only while the owner is there.
struct Owner
{
    QStringList seen;
    LifetimeGuard guard;
};
Task<void> reportAfterSleep(Owner *owner, QStringList *outcome)
{
    // The watch must be taken before the wait, while the owner surely exists. After the sleep the
    // pointer may dangle, so the watch is asked first and the owner is touched just when it is
    // alive.
    const LifetimeGuard::Watch watch = owner->guard.watch();
    co_await sleepFor(1s);
    if (!watch.alive()) {
        outcome->append(QStringLiteral("owner gone"));
        co_return;
    }
    owner->seen.append(QStringLiteral("woke"));
    outcome->append(QStringLiteral("owner there"));
}

Task<void> waitForever(bool *sawCancellation)
{
    try {
        co_await sleepFor(std::chrono::hours(24 * 365));
    } catch (const CancellationError &) {
        *sawCancellation = true;
        // Rethrown so that the task itself ends as cancelled; swallowing the exception would make
        // it look like a normal finish.
        throw;
    }
}

// What a task of an object's own waits for when the object goes.
enum class Wait { Sleep, Signal, Channel, PoolJob, QueueJob };

// An object that runs a task of its own, held as its member, and is destroyed while the task
// waits. The task writes to the object after its wait.
struct Busy
{
    int touched = 0;
    AsyncChannel<int> channel;
    LifetimeGuard guard;
    // Members are destroyed in reverse order, so the task, declared last, goes first and is let go
    // while the channel and guard still exist. Keep it last.
    OwnedTask task;
};

// The gate is shared and taken by value: the job on the worker thread holds its own reference and
// can go on waiting on the semaphore whatever becomes of the task's frame.
Task<void> waitThenTouch(Busy *busy, Wait wait, Emitter *emitter, SerialQueue *queue, std::shared_ptr<QSemaphore> gate,
                         QStringList *log)
{
    const LifetimeGuard::Watch watch = busy->guard.watch();
    log->append(QStringLiteral("waiting"));
    // Cancellation ends the sleep, signal and channel waits at their co_await, so the lines at the
    // end that touch the object are not reached. The job waits differ and need the check of the
    // watch below.
    if (wait == Wait::Sleep) {
        co_await sleepFor(1h);
    } else if (wait == Wait::Signal) {
        co_await nextSignal(emitter, &Emitter::nothing);
    } else if (wait == Wait::Channel) {
        const std::optional<int> value = co_await busy->channel.receive();
        Q_UNUSED(value);
    } else {
        // Blocks the worker until the test releases the gate, which lets the test destroy the
        // owner while the job is certain to be unfinished.
        auto job = [gate] { gate->acquire(); };
        if (wait == Wait::PoolJob)
            co_await runInPool(std::move(job));
        else
            co_await queue->run(std::move(job));
        // Such a wait ends when its job does, whoever went meanwhile.
        if (!watch.alive()) {
            log->append(QStringLiteral("owner gone"));
            co_return;
        }
    }
    ++busy->touched;
    log->append(QStringLiteral("touched"));
}
} // namespace

// Needed for Wait to be used as a test data column; it has to stand at global scope and before the
// first use of the type in addColumn() or QFETCH.
Q_DECLARE_METATYPE(Wait)

class TestAsync : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void resumptionsFollowDeadlines();
    void spawnedTaskStartsAfterTheCaller();
    void awaitedTaskRunsInline();
    void cancellingASleepEndsItAtOnce();
    void cancellationReachesAwaitedTasks();
    void taskCancelledBeforeItStarts();
    void signalsAreAwaited();
    void signalAwaitEnds_data();
    void signalAwaitEnds();
    void poolJobResultReturnsToMainThread();
    void systemClockSleeps();
    void withTimeout_data();
    void withTimeout();
    void withTimeoutOfACancelledCaller();
    void serialQueueKeepsOrder();
    void serialQueueRunsEverythingBeforeItEnds();
    void serialQueueAwaitable();
    void offloadedValuesAreDestroyedOnce();
    void channelDeliversEverythingInOrder();
    void channelReceiveIsCancellable();
    void manualSchedulerRunsJobsByDeadline();
    void serialQueueRunsTimedJobsOnItsThread();
    void lifetimeGuardEndsItsWatches();
    void workPostedAsTheProgramEndsIsLetGo();
    void ownedTaskEndsWithItsOwner_data();
    void ownedTaskEndsWithItsOwner();
    void ownedTaskCancelsTheTaskItLetsGo();
};

void TestAsync::resumptionsFollowDeadlines()
{
    VirtualClock clock;
    QStringList log;
    // The tasks are started out of deadline order, and the last two share one deadline, so the log
    // shows both the sorting by time and the order among equals.
    auto a = startTask(sleepAndRecord(&log, QStringLiteral("30ms"), 30ms), clock);
    auto b = startTask(sleepAndRecord(&log, QStringLiteral("10ms"), 10ms), clock);
    auto c = startTask(sleepAndRecord(&log, QStringLiteral("20ms first"), 20ms), clock);
    auto d = startTask(sleepAndRecord(&log, QStringLiteral("20ms second"), 20ms), clock);
    clock.settle();
    QVERIFY(log.isEmpty());

    // At 15 ms only the 10 ms sleep is over. The next 15 ms bring the clock to exactly 30 ms,
    // which must include the sleep due at that very instant.
    clock.advance(15ms);
    QCOMPARE(log, QStringList{QStringLiteral("10ms")});
    clock.advance(15ms);
    QCOMPARE(log,
             (QStringList{QStringLiteral("10ms"), QStringLiteral("20ms first"), QStringLiteral("20ms second"),
                          QStringLiteral("30ms")}));
    QVERIFY(a->done && b->done && c->done && d->done);
    QCOMPARE(clock.pendingTimers(), 0);
}

void TestAsync::spawnedTaskStartsAfterTheCaller()
{
    VirtualClock clock;
    QStringList log;
    // The log is passed as a parameter, not captured: captures live in the lambda object and not
    // in the coroutine's frame, so they would dangle if the lambda went first.
    auto body = [](QStringList *l) -> Task<void> {
        l->append(QStringLiteral("task"));
        co_return;
    };
    auto probe = startTask(body(&log), clock);
    log.append(QStringLiteral("caller"));
    QVERIFY(!probe->done);
    clock.settle();
    QCOMPARE(log, (QStringList{QStringLiteral("caller"), QStringLiteral("task")}));
    QVERIFY(probe->done);
}

void TestAsync::awaitedTaskRunsInline()
{
    VirtualClock clock;
    QStringList log;
    auto probe = startTask(parentTask(&log), clock);
    clock.settle();
    // One settle() is enough to reach the child's first line, as awaiting a task runs it as part
    // of the parent. The parent then stays suspended for the child's whole second.
    QCOMPARE(log, (QStringList{QStringLiteral("parent starts"), QStringLiteral("child starts")}));
    clock.advance(1s);
    // The first two entries were compared above, so mid(2) leaves just those written after the
    // sleep.
    QCOMPARE(log.mid(2), (QStringList{QStringLiteral("child ends"), QStringLiteral("parent got 7")}));
    QVERIFY(probe->done);
    QVERIFY(!probe->error);
}

void TestAsync::cancellingASleepEndsItAtOnce()
{
    VirtualClock clock;
    bool saw = false;
    auto probe = startTask(waitForever(&saw), clock);
    clock.settle();
    QCOMPARE(clock.pendingTimers(), 1);
    QVERIFY(!probe->done);

    probe->handle.cancel();
    QVERIFY(probe->handle.isCancelled());
    QVERIFY(!probe->done); // the resumption is posted, never run inside cancel()
    clock.settle();
    QVERIFY(probe->done);
    QVERIFY(saw);
    QVERIFY(probe->failedWith<CancellationError>());
    // The virtual time has not moved, so it was the cancellation that ended the year-long sleep
    // and not its deadline.
    QCOMPARE(clock.elapsed(), Clock::Duration::zero());
    QCOMPARE(clock.pendingTimers(), 0);
}

void TestAsync::cancellationReachesAwaitedTasks()
{
    VirtualClock clock;
    bool saw = false;
    bool checked = false;
    auto outer = [](bool *s, bool *c) -> Task<void> {
        bool caught = false;
        try {
            co_await waitForever(s);
        } catch (const CancellationError &) {
            caught = true;
        }
        // Catching CancellationError does not clear the cancelled state: isCancelled() still
        // answers true afterwards. As in operation(), the await has to stand outside the handler.
        if (caught) {
            *c = co_await isCancelled();
            throw CancellationError();
        }
    };
    auto probe = startTask(outer(&saw, &checked), clock);
    clock.settle();
    probe->handle.cancel();
    clock.settle();
    QVERIFY(saw);
    QVERIFY(checked);
    QVERIFY(probe->failedWith<CancellationError>());
}

void TestAsync::taskCancelledBeforeItStarts()
{
    VirtualClock clock;
    QStringList log;
    auto body = [](QStringList *l) -> Task<void> {
        // A task cancelled through its handle before its first step still runs its body. It stops
        // at the first point that checks, here checkCancellation(), so "cancelled" is logged and
        // the line after the check is not.
        const bool cancelled = co_await isCancelled();
        l->append(cancelled ? QStringLiteral("cancelled") : QStringLiteral("running"));
        co_await checkCancellation();
        l->append(QStringLiteral("not reached"));
    };
    auto probe = startTask(body(&log), clock);
    probe->handle.cancel();
    clock.settle();
    QCOMPARE(log, QStringList{QStringLiteral("cancelled")});
    QVERIFY(probe->failedWith<CancellationError>());
}

void TestAsync::signalsAreAwaited()
{
    VirtualClock clock;
    Emitter emitter;
    auto body = [](Emitter *e) -> Task<QString> {
        co_await nextSignal(e, &Emitter::nothing);
        const int v = co_await nextSignal(e, &Emitter::one);
        const auto [n, text] = co_await nextSignal(e, &Emitter::two);
        co_return QStringLiteral("%1 %2 %3").arg(v).arg(n).arg(text);
    };
    auto probe = startTask(body(&emitter), clock);
    clock.settle();
    Q_EMIT emitter.one(99); // not awaited yet: ignored
    Q_EMIT emitter.nothing();
    clock.settle();
    Q_EMIT emitter.one(5);
    Q_EMIT emitter.one(6); // only the next emission counts
    // Lets the body take the 5 and go on to wait for two(). Without this turn the thread's
    // emission could come before anyone listens and be lost.
    clock.settle();

    // An emission from another thread is received on the main thread.
    std::unique_ptr<QThread> thread(
        QThread::create([&emitter] { Q_EMIT emitter.two(8, QStringLiteral("from a thread")); }));
    thread->start();
    // The thread has emitted by the time this returns, but the body has not necessarily resumed,
    // as that takes a turn of the main thread. Hence the spin that follows.
    thread->wait();
    QVERIFY(tovra::test::spinUntil([&] { return probe->done; }));
    QCOMPARE(*probe->value, QStringLiteral("5 8 from a thread"));
}

void TestAsync::signalAwaitEnds_data()
{
    QTest::addColumn<bool>("destroySender");
    QTest::newRow("task cancelled") << false;
    QTest::newRow("sender destroyed") << true;
}

void TestAsync::signalAwaitEnds()
{
    QFETCH(bool, destroySender);
    VirtualClock clock;
    auto emitter = std::make_unique<Emitter>();
    auto body = [](Emitter *e) -> Task<int> { co_return co_await nextSignal(e, &Emitter::one); };
    auto probe = startTask(body(emitter.get()), clock);
    clock.settle();
    // The two rows end the same wait from opposite sides, and the error type must tell them apart:
    // SignalSourceDestroyed for a lost sender, CancellationError for a cancelled task.
    if (destroySender)
        emitter.reset();
    else
        probe->handle.cancel();
    clock.settle();
    QVERIFY(probe->done);
    if (destroySender)
        QVERIFY(probe->failedWith<SignalSourceDestroyed>());
    else
        QVERIFY(probe->failedWith<CancellationError>());
    // In the cancelled row the emitter is still there. A connection left in place would make this
    // emission act on a coroutine that has already finished.
    if (emitter)
        Q_EMIT emitter->one(1); // no receiver left behind
}

void TestAsync::poolJobResultReturnsToMainThread()
{
    auto body = []() -> Task<QString> {
        QThread *const main = QThread::currentThread();
        QThread *worker = nullptr;
        // Writing to worker by reference from the pool thread works because the coroutine stays
        // suspended, with its frame intact, until the job has returned. The sum of 1 to 100 is
        // 5050.
        const int sum = co_await runInPool([&worker] {
            worker = QThread::currentThread();
            int s = 0;
            for (int i = 1; i <= 100; ++i)
                s += i;
            return s;
        });
        const bool backOnMain = QThread::currentThread() == main;
        bool failed = false;
        try {
            // An exception thrown on the pool thread has to come out of the co_await, where the
            // coroutine can catch it.
            co_await runInPool([] { throw std::runtime_error("job failed"); });
        } catch (const std::runtime_error &) {
            failed = true;
        }
        // A job may also accept a CancelToken; since nobody cancelled this task, the token must
        // read as not cancelled.
        const bool sawToken = co_await runInPool([](const CancelToken &t) { return !t.isCancelled(); });
        // The four flags print as 1 when true, so the expected text is the sum followed by four
        // ones.
        co_return QStringLiteral("%1 %2 %3 %4 %5")
            .arg(sum)
            .arg(worker != main)
            .arg(backOnMain)
            .arg(failed)
            .arg(sawToken);
    };
    auto probe = startTask(body());
    QVERIFY(tovra::test::spinUntil([&] { return probe->done; }));
    QCOMPARE(*probe->value, QStringLiteral("5050 1 1 1 1"));
}

void TestAsync::systemClockSleeps()
{
    auto body = []() -> Task<qint64> {
        Clock *clock = co_await currentClock();
        const QDateTime before = clock->now();
        co_await sleepFor(20ms);
        co_return before.msecsTo(clock->now());
    };
    auto probe = startTask(body());
    QVERIFY(tovra::test::spinUntil([&] { return probe->done; }));
    // This test runs in real time, so just the lower bound is checked: a busy machine may wake the
    // task later than 20 ms.
    QVERIFY(*probe->value >= 20);
}

void TestAsync::withTimeout_data()
{
    QTest::addColumn<double>("operationSeconds");
    QTest::addColumn<bool>("operationFails");
    QTest::addColumn<double>("lingerSeconds");
    QTest::addColumn<QString>("expected");
    QTest::addColumn<double>("returnsAtSeconds");

    QTest::newRow("finishes in time") << 1.0 << false << 0.0 << "42" << 1.0;
    // The operation would answer at 61 s, one second after the 60 s limit that the test passes, so
    // the timeout wins.
    QTest::newRow("times out") << 61.0 << false << 0.0 << "timeout" << 60.0;
    QTest::newRow("fails in time") << 1.0 << true << 0.0 << "failed" << 1.0;
    // The limit passes at 60 s, but the cancelled operation takes 5 s more to stop. withTimeout()
    // waits for it and returns at 65 s, still with a timeout.
    QTest::newRow("slow to stop delays the return") << 61.0 << false << 5.0 << "timeout" << 65.0;
}

void TestAsync::withTimeout()
{
    QFETCH(double, operationSeconds);
    QFETCH(bool, operationFails);
    QFETCH(double, lingerSeconds);
    QFETCH(QString, expected);
    QFETCH(double, returnsAtSeconds);

    VirtualClock clock;
    auto probe = startTask(tovra::withTimeout(60, operation(operationSeconds, operationFails, lingerSeconds)), clock);
    clock.settle();
    const auto returnsAt = secondsToDuration(returnsAtSeconds);
    // Stopping 1 ms short and then adding that millisecond proves the return time exactly, neither
    // earlier nor later.
    clock.advance(returnsAt - 1ms);
    QVERIFY(!probe->done);
    clock.advance(1ms);
    QVERIFY(probe->done);

    QString outcome;
    if (probe->value)
        outcome = QString::number(*probe->value);
    else if (probe->failedWith<TimeoutError>())
        outcome = QStringLiteral("timeout");
    else if (probe->failedWith<OperationFailed>())
        outcome = QStringLiteral("failed");
    QCOMPARE(outcome, expected);
    QCOMPARE(clock.pendingTimers(), 0); // the loser was cancelled, not left sleeping
}

void TestAsync::withTimeoutOfACancelledCaller()
{
    VirtualClock clock;
    bool saw = false;
    auto probe = startTask(tovra::withTimeout(60,
                                              [](bool *s) -> Task<int> {
                                                  co_await waitForever(s);
                                                  co_return 1;
                                              }(&saw)),
                           clock);
    // At 10 s neither the 60 s limit nor the inner sleep is over, so the cancellation alone ends
    // the call. It must come out as CancellationError, not as a timeout, and leave no timer
    // behind.
    clock.advance(10s);
    probe->handle.cancel();
    clock.settle();
    QVERIFY(probe->done);
    QVERIFY(saw);
    QVERIFY(probe->failedWith<CancellationError>());
    QCOMPARE(clock.pendingTimers(), 0);
}

void TestAsync::serialQueueKeepsOrder()
{
    SerialQueue queue(QStringLiteral("jp.co.kelb.Tovra.test"));
    std::vector<int> order; // touched only by the queue until postAndWait returns
    for (int i = 0; i < 50; ++i) {
        queue.post([&order, i] {
            // Every tenth job is slowed down, so that jobs after it would overtake it if the queue
            // ever ran two at once.
            if (i % 10 == 0)
                QThread::msleep(2);
            order.push_back(i);
        });
    }
    // This job is queued behind the 50 others, so it sees all of their entries. The nested call
    // would wait for itself for ever if it were queued in its turn.
    const std::size_t seen = queue.postAndWait([&order, &queue] {
        // Waiting on the queue from one of its own jobs runs inline.
        return queue.postAndWait([&order] { return order.size(); });
    });
    QCOMPARE(seen, std::size_t(50));
    for (int i = 0; i < 50; ++i)
        QCOMPARE(order[std::size_t(i)], i);

    bool threw = false;
    try {
        // The job's exception has to cross back to the thread that waits, in place of a return
        // value.
        queue.postAndWait([]() -> int { throw std::runtime_error("job failed"); });
    } catch (const std::runtime_error &) {
        threw = true;
    }
    QVERIFY(threw);
}

void TestAsync::serialQueueRunsEverythingBeforeItEnds()
{
    // Declared outside the block, as jobs still write to it while the queue's destructor finishes
    // them. The 20 jobs each sleep for a millisecond, which makes it likely that many are still
    // queued when the block ends.
    std::atomic<int> ran{0};
    {
        SerialQueue queue(QStringLiteral("jp.co.kelb.Tovra.test"));
        for (int i = 0; i < 20; ++i) {
            queue.post([&ran] {
                QThread::msleep(1);
                ++ran;
            });
        }
    }
    QCOMPARE(ran.load(), 20);
}

void TestAsync::serialQueueAwaitable()
{
    SerialQueue queue(QStringLiteral("jp.co.kelb.Tovra.test"));
    auto body = [](SerialQueue *q) -> Task<bool> {
        QThread *const main = QThread::currentThread();
        auto onQueueJob = [q] { return q->isCurrent(); };
        const bool onQueue = co_await q->run(std::move(onQueueJob));
        // Both halves matter: the job ran on the queue's thread, and the coroutine came back to
        // the thread it started on.
        co_return onQueue &&QThread::currentThread() == main;
    };
    auto probe = startTask(body(&queue));
    QVERIFY(tovra::test::spinUntil([&] { return probe->done; }));
    QVERIFY(*probe->value);
}

void TestAsync::offloadedValuesAreDestroyedOnce()
{
    int live = 0;
    {
        SerialQueue queue(QStringLiteral("jp.co.kelb.Tovra.test"));
        const Counted value(&live);
        auto probe = startTask(offloadWithCopies(value, &queue));
        QVERIFY(tovra::test::spinUntil([&] { return probe->done; }));
        QCOMPARE(*probe->value, 3);
    }
    // Checked after the block so that the original, the probe's task and the queue with its jobs
    // are all gone by then.
    QCOMPARE(live, 0);
}

void TestAsync::channelDeliversEverythingInOrder()
{
    AsyncChannel<int> channel;
    auto consume = [](AsyncChannel<int> *c) -> Task<std::vector<int>> {
        std::vector<int> got;
        while (auto value = co_await c->receive())
            got.push_back(*value);
        co_return got;
    };
    auto probe = startTask(consume(&channel));
    // The consumer has not taken its first step yet, as a started task waits for a later turn. The
    // channel must keep this value for it.
    channel.send(-1); // before the consumer waits
    std::unique_ptr<QThread> producer(QThread::create([&channel] {
        for (int i = 0; i < 2000; ++i)
            channel.send(i);
        // Closing does not discard what is queued: the consumer receives the remaining values
        // first, and then an empty optional that ends its loop.
        channel.close();
        channel.send(99999); // after close: dropped
    }));
    producer->start();
    QVERIFY(tovra::test::spinUntil([&] { return probe->done; }));
    producer->wait();
    // The early -1 plus 2000 values from the thread make 2001, which is why value i is found at
    // index i + 1 below.
    QCOMPARE(probe->value->size(), std::size_t(2001));
    QCOMPARE(probe->value->front(), -1);
    for (int i = 0; i < 2000; ++i)
        QCOMPARE((*probe->value)[std::size_t(i) + 1], i);
}

void TestAsync::channelReceiveIsCancellable()
{
    VirtualClock clock;
    AsyncChannel<QString> channel;
    auto consume = [](AsyncChannel<QString> *c) -> Task<void> { (void)co_await c->receive(); };
    auto probe = startTask(consume(&channel), clock);
    clock.settle();
    QVERIFY(!probe->done);
    probe->handle.cancel();
    clock.settle();
    QVERIFY(probe->failedWith<CancellationError>());
    channel.send(QStringLiteral("later")); // nobody waits: kept, not delivered to a dead task
    QCOMPARE(channel.pending(), std::size_t(1));
}

void TestAsync::manualSchedulerRunsJobsByDeadline()
{
    ManualScheduler scheduler;
    QStringList trace;
    const auto note = [&](const char *name) {
        const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(scheduler.elapsed()).count();
        trace.append(QStringLiteral("%1 %2").arg(ms).arg(QLatin1String(name)));
    };
    scheduler.post([&] { note("posted"); });
    scheduler.after(300ms, [&] {
        note("once");
        scheduler.post([&] { note("posted by once"); });
    });
    int ticks = 0;
    // Declared before the job is added, because the job's lambda refers to it in order to cancel
    // itself.
    Scheduler::JobID tick = 0;
    tick = scheduler.every(100ms, [&] {
        note("tick");
        if (++ticks == 3)
            scheduler.cancel(tick); // from its own run: no fourth
    });
    scheduler.after(100ms, [&] { note("after the tick"); });
    const Scheduler::JobID cancelled = scheduler.after(200ms, [&] { note("cancelled"); });
    scheduler.cancel(cancelled);
    // Cancelling 0, the value tick holds before it is set, must have no effect on the other jobs.
    scheduler.cancel(0);

    // A single advance passes through all the deadlines in turn, and within each job elapsed()
    // shows that job's own time and not the end of the advance. At 300 ms "once" comes before the
    // third tick, and the job it posts runs between the two.
    scheduler.advance(1s);

    // Equal deadlines run in the order the jobs were added; what a job posts runs right after it.
    const QStringList expected{
        QStringLiteral("0 posted"), QStringLiteral("100 tick"), QStringLiteral("100 after the tick"),
        QStringLiteral("200 tick"), QStringLiteral("300 once"), QStringLiteral("300 posted by once"),
        QStringLiteral("300 tick"),
    };
    QCOMPARE(trace, expected);
    QCOMPARE(scheduler.elapsed(), Scheduler::Duration(1s));
    QCOMPARE(scheduler.pendingTimers(), 0);
}

void TestAsync::serialQueueRunsTimedJobsOnItsThread()
{
    bool farOffRan = false;
    {
        SerialQueue queue(QStringLiteral("jp.co.kelb.Tovra.test"));
        // The atomics are shared between the test's thread, which sets and reads them, and the
        // queue's thread, which runs the job.
        std::atomic<Scheduler::JobID> id{0};
        std::atomic<int> runs{0};
        std::atomic<bool> onQueue{true};
        std::promise<void> third;
        id = queue.every(5ms, [&] {
            onQueue = onQueue && queue.isCurrent();
            // The third run cancels the repetition before it wakes the test, so the count is still
            // 3 when it is compared.
            if (++runs == 3) {
                queue.cancel(id.load());
                third.set_value();
            }
        });
        std::promise<bool> once;
        queue.after(0ms, [&] { once.set_value(queue.isCurrent()); });
        queue.after(1h, [&] { farOffRan = true; });

        // Waits for the one-off job and also checks its answer, that it ran on the queue's own
        // thread.
        QVERIFY(once.get_future().get());
        third.get_future().wait();
        QVERIFY(onQueue.load());
        QCOMPARE(runs.load(), 3);
    }
    // The queue ended without waiting for the job still far off, and dropped it.
    QVERIFY(!farOffRan);
}

void TestAsync::lifetimeGuardEndsItsWatches()
{
    // A watch that belongs to no guard counts as not alive, so a default-made one never permits
    // access to an owner.
    QVERIFY(!LifetimeGuard::Watch().alive());

    VirtualClock clock;
    QStringList outcome;
    auto kept = std::make_unique<Owner>();
    auto gone = std::make_unique<Owner>();
    auto first = startTask(reportAfterSleep(kept.get(), &outcome), clock);
    auto second = startTask(reportAfterSleep(gone.get(), &outcome), clock);
    clock.settle();
    // Taken apart from the watch in the sleeping task, to show that the guard's end reaches the
    // watches outside the coroutine at once, without a turn of the clock.
    const LifetimeGuard::Watch copied = gone->guard.watch();
    QVERIFY(copied.alive());
    gone.reset(); // while its task sleeps
    QVERIFY(!copied.alive());
    clock.advance(1s);
    QVERIFY(first->done && second->done);
    QCOMPARE(outcome, (QStringList{QStringLiteral("owner there"), QStringLiteral("owner gone")}));
    QCOMPARE(kept->seen, QStringList{QStringLiteral("woke")});
}

void TestAsync::ownedTaskEndsWithItsOwner_data()
{
    QTest::addColumn<Wait>("wait");
    QTest::addColumn<bool>("started"); // whether the task took its first step before the owner went
    QTest::addColumn<bool>("endsWithTheOwner"); // at the next turn, without its wait ending
    QTest::addColumn<QStringList>("log");
    const QString waiting = QStringLiteral("waiting");
    const QString gone = QStringLiteral("owner gone");
    QTest::newRow("sleep") << Wait::Sleep << true << true << QStringList{waiting};
    QTest::newRow("signal") << Wait::Signal << true << true << QStringList{waiting};
    QTest::newRow("channel") << Wait::Channel << true << true << QStringList{waiting};
    // A running job cannot be interrupted, so the task outlives its owner until the gate opens. It
    // then finds the watch dead and logs "owner gone" in place of touching the object.
    QTest::newRow("pool job") << Wait::PoolJob << true << false << QStringList{waiting, gone};
    QTest::newRow("serial-queue job") << Wait::QueueJob << true << false << QStringList{waiting, gone};
    // The log stays empty: the body never starts. This differs from a task that is only cancelled
    // through its handle, as here spawn() was also given the owner's watch.
    QTest::newRow("before its first step") << Wait::PoolJob << false << true << QStringList();
}

void TestAsync::ownedTaskEndsWithItsOwner()
{
    QFETCH(Wait, wait);
    QFETCH(bool, started);
    QFETCH(bool, endsWithTheOwner);
    QFETCH(QStringList, log);

    VirtualClock clock;
    Emitter emitter;
    SerialQueue queue(QStringLiteral("jp.co.kelb.Tovra.test"));
    auto gate = std::make_shared<QSemaphore>();
    QStringList seen;
    auto busy = std::make_unique<Busy>();
    // The guard's watch goes to spawn() along with the task, so the task is tied to the owner even
    // before its body has taken a watch of its own.
    busy->task = spawn(waitThenTouch(busy.get(), wait, &emitter, &queue, gate, &seen), clock, busy->guard.watch());
    // A separate handle, because the OwnedTask goes with the object and the test still has to ask
    // whether the task was cancelled and has finished.
    const TaskHandle handle = busy->task.handle();
    if (started) {
        clock.settle();
        QCOMPARE(seen, QStringList{QStringLiteral("waiting")});
    }

    busy.reset(); // while the task waits, or before it starts
    clock.settle();
    QCOMPARE(handle.isFinished(), endsWithTheOwner);
    QVERIFY(handle.isCancelled());

    // What the task waited for comes after all; the task does not write to the object that went.
    clock.advance(1h);
    Q_EMIT emitter.nothing();
    gate->release();
    // The job ends on a real thread, but its resumption runs on the virtual clock. Each round
    // therefore settles the clock until the posted resumption has arrived.
    QVERIFY(test::spinUntil([&] {
        clock.settle();
        return handle.isFinished();
    }));
    QCOMPARE(seen, log);
}

void TestAsync::ownedTaskCancelsTheTaskItLetsGo()
{
    VirtualClock clock;
    bool sawFirst = false;
    bool sawSecond = false;
    OwnedTask owned = spawn(waitForever(&sawFirst), clock);
    const TaskHandle first = owned.handle();
    clock.settle();
    // Assigning over a running task cancels the old one, exactly as reset() does for the second
    // one further on.
    owned = spawn(waitForever(&sawSecond), clock); // in place of the first
    const TaskHandle second = owned.handle();
    clock.settle();
    QVERIFY(first.isFinished() && sawFirst);
    QVERIFY(!second.isFinished());
    owned.reset();
    clock.settle();
    QVERIFY(second.isFinished() && sawSecond);
    QVERIFY(!owned.isValid());
}

void TestAsync::workPostedAsTheProgramEndsIsLetGo()
{
    // A thread's job that ends as the program exits posts its resumption after the exit handlers
    // have run: this program, started again, posts from a handler that runs after them.
    QProcess child;
    // A process of its own is needed, since the case arises after main() has returned. The
    // argument is the one main() looks for.
    child.start(QCoreApplication::applicationFilePath(), {QStringLiteral("--post-after-exit")});
    QVERIFY(child.waitForFinished(30000));
    const QByteArray errors = child.readAllStandardError();
    // A crash and a nonzero exit code both count as failure, and the child's error output is shown
    // with them.
    QVERIFY2(child.exitStatus() == QProcess::NormalExit && child.exitCode() == 0, errors.constData());
}

namespace {

// The child of workPostedAsTheProgramEndsIsLetGo(): the handler is registered before the main
// thread's queue is first used, so it runs after the queue's own end of the program.
int postAfterExit()
{
    // Exit handlers run in reverse order of registration. This line must therefore stay ahead of
    // the first post(), or the handler would run before the queue's own and test nothing.
    std::atexit([] { mainthread::post([] {}); });
    mainthread::post([] {});
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    // Decided before the application object and the tests exist, so that the child does just its
    // two posts and returns, and QTest never sees the unknown option.
    if (argc == 2 && qstrcmp(argv[1], "--post-after-exit") == 0)
        return postAfterExit();
    QCoreApplication app(argc, argv);
    TestAsync test;
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&test, argc, argv);
}
#include "tst_async.moc"
