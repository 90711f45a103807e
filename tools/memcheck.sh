#!/usr/bin/env bash
# The memcheck lane: the whole program under valgrind over short clips of the shapes real videos
# have (portrait phone video, widths that are not multiples of 16, 4:2:2, 4:4:4, 10-bit, HEVC, a
# scaled run, full range, monochrome, 12-bit, RGB), with a model of known function, cutouts and
# composites (over a colour, a JPEG, a JPEG tagged to be turned), and the join of a split run into
# each container. The sanitizers see only the program's own code; memcheck also sees inside the
# codecs, the scaler and the runtime, and fails the lane on any invalid read or write, on unwritten
# memory that reaches a branch or the output file, and on any unwritten byte of a picture handed to
# a cutout or composite encoder, padding included (a client check in the cutout writer).
#   tools/memcheck.sh [BUILD_DIR]    (default build/, as tools/test.sh leaves it)
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=$(cd "${1:-$root/build}" && pwd)
program="$build/src/alphacut"
work="$build/memcheck"
mkdir -p "$work"

[ -x "$program" ] || { echo "memcheck: $program is not built" >&2; exit 1; }
cc -shared -fPIC -O1 -o "$work/timer_stub.so" "$root/tools/memcheck/timer_stub.c"
[ -f "$work/mean.onnx" ] || /usr/bin/python3 "$root/tools/models/rvm_models.py" mean "$work/mean.onnx"
[ -f "$work/mean_fgr.onnx" ] ||
  /usr/bin/python3 "$root/tools/models/rvm_models.py" mean_fgr "$work/mean_fgr.onnx"

# name, size, frames, encoder arguments, the program's extra arguments (BACKGROUND stands for a
# JPEG made here, TURNED for the same picture tagged to be turned a quarter turn), then for cutout runs the output's extension (mov: ProRes 4444 with alpha, webm:
# VP9 with alpha; mp4: a composite, H.264) and whether the clip has a sound track (AAC, copied into
# the .mov and the .mp4, encoded again as Opus for the .webm).
clips=(
  "portrait_1080x1920|1080x1920|2|-c:v libx264 -pix_fmt yuv420p|"
  "phone_hevc_360x640|360x640|3|-c:v libx265 -x265-params log-level=error -pix_fmt yuv420p|"
  "web_568x320|568x320|3|-c:v libx264 -pix_fmt yuv420p|"
  "web_10bit_426x240|426x240|3|-c:v libx264 -pix_fmt yuv420p10le|"
  "web_422_854x480|854x480|3|-c:v libx264 -pix_fmt yuv422p|"
  "scaled_854x480|854x480|3|-c:v libx264 -pix_fmt yuv420p|--max-dimension 300"
  "laptop_444_1366x768|1366x768|2|-c:v libx264 -pix_fmt yuv444p|"
  "tiny_18x14|18x14|3|-c:v libx264 -pix_fmt yuv420p|"
  "full_range_568x320|568x320|3|-c:v libx264 -pix_fmt yuvj420p -colorspace bt709|"
  "gray_hevc_426x240|426x240|3|-c:v libx265 -x265-params log-level=error -pix_fmt gray|"
  "hevc_12bit_422_426x240|426x240|2|-c:v libx265 -x265-params log-level=error -pix_fmt yuv422p12le|"
  "rgb_426x240|426x240|2|-c:v libx264rgb -pix_fmt bgr0|"
  "cutout_prores_568x320|568x320|3|-c:v libx264 -pix_fmt yuv420p||mov|sound"
  "cutout_vp9_426x240|426x240|3|-c:v libx264 -pix_fmt yuv420p||webm|"
  "cutout_scaled_854x480|854x480|2|-c:v libx264 -pix_fmt yuv420p|--max-dimension 301|mov|"
  "cutout_vp9_sound_426x240|426x240|2|-c:v libx264 -pix_fmt yuv420p||webm|sound"
  "composite_568x320|568x320|3|-c:v libx264 -pix_fmt yuv420p||mp4|sound"
  "composite_picture_854x480|854x480|2|-c:v libx264 -pix_fmt yuv420p|--background BACKGROUND|mp4|"
  "composite_turned_picture_426x240|426x240|3|-c:v libx264 -pix_fmt yuv420p|--background TURNED|mp4|"
  "cutout_part_sound_568x320|568x320|5|-c:v libx264 -pix_fmt yuv420p|--start 0.09|mov|sound"
  "cutout_vp9_part_sound_426x240|426x240|5|-c:v libx264 -pix_fmt yuv420p|--start 0.05 --duration 0.1|webm|sound"
)
# Joins of a split run: name, a clip above, the output kind, the extension, the number of pieces.
# The pieces are written as usual; the join (coded pictures copied into the pieces' container, the
# clip's sound copied or, for WebM, encoded again) runs under valgrind.
joins=(
  "join_mask|web_568x320|mask|mp4|3"
  "join_prores_sound|cutout_prores_568x320|cutout|mov|3"
  "join_vp9_sound|cutout_vp9_sound_426x240|cutout|webm|2"
  "join_composite_sound|composite_568x320|composite|mp4|3"
)
[ -f "$work/background.jpg" ] ||
  ffmpeg -nostdin -v error -y -f lavfi -i "testsrc2=size=333x500" -frames:v 1 "$work/background.jpg"
[ -f "$work/background_turned.jpg" ] || /usr/bin/python3 "$root/tools/fixtures/add_exif_orientation.py" \
  "$work/background.jpg" "$work/background_turned.jpg" 6

make_clip() {
  local name=$1 size=$2 frames=$3 encoder=$4 sound=$5
  [ -f "$work/$name.mp4" ] && return 0
  local audio=()
  [ -n "$sound" ] && audio=(-f lavfi -t 0.2 -i "sine=frequency=440:sample_rate=48000" -c:a aac)
  # shellcheck disable=SC2086
  ffmpeg -nostdin -v error -y -f lavfi -i "testsrc2=size=$size:rate=25" "${audio[@]:0:6}" \
    -frames:v "$frames" $encoder "${audio[@]:6}" "$work/$name.part.mp4"
  mv "$work/$name.part.mp4" "$work/$name.mp4"
}

# Runs the program with the given arguments under valgrind; the run must end with DONE and
# valgrind must find nothing.
under_valgrind() {
  local name=$1 log="$work/$1.log"
  shift
  if LD_PRELOAD="$work/timer_stub.so" valgrind --quiet --error-exitcode=99 --num-callers=40 \
    --leak-check=full --errors-for-leak-kinds=definite --show-leak-kinds=definite \
    --suppressions="$root/tools/memcheck/alphacut.supp" \
    "$program" "$@" >"$log" 2>&1 && [ "$(tail -n 1 "$log")" = DONE ]; then
    echo "memcheck: $name clean"
  else
    echo "memcheck: $name FAILED" >&2
    cat "$log" >&2
    return 1
  fi
}

check_clip() {
  local name=$1 extra=$2 cutout=$3
  local output=("$work/$name.mask.mp4" --model-path "$work/mean.onnx")
  [ -n "$cutout" ] &&
    output=("$work/$name.cutout.$cutout" --model-path "$work/mean_fgr.onnx" --output-kind cutout)
  [ "$cutout" = mp4 ] &&
    output=("$work/$name.composite.mp4" --model-path "$work/mean_fgr.onnx" --output-kind composite)
  extra=${extra//BACKGROUND/$work/background.jpg}
  extra=${extra//TURNED/$work/background_turned.jpg}
  # shellcheck disable=SC2086
  under_valgrind "$name" "$work/$name.mp4" "${output[@]}" $extra
}

check_join() {
  local name=$1 clip=$2 kind=$3 extension=$4 count=$5
  local log="$work/$name.log" model="$work/mean_fgr.onnx" sound=(--audio-from "$work/$clip.mp4")
  if [ "$kind" = mask ]; then
    model="$work/mean.onnx"
    sound=()
  fi
  local pieces=() k
  for k in $(seq "$count" -1 1); do
    pieces+=("$work/$name.piece-$k.$extension")
    if ! "$program" "$work/$clip.mp4" "${pieces[-1]}" --model-path "$model" \
      --output-kind "$kind" --segment "$k/$count" >"$log" 2>&1; then
      echo "memcheck: $name FAILED (piece $k/$count)" >&2
      cat "$log" >&2
      return 1
    fi
  done
  rm -f "$work/$name.joined.$extension"
  under_valgrind "$name" --join "$work/$name.joined.$extension" "${sound[@]}" "${pieces[@]}"
}

for entry in "${clips[@]}"; do
  IFS='|' read -r name size frames encoder _ _ sound <<<"$entry"
  make_clip "$name" "$size" "$frames" "$encoder" "$sound"
done

pids=()
names=()
for entry in "${clips[@]}"; do
  IFS='|' read -r name _ _ _ extra cutout _ <<<"$entry"
  check_clip "$name" "$extra" "$cutout" &
  pids+=($!)
  names+=("$name")
done
for entry in "${joins[@]}"; do
  IFS='|' read -r name clip kind extension count <<<"$entry"
  check_join "$name" "$clip" "$kind" "$extension" "$count" &
  pids+=($!)
  names+=("$name")
done
failed=0
for i in "${!pids[@]}"; do
  wait "${pids[$i]}" || failed=$((failed + 1))
done
total=${#pids[@]}
echo "memcheck: $((total - failed)) passed, $failed failed"
[ "$failed" -eq 0 ]
