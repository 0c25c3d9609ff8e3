#!/usr/bin/env bash
# Builds the fuzz targets with clang into build-fuzz and runs each one for a while
# (FUZZ_SECONDS, default 8: the 23 targets take about three minutes on two cores) from
# its seed corpus; fails when a target crashes, hangs on one input for FUZZ_TIMEOUT
# seconds (default 10), leaks or runs out of memory. FUZZ_BUILD_ONLY=1 only builds.
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD
BUILD_DIR=${FUZZ_BUILD_DIR:-build-fuzz}
SECONDS_EACH=${FUZZ_SECONDS:-8}
TIMEOUT_EACH=${FUZZ_TIMEOUT:-10}
export CCACHE_DIR=${CCACHE_DIR:-$HOME/.cache/ccache}
# Paths inside the checkout are hashed relative to it, so a fresh clone in another folder
# (CI's) finds what an earlier build of the same sources left in the cache.
export CCACHE_BASEDIR=${CCACHE_BASEDIR:-$PWD}
export CCACHE_NOHASHDIR=${CCACHE_NOHASHDIR:-1}

if [ ! -f "$BUILD_DIR/build.ninja" ]; then
  # fuzz/compat stands in for library headers that clang cannot use from libstdc++.
  cmake -S . -B "$BUILD_DIR" -G Ninja \
    -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DTUVARIS_FUZZ=ON -DTUVARIS_TESTS=OFF -DTUVARIS_SANITIZE=address -DTUVARIS_CROSS=OFF \
    -DCMAKE_CXX_FLAGS="-fsanitize=fuzzer-no-link -isystem $ROOT/fuzz/compat"
fi
cmake --build "$BUILD_DIR" --target fuzz_targets --parallel "${FUZZ_JOBS:-2}"
[ "${FUZZ_BUILD_ONLY:-0}" = 1 ] && exit 0

status=0
for bin in "$BUILD_DIR"/fuzz/fuzz_*; do
  [ -x "$bin" ] || continue
  name=$(basename "$bin")
  work=$(mktemp -d)
  seeds=()
  [ -d "fuzz/corpus/$name" ] && seeds+=("fuzz/corpus/$name")
  echo "fuzz: $name for ${SECONDS_EACH}s"
  if ! "$bin" -max_total_time="$SECONDS_EACH" -timeout="$TIMEOUT_EACH" -rss_limit_mb=2048 -print_final_stats=1 \
      -artifact_prefix="$BUILD_DIR/fuzz/$name-" "$work" "${seeds[@]}" >"$BUILD_DIR/fuzz/$name.log" 2>&1; then
    echo "fuzz: $name FAILED (see $BUILD_DIR/fuzz/$name.log)"
    tail -n 40 "$BUILD_DIR/fuzz/$name.log"
    status=1
  fi
  rm -rf "$work"
done
exit $status
