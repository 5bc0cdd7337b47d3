#!/bin/sh
# Fails when a file includes a header of a layer above its own, or a Qt
# header outside the window code, or when a product file outside
# engine/format names a header offset (dbh::), or outside platform/file_names
# spells the name of a file the system makes, or when a method of Env has a
# body in Env, or when the engine finds its own Env or sort memory
# (Env::Default(), SortBufferBytes()). Usage: check_layers.sh SOURCE_DIR
#
# Layers, lowest first: platform, engine/format, engine/files, engine/index,
# engine/table, engine/dbi, vcl, units, gui, tools. Qt belongs to gui/ and
# tests/gui/ only.
#
# Above the engine, only the tools reach into it freely. vcl/ uses its call
# surface engine/dbi/dbi.h and the value and status types of engine/format/;
# units/ uses engine/dbi/ (the call surface and the alias lookup) and the
# names of a table's files, engine/files/table_files.h; gui/ uses none of it.
set -eu

root=${1:?usage: check_layers.sh SOURCE_DIR}
cd "$root"

layers="platform engine/format engine/files engine/index engine/table engine/dbi vcl units gui tools"

# A layer folder without sources means the layout moved and this check
# would pass without looking at anything.
for dir in $layers; do
  if [ -z "$(find "$dir" -type f \( -name '*.h' -o -name '*.cpp' \) 2>/dev/null | head -n 1)" ]; then
    echo "check_layers: no sources in $dir/; update the layer list in $0" >&2
    exit 2
  fi
done

# Only the project's own folders: a build tree inside the sources holds
# generated Qt code.
dirs=
for dir in platform engine vcl units gui tools tests bench fuzz; do
  [ -d "$dir" ] && dirs="$dirs $dir"
done

status=0
# shellcheck disable=SC2086  # $dirs is a list of plain folder names
find $dirs -type f \( -name '*.h' -o -name '*.hpp' -o -name '*.c' -o -name '*.cc' -o -name '*.cpp' \) | sort |
awk -v layers="$layers" '
function layer_of(path,    i) {
  for (i = n_layers; i >= 1; --i) {
    if (index(path, layer_name[i] "/") == 1) return i
  }
  if (index(path, "engine/") == 1) return -1  # in the engine but in none of its layers
  return 0
}
# Folds "." and ".." out of a relative path.
function normalize(path,    pieces, n, i, out, k, j, result) {
  n = split(path, pieces, "/")
  k = 0
  for (i = 1; i <= n; ++i) {
    if (pieces[i] == "" || pieces[i] == ".") continue
    if (pieces[i] == ".." && k > 0 && out[k] != "..") { --k; continue }
    out[++k] = pieces[i]
  }
  result = ""
  for (j = 1; j <= k; ++j) result = result (j > 1 ? "/" : "") out[j]
  return result
}
function exists(path,    line, rc) {
  rc = (getline line < path)
  if (rc >= 0) close(path)
  return rc >= 0
}
function report(line_no, include, why) {
  printf "%s:%d: forbidden include %s: %s\n", file, line_no, include, why
  ++faults
}
# Checks one #include line of `file`.
function check(text, line_no,    quoted, close_char, name, end, shown, local, target, to) {
  sub(/^[ \t]*#[ \t]*include[ \t]*/, "", text)
  quoted = substr(text, 1, 1) == "\""
  close_char = quoted ? "\"" : ">"
  name = substr(text, 2)
  end = index(name, close_char)
  if (end == 0) return
  name = substr(name, 1, end - 1)
  shown = quoted ? "\"" name "\"" : "<" name ">"

  if (!quoted && name ~ /^Q/ && !qt_allowed) {
    report(line_no, shown, "Qt headers belong in gui/ and tests/gui/ only")
  }
  if (own <= 0) return

  # A quoted name is looked up beside the including file first, as the
  # compiler does; otherwise it is a path from the source root.
  target = name
  if (quoted) {
    local = normalize(dir "/" name)
    if (exists(local)) target = local
  }
  to = layer_of(target)
  if (to == -1) {
    report(line_no, shown, "it is in engine/ but in none of the engine layers")
  } else if (to > own) {
    report(line_no, shown, layer_name[own] "/ may not use " layer_name[to] "/, a higher layer")
  } else if (to >= 2 && to <= 6 && (own_name in surface) && !((own_name SUBSEP target) in allowed)) {
    report(line_no, shown, own_name "/ reaches the engine only through " surface[own_name])
  }
}
BEGIN {
  n_layers = split(layers, layer_name, " ")
  surface["vcl"] = "engine/dbi/dbi.h, engine/format/value.h and engine/format/status.h"
  surface["units"] = "engine/dbi/dbi.h, engine/dbi/alias.h and engine/files/table_files.h"
  surface["gui"] = "the units"
  for (who in surface) {
    n = split(surface[who], names, /, | and /)
    for (i = 1; i <= n; ++i) if (names[i] ~ /^engine\//) allowed[who, names[i]] = 1
  }
}
# Each input line names a file to check.
{
  file = $0
  dir = file
  sub(/\/[^\/]*$/, "", dir)
  own = layer_of(file)
  own_name = own > 0 ? layer_name[own] : ""
  qt_allowed = index(file, "gui/") == 1 || index(file, "tests/gui/") == 1
  line_no = 0
  while ((getline text < file) > 0) {
    ++line_no
    if (text ~ /^[ \t]*#[ \t]*include[ \t]*[<"]/) check(text, line_no)
  }
  close(file)
}
END {
  if (faults) {
    printf "%d forbidden include(s); layers, lowest first: %s (Qt in gui/ only)\n", faults, layers
    exit 1
  }
}
' || status=$?

# A Paradox header's offsets belong to engine/format: the rest of the product
# reads and changes a header through its fields (HeaderFields). Tests may
# name them, to damage a file where they mean to.
# shellcheck disable=SC2086  # $layers is a list of plain folder names
offsets=$(find $layers -type f \( -name '*.h' -o -name '*.cpp' \) ! -path 'engine/format/*' | sort |
  xargs grep -n 'dbh::' /dev/null || true)
if [ -n "$offsets" ]; then
  printf '%s\n' "$offsets" | sed 's/^\([^:]*:[0-9]*\):.*/\1: a header offset (dbh::) outside engine\/format: use HeaderFields/'
  status=1
fi

# The engine works through the Env and sort memory its caller gives it
# (engine::Options): one that took the process's own would pass a test's
# fault-injecting Env by, and the settings file with it.
# shellcheck disable=SC2086  # a list of plain folder names
found=$(find engine -type f \( -name '*.h' -o -name '*.cpp' \) | sort |
  xargs grep -nE 'Env::Default[ \t]*\(|SortBufferBytes[ \t]*\(' /dev/null | grep -vE '^[^:]*:[0-9]*:[ \t]*//' || true)
if [ -n "$found" ]; then
  printf '%s\n' "$found" | sed 's/^\([^:]*:[0-9]*\):.*/\1: the engine takes its Env and sort memory from its caller (engine::Options), not Env::Default() or SortBufferBytes()/'
  status=1
fi

# Env is an interface: each of its methods is pure (= 0) and implemented by
# each system's Env, so that a wrapper which misses one cannot reach the real
# disk through a body in Env. Static members (the default Env), constructors,
# the destructor and deleted members are no such methods.
env_status=0
awk '
function trim(s) {
  gsub(/[ \t]+/, " ", s)
  sub(/^ /, "", s)
  sub(/ $/, "", s)
  return s
}
# Judges one member declaration of class Env begun on line `at`.
function judge(decl, has_body, at,    prefix, name) {
  decl = trim(decl)
  if (index(decl, "(") == 0) return  # not a function
  prefix = substr(decl, 1, index(decl, "(") - 1)
  name = ""
  if (match(prefix, /~?[A-Za-z_][A-Za-z_0-9]*[ ]*$/)) name = trim(substr(prefix, RSTART, RLENGTH))
  if (decl ~ /^(static|inline static|static inline) / || name == "Env" || name == "~Env") return
  if (!has_body && (decl ~ /= *0$/ || decl ~ /= *delete$/)) return
  printf "%s:%d: Env::%s has a body in Env: make it pure (= 0) and implement it in each system%s Env\n", FILENAME, at, name, "\047s"
  ++faults
}
function reset() { decl = ""; decl_line = 0 }
!inside && !done && /^[ \t]*class[ \t]+Env([ \t]*[:{]|[ \t]*$)/ { inside = 1; found = 1; depth = 0; paren = 0; reset() }
inside {
  text = $0
  sub(/\/\/.*$/, "", text)
  if (depth == 0) {
    sub(/^[ \t]*class[ \t]+Env/, "", text)
  }
  for (i = 1; i <= length(text) && inside; ++i) {
    c = substr(text, i, 1)
    if (depth == 0) {
      if (c == "{") depth = 1
      continue
    }
    if (depth > 1) {
      # Inside a body or a nested type: its braces are counted, nothing judged.
      if (c == "{") ++depth
      if (c == "}" && --depth == 1 && in_function_body) { in_function_body = 0; reset() }
      continue
    }
    if (c == "(") ++paren
    if (c == ")") --paren
    if (paren > 0 || c == ")") {
      # An argument list, braces of default values and all.
      decl = decl c
      continue
    }
    if (c == "}") { inside = 0; done = 1; break }
    if (c == "{") {
      depth = 2
      if (index(decl, "(") > 0) { judge(decl, 1, decl_line); in_function_body = 1 }
      continue
    }
    if (c == ";") { judge(decl, 0, decl_line); reset(); continue }
    if (c == ":" && trim(decl) ~ /^(public|protected|private)$/) { reset(); continue }
    if (decl_line == 0 && c !~ /[ \t]/) decl_line = FNR
    decl = decl c
  }
  if (inside) decl = decl " "
}
END {
  if (!found) {
    printf "check_layers: no class Env in %s; update %s\n", FILENAME, check > "/dev/stderr"
    exit 2
  }
  if (faults) exit 1
}
' check="$0" platform/env.h || env_status=$?
if [ "$env_status" -eq 2 ]; then exit 2; fi
[ "$env_status" -eq 0 ] || status=1

# The names of the files the system makes belong to platform/file_names:
# spelt anywhere else they drift apart, and what a crash leaves under one
# spelling goes unrecognised by the sweep that reads the other. Comments may
# name them; string literals in product files may not.
names='\.vexo-(tmp|old|commit|kept)|\.damaged|\.sort[0-9%"]|sort%[a-z]*-|VexoIndexer\.lck|PreIndex|PreRestore|LocalLog\.txt|"Log\.txt"'
# shellcheck disable=SC2086  # $layers is a list of plain folder names
spelt=$(find $layers -type f \( -name '*.h' -o -name '*.cpp' \) ! -path 'platform/file_names.*' | sort |
  xargs awk -v names="$names" '
    FNR == 1 { in_comment = 0 }
    {
      # The line without its comments, then its string literals alone.
      line = $0; code = ""
      while (line != "") {
        if (in_comment) {
          end = index(line, "*/")
          if (end == 0) { line = ""; break }
          line = substr(line, end + 2); in_comment = 0; continue
        }
        if (match(line, /\/\/|\/\*|"([^"\\]|\\.)*"/) == 0) break
        token = substr(line, RSTART, RLENGTH)
        line = substr(line, RSTART + RLENGTH)
        if (token == "//") break
        if (token == "/*") { in_comment = 1; continue }
        code = code token
      }
      if (code ~ names) printf "%s:%d\n", FILENAME, FNR
    }' /dev/null || true)
if [ -n "$spelt" ]; then
  printf '%s\n' "$spelt" | sed 's/$/: a name the system makes, spelt outside platform\/file_names: use the names there/'
  status=1
fi
exit "$status"
