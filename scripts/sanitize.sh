#!/usr/bin/env bash
# Builds Kelvra and its unit tests with sanitizers and runs the unit and integration suites
# against the sanitized program; any sanitizer report fails the run.
#
#     scripts/sanitize.sh [--full] [address] [thread]
#
#   address  clang, AddressSanitizer + UndefinedBehaviorSanitizer, in build-asan/
#   thread   clang, ThreadSanitizer, in build-tsan/
#   (neither named: both, one after the other)
#   --full   the whole integration suite, with the /state load for its full 30 s. Without it,
#            the CI set below.
#
# The CI set leaves out the tests whose time goes into FFmpeg or other outside programs rather
# than into Kelvra's own threads (RTMP, goggles and network sources, the slow update service,
# the long recordings, the stalling network source, the stream shapes, the full disk and the
# silent sources), and runs the /state load for 5 s instead of 10; every test that drives the
# lock, the reader and run tasks, the recorder's writer task, the stream handlers, the HTTP
# parser, the process spawner, the thread limit and the delayed exit stays in.
#
# Only kelvra and the unit tests are sanitized: the FFmpeg processes and test doubles that
# kelvra starts are not. A report makes the sanitized program stop at once (halt_on_error), and
# every report is also written under <build dir>/reports/, which must stay empty.
set -euo pipefail
cd "$(dirname "$0")/.."

full=0
kinds=()
for argument in "$@"; do
  case "$argument" in
    --full) full=1 ;;
    address|thread) kinds+=("$argument") ;;
    *) echo "usage: $0 [--full] [address] [thread]" >&2; exit 2 ;;
  esac
done
[ ${#kinds[@]} -gt 0 ] || kinds=(address thread)

source scripts/deps.sh
ensure_packages clang libclang-rt-14-dev

CI_SELECTION="not rtmp and not goggles and not network and not slow-service \
and not test_recording_is_a_playable_h264_file and not stalls_resumes and not killed_recorder \
and not full_disk and not goes_silent and not never_showed and not two_programs"
# Whole files whose time goes into FFmpeg alone (the stream shapes, sizes and clocks) are left
# out. ThreadSanitizer runs, besides, only the files that drive the server's threads, the run
# and reader tasks and the recorder's writer task (AddressSanitizer runs the rest: the faults,
# the lifetime, the sources, start-up and the update check, whose threads are the same ones).
CI_FILES="test_faults.py test_http.py test_lifetime.py test_link_drops.py test_load.py test_pipeline.py \
test_resources.py test_startup.py test_update.py"
CI_FILES_THREAD="test_http.py test_load.py test_pipeline.py test_resources.py"

run() {
  local kind=$1 build sanitize selection=()
  case "$kind" in
    address) build=build-asan sanitize=address,undefined ;;
    thread) build=build-tsan sanitize=thread ;;
  esac
  echo "== $kind: building $build"
  # -O1: what the sanitizers' makers advise, and it builds faster than -O2.
  CC=clang CXX=clang++ cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -DNDEBUG" \
    -DKELVRA_SANITIZE="$sanitize" -DKELVRA_FUZZ_REGRESSION=OFF >/dev/null || return 1
  cmake --build "$build" -j2 --target kelvra kelvra_unit refuse_bind || return 1

  local reports=$PWD/$build/reports
  rm -rf "$reports"
  mkdir -p "$reports"
  export ASAN_OPTIONS="halt_on_error=1:detect_leaks=1:log_path=$reports/asan"
  export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1:log_path=$reports/ubsan"
  export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:log_path=$reports/tsan"

  local deselect=""
  # The ThreadSanitizer runtime keeps a thread of its own in the program, which this test,
  # counting the program's threads against an exact number, cannot tell from Kelvra's.
  [ "$kind" = thread ] && deselect="not test_departed_stream_clients_leave_no_thread"
  local expression=$deselect
  if [ $full = 0 ]; then
    expression="$CI_SELECTION${deselect:+ and $deselect}"
    export KELVRA_LOAD_SECONDS=5
  else
    export KELVRA_LOAD_SECONDS=30
  fi
  [ -n "$expression" ] && selection=(-k "$expression")

  local files=(tests/integration)
  if [ $full = 0 ]; then
    files=()
    local list=$CI_FILES
    [ "$kind" = thread ] && list=$CI_FILES_THREAD
    for file in $list; do files+=("tests/integration/$file"); done
  fi

  local status=0
  echo "== $kind: unit tests"
  "$build/tests/kelvra_unit" --gtest_brief=1 || status=1
  echo "== $kind: integration tests"
  KELVRA_BIN=$PWD/$build/kelvra KELVRA_REFUSE_BIND=$PWD/$build/tests/librefuse_bind.so \
    /usr/bin/python3 -m pytest -q -p no:cacheprovider "${selection[@]}" "${files[@]}" || status=1

  if compgen -G "$reports/*" >/dev/null; then
    echo "== $kind: sanitizer reports:"
    cat "$reports"/*
    status=1
  fi
  unset ASAN_OPTIONS UBSAN_OPTIONS TSAN_OPTIONS
  return $status
}

failed=()
for kind in "${kinds[@]}"; do
  run "$kind" || failed+=("$kind")
done
if [ ${#failed[@]} -gt 0 ]; then
  echo "sanitizer runs failed: ${failed[*]}"
  exit 1
fi
echo "sanitizer runs passed: ${kinds[*]}"
