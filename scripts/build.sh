#!/bin/sh
# Builds the product and its tests into build/.
set -e
cd "$(dirname "$0")/.."
# VEXO_WERROR=ON (the test run sets it) makes any compiler warning an error.
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVEXO_WERROR="${VEXO_WERROR:-OFF}" >/dev/null
cmake --build build
