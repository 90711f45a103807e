#!/usr/bin/env bash
# Whole-program runs for the ThreadSanitizer lane: a short clip through a mask run, both cutout
# containers and a composite (with sound, copied or encoded again), each also in lanes, so every
# thread the program starts (frame loop, read-ahead, write-behind, row bands, cutout workers,
# x264's, the lanes) runs at least a few frames. Any report fails the run.
#   tools/tsan/whole_runs.sh BUILD_DIR
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
build=$(cd "$1" && pwd)
program="$build/src/alphacut"
work="$build/tsan_runs"
mkdir -p "$work"

[ -f "$work/mean_fgr.onnx" ] ||
  /usr/bin/python3 "$root/tools/models/rvm_models.py" mean_fgr "$work/mean_fgr.onnx"
[ -f "$work/clip.mp4" ] ||
  ffmpeg -v error -y -f lavfi -i testsrc2=size=320x180:rate=25:duration=0.4 \
    -f lavfi -i sine=frequency=440:duration=0.4 -c:v libx264 -pix_fmt yuv420p -c:a aac \
    -shortest "$work/clip.mp4"

run() {
  local output=$1
  shift
  rm -f "$work/$output"
  if ! "$program" "$work/clip.mp4" "$work/$output" --model-path "${model:-$work/mean_fgr.onnx}" "$@" \
      2>"$work/$output.log"; then
    echo "tsan run failed: $output" >&2
    cat "$work/$output.log" >&2
    return 1
  fi
  echo "tsan run passed: $output"
}
run mask.mp4
run cutout.mov --output-kind cutout
run cutout.webm --output-kind cutout
run composite.mp4 --output-kind composite --background blue
# The same in lanes: each lane's frame loop, engine and writer beside the others', the shared
# progress and the join.
run lanes-mask.mp4 --jobs 2
run lanes-cutout.mov --output-kind cutout --jobs 3 --threads 4
run lanes-cutout.webm --output-kind cutout --jobs 2
run lanes-composite.mp4 --output-kind composite --background blue --jobs 2
# A piece of a split run in lanes, joined into the piece's own file.
run lanes-piece.mov --output-kind cutout --segment 2/2 --jobs 2
# A model whose network runs in two stages, the encoder a frame ahead on a thread of its own.
[ -f "$work/refiner_opset17.onnx" ] ||
  /usr/bin/python3 "$root/tools/models/rvm_models.py" refiner_opset17 "$work/refiner_opset17.onnx"
model="$work/refiner_opset17.onnx" run staged_mask.mp4
model="$work/refiner_opset17.onnx" run staged_cutout.mov --output-kind cutout
