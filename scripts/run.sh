#!/usr/bin/env bash
# Installs what is needed, builds the program alone (not the tests and benchmarks: the test
# command builds those), and starts Tovra. BUILD_DIR and CONFIGURE_OPTIONS as for build.sh; the
# arguments go to the program.
#
# A build folder made here for the first time compiles each library in batches of files, with
# line tables for backtraces, as CI does (TOVRA_UNITY_BUILD=ON, TOVRA_DEBUG_INFO=lines): about
# half the CPU time of file by file. A folder that exists keeps what it was configured with, and
# CONFIGURE_OPTIONS naming either option wins; a working copy that is edited builds file by file
# with CONFIGURE_OPTIONS="-DTOVRA_UNITY_BUILD=OFF -DTOVRA_DEBUG_INFO=full" (once, on a new or
# existing folder), which recompiles one file instead of its batch after an edit.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/install-deps.sh
build_dir=${BUILD_DIR:-build}
first=()
if [ ! -f "$build_dir/CMakeCache.txt" ]; then
  case "${CONFIGURE_OPTIONS:-}" in *TOVRA_UNITY_BUILD*) ;; *) first+=(-DTOVRA_UNITY_BUILD=ON) ;; esac
  case "${CONFIGURE_OPTIONS:-}" in *TOVRA_DEBUG_INFO*) ;; *) first+=(-DTOVRA_DEBUG_INFO=lines) ;; esac
fi
BUILD_TARGETS=tovra ./scripts/build.sh "${first[@]}"
exec "./$build_dir/bin/tovra" "$@"
