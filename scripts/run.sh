#!/usr/bin/env bash
# Installs what is missing, builds Kelvra and starts it. It opens the control page in a
# browser window; with DJI_NO_BROWSER=1 it only prints the address.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/deps.sh
ensure_packages
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build -j2 --target kelvra
exec build/kelvra
