#!/usr/bin/env bash
# Writes the seeds of the piece-note and join-piece fuzzers from real pieces of each kind (a mask,
# a composite with a colour and with a picture, cutouts in .mov and .webm, a cutout piece of a part
# with its sound window), notes edited as a hostile hand would, and files cut short.
#   fuzz/make_piece_seeds.sh BUILD   (BUILD holds src/alphacut and the e2e fixtures of a test run)
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
build=$(cd "$1" && pwd)
program="$build/src/alphacut"
clips="$build/fixtures/e2e"
model="$clips/models/mean_fgr.onnx"
pieces="$root/corpus/join_piece_fuzzer"
notes="$root/corpus/piece_note_fuzzer"
mkdir -p "$pieces" "$notes"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

piece() {  # name, input clip, then the run's options
  local name=$1 input=$2
  shift 2
  "$program" "$clips/$input" "$work/$name" --model-path "$model" "$@" 2>/dev/null
}
piece mask_2_of_3.mp4 bframes.mp4 --segment 2/3
piece mask_1_of_1.mp4 bframes.mp4 --segment 1/1
piece composite_2_of_2.mp4 audio_pcm.mov --output-kind composite --segment 2/2
piece composite_picture_1_of_1.mp4 bframes.mp4 --output-kind composite \
  --background "$clips/background_wide.png" --segment 1/1
piece cutout_1_of_3.mov audio_pcm.mov --output-kind cutout --segment 1/3
piece cutout_3_of_3.webm audio_opus.mp4 --output-kind cutout --segment 3/3
piece cutout_part_1_of_2.mov range_pcm.mov --output-kind cutout --segment 1/2 --start 1.1 \
  --duration 1

for file in "$work"/*; do
  name=$(basename "$file")
  ffprobe -v error -show_entries format_tags=comment -of default=nw=1:nk=1 "$file" \
    | tr -d '\n' >"$notes/${name%.*}"
  [ "$name" = cutout_part_1_of_2.mov ] || cp "$file" "$pieces/${name%.*}"
done
head -c 3000 "$work/mask_1_of_1.mp4" >"$pieces/mask_cut_short"
head -c 2000 "$work/cutout_3_of_3.webm" >"$pieces/webm_cut_short"

# Notes edited in place, keeping their length so that the files stay whole.
python3 - "$work" "$pieces" "$notes" <<'PY'
import pathlib, sys
work, pieces, notes = (pathlib.Path(p) for p in sys.argv[1:])
def edit(source, old, new, name):
    assert len(old) == len(new)
    data = (work / source).read_bytes()
    assert old in data, (source, old)
    (pieces / name).write_bytes(data.replace(old, new, 1))
edit("mask_2_of_3.mp4", b"piece 2/3", b"piece 1/3", "mask_relabelled_first")
edit("mask_1_of_1.mp4", b"frames 0-20", b"frames 1-20", "mask_not_from_zero")
edit("mask_1_of_1.mp4", b"kind=mask,", b"kind=ma,sk", "mask_kind_garbled")
edit("composite_2_of_2.mp4", b"kind=composite", b"kind=cutout,,,", "composite_as_cutout")
note = (notes / "cutout_part_1_of_2").read_text()
variants = {
    "older_identity": note.replace(note.split("; input ")[1].split(";")[0], "289798:db65633935e407ce"),
    "sound_from_negative": note.replace("sound-from=28/25", "sound-from=-28/25"),
    "sound_length_zero": note.replace("sound-length=980000000/1000000000", "sound-length=0/1"),
    "sound_overflow": note.replace("sound-from=28/25", "sound-from=9223372036854775807/1"),
    "frames_overflow": note.replace("of 75", "of 99999999999999999999"),
    "mask_with_sound": note.replace("kind=cutout", "kind=mask"),
    "option_twice": note + ",start-ns=5",
}
for name, text in variants.items():
    (notes / name).write_text(text)
PY
