#!/usr/bin/env bash
# The demo run: makes a 3-second sample clip and a small demo model in DEMO_DIR (once each) and runs
# PROGRAM over them, writing DEMO_DIR/mask.mp4, the cutout DEMO_DIR/cutout.mov (the subject with
# its alpha and the clip's sound) and the composite DEMO_DIR/composite.mp4 (the subject on green,
# with the sound). Usage: demo.sh DEMO_DIR PROGRAM
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
demo=$1
program=$2

mkdir -p "$demo"
if [ ! -f "$demo/clip.mp4" ]; then
  echo "run: making a 3-second sample clip" >&2
  ffmpeg -nostdin -loglevel error -y -f lavfi -i "testsrc2=size=640x360:rate=30:duration=3" \
    -f lavfi -i "sine=frequency=440:sample_rate=48000:duration=3" \
    -c:v libx264 -pix_fmt yuv420p -c:a aac -f mp4 "$demo/clip.part"
  mv "$demo/clip.part" "$demo/clip.mp4"
fi
# The demo model gives the subject's colour too (fgr), for the cutout.
if [ ! -f "$demo/demo_model.onnx" ]; then
  echo "run: making a small demo model" >&2
  /usr/bin/python3 "$root/tools/models/rvm_models.py" demo "$demo/demo_model.onnx.part"
  mv "$demo/demo_model.onnx.part" "$demo/demo_model.onnx"
fi
cat >&2 <<'NOTE'
run: the demo model only shows the pipeline working; real masks need a Robust Video Matting
     model file in ONNX format: tools/run.sh INPUT OUTPUT --model-path MODEL [options]
NOTE
"$program" "$demo/clip.mp4" "$demo/mask.mp4" --model-path "$demo/demo_model.onnx"
"$program" "$demo/clip.mp4" "$demo/cutout.mov" --model-path "$demo/demo_model.onnx" \
  --output-kind cutout
exec "$program" "$demo/clip.mp4" "$demo/composite.mp4" --model-path "$demo/demo_model.onnx" \
  --output-kind composite
