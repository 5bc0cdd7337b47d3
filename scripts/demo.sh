#!/bin/sh
# Installs, builds, and runs the main job on a demo data directory.
set -e
cd "$(dirname "$0")/.."
scripts/install-deps.sh
scripts/build.sh
for t in tests/data/paradox-samples/db/*.DB; do
  [ -f "$t" ] && build/tools/vexo-table info "$t"
done
true
