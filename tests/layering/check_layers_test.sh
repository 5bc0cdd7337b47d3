#!/bin/sh
# Runs check_layers.sh over a small tree of its own, so that a check that
# no longer sees anything cannot pass unnoticed. Usage: check_layers_test.sh CHECK
set -eu

check=${1:?usage: check_layers_test.sh CHECK}
tree=$(mktemp -d "${TMPDIR:-/tmp}/vexo-layering-XXXXXX")
trap 'rm -rf "$tree"' EXIT
failures=0
fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}

# File, its include line, and what the check must say about it ("-" when it
# must stay quiet). Each file holds its one include on line 1.
cases='
platform/a.h|#include "engine/format/f.h"|platform/ may not use engine/format/, a higher layer
platform/b.cpp|#include <string>|-
engine/format/f.cpp|#include "../files/g.h"|engine/format/ may not use engine/files/, a higher layer
engine/format/f2.cpp|#include <vcl/v.h>|engine/format/ may not use vcl/, a higher layer
engine/format/f3.cpp|#include "platform/b.h"|-
engine/files/g.cpp|  #  include "platform/a.h"|-
engine/index/i.cpp|#include "engine/files/g.h"|-
engine/table/t.cpp|#include "t.h"|-
engine/table/t2.cpp|#include "engine/index/i.h"|-
engine/dbi/d.cpp|#include "engine/dbi.h"|it is in engine/ but in none of the engine layers
engine/dbi/d2.cpp|#include "engine/table/t.h"|-
vcl/v.cpp|#include <QString>|Qt headers belong in gui/ and tests/gui/ only
units/u.cpp|#include "tools/x.h"|units/ may not use tools/, a higher layer
units/u2.cpp|// #include "gui/g.h"|-
gui/g.cpp|#include <QtCore/QObject>|-
gui/g2.cpp|#include "units/u.h"|-
tools/t.cpp|#include "gui/g.h"|-
tests/gui/w.cpp|#include <QWidget>|-
tests/engine/e.cpp|#include <QtCore/qglobal.h>|Qt headers belong in gui/ and tests/gui/ only
tests/engine/e2.cpp|#include "gui/g.h"|-
vcl/v2.cpp|#include "engine/dbi/dbi.h"|-
vcl/v3.cpp|#include "engine/format/value.h"|-
vcl/v4.cpp|#include "engine/table/t.h"|vcl/ reaches the engine only through engine/dbi/dbi.h, engine/format/value.h and engine/format/status.h
units/u3.cpp|#include "engine/files/table_files.h"|-
units/u4.cpp|#include "engine/index/i.h"|units/ reaches the engine only through engine/dbi/dbi.h, engine/dbi/alias.h and engine/files/table_files.h
gui/g3.cpp|#include "engine/dbi/dbi.h"|gui/ reaches the engine only through the units
tools/t2.cpp|#include "engine/table/t.h"|-
'

# Files naming a header offset, each on its line 1, and whether the check
# refuses them: only product files outside engine/format are.
offsets='
engine/table/o.cpp|  h[dbh::kFileType] = 0;|refused
tools/o.cpp|  x = vexo::engine::dbh::kAutoInc;|refused
engine/format/o.cpp|  h[dbh::kFileType] = 0;|-
tests/engine/o.cpp|  h[dbh::kFileType] = 0;|-
'

# Files asking for the process's Env or sort memory, each on its line 1, and
# whether the check refuses them: only files of the engine are.
defaults='
engine/index/d.cpp|  if (!env) env = platform::Env::Default();|refused
engine/table/d.cpp|  b.bytes = platform::SortBufferBytes ();|refused
engine/dbi/d3.cpp|  vexo::platform::Env::Default()->Exists(p);|refused
engine/files/d.cpp|  // not Env::Default(): the caller gives it|-
vcl/d.cpp|  DbiInit(platform::Env::Default(), platform::SortBufferBytes());|-
tests/engine/d.cpp|  o.env = platform::Env::Default();|-
'

# Members of class Env in platform/env.h, one after another, and the method
# the check names for a body in Env ("-" when it must stay quiet); "^" breaks
# a declaration over two lines, and the check names its first.
env_cases='
virtual ~Env() = default;|-
static Env* Default();|-
virtual void Remove(const std::string& path) = 0;|-
virtual bool Exists(const std::string& path) const = 0;|-
virtual std::unique_ptr<LockedAppendFile> TryOpenLockedAppend(const std::string& path,^    FileMode mode = FileMode{}) = 0;|-
// virtual void Commented();|-
Env(const Env&) = delete;|-
virtual void CopyPermissions(const std::string& from, const std::string& to);|CopyPermissions
virtual uint64_t FreeBytes(const std::string& path) { return 0; }|FreeBytes
virtual bool Link(const std::string& existing,^    const std::string& link_path);|Link
std::string CurrentDirectory();|CurrentDirectory
'
# Writes platform/env.h of the tree from env_cases, the refused members too
# when $1 is "all"; prints each member written as LINE|MEMBER|EXPECTED.
write_env_header() {
  header="$tree/platform/env.h"
  mkdir -p "$tree/platform"
  printf 'class Env {\n public:\n' > "$header"
  line=3
  echo "$env_cases" | while IFS='|' read -r member expected; do
    [ -n "$member" ] || continue
    [ "$1" = all ] || [ "$expected" = "-" ] || continue
    printf '%s\n' "$member" | tr '^' '\n' | sed 's/^/  /' >> "$header"
    echo "$line|$member|$expected"
    line=$((line + $(printf '%s\n' "$member" | tr '^' '\n' | wc -l)))
  done
  # A method with a body in another class is not Env's.
  printf ' protected:\n  Env() = default;\n};\nclass Other {\n  virtual void Helper() {}\n};\n' >> "$header"
}
# Files spelling the name of a file the system makes, each on its line 1,
# and whether the check refuses them: string literals in product files
# outside platform/file_names are; comments and tests are not.
names='
engine/index/n.cpp|  p = near + ".sort" + std::to_string(pid) + "-0.tmp";|refused
units/n.cpp|inline constexpr const char* kLock = "VexoIndexer.lck";|refused
platform/n.cpp|  temp = path + "." + tag + ".vexo-tmp";|refused
tools/n.cpp|  std::puts("the damaged file is kept as NAME.damaged.DB");|refused
units/n2.cpp|  f(directory, "Log.txt"); g("c:\\backup\\PreIndex");|refused
units/n3.cpp|  // the run holds "VexoIndexer.lck" in the data directory|-
engine/table/n2.cpp|  Keep(db); /* as "T.damaged.DB" */ Commit();|-
engine/table/n3.cpp|  aside = path + "// not a comment" + ".vexo-old";|refused
platform/file_names.cpp|inline constexpr char kKeptIndexSuffix[] = ".vexo-kept";|-
tests/engine/n.cpp|  Plant(dir / "T.DB.sort1-0.tmp");|-
'

# The headers the cases name, so that quoted names resolve as in the sources.
for header in engine/files/g.h engine/files/table_files.h engine/index/i.h engine/table/t.h engine/dbi/dbi.h engine/format/value.h vcl/v.h; do
  mkdir -p "$tree/$(dirname "$header")"
  : > "$tree/$header"
done
printf '%s\n%s\n%s\n%s\n' "$cases" "$offsets" "$names" "$defaults" | while IFS='|' read -r file include expected; do
  [ -n "$file" ] || continue
  mkdir -p "$tree/$(dirname "$file")"
  printf '%s\n' "$include" > "$tree/$file"
done

env_lines=$(write_env_header all)

status=0
out=$(sh "$check" "$tree") || status=$?
[ "$status" -eq 1 ] || fail "the check ended with $status, not 1, over forbidden includes"
echo "$cases" | {
  bad=0
  while IFS='|' read -r file include expected; do
    [ -n "$file" ] || continue
    said=$(printf '%s\n' "$out" | grep "^$file:" || true)
    if [ "$expected" = "-" ]; then
      [ -z "$said" ] || { echo "FAIL: $file ($include) was refused: $said"; bad=1; }
    else
      case "$said" in
        "$file:1: forbidden include "*": $expected") ;;
        *) echo "FAIL: $file ($include): expected \"$expected\", got \"$said\""; bad=1 ;;
      esac
    fi
  done
  exit $bad
} || failures=$((failures + 1))
# Each case of a list FILE|LINE|EXPECTED, written on line 1 of FILE: refused
# with the message that begins `$2` ("refused"), or not at all ("-"); `$3`
# says what the refusal is in a failure's text.
expect_refusals() {
  printf '%s\n' "$1" | {
    bad=0
    while IFS='|' read -r file line expected; do
      [ -n "$file" ] || continue
      said=$(printf '%s\n' "$out" | grep "^$file:" || true)
      if [ "$expected" = "-" ]; then
        [ -z "$said" ] || { echo "FAIL: $file ($line) was refused: $said"; bad=1; }
      else
        case "$said" in
          "$file:1: $2"*) ;;
          *) echo "FAIL: $file ($line): not refused as $3, got \"$said\""; bad=1 ;;
        esac
      fi
    done
    exit $bad
  } || failures=$((failures + 1))
}
expect_refusals "$offsets" "a header offset (dbh::) outside engine/format" "a header offset"
expect_refusals "$defaults" "the engine takes its Env and sort memory from its caller" "the engine's own Env or sort memory"
expect_refusals "$names" "a name the system makes, spelt outside platform/file_names" "a name spelt outside its module"

echo "$env_lines" | {
  bad=0
  while IFS='|' read -r line member expected; do
    [ -n "$line" ] || continue
    said=$(printf '%s\n' "$out" | grep "^platform/env.h:$line:" || true)
    if [ "$expected" = "-" ]; then
      [ -z "$said" ] || { echo "FAIL: Env member $member was refused: $said"; bad=1; }
    else
      case "$said" in
        "platform/env.h:$line: Env::$expected has a body in Env"*) ;;
        *) echo "FAIL: Env member $member: not refused as a body in Env, got \"$said\""; bad=1 ;;
      esac
    fi
  done
  exit $bad
} || failures=$((failures + 1))
# Nothing else in the header is refused, the other class's body included.
refused=$(printf '%s\n' "$out" | grep -c '^platform/env.h:' || true)
expected=$(echo "$env_lines" | grep -c '|[A-Za-z]*$')
[ "$refused" -eq "$expected" ] || fail "the check refused $refused lines of platform/env.h, not the $expected the cases name"

# With the forbidden files and members gone the tree passes.
echo "$out" | sed -n 's/^\([^:]*\):1: .*/\1/p' | while read -r file; do rm "$tree/$file"; done
write_env_header pure > /dev/null
status=0
out=$(sh "$check" "$tree" 2>&1) || status=$?
[ "$status" -eq 0 ] || fail "a clean tree was refused ($status): $out"

# Without a class Env to look at, the check says so rather than passing.
printf 'class Other {};\n' > "$tree/platform/env.h"
status=0
out=$(sh "$check" "$tree" 2>&1) || status=$?
case "$status:$out" in
  2:*"no class Env in platform/env.h"*) ;;
  *) fail "a header without class Env was not reported ($status): $out" ;;
esac
write_env_header pure > /dev/null

# A layer folder with no sources means the list of layers is out of date.
rm -r "$tree/engine/index"
status=0
out=$(sh "$check" "$tree" 2>&1) || status=$?
case "$status:$out" in
  2:*"engine/index/"*) ;;
  *) fail "a missing layer folder was not reported ($status): $out" ;;
esac

[ "$failures" -eq 0 ] || exit 1
echo "check_layers.sh: all cases as expected"
