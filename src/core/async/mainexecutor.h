#pragma once

#include <functional>

// The main thread's work queue. Every resumption of a task that comes from outside the task
// (a timer, a signal, a thread-pool job, a cancellation) is posted here, so tasks only ever run
// on the main thread and resume in the order in which their wake-ups arrived.
namespace tovra::mainthread {

// True on the thread of the QCoreApplication (or, before one exists, on the first thread that
// asked).
bool isCurrent();

// Queues work for the main thread; callable from any thread. Work runs in FIFO order from the
// Qt event loop, or earlier when drain() is called.
void post(std::function<void()> work);

// Main thread only: runs the queued work now, including work queued while draining, until the
// queue is empty. The virtual clock calls it between timers; tests call it to settle.
void drain();

// Main thread only: lets what is under way come to its end. Waits for the jobs of the global
// thread pool and runs the work they queued here, until neither has anything left (or a few
// hundred rounds have passed). At the end of the program, after the object graph is gone, and at
// the end of a test: the tasks cancelled on the way finish instead of being left behind.
void settle();

// Number of items waiting; for tests.
int pendingCount();

} // namespace tovra::mainthread
