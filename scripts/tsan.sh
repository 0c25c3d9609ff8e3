#!/usr/bin/env bash
# Builds the unit tests with ThreadSanitizer into build-tsan and runs those of the
# transport (streams, multiplexer, KCP), the engine (registry, bridge, task manager) and
# the management services (sync engine, device log, services), whose objects are shared
# by several I/O threads and the blocking pool; fails on any report.
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD_DIR=${TSAN_BUILD_DIR:-build-tsan}
export CCACHE_DIR=${CCACHE_DIR:-$HOME/.cache/ccache}
export CCACHE_BASEDIR=${CCACHE_BASEDIR:-$PWD}
export CCACHE_NOHASHDIR=${CCACHE_NOHASHDIR:-1}
if [ ! -f "$BUILD_DIR/build.ninja" ]; then
  cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTUVARIS_SANITIZE=thread \
    -DTUVARIS_CROSS=OFF -DTUVARIS_CONSOLE=OFF \
    -DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache >/dev/null
fi
cmake --build "$BUILD_DIR" --target test_lower test_gateway test_services --parallel "${TSAN_JOBS:-2}"
# halt_on_error: the first race fails the run; second_deadlock_stack for readable reports;
# tsan.supp names the known false reports, each with its reason
export TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 suppressions=$PWD/scripts/tsan.supp ${TSAN_OPTIONS:-}"
unit=$BUILD_DIR/tests/unit
transport='ClientHello.*:Conn.*:ConnErrors.*:Crypt.*:Fec.*:KcpArq.*:KcpSegment.*:KcpEndpoint.*:Mux*:Rate.*'
transport+=':Snappy.*:Socks5Wire.*:AcceptLoop.*:TcpStream.*:Tls.*:WrapForLink.*'
engine='BridgeTest.*:DeviceHostSuffix.*:RegistryTest.*:TaskManagerTest.*:Relay.*:WorkerPool.*'
manage='ManageTest.*:Notice.*:DeviceLogTest.*:DeviceServiceTest.*:DeviceVersion.*:GroupTest.*:HostName.*'
manage+=':TunnelEngine.*:TunnelChecks.*:TunnelLists.*:TunnelPorts.*:NetHistory.*:SysInfo.*'
status=0
"$unit/test_lower" --gtest_filter="$transport" || status=1
"$unit/test_gateway" --gtest_filter="$engine" || status=1
"$unit/test_services" --gtest_filter="$manage" || status=1
exit $status
