#!/usr/bin/env bash
# Runs the browser tests: installs playwright-core from the lockfile when node_modules is missing
# or older than the lockfile, then runs every *.test.js with Node's test runner, one file at a time.
# With --install, only installs (the test command does that first, as the tests themselves may
# run in a network of their own without the internet).
# Needs Debian's chromium and ffmpeg, and a built kelvra (KELVRA_BIN, default ../../build/kelvra).
set -euo pipefail
cd "$(dirname "$0")"

stamp=node_modules/.package-lock.json
if [ ! -f "$stamp" ] || [ package-lock.json -nt "$stamp" ]; then
  # Never fetch a browser: the tests drive the system's chromium.
  PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD=1 npm ci --no-audit --no-fund
fi
[ "${1:-}" = --install ] && exit 0

exec node --test --test-concurrency=1 --test-timeout=480000 ./*.test.js
