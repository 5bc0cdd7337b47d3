#!/bin/sh
# Tests the Windows packages and the Win32 window under Wine and Xvfb: the
# window's own tests (win32_window_tests.exe), the installer installs silently, the installed vexo-indexer.exe --headless
# --pack runs the job on demo data, the window runs it when Enter presses
# Proceed and ends by itself, and the uninstaller takes everything away.
# System.db must be stamped after each run. The build directory (from
# scripts/build-windows.sh) is the first argument, or build-win; the
# packages are made from it first. A picture of the window is left in
# BUILD/main-window-win32.png, one of the run in main-window-win32-running.png,
# and the screen with a box that should not have come up in main-window-win32-box.png.
set -e
cd "$(dirname "$0")/.."
. scripts/lib.sh
build=${1:-${VEXO_WIN_BUILD:-build-win}}

# shellcheck disable=SC2086
ensure_packages wine xvfb xdotool imagemagick

scripts/package-windows.sh "$build" >/dev/null
build=$(cd "$build" && pwd)
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build/CMakeCache.txt")
setup=$PWD/dist/VexoIndexerSetup-$version.exe

work=$(mktemp -d "${TMPDIR:-/tmp}/vexo-wine.XXXXXX")
xvfb_pid=""
cleanup() {
  [ -z "$xvfb_pid" ] || kill "$xvfb_pid" 2>/dev/null || true
  WINEPREFIX=$work/prefix wineserver -k 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT INT TERM
failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}
pass() { echo "ok: $*"; }

# A display of its own, numbered by Xvfb.
Xvfb -displayfd 3 -screen 0 1024x768x24 -nolisten tcp 3>"$work/display" 2>"$work/xvfb.log" &
xvfb_pid=$!
for _ in $(seq 50); do [ -s "$work/display" ] && break; sleep 0.1; done
[ -s "$work/display" ] || { echo "Xvfb did not start" >&2; cat "$work/xvfb.log" >&2; exit 1; }
export DISPLAY=":$(cat "$work/display")"
# A throw-away Wine prefix; without a window manager Wine draws the frames.
export WINEPREFIX="$work/prefix" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
wineboot -i >"$work/wineboot.log" 2>&1
wine reg add 'HKCU\Software\Wine\X11 Driver' /v Decorated /d N /f >/dev/null 2>&1
drive_c=$WINEPREFIX/drive_c
# The programs run in an empty directory of their own: every file they write
# belongs in the data directory, the backup or the configuration.
mkdir "$work/cwd"
cd "$work/cwd"

# The window's own tests, driven through its window messages.
window_tests="$build/tests/gui/win32_window_tests.exe"
if [ ! -f "$window_tests" ]; then
  fail "$window_tests was not built"
elif timeout 600 wine "$window_tests" >"$work/window-tests.log" 2>&1; then
  pass "the Win32 window's tests ($(grep -c '^\[       OK \]' "$work/window-tests.log") passed)"
else
  fail "the Win32 window's tests"
  grep -v '^\[       OK \]\|^\[ RUN      \]' "$work/window-tests.log" >&2 || true
fi

# The installer, silently.
failed_before=$failures
timeout 120 wine "$setup" /S || fail "the installer exited with $?"
installed="$drive_c/Program Files/Vexo Indexer"
menu="$drive_c/ProgramData/Microsoft/Windows/Start Menu/Programs/Vexo Indexer"
for f in vexo-indexer.exe vexo-table.exe vexo-demo-data.exe README.txt LICENSE.txt Uninstall.exe; do
  [ -f "$installed/$f" ] || fail "the installer did not put $f under Program Files"
done
[ -f "$menu/Vexo Indexer.lnk" ] || fail "no Start-menu entry"
[ -f "$menu/Backups of Vexo Indexer.lnk" ] || fail "no Start-menu entry for the list of backups"
wine reg query 'HKLM\Software\Microsoft\Windows\CurrentVersion\Uninstall\VexoIndexer' /v DisplayVersion 2>/dev/null |
  grep -q "$version" || fail "no entry of version $version among the installed programs"
[ "$failures" -eq "$failed_before" ] && pass "the installer installed silently"

indexer='C:\Program Files\Vexo Indexer\vexo-indexer.exe'
table='C:\Program Files\Vexo Indexer\vexo-table.exe'
demo_data='C:\Program Files\Vexo Indexer\vexo-demo-data.exe'
export VEXO_CONFIG_DIR='C:\vexo\config'
mkdir -p "$drive_c/vexo/config"
today=$(date +%Y-%m-%d)

# Fresh demo data in C:\vexo\NAME, the alias pointed at it.
make_data() {
  timeout 300 wine "$demo_data" "C:\\vexo\\$1" --records 200 >"$work/demo-$1.log" 2>&1 ||
    { fail "vexo-demo-data.exe exited with $?"; cat "$work/demo-$1.log" >&2; }
}
# "In Use" and "ReIndex" of System.db's first record, tab between.
stamp() {
  timeout 60 wine "$table" dump --password 9573 "C:\\vexo\\$1\\System.DB" 2>/dev/null | tr -d '\r' |
    awk -F '\t' 'NR == 1 { print $2 "\t" $3 }'
}
check_stamp() {
  got=$(stamp "$1")
  if [ "$got" = "$(printf '0\t%s' "$today")" ]; then pass "$2: System.db stamped"; else fail "$2: System.db reads '$got'"; fi
}

# The installed program headless.
make_data headless
before=$(stamp headless)
[ "$before" != "$(printf '0\t%s' "$today")" ] || fail "the demo data is stamped already"
status=0
timeout 600 wine "$indexer" --headless --pack >"$work/headless.out" 2>"$work/headless.err" || status=$?
if [ "$status" -eq 0 ]; then pass "vexo-indexer.exe --headless --pack exited with 0"; else
  fail "vexo-indexer.exe --headless --pack exited with $status"; cat "$work/headless.err" >&2; fi
grep -q "Making new indexes" "$work/headless.out" && grep -q "Packing data" "$work/headless.out" &&
  grep -q '^\[100/100\]' "$work/headless.out" || fail "the headless run's progress is not on its output"
check_stamp headless "the headless run"
ls "$drive_c/backup" | grep -q "^PreIndex$(date +%Y%m%d)" || fail "the headless run made no backup"
# The list the Start menu's console shows, and that backup put back.
timeout 120 wine "$indexer" --list-backups >"$work/list.out" 2>&1 || fail "vexo-indexer.exe --list-backups exited with $?"
if grep -q "PreIndex$(date +%Y%m%d) .* the run went through" "$work/list.out" &&
  grep -q -- '--restore NAME' "$work/list.out"; then pass "the installed program lists the backups"; else
  fail "the list of backups lacks the headless run's"; cat "$work/list.out" >&2; fi
status=0
timeout 600 wine "$indexer" --restore "PreIndex$(date +%Y%m%d)" >"$work/restore.out" 2>"$work/restore.err" || status=$?
if [ "$status" -eq 0 ]; then pass "vexo-indexer.exe --restore exited with 0"; else
  fail "vexo-indexer.exe --restore exited with $status"; cat "$work/restore.err" >&2; fi

# The window: the installed program started as the Start menu starts it.
make_data window
wine "$indexer" >"$work/window.out" 2>"$work/window.err" &
wine_pid=$!
window=$(timeout 60 xdotool search --sync --onlyvisible --name "^Vexo Indexer for Vexo" | head -1) || true
if [ -z "$window" ]; then
  fail "the window did not appear"
  kill "$wine_pid" 2>/dev/null || true
else
  sleep 1
  eval "$(xdotool getwindowgeometry --shell "$window")"
  [ "$WIDTH" = 383 ] && [ "$HEIGHT" = 246 ] || fail "the window is ${WIDTH}x$HEIGHT, not 383x246"
  [ "$X" = $(((1024 - 383) / 2)) ] && [ "$Y" = $(((768 - 246) / 2)) ] || fail "the window is at $X,$Y, not centred"
  import -window root -crop "${WIDTH}x$HEIGHT+$X+$Y" +repage "$build/main-window-win32.png"
  # Enter goes to Proceed, the default button, which has the focus.
  xdotool windowfocus --sync "$window" key Return
  sleep 2
  import -window root -crop "${WIDTH}x$HEIGHT+$X+$Y" +repage "$build/main-window-win32-running.png"
  status=0
  boxes_seen=""
  # The program must end by itself at the end of the run. No message box
  # may come up on the way: one that does is named and answered, so that
  # the run can end.
  for _ in $(seq 600); do
    kill -0 "$wine_pid" 2>/dev/null || break
    for box in $(xdotool search --onlyvisible --name '^(Vexo Indexer|Warning|Error|Information)$' 2>/dev/null); do
      case " $boxes_seen " in *" $box "*) continue ;; esac
      boxes_seen="$boxes_seen $box"
      fail "the window's run showed a box captioned '$(xdotool getwindowname "$box")'"
      import -window root "$build/main-window-win32-box.png"
      xdotool windowfocus --sync "$box" key Return || true
    done
    sleep 0.5
  done
  if kill -0 "$wine_pid" 2>/dev/null; then
    fail "the window did not end by itself"
    kill "$wine_pid" 2>/dev/null || true
  else
    wait "$wine_pid" || status=$?
    if [ "$status" -eq 0 ]; then pass "Proceed in the window ran the job and the program ended"; else
      fail "the window's program exited with $status"; fi
  fi
  check_stamp window "the window's run"
  grep -q "MADEINDEX" "$drive_c/vexo/window/Log.txt" || fail "the window's run wrote no log line"
fi

stray=$(ls -A "$work/cwd" | head -5 | tr '\n' ' ')
[ -z "$stray" ] || fail "the runs wrote into their working directory: $stray"

# The uninstaller takes the programs and the menu entry away. It runs from
# a copy of itself, so its end is waited for by what it removes.
failed_before=$failures
timeout 60 wine "$installed/Uninstall.exe" /S || true
for _ in $(seq 60); do [ -e "$installed" ] || break; sleep 0.5; done
[ ! -e "$installed" ] || fail "the uninstaller left $installed"
[ ! -e "$menu" ] || fail "the uninstaller left the Start-menu entry"
[ "$failures" -eq "$failed_before" ] && pass "the uninstaller removed the programs silently"

if [ "$failures" -ne 0 ]; then
  echo "$failures Windows check(s) failed" >&2
  exit 1
fi
echo "All Windows checks passed"
