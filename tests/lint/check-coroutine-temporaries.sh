#!/bin/sh
# g++ 12 destroys a lambda that captures by value twice when the lambda is a temporary inside a
# co_await expression (see src/core/task.h). This finds such lambdas in the sources: a co_await
# followed, in the same statement line, by a capture list that does not start with & or this.
set -eu
hits=$(grep -rnE --include='*.cpp' --include='*.h' 'co_await[^;]*\[[A-Za-z_=][^]]*\][^;]*(\{|->)' "$@" \
  | grep -vE 'co_await[^;]*\[(this|&[A-Za-z_]*)(, *(this|&[A-Za-z_]*))*\]' \
  | grep -v 'src/core/task.h' | grep -v 'tests/lint/' || true)
if [ -n "$hits" ]; then
  echo "A capturing lambda is a temporary inside co_await; build it in a local first:"
  echo "$hits"
  exit 1
fi
echo "no capturing lambda inside co_await"
