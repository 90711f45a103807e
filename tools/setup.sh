#!/usr/bin/env bash
# Installs what the build and the tests need; safe to run again (does nothing when all is there).
#   tools/setup.sh        everything: building, running, the tests and the developer tools
#   tools/setup.sh --run  only what building and running the program (and its demo) need
#  - Debian packages for building and running: compiler, CMake, Ninja, FFmpeg's libraries with
#    libx264, Debian's ONNX library and protobuf for the engine's model graph analysis, xxHash for
#    the identity of a split run's input, and for
#    the demo the ffmpeg command (a sample clip) and python3-onnx (a demo model).
#  - For the tests and developer tools besides: GoogleTest, Google Benchmark, clang for fuzzers,
#    clang-format and clang-tidy-16 for the lint, valgrind for the memcheck lane, file and
#    dpkg-dev, with which CPack finds the .deb's shared-library dependencies, and Slurm with munge
#    for the test that runs the cluster script on a one-node cluster of its own (no service is
#    started).
#  - ONNX Runtime: a system install named by ONNXRUNTIME_ROOT wins; otherwise the official native
#    NuGet package is restored into .deps/ with the dotnet CLI.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)

run_packages=(
  build-essential cmake ninja-build pkg-config
  libavformat-dev libavcodec-dev libswscale-dev libswresample-dev libavutil-dev libx264-dev
  libonnx-dev libprotobuf-dev libxxhash-dev
  ffmpeg python3 python3-onnx python3-numpy
)
test_packages=(
  git libgtest-dev libgmock-dev libbenchmark-dev
  clang-16 libclang-rt-16-dev clang-format clang-tidy-16 valgrind
  file dpkg-dev
  slurmctld slurmd slurm-client munge
)
packages=("${run_packages[@]}")
case "${1:-}" in
  --run) ;;
  "") packages+=("${test_packages[@]}") ;;
  *)
    echo "usage: tools/setup.sh [--run]" >&2
    exit 2
    ;;
esac

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q '^install ok installed$' || missing+=("$p")
done
if ((${#missing[@]})); then
  echo "setup: installing ${missing[*]}" >&2
  sudo_cmd=()
  [ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
  "${sudo_cmd[@]}" apt-get update -qq
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends \
    "${missing[@]}" >/dev/null
fi

if [ -n "${ONNXRUNTIME_ROOT:-}" ]; then
  echo "setup: using ONNX Runtime at ONNXRUNTIME_ROOT" >&2
  exit 0
fi

version=$(sed -n 's:.*<OnnxRuntimeVersion[^>]*>\(.*\)</OnnxRuntimeVersion>.*:\1:p' \
  "$root/tools/ort/restore.csproj")
pkgdir="$root/.deps/nuget/microsoft.ml.onnxruntime/$version"
native="$pkgdir/runtimes/linux-x64/native"
if [ ! -f "$native/libonnxruntime.so" ]; then
  command -v dotnet >/dev/null || { echo "setup: the dotnet CLI is needed to fetch ONNX Runtime" >&2; exit 1; }
  echo "setup: restoring Microsoft.ML.OnnxRuntime $version" >&2
  work="$root/.deps/restore"
  mkdir -p "$work"
  cp "$root/tools/ort/restore.csproj" "$work/restore.csproj"
  DOTNET_CLI_TELEMETRY_OPTOUT=1 DOTNET_NOLOGO=1 \
    dotnet restore "$work/restore.csproj" --packages "$root/.deps/nuget" >/dev/null
fi
# The library's internal name is libonnxruntime.so.1; the package ships only libonnxruntime.so.
ln -sf libonnxruntime.so "$native/libonnxruntime.so.1"
