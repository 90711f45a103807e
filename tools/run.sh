#!/usr/bin/env bash
# Builds the program and runs it with the given arguments. Without arguments it runs a demo: a
# short generated clip and a small generated model, writing build/demo/mask.mp4.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)

"$root/tools/setup.sh"
cmake -S "$root" -B "$root/build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >&2
cmake --build "$root/build" --target alphacut >&2
program="$root/build/src/alphacut"

if (($# > 0)); then
  exec "$program" "$@"
fi

demo="$root/build/demo"
mkdir -p "$demo"
if [ ! -f "$demo/clip.mp4" ]; then
  echo "run: making a 3-second sample clip" >&2
  ffmpeg -loglevel error -y -f lavfi -i "testsrc2=size=640x360:rate=30:duration=3" \
    -c:v libx264 -pix_fmt yuv420p -f mp4 "$demo/clip.part"
  mv "$demo/clip.part" "$demo/clip.mp4"
fi
if [ ! -f "$demo/model.onnx" ]; then
  echo "run: making a small demo model" >&2
  /usr/bin/python3 "$root/tools/models/rvm_models.py" demo "$demo/model.onnx.part"
  mv "$demo/model.onnx.part" "$demo/model.onnx"
fi
cat >&2 <<'NOTE'
run: the demo model only shows the pipeline working; real masks need a Robust Video Matting
     model file in ONNX format: tools/run.sh INPUT OUTPUT --model-path MODEL [options]
NOTE
exec "$program" "$demo/clip.mp4" "$demo/mask.mp4" --model-path "$demo/model.onnx"
