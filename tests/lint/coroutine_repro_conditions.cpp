// g++ 12 and a co_await in the condition of if, while, do, for or switch.
//
// `bare-body`: in a coroutine whose body declares no variable at its top level, such a
// condition loses the coroutine: it never gets past the condition (its body never runs, the
// coroutine never ends, or it traps).
// `with-local`: the same conditions after one declaration at the top of the body, and
// conditions that declare their variable (`while (auto v = co_await …)`) in a bare body, behave.
//
// CTest expects `bare-body` to fail on this compiler and `with-local` to pass; a change of
// either kind means the compiler's behaviour changed and the rule in core/async/task.h (and its
// lint) should follow.

#include "coroutine_repro.h"

#include <vector>

namespace {

using namespace repro;

std::vector<int> twoItems()
{
    return std::vector<int>(2, 1);
}

// ---- conditions in a body without a declaration at its top level ---------------------------

Task<int> bareIf(bool)
{
    if (co_await later(true))
        ++steps;
    co_return 1;
}

Task<int> bareIfNot(bool)
{
    if (!(co_await later(false)))
        ++steps;
    co_return 1;
}

Task<int> bareIfOr(bool no)
{
    if (no || co_await later(true))
        ++steps;
    co_return 1;
}

Task<int> bareIfOnATask(bool)
{
    if (co_await delayed(true))
        ++steps;
    co_return 1;
}

Task<int> bareIfWithoutSuspending(bool)
{
    if (co_await now(true))
        ++steps;
    co_return 1;
}

Task<int> bareWhileNot(bool)
{
    while (!(co_await later(steps >= 2)))
        ++steps;
    co_return 2;
}

Task<int> bareDoWhile(bool)
{
    do {
        ++steps;
    } while (co_await later(steps < 2));
    co_return 2;
}

Task<int> bareFor(bool)
{
    for (; co_await later(steps < 2);)
        ++steps;
    co_return 2;
}

Task<int> bareSwitch(bool)
{
    switch (co_await later(1)) {
    case 1:
        ++steps;
        break;
    default:
        break;
    }
    co_return 1;
}

const NamedForm bareBody[] = {
    {"if (co_await x)", bareIf},
    {"if (!(co_await x))", bareIfNot},
    {"if (a || co_await x)", bareIfOr},
    {"if (co_await task)", bareIfOnATask},
    {"if (co_await x), x not suspending", bareIfWithoutSuspending},
    {"while (!(co_await x))", bareWhileNot},
    {"do ... while (co_await x)", bareDoWhile},
    {"for (; co_await x;)", bareFor},
    {"switch (co_await x)", bareSwitch},
};

// ---- the same conditions after a declaration; declaring conditions -------------------------

Task<int> ifAfterALocal(bool)
{
    const int before = steps;
    if (co_await later(true))
        ++steps;
    co_return before + 1;
}

Task<int> ifOrAfterALocal(bool no)
{
    const int before = steps;
    if (no || co_await later(true))
        ++steps;
    co_return before + 1;
}

Task<int> whileNotAfterALocal(bool)
{
    const int before = steps;
    while (!(co_await later(steps >= 2)))
        ++steps;
    co_return before + 2;
}

Task<int> ifOnATaskAfterALocal(bool)
{
    const int before = steps;
    if (co_await delayed(true))
        ++steps;
    co_return before + 1;
}

Task<int> bareIfDeclaring(bool)
{
    if (const bool yes = co_await later(true))
        steps += yes ? 1 : 0;
    co_return 1;
}

Task<int> bareIfWithInitStatement(bool)
{
    if (const bool yes = co_await later(true); yes)
        ++steps;
    co_return 1;
}

Task<int> bareWhileDeclaring(bool)
{
    while (const bool more = co_await later(steps < 2))
        steps += more ? 1 : 0;
    co_return 2;
}

Task<int> bareRangeFor(bool)
{
    for (const int v : co_await later(twoItems()))
        steps += v;
    co_return 2;
}

const NamedForm withLocal[] = {
    {"if (co_await x) after a local", ifAfterALocal},
    {"if (a || co_await x) after a local", ifOrAfterALocal},
    {"while (!(co_await x)) after a local", whileNotAfterALocal},
    {"if (co_await task) after a local", ifOnATaskAfterALocal},
    {"if (bool v = co_await x)", bareIfDeclaring},
    {"if (bool v = co_await x; v)", bareIfWithInitStatement},
    {"while (bool v = co_await x)", bareWhileDeclaring},
    {"for (int v : co_await x)", bareRangeFor},
};

} // namespace

int main(int argc, char **argv)
{
    return runGroup(argc, argv, {group("bare-body", bareBody), group("with-local", withLocal)});
}
