#!/bin/sh
# Installs what building and testing need on Debian 12 (run as root).
set -e
# shellcheck source=scripts/lib.sh
. "$(dirname "$0")/lib.sh"
PKGS="build-essential cmake ninja-build pkg-config clang libclang-rt-14-dev \
  libgtest-dev libgmock-dev libbenchmark-dev pxlib-dev qt6-base-dev xvfb xauth gnuplot-nox \
  dpkg-dev lintian desktop-file-utils man-db"
# shellcheck disable=SC2086
ensure_packages $PKGS
