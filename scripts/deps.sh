#!/usr/bin/env bash
# Installs every Debian package that building and testing Tuvaris needs.
# Idempotent: packages already present are left as they are.
set -euo pipefail

PACKAGES=(
  # toolchain
  build-essential g++ cmake ninja-build ccache pkg-config git clang libclang-rt-14-dev lld
  # libraries
  libboost1.81-dev libboost-url1.81-dev libssl-dev nlohmann-json3-dev
  libtomlplusplus-dev libsqlite3-dev libsnappy-dev libisal-dev libjwt-dev
  libcrypt-dev libssh-dev libzip-dev libarchive-dev libpng-dev
  libturbojpeg0-dev libnghttp2-dev
  libicu-dev
  # tests and benchmarks
  libgtest-dev libgmock-dev libbenchmark-dev python3 python3-pytest python3-pytest-timeout
  curl iperf3 wrk openssh-server openssh-client inetutils-telnetd socat sqlite3 procps iproute2 nftables nginx-light openssl
  # GET /metrics: a real Prometheus scrapes a test server, and promtool checks a scrape
  prometheus
  gnuplot-nox
  unzip
  # the console's browser tests: Debian's Chromium (never a browser download) and a font
  # with Chinese glyphs for the screenshots
  chromium fonts-wqy-microhei
  # the daemon for other platforms (scripts/cross-deps.sh builds the Windows libraries)
  g++-aarch64-linux-gnu libssl-dev:arm64 libsnappy-dev:arm64
  g++-mingw-w64-x86-64-posix mingw-w64-tools dpkg-dev
  # running those builds in the tests
  qemu-user-static wine64
)

# The web console is built with Node.js and npm: the machine's own when it has them
# (Vite needs Node 20.19 or newer), Debian's packages otherwise.
if ! command -v node >/dev/null 2>&1 || ! command -v npm >/dev/null 2>&1; then
  PACKAGES+=(nodejs npm)
fi

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
export DEBIAN_FRONTEND=noninteractive
updated=0

# arm64 development packages come from the same archive (Debian multiarch).
if ! dpkg --print-foreign-architectures | grep -qx arm64; then
  $SUDO dpkg --add-architecture arm64
  updated=1
fi
# Source packages of OpenSSL and snappy are cross-built for Windows, ISA-L's for every
# daemon (scripts/cross-deps.sh): the archive's
# deb-src entries, derived from the binary ones that are configured.
SRC_LIST=/etc/apt/sources.list.d/tuvaris-deb-src.sources
if [ ! -f "$SRC_LIST" ] && [ -f /etc/apt/sources.list.d/debian.sources ]; then
  sed 's/^Types: deb$/Types: deb-src/' /etc/apt/sources.list.d/debian.sources | $SUDO tee "$SRC_LIST" >/dev/null
  updated=1
elif [ ! -f "$SRC_LIST" ] && [ -f /etc/apt/sources.list ] && ! grep -q '^deb-src' /etc/apt/sources.list; then
  grep '^deb ' /etc/apt/sources.list | sed 's/^deb /deb-src /' | $SUDO tee /etc/apt/sources.list.d/tuvaris-deb-src.list >/dev/null
  updated=1
fi

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  [ $updated -eq 0 ] || $SUDO apt-get update
  echo "deps: all packages present"
  exit 0
fi

echo "deps: installing ${missing[*]}"
$SUDO apt-get update
$SUDO apt-get install -y --no-install-recommends "${missing[@]}"
