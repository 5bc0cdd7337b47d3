#!/bin/sh
# Installs what building and testing need on Debian 12 (run as root).
set -e
# shellcheck source=scripts/lib.sh
. "$(dirname "$0")/lib.sh"
PKGS="build-essential cmake ninja-build pkg-config clang libclang-rt-14-dev \
  libgtest-dev libgmock-dev libbenchmark-dev pxlib-dev qt6-base-dev xvfb xauth gnuplot-nox \
  dpkg-dev lintian desktop-file-utils man-db locales"
# shellcheck disable=SC2086
ensure_packages $PKGS

# Locales whose date and time formats the tests compare with the C locale's
# (a 12-hour clock, a day-first date, names beyond code page 1252), made
# where the machine lacks them.
for _locale in en_US:en_US.UTF-8 de_DE:de_DE.UTF-8 nan_TW@latin:nan_TW.UTF-8@latin; do
  _name=${_locale#*:}
  _listed=$(echo "$_name" | sed 's/UTF-8/utf8/')
  locale -a | grep -qx "$_listed" || localedef -i "${_locale%%:*}" -f UTF-8 "$_name"
done
