#pragma once

#include "core/async/clock.h"
#include "core/async/lifetimeguard.h"
#include "core/async/task.h"

#include <functional>

namespace tovra {

// Starts a task of an object's own in the background. A spawned task takes its first step only
// on a later turn, so the object may have gone by then: the task is made, and run, only while
// the object's guard still lives.
inline Task<void> runWhileAlive(LifetimeGuard::Watch watch, std::function<Task<void>()> make)
{
    if (!watch.alive())
        co_return;
    co_await make();
}

inline TaskHandle spawnWatched(const LifetimeGuard &guard, Clock &clock, std::function<Task<void>()> make)
{
    return spawn(runWhileAlive(guard.watch(), std::move(make)), clock);
}

} // namespace tovra
