#!/bin/sh
# Installs, builds, and runs the main job on a demo data directory: the
# application's tables are generated (a year's worth of
# records), then vexo-indexer runs headless over them as Proceed would.
set -e
cd "$(dirname "$0")/.."
scripts/install-deps.sh
scripts/build.sh
demo=${DEMO_DIR:-$(mktemp -d /tmp/vexo-demo.XXXXXX)}
export VEXO_CONFIG_DIR="$demo/config"
mkdir -p "$VEXO_CONFIG_DIR"
printf '[Drives]\nC=%s/c\n' "$demo" > "$VEXO_CONFIG_DIR/settings.ini"
chmod 600 "$VEXO_CONFIG_DIR/settings.ini"
build/tools/vexo-demo-data "$demo/data" --records 5000 --with-deleted
echo "Demo data in $demo/data (alias Tamber4db in $VEXO_CONFIG_DIR/engine.cfg)"
status=0
build/gui/vexo-indexer --headless --pack || status=$?
echo "vexo-indexer exited with status $status"
echo "Activity log:"
cat "$demo/data/Log.txt"
echo "Backup: $(ls "$demo"/c/backup)"
for table in "$demo"/data/*.DB; do
  build/tools/vexo-table verify --password 9573 "$table" || status=1
done
build/tools/vexo-table dump --password 9573 "$demo/data/System.DB"
exit $status
