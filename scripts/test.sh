#!/usr/bin/env bash
# Installs what is missing, checks the sources' format, builds Kelvra and runs every test: unit,
# integration (the real program over HTTP with real FFmpeg), browser (headless Chromium), the
# Windows build under Wine, the sanitizer runs and the fuzz regressions. One ctest run reports
# them all.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/deps.sh
ensure_test_packages
# The browser tests' npm packages, from the lockfile, while the internet is at hand.
bash tests/browser/run.sh --install
# The sources as .clang-format writes them, before anything is built.
bash scripts/format.sh --check
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build -j2
cd build
# Two at a time: the suites that run the program spend most of their time waiting on real-time
# sources, and each has a network of its own (scripts/own_network.sh).
ctest --output-on-failure --timeout 1800 -j2 "$@"
