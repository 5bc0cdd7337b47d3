#!/bin/sh
# Installs what building and testing need on Debian 12 (run as root).
set -e
PKGS="build-essential cmake ninja-build pkg-config clang libclang-rt-14-dev \
  libgtest-dev libgmock-dev libbenchmark-dev pxlib-dev qt6-base-dev xvfb xauth gnuplot-nox \
  dpkg-dev lintian desktop-file-utils man-db"
missing=""
for p in $PKGS; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "ok installed" || missing="$missing $p"
done
if [ -n "$missing" ]; then
  echo "Installing:$missing"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq $missing
fi
