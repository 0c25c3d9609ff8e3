#!/usr/bin/env bash
# Installs what is needed, builds, and runs every test (unit and end to end), short fuzz
# runs, the unit and end-to-end tests again under AddressSanitizer and
# UndefinedBehaviorSanitizer, and the threaded unit tests under ThreadSanitizer.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh
bash scripts/build.sh
cd "${BUILD_DIR:-build}"
ctest --output-on-failure --timeout 900 -j "$(nproc)"
bash "$OLDPWD/scripts/fuzz.sh"
bash "$OLDPWD/scripts/asan.sh"
bash "$OLDPWD/scripts/tsan.sh"
