#!/usr/bin/env bash
# Installs whatever is missing, builds the agent and runs it in the foreground
# with a configuration written for this machine. Ctrl-C stops it.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh
cmake -S . -B build/native -G Ninja >/dev/null
cmake --build build/native --target Dravik

demo=build/demo
mkdir -p "$demo/config" "$demo/certs"
cat > "$demo/config/config.yml" <<YAML
management:
  url: https://localhost:8443
  enabled: true
connectionTimeoutInSec:
  short: 5
  long: 30
  retryCount: 3
log:
  level: DEBUG
YAML

echo "--- agent output (status file: $demo/data/status.json); Ctrl-C to stop"
exec build/native/main/Dravik -c "$demo/config/config.yml" -d "$demo/data" -certs "$demo/certs"
