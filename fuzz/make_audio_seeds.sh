#!/usr/bin/env bash
# Writes the seed corpus of the sound pre-pass fuzzer: tiny videos with sound the cutout writer
# copies (AAC, PCM, Opus), one it leaves out (MP3) or encodes again, and damaged copies (cut
# short, bytes flipped). The first byte of each seed picks the container rules (0: .mov, 1: .webm;
# 2 added: other sound encoded again).
set -euo pipefail
out="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)/corpus/audio_prepass_fuzzer"
mkdir -p "$out"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
make() {  # name, container byte, extension, audio encoder arguments
  ffmpeg -v error -y -f lavfi -i color=size=16x16:rate=5:duration=0.4 \
    -f lavfi -i sine=frequency=440:sample_rate=8000:duration=0.4 \
    -c:v libx264 -preset ultrafast -pix_fmt yuv420p $4 -shortest "$work/$1.$3"
  { printf "\\x$2"; cat "$work/$1.$3"; } >"$out/$1"
}
make aac_mov 00 mp4 "-c:a aac -b:a 16k"
make pcm_mov 00 mov "-c:a pcm_s16le"
make mp3_left_out 00 mp4 "-c:a libmp3lame -b:a 32k -ar 44100"
make opus_webm 01 mp4 "-c:a libopus -b:a 8k -ar 48000"
make mp3_reencoded_webm 03 mp4 "-c:a libmp3lame -b:a 32k -ar 44100"
head -c 1500 "$out/aac_mov" >"$out/aac_cut_short"
python3 - "$out/pcm_mov" "$out/pcm_flipped" <<'PY'
import sys
data = bytearray(open(sys.argv[1], "rb").read())
for i in range(len(data) // 2, len(data), 97):
    data[i] ^= 0x5A
open(sys.argv[2], "wb").write(bytes(data))
PY
