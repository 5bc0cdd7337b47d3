#!/bin/sh
# Cross-builds the Windows programs into build-win/ with MinGW-w64 (64-bit,
# statically linked), and packages them when the packaging script is there.
set -e
cd "$(dirname "$0")/.."
. scripts/lib.sh
PKGS="g++-mingw-w64-x86-64-posix wine wine64 nsis googletest cmake ninja-build"
# shellcheck disable=SC2086
ensure_packages $PKGS
cmake -S . -B build-win -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVEXO_WERROR="${VEXO_WERROR:-OFF}" >/dev/null
cmake --build build-win
if [ -x scripts/package-windows.sh ]; then
  scripts/package-windows.sh
fi
