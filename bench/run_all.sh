#!/usr/bin/env bash
# Runs every benchmark in one go and rewrites the "Latest full run" section of
# bench/RESULTS.md with the figures, the date, the machine and its load, and the peers
# measured in the same run (iperf3 direct, socat, ssh -R, nginx, microsocks, dante-server). The
# lossy-path benchmark needs root (network namespaces) and draws bench/kcp_loss.png.
#
#   bash bench/run_all.sh            # Release build in build-bench, then all benchmarks
#   SECONDS_EACH=3 HELD=2000 bash bench/run_all.sh   # a quicker, rougher run
#   FLEET_SIZES=1000,5000,10000 bash bench/run_all.sh # also the fleet (its own section, ~5 min per size)
#
# Only ratios measured side by side in one run mean anything on a shared machine.
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD=${BENCH_BUILD_DIR:-build-bench}
SECONDS_EACH=${SECONDS_EACH:-5}
HELD=${HELD:-10000}
RESULTS=bench/RESULTS.md

BUILD_DIR=$BUILD bash scripts/build.sh -DCMAKE_BUILD_TYPE=Release -DTUVARIS_BENCH=ON -DTUVARIS_TESTS=OFF \
  -DTUVARIS_CROSS=OFF -DTUVARIS_CONSOLE=OFF >/dev/null
ninja -C "$BUILD" bench_mux tuvaris_fleet >/dev/null

out=$(mktemp)
trap 'rm -f "$out"' EXIT
{
  echo "<!-- run_all:begin -->"
  echo "## Latest full run (bench/run_all.sh)"
  echo
  echo "$(date -u '+%Y-%m-%d %H:%M UTC'), $(nproc) CPUs ($(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | xargs)),"
  echo "load average before the run: $(cut -d' ' -f1-3 /proc/loadavg). Build: Release, \`$BUILD\`."
  echo
  echo "### Stream multiplexer"
  echo
  echo "\`$BUILD/bench/bench_mux --benchmark_repetitions=3 --benchmark_report_aggregates_only=true\`"
  echo
  echo '```'
  "$BUILD/bench/bench_mux" --benchmark_repetitions=3 --benchmark_report_aggregates_only=true 2>/dev/null |
    grep -E 'median|Benchmark|---' || true
  echo '```'
  echo
  echo "### Tunnel end to end"
  echo
  echo "\`python3 bench/tunnel_bench.py $BUILD/bin --seconds $SECONDS_EACH --held $HELD\`"
  echo
  python3 bench/tunnel_bench.py "$BUILD/bin" --seconds "$SECONDS_EACH" --held "$HELD"
  echo
  echo "### SOCKS5"
  echo
  echo "\`python3 bench/socks5_bench.py $BUILD/bin --seconds $SECONDS_EACH\`"
  echo
  python3 bench/socks5_bench.py "$BUILD/bin" --seconds "$SECONDS_EACH"
  echo
  echo "### Host proxy"
  echo
  echo "\`python3 bench/host_proxy_bench.py $BUILD/bin --seconds $SECONDS_EACH\`"
  echo
  python3 bench/host_proxy_bench.py "$BUILD/bin" --seconds "$SECONDS_EACH"
  echo
  echo "### KCP and TCP bridges over a lossy, delayed path"
  echo
  echo "\`python3 bench/kcp_loss.py $BUILD/bin --seconds $SECONDS_EACH\`"
  echo
  python3 bench/kcp_loss.py "$BUILD/bin" --seconds "$SECONDS_EACH" --chart bench/kcp_loss.png
  echo
  echo "### Idle daemon"
  echo
  echo "\`python3 bench/daemon_memory.py $BUILD/bin\`"
  echo
  python3 bench/daemon_memory.py "$BUILD/bin"
  echo
  echo "Load average after the run: $(cut -d' ' -f1-3 /proc/loadavg)."
  echo "<!-- run_all:end -->"
} > "$out"

# replace the previous section, or add it after the title
python3 - "$RESULTS" "$out" <<'PY'
import re, sys
path, new = sys.argv[1], open(sys.argv[2]).read().rstrip("\n") + "\n"
text = open(path).read()
pattern = re.compile(r"<!-- run_all:begin -->.*?<!-- run_all:end -->\n", re.S)
if pattern.search(text):
    text = pattern.sub(lambda m: new, text, count=1)
else:
    head, _, rest = text.partition("\n\n")
    text = head + "\n\n" + new + "\n" + rest
open(path, "w").write(text)
PY
if [ -n "${FLEET_SIZES:-}" ]; then
  python3 bench/fleet.py "$BUILD/bin" --sizes "$FLEET_SIZES" --results "$RESULTS" --chart bench/fleet.png >/dev/null
fi
echo "bench/RESULTS.md updated"
