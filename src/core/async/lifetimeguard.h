#pragma once

#include <memory>

namespace tovra {

// Tells a task that may outlive the object that started it whether that object is still there.
// The object holds a LifetimeGuard; a task takes a Watch before its first suspension and asks
// alive() after every resumption, before it touches the object again. A task that starts later
// than it is made (a spawned one starts on a later turn) is handed a watch taken by its caller,
// while the object is certainly there, or is spawned with one (task.h: it then never starts
// once the object went). Callbacks that may run after the object went (a clock
// timer, a job queued back from a serial queue) take a watch the same way. The guard ends every
// watch when it is destroyed. Main thread, like the tasks.
//
//     Task<void> Owner::poll()
//     {
//         const LifetimeGuard::Watch watch = m_guard.watch();
//         co_await sleepFor(interval);
//         if (!watch.alive())
//             co_return; // the owner has gone
//         …
//     }
class LifetimeGuard
{
public:
    class Watch
    {
    public:
        // A watch of nothing: never alive.
        Watch() = default;
        bool alive() const { return !m_token.expired(); }

    private:
        friend class LifetimeGuard;
        explicit Watch(std::weak_ptr<const char> token)
            : m_token(std::move(token))
        {}
        std::weak_ptr<const char> m_token;
    };

    LifetimeGuard() = default;
    // Each owner has a guard of its own: a copy would keep the watches of another one alive.
    LifetimeGuard(const LifetimeGuard &) = delete;
    LifetimeGuard &operator=(const LifetimeGuard &) = delete;

    Watch watch() const { return Watch(m_token); }

private:
    std::shared_ptr<const char> m_token = std::make_shared<const char>('\0');
};

} // namespace tovra
