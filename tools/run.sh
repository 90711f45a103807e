#!/usr/bin/env bash
# Builds the program and runs it with the given arguments. Without arguments it runs the demo of
# tools/demo.sh: a short generated clip and a small generated model, writing build/demo/mask.mp4,
# build/demo/cutout.mov and build/demo/composite.mp4.
# Installs only what building and running need (tools/setup.sh --run); the tests are configured
# only where their packages are already installed.
# Set-up and build output go to build/run.log, shown only when they fail, so that standard error
# carries the program's own lines (and the demo's notes) and nothing else.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)

mkdir -p "$root/build"
log="$root/build/run.log"
flags=(-DCMAKE_BUILD_TYPE=RelWithDebInfo)
# Without the test packages the tests and benchmarks cannot be configured; tools/test.sh turns
# them back on.
if ! dpkg-query -W -f='${Status}\n' libgtest-dev libgmock-dev libbenchmark-dev 2>/dev/null |
  grep -c '^install ok installed$' | grep -qx 3; then
  flags+=(-DALPHACUT_TESTS=OFF -DALPHACUT_BENCH=OFF)
fi
if ! {
  "$root/tools/setup.sh" --run &&
    cmake -S "$root" -B "$root/build" -G Ninja "${flags[@]}" &&
    cmake --build "$root/build" --target alphacut
} >"$log" 2>&1; then
  cat "$log" >&2
  echo "run: setting up or building failed (the output above is in build/run.log)" >&2
  exit 1
fi
program="$root/build/src/alphacut"

if (($# > 0)); then
  exec "$program" "$@"
fi

exec "$root/tools/demo.sh" "$root/build/demo" "$program"
