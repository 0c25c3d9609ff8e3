#!/usr/bin/env bash
# Installs what is needed, builds, and runs the server in the foreground with the
# shipped configuration (bridge 8024, web 8025). Stop it with Ctrl-C.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh
bash scripts/build.sh
mkdir -p build/bin/configs
[ -f build/bin/configs/tvs.toml ] || cp configs/tvs.toml build/bin/configs/tvs.toml
exec build/bin/tuvaris
