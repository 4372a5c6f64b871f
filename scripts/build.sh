#!/usr/bin/env bash
# Configures and builds Tovra into build/ (Ninja, RelWithDebInfo unless BUILD_TYPE says otherwise).
# BUILD_DIR names another folder; CONFIGURE_OPTIONS and the arguments go to CMake's configure
# step (`./scripts/build.sh -DTOVRA_SANITIZE=ON`). BUILD_TARGETS names the targets to build,
# separated by spaces (`BUILD_TARGETS=tovra ./scripts/build.sh`: the program alone); without it
# everything is built, the tests and benchmarks included. The compiler runs through ccache when it
# is installed, told that the precompiled headers may be taken from its cache (they are made fresh
# in each build folder, with the same contents) and to remember the hashes of the files it has read
# (its inode cache): every test program includes a precompiled header of about 200 MB, which it
# would otherwise read and hash again for each compilation, about a second each.
set -euo pipefail
cd "$(dirname "$0")/.."
build_dir=${BUILD_DIR:-build}
launcher=()
if command -v ccache >/dev/null 2>&1; then
  launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER="env;CCACHE_SLOPPINESS=pch_defines,time_macros,include_file_mtime,include_file_ctime;CCACHE_INODECACHE=true;ccache")
fi
read -r -a options <<<"${CONFIGURE_OPTIONS:-}"
read -r -a targets <<<"${BUILD_TARGETS:-}"
cmake -S . -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE="${BUILD_TYPE:-RelWithDebInfo}" "${launcher[@]}" \
  "${options[@]}" "$@" >/dev/null
if [ ${#targets[@]} -gt 0 ]; then
  cmake --build "$build_dir" --target "${targets[@]}"
else
  cmake --build "$build_dir"
fi
