#!/usr/bin/env bash
# Installs what is needed, builds, and starts Tovra.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/install-deps.sh
./scripts/build.sh
exec "./${BUILD_DIR:-build}/bin/tovra" "$@"
