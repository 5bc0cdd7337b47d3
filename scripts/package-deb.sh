#!/bin/sh
# Builds the Debian package dist/vexo-indexer_VERSION_ARCH.deb from a Release
# build in build-pkg/ (VEXO_PKG_BUILD names another): the programs, stripped,
# with their manual pages, desktop entry, icon, bash completion, copyright
# and changelog. The version is the one of project(VERSION) in CMakeLists.txt;
# the dependencies are found from the binaries by dpkg-shlibdeps.
set -e
cd "$(dirname "$0")/.."
build=${VEXO_PKG_BUILD:-build-pkg}
package=vexo-indexer

launcher=""
if command -v ccache >/dev/null; then
  launcher="-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache"
fi
# Debian's hardening flags (stack protector, fortified calls, read-only
# relocations bound at start); the optimisation stays Release's.
export DEB_BUILD_MAINT_OPTIONS=hardening=+all
cppflags=$(dpkg-buildflags --get CPPFLAGS)
cflags="$(dpkg-buildflags --get CFLAGS | sed 's/-g //; s/-O2 //') $cppflags"
cxxflags="$(dpkg-buildflags --get CXXFLAGS | sed 's/-g //; s/-O2 //') $cppflags"
ldflags=$(dpkg-buildflags --get LDFLAGS)
# shellcheck disable=SC2086
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX=/usr \
  -DCMAKE_C_FLAGS="$cflags" -DCMAKE_CXX_FLAGS="$cxxflags" -DCMAKE_EXE_LINKER_FLAGS="$ldflags" \
  -DVEXO_BUILD_GUI=ON -DVEXO_BUILD_BENCH=OFF -DVEXO_BUILD_ORACLE=OFF -DVEXO_WERROR="${VEXO_WERROR:-OFF}" $launcher >/dev/null
cmake --build "$build" --target vexo-indexer vexo-table vexo-demo-data

version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build/CMakeCache.txt")
arch=$(dpkg --print-architecture)
[ -n "$version" ] || { echo "package-deb: no project version in $build/CMakeCache.txt" >&2; exit 1; }
# The changelog's newest entry must be this version: a release is written up
# before it is packaged.
logged=$(dpkg-parsechangelog -l packaging/changelog -S Version)
if [ "$logged" != "$version" ]; then
  echo "package-deb: packaging/changelog starts at $logged, the project is at $version;" \
       "add an entry for $version" >&2
  exit 1
fi

work=$(mktemp -d "${TMPDIR:-/tmp}/vexo-deb.XXXXXX")
trap 'rm -rf "$work"' EXIT INT TERM
root=$work/root
umask 022
DESTDIR=$root cmake --install "$build" >/dev/null

# As dh_strip and dh_compress would: no symbols or build notes in the
# programs, manual pages and changelog compressed without time stamps.
for program in "$root"/usr/bin/*; do
  strip --remove-section=.comment --remove-section=.note "$program"
done
gzip -9n "$root"/usr/share/man/man1/*.1 "$root/usr/share/doc/$package/changelog"
find "$root" -type d -exec chmod 755 {} +
find "$root" -type f -exec chmod 644 {} +
chmod 755 "$root"/usr/bin/*

# dpkg-shlibdeps wants a source package's layout to work in.
mkdir -p "$work/debian"
printf 'Source: %s\n\nPackage: %s\nArchitecture: any\n' "$package" "$package" > "$work/debian/control"
depends=$(cd "$work" && dpkg-shlibdeps -O -e root/usr/bin/* 2>/dev/null | sed -n 's/^shlibs:Depends=//p')
[ -n "$depends" ] || { echo "package-deb: dpkg-shlibdeps found no dependencies" >&2; exit 1; }

mkdir "$root/DEBIAN"
size=$(du -sk --exclude=DEBIAN "$root" | cut -f1)
cat > "$root/DEBIAN/control" <<CONTROL
Package: $package
Version: $version
Architecture: $arch
Maintainer: Vexo Indexer developers <maintainers@vexo-indexer.invalid>
Installed-Size: $size
Depends: $depends
Section: utils
Priority: optional
Description: maintenance utility for a shop's Paradox tables
 Vexo Indexer looks after the Paradox data directory of a shop's business
 application: it backs the tables up, brings old table structures up to
 date, rebuilds every index and optionally packs the tables, in a Qt window
 or unattended (vexo-indexer --headless).
 .
 vexo-table shows, dumps, verifies, indexes, repairs, packs and restructures
 single Paradox tables (.DB, .MB, .PX, .Xnn/.Ynn, .VAL), with its own engine
 for the file formats. vexo-demo-data writes demo data to try them on.
CONTROL
(cd "$root" && find usr -type f -print0 | sort -z | xargs -0 md5sum) > "$root/DEBIAN/md5sums"
chmod 644 "$root/DEBIAN/control" "$root/DEBIAN/md5sums"

mkdir -p dist
deb=dist/${package}_${version}_${arch}.deb
dpkg-deb --root-owner-group -Zxz --build "$root" "$deb" >/dev/null
echo "$deb"
