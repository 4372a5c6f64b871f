#!/bin/sh
# g++ 12 destroys a lambda that captures by value twice when the lambda is a temporary inside a
# co_await expression (see src/core/async/task.h). This finds such lambdas in the sources: a co_await
# followed, in the same statement line, by a capture list that does not start with & or this.
set -eu
hits=$(grep -rnE --include='*.cpp' --include='*.h' 'co_await[^;]*\[[A-Za-z_=][^]]*\][^;]*(\{|->)' "$@" \
  | grep -vE 'co_await[^;]*\[(this|&[A-Za-z_]*)(, *(this|&[A-Za-z_]*))*\]' \
  | grep -v 'src/core/async/task.h' | grep -v 'tests/lint/' || true)
# The same compiler loses the coroutine when a co_await is the condition of an if, or an operand
# of ?: (the body never runs, or the result is destroyed too early).
conditions=$(grep -rnE --include='*.cpp' --include='*.h' '\bif *\( *co_await|\? *co_await|\? [^;:]*: *co_await' "$@" \
  | grep -v 'src/core/async/task.h' | grep -v 'tests/lint/' || true)
status=0
if [ -n "$hits" ]; then
  echo "A capturing lambda is a temporary inside co_await; build it in a local first:"
  echo "$hits"
  status=1
fi
if [ -n "$conditions" ]; then
  echo "A co_await is the condition of an if or an operand of ?:; await into a local first:"
  echo "$conditions"
  status=1
fi
[ $status -eq 0 ] && echo "no co_await form that g++ 12 miscompiles"
exit $status
