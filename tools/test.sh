#!/usr/bin/env bash
# Sets up the dependencies, builds in build/ and runs every test.
#   tools/test.sh             the normal build
#   tools/test.sh --sanitize  the same tests built with AddressSanitizer and UBSan, in build-asan/
#   tools/test.sh --tsan      the suites that start threads and a few whole-program runs, built with
#                             ThreadSanitizer, in build-tsan/
# Both sanitizer builds turn the sequence checks on (src/base/sequence_checker.h).
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)

build="$root/build"
# The tests (and the benchmarks) on, whatever tools/run.sh configured before.
flags=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DALPHACUT_TESTS=ON)
if [ "${1:-}" = "--sanitize" ]; then
  build="$root/build-asan"
  flags+=(-DALPHACUT_SANITIZE=ON -DALPHACUT_BENCH=OFF -DALPHACUT_SEQUENCE_CHECKS=ON)
elif [ "${1:-}" = "--tsan" ]; then
  build="$root/build-tsan"
  flags+=(-DALPHACUT_SANITIZE=thread -DALPHACUT_BENCH=OFF -DALPHACUT_SEQUENCE_CHECKS=ON)
  "$root/tools/setup.sh"
  cmake -S "$root" -B "$build" -G Ninja "${flags[@]}"
  cmake --build "$build" --target alphacut_thread_tests
  export TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 suppressions=$root/tools/tsan/alphacut.supp"
  ctest --test-dir "$build" --output-on-failure -j"$(nproc)" -L threads
  "$root/tools/tsan/whole_runs.sh" "$build"
  exit 0
else
  flags+=(-DALPHACUT_BENCH=ON)
fi

"$root/tools/setup.sh"
cmake -S "$root" -B "$build" -G Ninja "${flags[@]}"
cmake --build "$build"
ctest --test-dir "$build" --output-on-failure -j"$(nproc)"
