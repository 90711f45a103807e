#!/usr/bin/env bash
# The lint developers and CI both run: src/ keeps its layering (tools/check_layers.py), every
# tracked C++ file must match .clang-format, and every file the build compiles must pass
# .clang-tidy.
#
# clang-tidy needs a clang that reads C++23 with this libstdc++: clang-tidy-16 or newer (Debian:
# clang-tidy-16, which tools/setup.sh installs). It reads a compilation database made by
# configuring the project with the matching clang in build-lint/ (configure only, no build). When
# no such clang-tidy is found, or it cannot parse the code, the lint fails: a lint that skips its
# main check would let CI pass without it.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
python3 tools/check_layers.py .
git ls-files -z '*.cpp' '*.h' | xargs -0 clang-format --dry-run --Werror
echo "lint: clang-format clean"

version=""
for v in 19 18 17 16; do
  if command -v "clang-tidy-$v" >/dev/null && command -v "clang++-$v" >/dev/null; then
    version=$v
    break
  fi
done
if [ -z "$version" ]; then
  echo "lint: no clang-tidy 16 or newer with its clang (clang-tidy 14 cannot read C++23);" \
    "tools/setup.sh installs clang-tidy-16" >&2
  exit 1
fi

build=build-lint
mkdir -p "$build"
cmake -S . -B "$build" -G Ninja -DCMAKE_C_COMPILER="clang-$version" \
  -DCMAKE_CXX_COMPILER="clang++-$version" >"$build/configure.log" 2>&1 || {
  cat "$build/configure.log" >&2
  exit 1
}
# Left out, with the reason: the F16C test's __builtin_cpu_supports("f16c") is GCC's spelling,
# which clang 16 does not know.
files=$(python3 -c '
import json, sys
skip = {"tests/base/half_float_test.cpp"}
for entry in json.load(open(sys.argv[1])):
    path = entry["file"]
    if not any(path.endswith("/" + s) for s in skip):
        print(path)
' "$build/compile_commands.json" | sort -u)

# A parse check first, so that a clang-tidy that cannot read the code says so plainly.
if "clang-tidy-$version" -p "$build" --quiet --checks='-*,modernize-use-nullptr' src/base/error.cpp \
  2>&1 | grep -q 'clang-diagnostic-error'; then
  echo "lint: clang-tidy-$version cannot parse the code here" >&2
  exit 1
fi
jobs=$(nproc)
if ! echo "$files" | xargs -P "$jobs" -n 4 "clang-tidy-$version" -p "$build" --quiet \
  >"$build/clang-tidy.log" 2>&1; then
  grep -E '(warning|error):' "$build/clang-tidy.log" >&2 || cat "$build/clang-tidy.log" >&2
  echo "lint: clang-tidy found problems" >&2
  exit 1
fi
echo "lint: clang-tidy-$version clean"
