#!/bin/sh
# The whole-job bench (bench/run_bench.py): builds what it runs, then times
# vexo-indexer --headless (without and with --pack, and on old-structure data)
# phase by phase at 10,000, 100,000 and 1,000,000 records against the floor
# (cp -r of the data and sync), and vexo-table dump against pxlib. --quick
# leaves out the largest size. Figures go to bench/results/ (CSV, text, PNG).
#   scripts/bench.sh [--quick] [--reps R] [--big-reps R] [--data DIR] [--pin CPUS]
set -e
cd "$(dirname "$0")/.."
sizes=10000,100000,1000000
if [ "$1" = "--quick" ]; then sizes=10000,100000; shift; fi
command -v gnuplot >/dev/null || scripts/install-deps.sh
[ -f build/build.ninja ] || cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build build --target vexo-indexer vexo-table vexo-demo-data pxdump
exec /usr/bin/python3 bench/run_bench.py --sizes "$sizes" "$@"
