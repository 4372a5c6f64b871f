#!/usr/bin/env bash
# Runs a test program under valgrind's memcheck:
#   memcheck.sh SUPPRESSIONS PROGRAM [arguments...]
#
# Fails when the program fails or memcheck reports an error outside the third-party reports of
# SUPPRESSIONS: a read of uninitialised memory (a C struct handed to a library as the stack left
# it), an access out of bounds or after a free, an invalid free. Leaks are left to
# LeakSanitizer's run (the sanitizer build). Its report goes to stderr after the program's own
# output. TOVRA_MEMCHECK_OPTIONS adds valgrind options: `--track-origins=yes` says where an
# uninitialised value was made (about twice the run time, so not by default).
#
# Exit status 77 (the test's SKIP_RETURN_CODE) when valgrind cannot run the program here: on some
# virtual machines valgrind 3.19 meets an instruction (RDTSCP, in libhwy, which FFmpeg loads
# through libjxl) that the processor's cpuid does not list, and stops the program with SIGILL
# before anything of ours ran.
set -uo pipefail

errors=42
if [ $# -lt 2 ]; then
  echo "usage: memcheck.sh SUPPRESSIONS PROGRAM [arguments...]" >&2
  exit 2
fi
suppressions=$1
shift
valgrind=${TOVRA_VALGRIND:-valgrind}
if ! command -v "$valgrind" >/dev/null 2>&1; then
  echo "memcheck: valgrind is not installed (scripts/install-deps.sh installs it)" >&2
  exit 1
fi

log=$(mktemp "${TMPDIR:-/tmp}/memcheck.XXXXXX")
trap 'rm -f "$log"' EXIT
status=0
read -r -a extra <<<"${TOVRA_MEMCHECK_OPTIONS:-}"
"$valgrind" --tool=memcheck --error-exitcode=$errors --errors-for-leak-kinds=none --leak-check=no \
  --num-callers=30 --suppressions="$suppressions" --log-file="$log" "${extra[@]}" "$@" || status=$?
cat "$log" >&2

if grep -q 'unhandled instruction bytes' "$log" && grep -q 'signal 4 (SIGILL)' "$log"; then
  echo "memcheck: SKIPPED: valgrind cannot run $1 on this processor (an instruction it does not" \
    "know of this CPU, above); the program is checked where valgrind runs" >&2
  exit 77
fi
if [ "$status" -eq $errors ]; then
  echo "memcheck: errors in $1 (above)" >&2
elif [ "$status" -ne 0 ]; then
  echo "memcheck: $1 failed under valgrind (exit status $status)" >&2
fi
exit "$status"
