#!/bin/sh
# Installs, builds and runs the whole test suite: the unit and integration
# tests, the Windows build under Wine, the Debian package and its checks, then the robustness tests under
# AddressSanitizer and UndefinedBehaviorSanitizer, and a short libFuzzer run.
set -e
cd "$(dirname "$0")/.."
scripts/install-deps.sh
# Every build of the test run treats a compiler warning as an error.
export VEXO_WERROR=ON
scripts/build.sh
export QT_QPA_PLATFORM=offscreen
ctest --test-dir build --output-on-failure -j2

# The Windows build, cross-built with MinGW-w64 and tested under Wine.
scripts/test-windows.sh

# The Debian package, from a Release build of its own, and its checks.
scripts/package-deb.sh
scripts/check-package.sh

cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DVEXO_SANITIZE=ON -DVEXO_FUZZ=ON -DVEXO_BUILD_GUI=OFF -DVEXO_BUILD_ORACLE=OFF -DVEXO_BUILD_BENCH=OFF -DVEXO_WERROR=ON >/dev/null
cmake --build build-asan
ctest --test-dir build-asan --output-on-failure -L robust -j2
