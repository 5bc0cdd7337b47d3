#!/bin/sh
# Packages the Windows build: dist/VexoIndexer-VERSION-win64.zip (the three
# programs, README.txt and LICENSE.txt) and the NSIS installer
# dist/VexoIndexerSetup-VERSION.exe. The build directory (made by
# scripts/build-windows.sh) is the first argument, or build-win; the
# version is the one of project(VERSION) in CMakeLists.txt, read from its
# CMake cache.
set -e
cd "$(dirname "$0")/.."
. scripts/lib.sh
build=${1:-${VEXO_WIN_BUILD:-build-win}}

missing=""
command -v makensis >/dev/null || missing="$missing nsis"
command -v zip >/dev/null || missing="$missing zip"
command -v x86_64-w64-mingw32-strip >/dev/null || missing="$missing binutils-mingw-w64-x86-64"
# shellcheck disable=SC2086
install_packages $missing

version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build/CMakeCache.txt" 2>/dev/null || true)
[ -n "$version" ] || { echo "package-windows: no project version in $build/CMakeCache.txt" >&2; exit 1; }
for program in gui/vexo-indexer.exe tools/vexo-table.exe tools/vexo-demo-data.exe; do
  [ -f "$build/$program" ] || { echo "package-windows: $build/$program is missing; run scripts/build-windows.sh" >&2; exit 1; }
done

work=$(mktemp -d "${TMPDIR:-/tmp}/vexo-win-pkg.XXXXXX")
trap 'rm -rf "$work"' EXIT INT TERM
stage=$work/VexoIndexer-$version
mkdir "$stage"
for program in gui/vexo-indexer.exe tools/vexo-table.exe tools/vexo-demo-data.exe; do
  x86_64-w64-mingw32-strip -o "$stage/$(basename "$program")" "$build/$program"
done
# Text files for Notepad: Windows line ends.
sed "s/@VERSION@/$version/g; s/\$/\r/" packaging/windows/README.txt.in > "$stage/README.txt"
sed 's/$/\r/' packaging/windows/LICENSE.txt > "$stage/LICENSE.txt"
touch -d "@$(git log -1 --format=%ct 2>/dev/null || date +%s)" "$stage"/*

mkdir -p dist
zipfile=dist/VexoIndexer-$version-win64.zip
rm -f "$zipfile"
(cd "$work" && zip -q -X -r - "VexoIndexer-$version") > "$zipfile"

cp packaging/windows/vexo-indexer.ico "$stage/"
setup=dist/VexoIndexerSetup-$version.exe
makensis -V2 -DVERSION="$version" -DSTAGE="$stage" -DOUTFILE="$PWD/$setup" packaging/windows/installer.nsi
echo "$zipfile"
echo "$setup"
