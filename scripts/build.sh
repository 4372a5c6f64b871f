#!/usr/bin/env bash
# Configures and builds Tovra into build/ (Ninja, RelWithDebInfo unless BUILD_TYPE says otherwise).
# BUILD_DIR names another folder; CONFIGURE_OPTIONS and the arguments go to CMake's configure
# step (`./scripts/build.sh -DTOVRA_SANITIZE=ON`). The compiler runs through ccache when it is
# installed.
set -euo pipefail
cd "$(dirname "$0")/.."
build_dir=${BUILD_DIR:-build}
launcher=()
if command -v ccache >/dev/null 2>&1; then
  launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
fi
read -r -a options <<<"${CONFIGURE_OPTIONS:-}"
cmake -S . -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE="${BUILD_TYPE:-RelWithDebInfo}" "${launcher[@]}" \
  "${options[@]}" "$@" >/dev/null
cmake --build "$build_dir"
