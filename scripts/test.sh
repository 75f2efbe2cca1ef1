#!/usr/bin/env bash
# Installs what is missing, builds Kelvra and runs every test: unit, integration (the real
# program over HTTP with real FFmpeg), browser (headless Chromium), the Windows build under
# Wine, the sanitizer runs and the fuzz regressions. One ctest run reports them all.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/deps.sh
ensure_test_packages
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build -j2
cd build
ctest --output-on-failure --timeout 1800 "$@"
