#!/bin/sh
# The whole-job bench (bench/run_bench.py): builds what it runs, then times the
# rebuild, pack and upgrade passes at 10,000, 100,000 and 1,000,000 records
# against cp -r, and vexo-table dump against pxlib. --quick leaves out the
# largest size. Figures go to bench/results/ (CSV and PNG).
#   scripts/bench.sh [--quick] [--reps R] [--data DIR]
set -e
cd "$(dirname "$0")/.."
sizes=10000,100000,1000000
if [ "$1" = "--quick" ]; then sizes=10000,100000; shift; fi
command -v gnuplot >/dev/null || scripts/install-deps.sh
[ -f build/build.ninja ] || cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build build --target vexo-indexer vexo-table vexo-demo-data pxdump
exec /usr/bin/python3 bench/run_bench.py --sizes "$sizes" "$@"
