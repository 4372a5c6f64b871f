#!/usr/bin/env bash
# Installs what is needed, builds, and runs every test. The last thing it prints is CTest's summary.
# BUILD_DIR and CONFIGURE_OPTIONS as for build.sh; the arguments go to CTest. Two tests run at a
# time (TEST_JOBS for another number); those marked REALTIME run alone (tests/CMakeLists.txt).
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/install-deps.sh
BUILD_TARGETS= ./scripts/build.sh
export QT_QPA_PLATFORM=offscreen
cd "${BUILD_DIR:-build}"
exec ctest --output-on-failure --timeout 300 --parallel "${TEST_JOBS:-2}" "$@"
