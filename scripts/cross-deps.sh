#!/usr/bin/env bash
# Builds the libraries the static daemons link that Debian ships no archive of, from
# Debian's source packages, into a cache folder outside the checkout that later builds and
# other clones reuse:
#
#   cross-deps.sh                 the Windows daemon's OpenSSL, snappy and ISA-L erasure code
#                                 (mingw-w64); prints the prefix on its last line
#   cross-deps.sh isal TRIPLET    ISA-L's erasure code alone, as CACHE/TRIPLET/lib/libisal.a
#                                 with its headers in CACHE/TRIPLET/include/isa-l, for
#                                 x86_64-linux-gnu, aarch64-linux-gnu or x86_64-w64-mingw32;
#                                 prints that prefix on its last line
#
# Idempotent: a library whose stamp names the same source version is not built again.
#
#   TUVARIS_CROSS_CACHE   cache folder (default ~/.cache/tuvaris-cross)
#
# Needs scripts/deps.sh first (the cross compilers, dpkg-dev and the deb-src entries).
set -euo pipefail
CACHE=${TUVARIS_CROSS_CACHE:-$HOME/.cache/tuvaris-cross}
HOST=x86_64-w64-mingw32
PREFIX=$CACHE/$HOST
SRC=$CACHE/src
JOBS=${JOBS:-$(nproc)}
mkdir -p "$PREFIX" "$SRC"
# One run at a time: every build folder and clone configures against the same cache.
exec 9>"$CACHE/.lock"
flock 9

# The source versions apt knows, newest first ("3.0.16-1~deb12u1" ...).
source_versions() {
  apt-cache showsrc "$1" 2>/dev/null | awk '/^Version:/ {print $2}' | sort -V -r -u
}

# Fetches and unpacks the newest source version that the archive serves, once; sets
# VERSION and DIR. A version whose files a mirror lacks is passed over.
fetch() {
  local pkg=$1 ver
  for ver in $(source_versions "$pkg"); do
    if [ -d "$SRC/$pkg-$ver" ]; then
      VERSION=$ver DIR=$SRC/$pkg-$ver
      return 0
    fi
  done
  for ver in $(source_versions "$pkg"); do
    local tmp
    tmp=$(mktemp -d "$SRC/.fetch.XXXXXX")
    if (cd "$tmp" && apt-get source --download-only "$pkg=$ver" >/dev/null 2>&1 &&
        dpkg-source --no-check -x ./*.dsc unpacked >/dev/null 2>&1); then
      mv "$tmp/unpacked" "$SRC/$pkg-$ver"
      rm -rf "$tmp"
      VERSION=$ver DIR=$SRC/$pkg-$ver
      return 0
    fi
    rm -rf "$tmp"
    echo "cross-deps: $pkg $ver could not be fetched, trying an older one" >&2
  done
  echo "cross-deps: no source of $pkg could be fetched (deb-src entries: scripts/deps.sh)" >&2
  exit 1
}

built() { [ -f "$PREFIX/.stamp-$1" ] && [ "$(cat "$PREFIX/.stamp-$1")" = "$2" ]; }

# ISA-L's erasure code for one target, as a static library of its own: the portable C
# sources everywhere, and on 64-bit ARM its NEON kernels as well (they assemble with the
# C compiler). The x86 kernels need an assembler of their own (nasm), so the x86 daemons
# carry the portable code; every variant computes the same bytes. Its gf_mul is renamed:
# OpenSSL's static libcrypto has one of its own (curve448), so the daemon's code does not
# call it. The stamp's suffix counts changes to how the library is built.
build_isal() {
  local triplet=$1 prefix=$CACHE/$1 cc ar ver dir
  case $triplet in
    x86_64-linux-gnu) cc=gcc ar=ar ;;
    aarch64-linux-gnu) cc=aarch64-linux-gnu-gcc ar=aarch64-linux-gnu-ar ;;
    x86_64-w64-mingw32) cc=x86_64-w64-mingw32-gcc-posix ar=x86_64-w64-mingw32-ar ;;
    *) echo "cross-deps: no ISA-L build for $triplet" >&2; exit 1 ;;
  esac
  fetch libisal
  ver=$VERSION/3 dir=$DIR  # /3: position-independent objects
  if [ -f "$prefix/.stamp-isal" ] && [ "$(cat "$prefix/.stamp-isal")" = "$ver" ]; then
    return 0
  fi
  local start=$SECONDS work=$CACHE/build/isal-$triplet
  rm -rf "$work" && mkdir -p "$work"
  local sources=("$dir/erasure_code/ec_base.c")
  if [ "$triplet" = aarch64-linux-gnu ]; then
    local f
    for f in $(sed -n 's|^[[:space:]]*erasure_code/aarch64/\([^ ]*\.[cS]\).*|\1|p' "$dir/erasure_code/aarch64/Makefile.am"); do
      sources+=("$dir/erasure_code/aarch64/$f")
    done
  else
    sources+=("$dir/erasure_code/ec_base_aliases.c")
  fi
  local src objs=()
  for src in "${sources[@]}"; do
    local obj=$work/$(basename "${src%.*}").o flags=()
    [[ $src == *.S ]] && flags=(-D__ASSEMBLY__)
    # position independent, so that the archive links into PIE executables (the fuzz and
    # sanitizer builds) as well as into the fully static daemons
    [[ $triplet != *mingw* ]] && flags+=(-fPIC)
    "$cc" -O2 -ffunction-sections -fdata-sections -Dgf_mul=isal_ec_gf_mul "${flags[@]}" \
      -I"$dir/include" -c "$src" -o "$obj"
    objs+=("$obj")
  done
  mkdir -p "$prefix/lib" "$prefix/include/isa-l"
  "$ar" rcs "$work/libisal.a" "${objs[@]}"
  mv "$work/libisal.a" "$prefix/lib/libisal.a"  # builds linking the old one meanwhile keep it
  cp "$dir/include/erasure_code.h" "$dir/include/gf_vect_mul.h" "$dir/include/types.h" "$prefix/include/isa-l/"
  rm -rf "$work"
  echo "$ver" >"$prefix/.stamp-isal"
  echo "cross-deps: isa-l erasure code $ver for $triplet built in $((SECONDS - start)) s"
}

if [ "${1:-}" = isal ]; then
  shift
  [ $# -gt 0 ] || { echo "usage: cross-deps.sh isal TRIPLET..." >&2; exit 2; }
  for t in "$@"; do build_isal "$t"; done
  echo "$CACHE/$1"
  exit 0
fi

# OpenSSL: static libraries only, without what the daemon does not use (engines, legacy
# ciphers, QUIC-era extras, tests and documentation).
fetch openssl
ver=$VERSION dir=$DIR
if ! built openssl "$ver"; then
  start=$SECONDS
  work=$CACHE/build/openssl
  rm -rf "$work" && mkdir -p "$work"
  (cd "$work" && "$dir/Configure" mingw64 --cross-compile-prefix=$HOST- \
      --prefix="$PREFIX" --libdir=lib --openssldir="$PREFIX/ssl" \
      no-shared no-tests no-engine no-dso no-module no-legacy \
      no-comp no-srp no-psk no-ssl3 no-dtls no-sctp no-ct no-ocsp no-cms no-ts no-idea no-seed \
      no-camellia no-aria no-sm2 no-sm3 no-sm4 no-whirlpool no-rc2 no-rc4 no-rc5 no-md4 no-mdc2 \
      no-bf no-cast no-des no-siphash no-scrypt no-gost no-async no-capieng \
      -Os >/dev/null &&
    make -j"$JOBS" build_libs >/dev/null &&
    make install_dev >/dev/null)
  rm -rf "$work"
  echo "$ver" >"$PREFIX/.stamp-openssl"
  echo "cross-deps: openssl $ver built in $((SECONDS - start)) s"
fi

# snappy: the library alone, with CMake. Debian's build adds a static library beside the
# shared one under the same name unless the shared one is a DLL: only the static one is
# built, and the daemon links it.
fetch snappy
ver=$VERSION dir=$DIR
if ! built snappy "$ver"; then
  start=$SECONDS
  work=$CACHE/build/snappy
  rm -rf "$work"
  cmake -S "$dir" -B "$work" -G Ninja -DCMAKE_SYSTEM_NAME=Windows \
    -DCMAKE_C_COMPILER=$HOST-gcc-posix -DCMAKE_CXX_COMPILER=$HOST-g++-posix \
    -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$PREFIX" -DBUILD_SHARED_LIBS=ON \
    -DSNAPPY_BUILD_TESTS=OFF -DSNAPPY_BUILD_BENCHMARKS=OFF -DSNAPPY_FUZZING_BUILD=OFF \
    -DSNAPPY_INSTALL=OFF -Wno-dev >/dev/null
  cmake --build "$work" --target snappy-static --parallel "$JOBS" >/dev/null
  mkdir -p "$PREFIX/lib" "$PREFIX/include"
  cp "$work/libsnappy.a" "$PREFIX/lib/"
  cp "$dir/snappy.h" "$dir/snappy-c.h" "$dir/snappy-sinksource.h" "$work/snappy-stubs-public.h" "$PREFIX/include/"
  rm -rf "$work"
  echo "$ver" >"$PREFIX/.stamp-snappy"
  echo "cross-deps: snappy $ver built in $((SECONDS - start)) s"
fi

build_isal "$HOST"

echo "$PREFIX"
