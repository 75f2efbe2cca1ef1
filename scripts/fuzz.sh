#!/usr/bin/env bash
# Runs every fuzz target of fuzz/ with libFuzzer for a bounded time each.
#
#     scripts/fuzz.sh [seconds per target, default 60] [target ...]
#
# Builds build-fuzz/ with clang, AddressSanitizer and UndefinedBehaviorSanitizer, then runs each
# target (frame_cutter action_request update_info json_writer clean_path mp4_index nut_reader, or those
# named) on a working copy of its seed corpus fuzz/corpus/<target> plus its regressions, on one
# core.
# An input that breaks a property is written to build-fuzz/artifacts/<target>/; keep it as a
# regression input (fuzz/regressions/<target>/, replayed by ctest as fuzz_<target>) once the
# fault is fixed. New inputs that reach new code stay in build-fuzz/corpus/ and are reused on
# the next run; the committed seeds stay small. Exits non-zero when any target found a fault.
set -uo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-60}
shift || true
targets=("$@")
[ ${#targets[@]} -gt 0 ] || targets=(frame_cutter action_request update_info json_writer clean_path mp4_index nut_reader)

source scripts/deps.sh
ensure_packages clang libclang-rt-14-dev

CC=clang CXX=clang++ cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DKELVRA_SANITIZE=address,undefined -DKELVRA_FUZZ=ON -DKELVRA_TESTS=OFF \
  -DKELVRA_FUZZ_REGRESSION=OFF >/dev/null || exit 1
cmake --build build-fuzz -j2 --target "${targets[@]/%/_fuzz}" || exit 1

export ASAN_OPTIONS=halt_on_error=1:detect_leaks=1
export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1
failed=()
for target in "${targets[@]}"; do
  corpus=build-fuzz/corpus/$target
  artifacts=build-fuzz/artifacts/$target
  mkdir -p "$corpus" "$artifacts"
  echo "== $target: ${seconds}s"
  # The frame cutter's inputs with a filler of nearly 8 MiB take a thousand times as long as
  # the others: give each input energy by its speed too, and memory room.
  if ! build-fuzz/fuzz/${target}_fuzz -max_total_time="$seconds" -rss_limit_mb=4096 \
      -entropic_scale_per_exec_time=1 -timeout=30 -print_final_stats=1 -artifact_prefix="$artifacts/" \
      "$corpus" fuzz/corpus/"$target" $( [ -d fuzz/regressions/"$target" ] && echo fuzz/regressions/"$target" ) \
      2>build-fuzz/$target.log; then
    failed+=("$target")
    grep -E "property broken|ERROR|SUMMARY|Test unit written" build-fuzz/$target.log | head -5
  fi
  grep -E "stat::number_of_executed_units|stat::new_units_added" build-fuzz/$target.log | tr '\n' ' '
  echo
done
if [ ${#failed[@]} -gt 0 ]; then
  echo "faults found in: ${failed[*]} (inputs in build-fuzz/artifacts/)"
  exit 1
fi
echo "no fault found in ${targets[*]}"
