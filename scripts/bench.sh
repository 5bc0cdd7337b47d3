#!/bin/sh
# The whole-job bench (bench/run_bench.py): builds what it runs, then times
# vexo-indexer --headless (without and with --pack, and on old-structure data)
# on data with deleted records, phase by phase, at 100,000, 200,000 and
# 1,000,000 records and with the largest table at the format's size limit,
# against the floor (the best durable copy of the sitting: cp -r and sync, or
# the run's own backup phase), with processor use and peak memory, and
# vexo-table dump against pxlib. --quick leaves out the two largest sizes.
# Figures go to bench/results/ (CSV, text, PNG). Not part of the tests.
#   scripts/bench.sh [--quick] [--reps R] [--big-reps R] [--data DIR] [--pin CPUS]
#                    [--sizes N,N,...,limit] [--limit-runs run,pack,old]
set -e
cd "$(dirname "$0")/.."
sizes=100000,200000,1000000,limit
if [ "$1" = "--quick" ]; then sizes=100000,200000; shift; fi
command -v gnuplot >/dev/null || scripts/install-deps.sh
[ -f build/build.ninja ] || cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build build --target vexo-indexer vexo-table vexo-demo-data pxdump
exec /usr/bin/python3 bench/run_bench.py --sizes "$sizes" "$@"
