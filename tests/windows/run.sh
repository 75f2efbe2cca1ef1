#!/usr/bin/env bash
# The Windows build and its tests under Wine: builds build-win (kelvra.exe, the package folder,
# the Windows unit tests and the test programs) with the MinGW-w64 toolchain, then runs, in a
# Wine prefix of its own under the build folder, headless:
#   - the unit tests built for Windows (tests/unit, the platform layer's contract among them;
#     files named *_linux_test.cpp are left out),
#   - what only the Windows platform layer promises (tests/windows/platform_windows_test.cpp),
#   - a smoke run of kelvra.exe with the FFmpeg stand-in (tests/windows/smoke.py),
#   - kelvra.exe ended with TerminateProcess: its tools end or finish (tests/windows/lifetime.py),
#   - the package folder and Setup-FFmpeg.bat (tests/windows/package_test.py),
#   - the release zip: its contents, kelvra.exe started from it, the icon, version details and
#     manifest read back (tests/windows/release_test.py; needs icoutils).
# Usage: bash tests/windows/run.sh [BUILD_FOLDER]   (default: build-win in the source folder)
set -euo pipefail
source=$(realpath "$(dirname "$0")/../..")
build=$(realpath -m "${1:-$source/build-win}")
cd "$source"

cmake -S . -B "$build" -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" -j2 --target all release

export WINEPREFIX="$build/wine-prefix"
export WINEDEBUG=-all
# No Mono or Gecko installer prompts: nothing here needs .NET or an HTML engine.
export WINEDLLOVERRIDES="mscoree,mshtml="
export LANG=C.UTF-8
unset DISPLAY WAYLAND_DISPLAY

# Ends this prefix's Wine server and with it every Windows process left in the prefix.
trap 'wineserver -k >/dev/null 2>&1 || true' EXIT
if [ ! -f "$WINEPREFIX/.kelvra-ready" ]; then
  echo "Preparing the Wine prefix $WINEPREFIX"
  rm -rf "$WINEPREFIX"
  timeout 600 wineboot -i >/dev/null 2>&1
  wineserver -w
  touch "$WINEPREFIX/.kelvra-ready"
fi

step() {
  echo "== $1"
  shift
  timeout 900 "$@"
}
step "unit tests" wine "$build/tests/kelvra_unit.exe"
step "platform tests" wine "$build/tests/platform_windows_test.exe"
# What the smoke run's ingest stand-in sends: 3 s of H.264 with sound as FFmpeg's NUT.
ffmpeg -v error -y -f lavfi -i testsrc2=size=320x240:rate=25 -f lavfi -i sine=sample_rate=48000 -t 3 \
  -c:v libx264 -preset ultrafast -g 25 -c:a aac -f nut "$build/tests/windows/sample.nut"
step "smoke run" /usr/bin/python3 tests/windows/smoke.py "$build"
step "lifetime" /usr/bin/python3 tests/windows/lifetime.py "$build"
step "package" /usr/bin/python3 tests/windows/package_test.py "$build"
step "release" /usr/bin/python3 tests/windows/release_test.py "$build"
echo "== all Windows tests passed"
