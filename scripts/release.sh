#!/usr/bin/env bash
# Makes a signed release: tuvaris-linux.tar.gz (one top folder tuvaris-<version>/ holding the
# executable tuvaris and the console www/) and its detached Ed25519 signature
# tuvaris-linux.tar.gz.sig (64 raw bytes), then prints what to publish and the public key
# for [Settings] ReleasePublicKey.
#
#   scripts/release.sh --key release.key [--out DIR] [--from-build DIR]
#
# Without --from-build it builds a Release tree of its own (build-release) through
# scripts/build.sh; with it, it packages DIR/bin as it is.
set -euo pipefail

usage() {
  echo "usage: $0 --key FILE [--out DIR] [--from-build DIR]" >&2
  exit 2
}

fail() {
  echo "release.sh: $*" >&2
  exit 1
}

root=$(cd "$(dirname "$0")/.." && pwd)
key=""
out=""
from_build=""
while [ $# -gt 0 ]; do
  case "$1" in
    --key) [ $# -ge 2 ] || usage; key=$2; shift 2 ;;
    --out) [ $# -ge 2 ] || usage; out=$2; shift 2 ;;
    --from-build) [ $# -ge 2 ] || usage; from_build=$2; shift 2 ;;
    -h|--help) usage ;;
    *) echo "release.sh: unknown argument: $1" >&2; usage ;;
  esac
done

[ -n "$key" ] || fail "--key FILE is required (make one with: openssl genpkey -algorithm ed25519 -out release.key)"
[ -f "$key" ] || fail "key file not found: $key"
command -v openssl >/dev/null || fail "openssl not found"
# The key must be an Ed25519 private key: its public half is what the server checks with.
key_text=$(openssl pkey -in "$key" -noout -text 2>/dev/null) || fail "not a private key openssl can read: $key"
case "$key_text" in
  ED25519\ Private-Key*) ;;
  *) fail "not an Ed25519 private key: $key" ;;
esac

if [ -n "$from_build" ]; then
  build=$from_build
else
  build=$root/build-release
  BUILD_DIR=$build bash "$root/scripts/build.sh" -DCMAKE_BUILD_TYPE=Release
fi
[ -d "$build" ] || fail "build folder not found: $build"
build=$(cd "$build" && pwd)
bin=$build/bin
[ -x "$bin/tuvaris" ] || fail "no executable $bin/tuvaris (build first, or name the build folder with --from-build)"

out=${out:-$build/dist}
mkdir -p "$out"
out=$(cd "$out" && pwd)

version=$(grep -oE 'kVersion = "[^"]+"' "$root/src/base/version.hpp" | cut -d'"' -f2)
[ -n "$version" ] || fail "no version in src/base/version.hpp"
top=tuvaris-$version

stage=$(mktemp -d)
trap 'rm -rf "$stage"' EXIT
mkdir "$stage/$top"
cp -p "$bin/tuvaris" "$stage/$top/tuvaris"
chmod 0755 "$stage/$top/tuvaris"
if [ -d "$bin/www" ]; then
  cp -rp "$bin/www" "$stage/$top/www"
else
  echo "release.sh: warning: no console in $bin/www; the release carries the executable only" >&2
fi

archive=$out/tuvaris-linux.tar.gz
rm -f "$archive" "$archive.sig"
tar -C "$stage" --owner=0 --group=0 --numeric-owner -czf "$archive" "$top"
openssl pkeyutl -sign -rawin -inkey "$key" -in "$archive" -out "$archive.sig"
[ "$(wc -c < "$archive.sig")" -eq 64 ] || fail "the signature is not 64 bytes"

echo "Release $version"
echo "Publish at PackageURL and beside it:"
echo "  $archive"
echo "  $archive.sig"
echo "ReleaseURL must answer 302 to a URL ending in /$version."
echo "ReleasePublicKey:"
openssl pkey -in "$key" -pubout
