#pragma once

#include "core/async/clock.h"

#include <functional>

namespace tovra {

// Quits the application and starts a fresh instance of it (for a changed interface language, or
// a permission that takes effect at the next start).
namespace AppRelaunch {

// The steps, each replaceable for tests.
struct Steps
{
    std::function<bool()> startNewInstance; // true when the new process started
    std::function<void()> terminate; // asks the application to quit
    std::function<void()> exitNow; // ends the process at once, status 0
};

// Starts a new instance of this executable with the same arguments, then, on the main thread,
// asks the application to quit and ends the process 0.3 s later should it still run. The quit
// follows whether or not the new instance started.
void now();
void now(Steps steps, Clock &clock);

} // namespace AppRelaunch

} // namespace tovra
