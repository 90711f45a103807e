#!/usr/bin/env bash
# The packages CPack makes from this build: the .deb carries the program, ONNX Runtime, the manual
# page and the completion, declares the shared-library dependencies of its binaries, recommends
# bash-completion, names the three output kinds in its description, and its program runs over a
# small clip with the demo model once unpacked into a throw-away root; the
# .tar.gz holds the same tree.
# Usage: package_test.sh SOURCE_DIR BUILD_DIR WORK_DIR   (WORK_DIR is emptied first)
set -euo pipefail
# shellcheck source=tests/install/test_setup.sh
source "$(dirname "${BASH_SOURCE[0]}")/test_setup.sh"

cpack --config "$build_dir/CPackConfig.cmake" -G "DEB;TGZ" -B "$work/packages" \
  >"$work/cpack.log" 2>&1 || { cat "$work/cpack.log" >&2; fail "cpack failed"; }
debs=("$work"/packages/alphacut_*.deb)
tars=("$work"/packages/alphacut-*.tar.gz)
[ ${#debs[@]} -eq 1 ] && [ -f "${debs[0]}" ] || fail "expected one .deb, found: ${debs[*]}"
[ ${#tars[@]} -eq 1 ] && [ -f "${tars[0]}" ] || fail "expected one .tar.gz, found: ${tars[*]}"
deb=${debs[0]}

[ "$(dpkg-deb -f "$deb" Package)" = alphacut ] || fail "package name"
[ "$(dpkg-deb -f "$deb" Architecture)" = amd64 ] || fail "architecture"
# Dependencies as dpkg-shlibdeps found them: the FFmpeg libraries the program links, and never
# ONNX Runtime, which the package carries itself.
depends=$(dpkg-deb -f "$deb" Depends)
for library in libavcodec libavformat libavutil libswscale libxxhash0 libc6 libstdc++6; do
  [[ $depends == *"$library"* ]] || fail "Depends lacks $library: $depends"
done
[[ $depends != *onnxruntime* ]] || fail "Depends names ONNX Runtime: $depends"
# The completion works only with bash-completion; the description names every output kind.
recommends=$(dpkg-deb -f "$deb" Recommends)
[ "$recommends" = bash-completion ] || fail "Recommends: $recommends"
description=$(dpkg-deb -f "$deb" Description)
for kind in mask cutout composite; do
  [[ $description == *"$kind"* ]] || fail "the description does not name the $kind: $description"
done

root=$work/root
dpkg -x "$deb" "$root"
for file in usr/bin/alphacut usr/lib/alphacut/libonnxruntime.so.1 usr/share/doc/alphacut/copyright \
  usr/share/doc/alphacut/onnxruntime/LICENSE usr/share/doc/alphacut/onnxruntime/ThirdPartyNotices.txt \
  usr/share/man/man1/alphacut.1.gz usr/share/man/man1/alphacut-slurm.1.gz usr/bin/alphacut-slurm \
  usr/share/bash-completion/completions/alphacut usr/share/bash-completion/completions/alphacut-slurm; do
  [ -f "$root/$file" ] || fail "$file is not in the package"
done

# The archive holds the same files, under its own top directory.
deb_files=$(cd "$root/usr" && find . -type f | sort)
tar_files=$(tar -tzf "${tars[0]}" | grep -v '/$' | sed 's:^[^/]*/:./:' | sort)
[ "$deb_files" = "$tar_files" ] || fail "the .tar.gz and the .deb differ: $(diff <(echo "$deb_files") <(echo "$tar_files"))"

# A small clip and the demo model.
ffmpeg -nostdin -loglevel error -y -f lavfi -i "testsrc2=size=160x96:rate=25" -frames:v 10 \
  -c:v libx264 -pix_fmt yuv420p "$work/clip.mp4"
/usr/bin/python3 "$source_dir/tools/models/rvm_models.py" demo "$work/model.onnx"

program=$root/usr/bin/alphacut
env -u LD_LIBRARY_PATH LD_TRACE_LOADED_OBJECTS=1 "$program" >"$work/libraries.txt"
grep -q "libonnxruntime.so.1 => $root/usr/bin/../lib/alphacut/libonnxruntime.so.1" \
  "$work/libraries.txt" || { cat "$work/libraries.txt" >&2; fail "ONNX Runtime not from the package"; }
(cd "$work" && env -u LD_LIBRARY_PATH "$program" clip.mp4 mask.mp4 --model-path model.onnx \
  >run.out 2>run.err) || { cat "$work/run.err" >&2; fail "the packaged program failed"; }
tail -n 1 "$work/run.err" | grep -qx DONE || { cat "$work/run.err" >&2; fail "no DONE"; }
frames=$(ffprobe -v error -count_frames -select_streams v:0 -show_entries stream=nb_read_frames \
  -of csv=p=0 "$work/mask.mp4")
[ "$frames" = 10 ] || fail "the mask has $frames frames, not 10"
echo "package: $(basename "$deb") depends on: $depends"
