#!/usr/bin/env bash
# Builds the program and runs it with the given arguments. Without arguments it runs the demo of
# tools/demo.sh: a short generated clip and a small generated model, writing build/demo/mask.mp4.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)

"$root/tools/setup.sh"
cmake -S "$root" -B "$root/build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >&2
cmake --build "$root/build" --target alphacut >&2
program="$root/build/src/alphacut"

if (($# > 0)); then
  exec "$program" "$@"
fi

exec "$root/tools/demo.sh" "$root/build/demo" "$program"
