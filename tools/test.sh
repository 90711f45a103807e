#!/usr/bin/env bash
# Sets up the dependencies, builds in build/ and runs every test.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)

"$root/tools/setup.sh"
cmake -S "$root" -B "$root/build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build "$root/build"
ctest --test-dir "$root/build" --output-on-failure -j"$(nproc)"
