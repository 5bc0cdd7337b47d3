#!/bin/sh
# Checks the Debian package that package-deb.sh built: the files it holds,
# one version in its name and its programs, its programs run from the package
# unpacked into a scratch directory (vexo-indexer --headless on demo data),
# the manual pages rendered without warnings, the desktop entry, the bash
# completion, and lintian without errors.
#   scripts/check-package.sh [PACKAGE.deb]
# Without an argument it checks the package of the project's version.
set -e
cd "$(dirname "$0")/.."
project=$(sed -n 's/^project(VexoIndexer VERSION \([0-9.]*\) .*/\1/p' CMakeLists.txt)
deb=${1:-dist/vexo-indexer_${project}_$(dpkg --print-architecture).deb}
[ -f "$deb" ] || { echo "check-package: no $deb (scripts/package-deb.sh builds it)" >&2; exit 2; }

failed=0
fail() {
  echo "check-package: $*" >&2
  failed=1
}

version=$(dpkg-deb -f "$deb" Version)
arch=$(dpkg-deb -f "$deb" Architecture)
[ "$(basename "$deb")" = "vexo-indexer_${version}_${arch}.deb" ] ||
  fail "$deb is not named vexo-indexer_${version}_${arch}.deb"
[ "$version" = "$project" ] || fail "package version $version, project version $project"
depends=$(dpkg-deb -f "$deb" Depends)
for library in libc6 libstdc++6 libqt6widgets6; do
  case " $depends," in
    *" $library "* | *" $library,"*) ;;
    *) fail "Depends lacks $library, which the programs link: $depends" ;;
  esac
done

# The files the package must hold.
contents=$(dpkg-deb --contents "$deb" | awk '{print $NF}')
for file in \
  ./usr/bin/vexo-indexer ./usr/bin/vexo-table ./usr/bin/vexo-demo-data \
  ./usr/share/applications/vexo-indexer.desktop \
  ./usr/share/icons/hicolor/scalable/apps/vexo-indexer.svg \
  ./usr/share/icons/hicolor/48x48/apps/vexo-indexer.png \
  ./usr/share/man/man1/vexo-indexer.1.gz ./usr/share/man/man1/vexo-table.1.gz \
  ./usr/share/man/man1/vexo-demo-data.1.gz \
  ./usr/share/bash-completion/completions/vexo-table \
  ./usr/share/doc/vexo-indexer/copyright ./usr/share/doc/vexo-indexer/changelog.gz; do
  echo "$contents" | grep -qxF "$file" || fail "the package lacks $file"
done

scratch=$(mktemp -d "${TMPDIR:-/tmp}/vexo-check-deb.XXXXXX")
trap 'rm -rf "$scratch"' EXIT INT TERM
root=$scratch/root
dpkg-deb -x "$deb" "$root"
bin=$root/usr/bin

# Every program tells the package's version; none carries its symbols.
for program in vexo-indexer vexo-table vexo-demo-data; do
  said=$(env -u DISPLAY -u WAYLAND_DISPLAY "$bin/$program" --version 2>&1) || fail "$program --version failed: $said"
  [ "$said" = "$program $version" ] || fail "$program --version says '$said', not '$program $version'"
  if readelf -S "$bin/$program" | grep -q '\.symtab'; then fail "$program is not stripped"; fi
done

# The job as a user runs it, from the package's own programs, on demo data.
export VEXO_CONFIG_DIR="$scratch/config"
mkdir -p "$VEXO_CONFIG_DIR"
printf '[Drives]\nC=%s/c\n' "$scratch" > "$VEXO_CONFIG_DIR/settings.ini"
chmod 600 "$VEXO_CONFIG_DIR/settings.ini"
"$bin/vexo-demo-data" "$scratch/data" --records 300 --with-deleted || fail "vexo-demo-data failed"
status=0
env -u DISPLAY -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM "$bin/vexo-indexer" --headless --pack \
  > "$scratch/run.out" 2> "$scratch/run.err" < /dev/null || status=$?
if [ "$status" -ne 0 ]; then
  cat "$scratch/run.out" "$scratch/run.err" >&2
  fail "vexo-indexer --headless --pack ended with status $status"
fi
(umask 077 && echo 9573 > "$scratch/password")
for table in "$scratch"/data/*.DB; do
  "$bin/vexo-table" verify --password-file "$scratch/password" "$table" > /dev/null ||
    fail "vexo-table verify $(basename "$table") after the run"
done

# The manual pages render without a warning.
for page in "$root"/usr/share/man/man1/*.1.gz; do
  warnings=$(LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -l "$page" 2>&1 > "$scratch/page.txt") ||
    fail "man -l $(basename "$page") failed"
  [ -z "$warnings" ] || fail "man -l $(basename "$page"): $warnings"
  grep -q '^NAME' "$scratch/page.txt" || fail "$(basename "$page") renders no NAME section"
done

desktop-file-validate "$root/usr/share/applications/vexo-indexer.desktop" ||
  fail "desktop-file-validate refused the desktop entry"

# Tab completion of vexo-table: commands, options, .DB files.
mkdir "$scratch/tables"
touch "$scratch/tables/Stock.DB" "$scratch/tables/orders.db" "$scratch/tables/notes.txt"
completions() {
  bash --norc -c '. "$1"; shift; COMP_WORDS=("$@"); COMP_CWORD=$(($# - 1)); _vexo_table
    printf "%s\n" "${COMPREPLY[@]}" | sort | tr "\n" " "' \
    sh "$root/usr/share/bash-completion/completions/vexo-table" "$@"
}
[ "$(completions vexo-table re)" = "repair restructure " ] || fail "vexo-table re<Tab> gives '$(completions vexo-table re)'"
[ "$(completions vexo-table restructure --dr)" = "--drop --drop-link --dry-run " ] ||
  fail "vexo-table restructure --dr<Tab> gives '$(completions vexo-table restructure --dr)'"
got=$(completions vexo-table verify "$scratch/tables/")
[ "$got" = "$scratch/tables/Stock.DB $scratch/tables/orders.db " ] || fail "vexo-table verify DIR/<Tab> gives '$got'"

# Lintian: no error; its warnings are shown (the README says which remain).
lintian --fail-on error "$deb" || fail "lintian found errors"

[ "$failed" -eq 0 ] && echo "check-package: $deb is sound"
exit "$failed"
