#!/usr/bin/env bash
# Installs what is needed, builds, and runs every test. The last thing it prints is CTest's summary.
# BUILD_DIR and CONFIGURE_OPTIONS as for build.sh; the arguments go to CTest.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/install-deps.sh
BUILD_TARGETS= ./scripts/build.sh
export QT_QPA_PLATFORM=offscreen
cd "${BUILD_DIR:-build}"
exec ctest --output-on-failure --timeout 300 "$@"
