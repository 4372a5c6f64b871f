#!/usr/bin/env bash
# Builds the Debian package (tovra_<version>_<arch>.deb in the build folder, build-package/
# unless BUILD_DIR says otherwise) from the install rules: the program alone, optimised, without
# the tests and benchmarks, stripped by CPack. CONFIGURE_OPTIONS as for build.sh (the build number
# and the service credentials of a release go there). Install it with
# `sudo apt-get install ./build-package/tovra_*.deb`.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/install-deps.sh
export BUILD_DIR=${BUILD_DIR:-build-package}
BUILD_TYPE=${BUILD_TYPE:-Release} BUILD_TARGETS=all ./scripts/build.sh -DTOVRA_BUILD_TESTS=OFF -DTOVRA_BUILD_BENCH=OFF \
  -DTOVRA_UNITY_BUILD=ON -DTOVRA_DEBUG_INFO=none
cd "$BUILD_DIR"
cpack -G DEB
ls -1 "$PWD"/tovra_*.deb
