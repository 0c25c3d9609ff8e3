#!/usr/bin/env bash
# Builds the lower layers' unit tests with ThreadSanitizer into build-tsan and runs the
# multiplexer, copy-loop and KCP endpoint tests, which run on two I/O threads; fails on
# any report.
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD_DIR=${TSAN_BUILD_DIR:-build-tsan}
export CCACHE_DIR=${CCACHE_DIR:-$HOME/.cache/ccache}
export CCACHE_BASEDIR=${CCACHE_BASEDIR:-$PWD}
export CCACHE_NOHASHDIR=${CCACHE_NOHASHDIR:-1}
if [ ! -f "$BUILD_DIR/build.ninja" ]; then
  cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTUVARIS_SANITIZE=thread \
    -DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache >/dev/null
fi
cmake --build "$BUILD_DIR" --target test_lower --parallel "${TSAN_JOBS:-2}"
# halt_on_error: the first race fails the run; second_deadlock_stack for readable reports;
# tsan.supp names the one known false report (Asio's fence-based reference count)
TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 suppressions=$PWD/scripts/tsan.supp ${TSAN_OPTIONS:-}" \
  "$BUILD_DIR/tests/unit/test_lower" --gtest_filter='MuxTest.*:Copy*:*CopyBoth*:KcpEndpoint.*'
