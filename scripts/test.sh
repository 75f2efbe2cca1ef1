#!/usr/bin/env bash
# Installs what is missing, checks the sources' format, builds Kelvra and runs every test: unit,
# integration (the real program over HTTP with real FFmpeg), browser (headless Chromium), the
# Windows build under Wine, the sanitizer runs and the fuzz regressions. One ctest run reports
# them all.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/deps.sh
ensure_test_packages
# The sources as .clang-format writes them, before anything is built.
bash scripts/format.sh --check
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build -j2
cd build
ctest --output-on-failure --timeout 1800 "$@"
