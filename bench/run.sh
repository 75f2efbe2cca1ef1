#!/usr/bin/env bash
# Kelvra's benchmarks: bash bench/run.sh [options of bench/run.py]
#
# Installs what is missing (Debian packages; playwright-core from npm, never a browser), builds
# the program and the bench tools in build-bench/ (Release, -DKELVRA_BENCH=ON), makes the bench
# pictures once with FFmpeg, then runs bench/run.py, which prints the table and writes
# bench/results.md. A full run takes about 8 minutes and loads both cores; it is not part of
# the tests.
set -euo pipefail
cd "$(dirname "$0")/.."

packages=(cmake ninja-build g++ libboost-dev nlohmann-json3-dev libcurl4-openssl-dev libbenchmark-dev
          ffmpeg wrk vlc-bin vlc-plugin-base chromium
          # glass to glass (bench/latency.py): GStreamer's RTSP server from Python
          python3-gi gir1.2-gstreamer-1.0 gir1.2-gst-rtsp-server-1.0 gstreamer1.0-plugins-good
          gstreamer1.0-plugins-bad)
missing=()
for package in "${packages[@]}"; do
  dpkg -s "$package" >/dev/null 2>&1 || missing+=("$package")
done
command -v node >/dev/null && command -v npm >/dev/null || missing+=(nodejs npm)
if [ ${#missing[@]} -gt 0 ]; then
  echo "installing ${missing[*]}"
  apt-get update -qq && apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

build=${KELVRA_BENCH_BUILD:-build-bench}
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKELVRA_BENCH=ON -DKELVRA_TESTS=OFF >/dev/null
cmake --build "$build" -j2

# 25 distinct pictures per set, each with a grey square in its top-left corner whose level
# (8 + 10 × index) tells the browser bench which picture it is showing.
make_pictures() {  # folder, size, extra filter, quality
  local folder=$1 size=$2 filter=$3 quality=$4 boxes="" i level
  [ -f "$folder/p24.jpg" ] && return
  mkdir -p "$folder"
  for i in $(seq 0 24); do
    level=$(printf '%02x' $((8 + i * 10)))
    boxes+=",drawbox=x=0:y=0:w=128:h=128:color=0x$level$level$level:t=fill:enable='eq(n\\,$i)'"
  done
  ffmpeg -v error -y -f lavfi -i "testsrc2=size=$size:rate=25" -vf "$filter${boxes}" \
    -frames:v 25 -q:v "$quality" -start_number 0 "$folder/p%02d.jpg"
}
make_pictures "$build/pictures/90k" 1920x1080 "null" 4                   # about 85 KB each
make_pictures "$build/pictures/250k" 1920x1080 "noise=alls=10:allf=t" 5  # about 250 KB each
make_pictures "$build/pictures/360p" 640x360 "null" 4                    # about 16 KB, for Chromium

# An hour of recording as the recorder writes it (tiny pictures: the boxes are what the index
# reader pays for), its finishing copy, and the recording spread over 9 GB of a sparse file.
# About two minutes, once.
make_recordings() {  # folder
  local folder=$1
  [ -f "$folder/hour-9gb.mp4" ] && return
  mkdir -p "$folder"
  ffmpeg -v error -y -f lavfi -i "testsrc2=size=32x32:rate=25" -f lavfi -i "sine=frequency=440:sample_rate=48000" \
    -t 3600 -c:v libx264 -preset ultrafast -g 50 -c:a aac -b:a 32k \
    -movflags +frag_keyframe+empty_moov+default_base_moof "$folder/hour.mp4"
  ffmpeg -v error -y -i "$folder/hour.mp4" -map 0 -c copy -movflags +faststart -f mp4 "$folder/hour-copy.mp4"
  python3 bench/spread_recording.py "$folder/hour.mp4" "$folder/hour-9gb.mp4" 5
}
make_recordings "$build/recordings"

if [ ! -d bench/browser/node_modules/playwright-core ]; then
  (cd bench/browser && PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD=1 npm ci --no-audit --no-fund)
fi

exec python3 bench/run.py --build "$build" "$@"
