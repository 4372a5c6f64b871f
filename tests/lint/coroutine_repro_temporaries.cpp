// g++ 12 and the temporaries of a statement that holds a co_await.
//
// `braced`: a brace-initialised temporary anywhere in such a statement (a lambda with a by-value
// capture, an aggregate built with Type{…} or {…}, an aggregate awaiter, even the aggregate a
// declaration initialises around the co_await) is destroyed twice.
// `conditional`: so is the class-type result of a ?: in such a statement, whether the co_await
// is one of its operands or stands beside it.
// `locals`: the same values built in a local first and moved in, non-aggregate temporaries,
// results of calls, lambdas that capture by reference and a ?: of a scalar all behave.
//
// CTest expects `braced` and `conditional` to fail on this compiler and `locals` to pass; a
// change of either kind means the compiler's behaviour changed and the rule in
// core/async/task.h (and its lint) should follow.

#include "coroutine_repro.h"

namespace {

using namespace repro;

// Runs a job and hands its result back from the queue, the shape of runInPool.
template<class F>
class Job
{
public:
    explicit Job(F fn)
        : m_fn(std::move(fn))
    {}
    bool await_ready() const noexcept { return false; }
    void await_suspend(std::coroutine_handle<> h)
    {
        m_result = m_fn();
        queue().push_back(h);
    }
    int await_resume() const { return m_result; }

private:
    F m_fn;
    int m_result = 0;
};

template<class F>
Job<F> runJob(F fn)
{
    return Job<F>(std::move(fn));
}

struct Params
{
    Counted counted;
    int steps;
};

Later<int> take(Params p)
{
    return later(p.steps);
}

Later<int> takeCounted(Counted c)
{
    return later(c.value);
}

Params makeParams()
{
    return Params{Counted(1), 1};
}

int stepsOf(const Params &p)
{
    return p.steps;
}

int valueOf(const Counted &c)
{
    return c.value;
}

// An aggregate that is its own awaiter.
struct HoldingAwaiter
{
    Counted counted;
    bool await_ready() const noexcept { return false; }
    void await_suspend(std::coroutine_handle<> h) { queue().push_back(h); }
    int await_resume() const { return counted.value; }
};

// ---- brace-initialised temporaries ---------------------------------------------------------

Task<int> lambdaCapturingByValue(bool)
{
    Counted c(1);
    steps += co_await runJob([c] { return c.value; });
    co_return 1;
}

Task<int> lambdaWithInitCapture(bool)
{
    Counted c(1);
    steps += co_await runJob([copy = c] { return copy.value; });
    co_return 1;
}

Task<int> lambdaWithDefaultCapture(bool)
{
    Counted c(1);
    steps += co_await runJob([=] { return c.value; });
    co_return 1;
}

Task<int> aggregateArgument(bool)
{
    steps += co_await take(Params{Counted(1), 1});
    co_return 1;
}

Task<int> bracedArgument(bool)
{
    steps += co_await take({Counted(1), 1});
    co_return 1;
}

Task<int> aggregateAwaiter(bool)
{
    steps += co_await HoldingAwaiter{Counted(1)};
    co_return 1;
}

Task<int> aggregateBesideTheAwait(bool)
{
    steps += stepsOf(Params{Counted(1), 1}) + co_await later(0);
    co_return 1;
}

Task<int> aggregateDeclaredAroundTheAwait(bool)
{
    const Params p{Counted(1), co_await later(1)};
    steps += p.steps;
    co_return 1;
}

const NamedForm braced[] = {
    {"lambda capturing by value", lambdaCapturingByValue},
    {"lambda with an init-capture", lambdaWithInitCapture},
    {"lambda with a default by-value capture", lambdaWithDefaultCapture},
    {"aggregate argument Type{...}", aggregateArgument},
    {"braced argument {...}", bracedArgument},
    {"aggregate awaiter", aggregateAwaiter},
    {"aggregate beside the co_await", aggregateBesideTheAwait},
    {"aggregate declared with T v{..., co_await x}", aggregateDeclaredAroundTheAwait},
};

// ---- class-type results of ?: ------------------------------------------------------------

Task<int> conditionalWithAwaitedOperand(bool no)
{
    const Counted r = !no ? co_await delayed(Counted(1)) : Counted(2);
    steps += r.value;
    co_return 1;
}

Task<int> conditionalOnAnAwait(bool)
{
    const Counted r = co_await later(true) ? Counted(1) : Counted(2);
    steps += r.value;
    co_return 1;
}

Task<int> conditionalBesideTheAwait(bool no)
{
    steps += valueOf(!no ? Counted(1) : Counted(2)) + co_await later(0);
    co_return 1;
}

const NamedForm conditional[] = {
    {"?: with an awaited operand", conditionalWithAwaitedOperand},
    {"?: on an awaited condition", conditionalOnAnAwait},
    {"?: beside the co_await", conditionalBesideTheAwait},
};

// ---- the same values, written the safe way -------------------------------------------------

Task<int> lambdaInALocal(bool)
{
    Counted c(1);
    auto job = [c] { return c.value; };
    steps += co_await runJob(std::move(job));
    co_return 1;
}

Task<int> lambdaCapturingByReference(bool)
{
    Counted c(1);
    steps += co_await runJob([&c] { return c.value; });
    co_return 1;
}

Task<int> aggregateInALocal(bool)
{
    Params p{Counted(1), 1};
    steps += co_await take(std::move(p));
    co_return 1;
}

Task<int> aggregateFromACall(bool)
{
    steps += co_await take(makeParams());
    co_return 1;
}

Task<int> nonAggregateTemporary(bool)
{
    steps += co_await takeCounted(Counted(1));
    co_return 1;
}

Task<int> awaiterInALocal(bool)
{
    HoldingAwaiter awaiter{Counted(1)};
    steps += co_await awaiter;
    co_return 1;
}

Task<int> conditionalAfterTheAwait(bool no)
{
    Counted awaited = co_await delayed(Counted(1));
    const Counted r = !no ? std::move(awaited) : Counted(2);
    steps += r.value;
    co_return 1;
}

Task<int> conditionalOfScalars(bool no)
{
    steps += !no ? co_await later(1) : 2;
    co_return 1;
}

const NamedForm locals[] = {
    {"lambda in a local, moved in", lambdaInALocal},
    {"lambda capturing by reference", lambdaCapturingByReference},
    {"aggregate in a local, moved in", aggregateInALocal},
    {"aggregate from a call", aggregateFromACall},
    {"non-aggregate temporary Type(...)", nonAggregateTemporary},
    {"aggregate awaiter in a local", awaiterInALocal},
    {"?: of class type after the co_await", conditionalAfterTheAwait},
    {"?: of scalars with an awaited operand", conditionalOfScalars},
};

} // namespace

int main(int argc, char **argv)
{
    return runGroup(argc, argv, {group("braced", braced), group("conditional", conditional), group("locals", locals)});
}
