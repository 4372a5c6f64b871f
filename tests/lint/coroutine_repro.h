#pragma once

// A bare coroutine runtime for the compiler reproducers: a lazy task with symmetric transfer (the
// shape of core/async/task.h), a queue standing in for the main executor, awaiters that resume
// from the queue or at once, and a value that counts its constructions and destructions. No Qt,
// so what a reproducer shows is the compiler's doing alone.
//
// Each form is a coroutine that returns the number of steps it should have taken. It behaves as
// written when it ran to its end, took that many steps, and destroyed every object it made
// exactly once. Each form runs in a child process of its own, so a form that crashes (a double
// free, a trap in the lost coroutine) is reported like any other fault and the others still run.

#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <coroutine>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <exception>
#include <initializer_list>
#include <optional>
#include <utility>

namespace repro {

inline int made = 0;
inline int destroyed = 0;
inline int steps = 0;

// A value whose copies are counted.
struct Counted
{
    int value = 0;
    explicit Counted(int v)
        : value(v)
    {
        ++made;
    }
    Counted(const Counted &other)
        : value(other.value)
    {
        ++made;
    }
    Counted(Counted &&other) noexcept
        : value(other.value)
    {
        ++made;
    }
    Counted &operator=(const Counted &) = default;
    ~Counted()
    {
        ++destroyed;
        value = -1;
    }
};

inline std::deque<std::coroutine_handle<>> &queue()
{
    static std::deque<std::coroutine_handle<>> q;
    return q;
}

inline void drain()
{
    while (!queue().empty()) {
        const std::coroutine_handle<> h = queue().front();
        queue().pop_front();
        h.resume();
    }
}

template<class T>
class Task
{
public:
    struct promise_type
    {
        std::coroutine_handle<> continuation;
        std::optional<T> value;

        Task get_return_object() { return Task(std::coroutine_handle<promise_type>::from_promise(*this)); }
        std::suspend_always initial_suspend() noexcept { return {}; }
        struct Final
        {
            bool await_ready() noexcept { return false; }
            std::coroutine_handle<> await_suspend(std::coroutine_handle<promise_type> h) noexcept
            {
                if (h.promise().continuation)
                    return h.promise().continuation;
                return std::noop_coroutine();
            }
            void await_resume() noexcept {}
        };
        Final final_suspend() noexcept { return {}; }
        template<class U>
        void return_value(U &&v)
        {
            value.emplace(std::forward<U>(v));
        }
        void unhandled_exception() { std::terminate(); }
    };

    explicit Task(std::coroutine_handle<promise_type> h)
        : m_handle(h)
    {}
    Task(Task &&other) noexcept
        : m_handle(std::exchange(other.m_handle, {}))
    {}
    Task &operator=(Task &&) = delete;
    ~Task()
    {
        if (m_handle)
            m_handle.destroy();
    }

    class Awaiter
    {
    public:
        explicit Awaiter(std::coroutine_handle<promise_type> h)
            : m_handle(h)
        {}
        bool await_ready() const noexcept { return false; }
        std::coroutine_handle<> await_suspend(std::coroutine_handle<> caller) noexcept
        {
            m_handle.promise().continuation = caller;
            return m_handle;
        }
        T await_resume() { return std::move(*m_handle.promise().value); }

    private:
        std::coroutine_handle<promise_type> m_handle;
    };
    Awaiter operator co_await() &&noexcept { return Awaiter(m_handle); }

    // Starts the task, runs the queue dry, and gives the result if the task reached its end.
    std::optional<T> runToEnd()
    {
        m_handle.resume();
        drain();
        if (!m_handle.done())
            return std::nullopt;
        return m_handle.promise().value;
    }

private:
    std::coroutine_handle<promise_type> m_handle;
};

// Resumes from the queue with its value, like a job that ends on another thread.
template<class T>
class Later
{
public:
    explicit Later(T v)
        : m_value(std::move(v))
    {}
    bool await_ready() const noexcept { return false; }
    void await_suspend(std::coroutine_handle<> h) { queue().push_back(h); }
    T await_resume() { return std::move(m_value); }

private:
    T m_value;
};

template<class T>
Later<T> later(T v)
{
    return Later<T>(std::move(v));
}

// Goes through await_suspend but does not suspend, like reading the running task's context.
template<class T>
class Now
{
public:
    explicit Now(T v)
        : m_value(std::move(v))
    {}
    bool await_ready() const noexcept { return false; }
    bool await_suspend(std::coroutine_handle<>) noexcept { return false; }
    T await_resume() { return std::move(m_value); }

private:
    T m_value;
};

template<class T>
Now<T> now(T v)
{
    return Now<T>(std::move(v));
}

// A task that suspends once and then hands its value to the awaiting one.
template<class T>
Task<T> delayed(T v)
{
    co_await later(0);
    co_return std::move(v);
}

using Form = Task<int> (*)(bool);

struct NamedForm
{
    const char *name;
    Form form;
};

// Whether the form behaved as written (in this process).
inline bool behaves(Form form)
{
    made = destroyed = steps = 0;
    std::optional<int> expected;
    {
        Task<int> task = form(false);
        expected = task.runToEnd();
    }
    return expected && *expected == steps && made == destroyed;
}

// Runs each form in a child process and prints what it did; 1 when any form misbehaved.
inline int runForms(const char *group, const NamedForm *forms, std::size_t count)
{
    int faults = 0;
    for (std::size_t i = 0; i < count; ++i) {
        const NamedForm &f = forms[i];
        std::fflush(stdout);
        const pid_t child = fork();
        if (child < 0) {
            std::perror("fork");
            return 2;
        }
        if (child == 0)
            _exit(behaves(f.form) ? 0 : 1);
        int status = 0;
        waitpid(child, &status, 0);
        const bool ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
        if (!ok)
            ++faults;
        if (ok)
            std::printf("%s: %-52s as written\n", group, f.name);
        else if (WIFSIGNALED(status))
            std::printf("%s: %-52s FAULT (%s)\n", group, f.name, strsignal(WTERMSIG(status)));
        else
            std::printf("%s: %-52s FAULT\n", group, f.name);
    }
    return faults == 0 ? 0 : 1;
}

struct Group
{
    const char *name;
    const NamedForm *forms;
    std::size_t count;
};

template<std::size_t N>
constexpr Group group(const char *name, const NamedForm (&forms)[N])
{
    return Group{name, forms, N};
}

// The program's main: runs the group named on the command line.
inline int runGroup(int argc, char **argv, std::initializer_list<Group> groups)
{
    for (const Group &g : groups) {
        if (argc == 2 && std::strcmp(argv[1], g.name) == 0)
            return runForms(g.name, g.forms, g.count);
    }
    std::fprintf(stderr, "usage: %s <group>; groups:", argv[0]);
    for (const Group &g : groups)
        std::fprintf(stderr, " %s", g.name);
    std::fprintf(stderr, "\n");
    return 2;
}

} // namespace repro
