#!/bin/sh
# Builds the Windows programs (scripts/build-windows.sh) and tests them under
# Wine in a throw-away prefix: the Windows build's tests through ctest, then
# the Windows vexo-table and vexo-demo-data against the Linux ones (build/,
# made by scripts/build.sh): every sample table dumps the same, packs into
# the same bytes (its index files rebuilt), and the same seed gives the same
# demo data, which the Windows vexo-table then verifies.
set -e
cd "$(dirname "$0")/.."
scripts/build-windows.sh
[ -x build/tools/vexo-table ] || scripts/build.sh

fail() {
  echo "test-windows: $*" >&2
  exit 1
}

scratch=$(mktemp -d /tmp/vexo-wine-test-XXXXXX)
export WINEPREFIX="$scratch/prefix" WINEDEBUG=-all
cleanup() {
  wineserver -k 2>/dev/null || true
  rm -rf "$scratch"
}
trap cleanup EXIT INT TERM
wineboot -i >/dev/null 2>&1 || true

ctest --test-dir build-win --output-on-failure -j2

# The programs run on a PC with nothing installed: system DLLs only.
for program in build-win/tools/*.exe build-win/gui/*.exe; do
  [ -e "$program" ] || continue
  for dll in $(x86_64-w64-mingw32-objdump -p "$program" | sed -n 's/^[[:space:]]*DLL Name: //p'); do
    case "$(echo "$dll" | tr '[:upper:]' '[:lower:]')" in
      kernel32.dll | user32.dll | gdi32.dll | advapi32.dll | shell32.dll | comctl32.dll | comdlg32.dll | \
        ole32.dll | msvcrt.dll | ws2_32.dll | uxtheme.dll) ;;
      *) fail "$program imports $dll, which a plain Windows PC may lack" ;;
    esac
  done
done

# MinGW's GCC cannot align the stack to 32 or 64 bytes on Win64 (GCC bug
# 54412): an aligned vector move to or from the stack would fault at random.
# The AVX-512 path of the encryption (checked against the plain loops by
# the tests above) must use none.
crypt_object=build-win/engine/CMakeFiles/vexo_engine_format.dir/format/crypt.cpp.obj
if x86_64-w64-mingw32-objdump -d --no-show-raw-insn "$crypt_object" |
  grep -E 'vmov(dqa|dqa32|dqa64|aps|apd)[[:space:]].*%[yz]mm.*%(rsp|rbp)|vmov(dqa|dqa32|dqa64|aps|apd)[[:space:]].*%(rsp|rbp).*%[yz]mm' >/dev/null; then
  echo "test-windows: $crypt_object moves vectors to or from the stack aligned" >&2
  exit 1
fi

linux=build/tools/vexo-table
windows="wine build-win/tools/vexo-table.exe"

# Every sample: the same dump and exit status.
tables=0
for table in $(find tests/data/paradox-samples -iname '*.db' | sort); do
  tables=$((tables + 1))
  set +e
  $linux dump "$table" >"$scratch/linux.txt" 2>/dev/null
  linux_status=$?
  $windows dump "$table" >"$scratch/windows.txt" 2>/dev/null
  windows_status=$?
  set -e
  [ "$linux_status" = "$windows_status" ] || fail "$table: dump exits $linux_status on Linux, $windows_status on Windows"
  cmp -s "$scratch/linux.txt" "$scratch/windows.txt" || fail "$table: the dumps differ"
done
echo "test-windows: $tables sample tables dump the same"

# Packed by each, every file (the tables, memos and rebuilt indexes) the same.
cp -r tests/data/paradox-samples "$scratch/linux"
cp -r tests/data/paradox-samples "$scratch/windows"
for table in $(cd tests/data/paradox-samples && find . -iname '*.db' | sort); do
  set +e
  $linux pack "$scratch/linux/$table" >/dev/null 2>&1
  linux_status=$?
  $windows pack "$scratch/windows/$table" >/dev/null 2>&1
  windows_status=$?
  set -e
  [ "$linux_status" = "$windows_status" ] || fail "$table: pack exits $linux_status on Linux, $windows_status on Windows"
done
diff -r "$scratch/linux" "$scratch/windows" >/dev/null || fail "the tables packed on Windows differ from those packed on Linux"
echo "test-windows: the tables packed and their indexes rebuilt are byte for byte the same"

# A field added and an index on it, by each: the same bytes again.
for table in CUSTOMER ORDERS CONTACTS; do
  for side in linux windows; do
    tool=$linux
    [ "$side" = windows ] && tool=$windows
    $tool restructure "$scratch/$side/db/$table.DB" --add "Vexo Note:A:20" >/dev/null ||
      fail "$table: restructure fails on $side"
    $tool add-index "$scratch/$side/db/$table.DB" --fields "Vexo Note" >/dev/null || fail "$table: add-index fails on $side"
  done
done
diff -r "$scratch/linux" "$scratch/windows" >/dev/null || fail "the tables restructured on Windows differ"
echo "test-windows: a restructure and a new index give the same bytes"

# The same seed, the same demo data; every table verifies on Windows.
mkdir -p "$scratch/linux-cfg" "$scratch/windows-cfg"
VEXO_CONFIG_DIR="$scratch/linux-cfg" build/tools/vexo-demo-data "$scratch/linux-demo" --records 300 --seed 7 >/dev/null
VEXO_CONFIG_DIR="$scratch/windows-cfg" wine build-win/tools/vexo-demo-data.exe "$scratch/windows-demo" --records 300 \
  --seed 7 >/dev/null
diff -r "$scratch/linux-demo" "$scratch/windows-demo" >/dev/null || fail "the demo data made on Windows differs"
for table in "$scratch/windows-demo"/*.DB; do
  VEXO_CONFIG_DIR="$scratch/windows-cfg" $windows --password 9573 verify "$table" >/dev/null ||
    fail "$table: does not verify on Windows"
done
echo "test-windows: the demo data is the same and every table verifies"

# Tables larger than the sort buffer (read from their files as needed, their
# keys sorted in runs on disk) packed by each: the same bytes again.
printf '[Settings]\nSortBuffer=4K\n' >"$scratch/linux-cfg/settings.ini"
chmod 600 "$scratch/linux-cfg/settings.ini"
cp -p "$scratch/linux-cfg/settings.ini" "$scratch/windows-cfg/settings.ini"
VEXO_CONFIG_DIR="$scratch/linux-cfg" build/tools/vexo-demo-data "$scratch/linux-big" --records 2000 --seed 3 \
  --with-deleted >/dev/null
cp -r "$scratch/linux-big" "$scratch/windows-big"
for table in $(ls -S "$scratch/linux-big" | grep -i '\.db$' | head -5); do
  VEXO_CONFIG_DIR="$scratch/linux-cfg" $linux -p 9573 pack "$scratch/linux-big/$table" >/dev/null
  VEXO_CONFIG_DIR="$scratch/windows-cfg" $windows -p 9573 pack "$scratch/windows-big/$table" >/dev/null ||
    fail "$table: pack fails on Windows"
done
diff -r "$scratch/linux-big" "$scratch/windows-big" >/dev/null || fail "the large tables packed on Windows differ"
echo "test-windows: tables larger than the sort buffer pack into the same bytes"

# A table of many pieces, dumped by readers side by side: the same lines.
VEXO_CONFIG_DIR="$scratch/linux-cfg" build/tools/vexo-demo-data "$scratch/linux-wide" --records 15000 --seed 4 >/dev/null
largest=$(ls -S "$scratch/linux-wide" | grep -i '\.db$' | head -1)
VEXO_CONFIG_DIR="$scratch/linux-cfg" $linux -p 9573 dump "$scratch/linux-wide/$largest" >"$scratch/wide-linux.txt"
VEXO_CONFIG_DIR="$scratch/windows-cfg" $windows -p 9573 dump "$scratch/linux-wide/$largest" >"$scratch/wide-windows.txt" ||
  fail "$largest: dump fails on Windows"
cmp -s "$scratch/wide-linux.txt" "$scratch/wide-windows.txt" || fail "$largest dumps otherwise on Windows"
echo "test-windows: a large table dumps the same on Windows"

# The whole run, where the Windows program entry is built (gui/), with real
# second processes holding files as another PC's program would.
indexer=build-win/gui/vexo-indexer.exe
holder=build-win/tests/windows/share_holder.exe
if [ -x "$indexer" ]; then
  run_cfg="$scratch/run-cfg"
  mkdir -p "$run_cfg" "$scratch/run-c"
  printf '[Drives]\nC=Z:%s\n' "$(echo "$scratch/run-c" | tr / '\\\\')" >"$run_cfg/settings.ini"
  chmod 600 "$run_cfg/settings.ini"
  data="$scratch/run-data"
  VEXO_CONFIG_DIR="$run_cfg" wine build-win/tools/vexo-demo-data.exe "$data" --records 200 --seed 5 >/dev/null
  sums() { (cd "$data" && find . -type f ! -name Log.txt -exec md5sum {} + | sort); }
  run() { VEXO_CONFIG_DIR="$run_cfg" wine "$indexer" --headless >"$scratch/run.out" 2>"$scratch/run.err"; }
  # Holds $2 with share mode $1 in a second process until release.
  hold() {
    rm -f "$scratch/held"
    wine "$holder" "$1" "$2" "$scratch/held" &
    holder_pid=$!
    for _ in $(seq 300); do [ -e "$scratch/held" ] && return 0; sleep 0.1; done
    fail "the share holder never held $2"
  }
  release() {
    kill "$holder_pid" 2>/dev/null || true
    wait "$holder_pid" 2>/dev/null || true
  }

  run || fail "the headless run on demo data exits $? ($(head -c 400 "$scratch/run.err"))"
  for table in "$data"/*.DB; do
    VEXO_CONFIG_DIR="$run_cfg" $windows -p 9573 verify "$table" >/dev/null || fail "$table: does not verify after the run"
  done

  # The run's backup put back: refused, changing nothing, while another
  # process holds a table it would replace; then every table as the backup
  # holds it, verifying with its new indexes.
  backup=$(ls "$scratch/run-c/backup" | grep '^PreIndex' | head -n 1)
  restore() { VEXO_CONFIG_DIR="$run_cfg" wine "$indexer" --restore "$backup" >"$scratch/run.out" 2>"$scratch/run.err"; }
  hold shared "$data/Customer.DB"
  before=$(sums)
  set +e; restore; status=$?; set -e
  release
  [ "$status" = 2 ] || fail "a restore with Customer.DB held exits $status, not 2"
  grep -q "in use by another program" "$scratch/run.err" || fail "the refused restore does not say Customer.DB is in use"
  [ "$(sums)" = "$before" ] || fail "the refused restore changed the data"
  restore || fail "the restore of $backup exits $? ($(head -c 400 "$scratch/run.err"))"
  for file in "$scratch/run-c/backup/$backup"/*.DB "$scratch/run-c/backup/$backup"/*.MB; do
    cmp -s "$file" "$data/$(basename "$file")" || fail "$(basename "$file") is not the backup's after the restore"
  done
  for table in "$data"/*.DB; do
    VEXO_CONFIG_DIR="$run_cfg" $windows -p 9573 verify "$table" >/dev/null || fail "$table: does not verify after the restore"
  done
  echo "test-windows: a backup is put back, and refused while another process holds a table"

  hold shared "$data/Customer.DB"
  customer_before=$(cd "$data" && md5sum Customer.* | sort)
  set +e; run; status=$?; set -e
  release
  [ "$status" = 1 ] || fail "a run with Customer.DB held shared exits $status, not 1"
  grep -q "in use by another program" "$scratch/run.err" || fail "the run with Customer.DB held does not say it is in use"
  [ "$(cd "$data" && md5sum Customer.* | sort)" = "$customer_before" ] || fail "the run changed Customer's files while it was held"

  for held in System.DB PARADOX.LCK; do
    [ "$held" = PARADOX.LCK ] && printf 'held' >"$data/PARADOX.LCK"
    hold none "$data/$held"
    before=$(sums)
    set +e; run; status=$?; set -e
    release
    [ "$status" = 2 ] || fail "a run with $held held with share mode none exits $status, not 2"
    grep -q "Sorry, cannot make new indexes whilst they are in use" "$scratch/run.err" ||
      fail "a run with $held held shows no in-use warning"
    [ "$(sums)" = "$before" ] || fail "a run with $held held changed the data"
  done
  # Nobody holds it now: a stale lock file, left as it is.
  run || fail "a run beside a stale PARADOX.LCK exits $?"
  [ "$(cat "$data/PARADOX.LCK")" = held ] || fail "the run changed the stale PARADOX.LCK"
  # A table named beyond ASCII: the progress names it as it is spelt, with
  # the one separator of Windows.
  cp "$data/Category.DB" "$data/Café.DB"
  run || fail "a run beside Café.DB exits $?"
  rm -f "$data/Café.DB"
  grep -qF "Copying... Z:$(echo "$data" | tr / '\\')\\Café.DB" "$scratch/run.out" ||
    fail "the run does not name Café.DB as it is spelt ($(grep -m1 Caf "$scratch/run.out"))"
  if grep -q 'run-data/' "$scratch/run.out" "$scratch/run.err"; then fail "the run's names mix separators"; fi
  echo "test-windows: the whole run works, and reports tables and lock files other programs hold"

  # Killed before it deletes the old index files: after lines spread over
  # those it prints up to its sweep, and at moments over the 50 ms after it
  # starts checking the data. Every file of the data must be as it was and
  # System.DB must verify; the next run must go through.
  rm -f "$data/PARADOX.LCK"
  cp -r "$data" "$scratch/kill-pristine"
  kill_sums() { (cd "$1" && find . -type f ! -name Log.txt ! -name VexoIndexer.lck -exec md5sum {} + | sort); }
  pristine_sums=$(kill_sums "$scratch/kill-pristine")
  sweep="Deleting out of date indexes..."
  run
  before_sweep=$(grep -n -m1 -F "$sweep" "$scratch/run.out" | cut -d: -f1)
  [ -n "$before_sweep" ] || fail "a whole run never says \"$sweep\""
  before_sweep=$((before_sweep - 1))
  kills=0
  killed_before=0
  for point in 1 $((before_sweep / 3)) $((before_sweep * 2 / 3)) "$before_sweep" 3:0.01 3:0.03 3:0.05; do
    lines=${point%%:*}
    delay=0
    [ "$lines" != "$point" ] && delay=${point#*:}
    rm -rf "$data" "$scratch/run-c/backup"
    cp -r "$scratch/kill-pristine" "$data"
    : >"$scratch/run.out"
    VEXO_CONFIG_DIR="$run_cfg" wine "$indexer" --headless >"$scratch/run.out" 2>"$scratch/run.err" &
    indexer_pid=$!
    while [ "$(wc -l <"$scratch/run.out")" -lt "$lines" ] && kill -0 "$indexer_pid" 2>/dev/null; do :; done
    sleep "$delay"
    kill -9 "$indexer_pid" 2>/dev/null || true
    wait "$indexer_pid" 2>/dev/null || true
    kills=$((kills + 1))
    grep -q -F "$sweep" "$scratch/run.out" && continue
    killed_before=$((killed_before + 1))
    [ "$(kill_sums "$data")" = "$pristine_sums" ] ||
      fail "a run killed after $lines lines and $delay s, before its sweep, changed the data's files"
    $linux -p 9573 verify "$data/System.DB" >/dev/null ||
      fail "a run killed after $lines lines and $delay s left System.DB that does not verify"
  done
  [ "$killed_before" -gt 0 ] || fail "none of the $kills kills came before the sweep"
  run || fail "the run after the kills exits $?"
  for table in "$data"/*.DB; do
    $linux -p 9573 verify "$table" >/dev/null || fail "$table: does not verify after the kills and a run"
  done
  echo "test-windows: $kills kills, $killed_before before the sweep, leave every table with its files"

  # Names that differ only in case, made on the Linux side (Windows cannot
  # make them, Wine shows them both), and a directory under an index file's
  # name: the run stops before anything changes, naming them.
  names() { (cd "$data" && find . | sort); }
  backups() { ls "$scratch/run-c/backup" | wc -l; }
  for planted in CUSTOMER.DB Customer.db CUSTOMER.MB Orders.X02/; do
    case "$planted" in
      */)
        planted=${planted%/}
        # The runs above made the index file of that name.
        mv "$data/$planted" "$scratch/index-file"
        mkdir "$data/$planted"
        ;;
      *.MB) cp "$data/Customer.MB" "$data/$planted" ;;
      *) cp "$data/Staff.DB" "$data/$planted" ;;
    esac
    before=$(sums)
    listed=$(names)
    made=$(backups)
    set +e; run; status=$?; set -e
    [ "$status" = 2 ] || fail "a run beside $planted exits $status, not 2"
    grep -q "$planted" "$scratch/run.err" || fail "the run beside $planted does not name it"
    [ "$(sums)" = "$before" ] && [ "$(names)" = "$listed" ] || fail "a run beside $planted changed the data"
    [ "$(backups)" = "$made" ] || fail "a run beside $planted made a backup"
    rm -r "$data/$planted"
    if [ -e "$scratch/index-file" ]; then mv "$scratch/index-file" "$data/$planted"; fi
  done
  # What a run that met such a directory used to leave: a directory named
  # like a leftover of its own, which is not taken for one.
  mkdir "$data/Orders.X02.0123456789ab.vexo-old"
  run || fail "a run beside a directory named like a leftover exits $? ($(head -c 400 "$scratch/run.err"))"
  [ -d "$data/Orders.X02.0123456789ab.vexo-old" ] || fail "the run removed a directory"
  for table in Orders.DB Customer.DB; do
    VEXO_CONFIG_DIR="$run_cfg" $windows -p 9573 verify "$data/$table" >/dev/null || fail "$table: does not verify"
  done
  echo "test-windows: the run refuses twins by letter case and a directory under a table file's name"
fi

# The packages, the installer and the Win32 window, under Wine and Xvfb.
if [ -x scripts/test-windows-gui.sh ]; then
  scripts/test-windows-gui.sh build-win
fi
