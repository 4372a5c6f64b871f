#!/usr/bin/env bash
# Installs what is needed, builds the program alone (not the tests and benchmarks: the test
# command builds those), and starts Tovra. BUILD_DIR and CONFIGURE_OPTIONS as for build.sh; the
# arguments go to the program.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/install-deps.sh
BUILD_TARGETS=tovra ./scripts/build.sh
exec "./${BUILD_DIR:-build}/bin/tovra" "$@"
