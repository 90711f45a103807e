#!/usr/bin/env bash
# alphacut-slurm on a one-node Slurm cluster of the test's own: a short clip split into pieces by
# an array job, joined by a dependent job, against a whole run of the same clip. The paths hold a
# space, a quote and a dollar sign, so a path spliced into a shell string anywhere fails the test;
# the outputs' names hold "%" patterns, which Slurm would expand in a log path. A
# piece made to fail leaves its join cancelled, not pending, and its log where the script says.
# usage: slurm_test.sh SOURCE_DIR BUILD_DIR
set -uo pipefail
source_dir=$(cd "$1" && pwd)
build_dir=$(cd "$2" && pwd)
source "$source_dir/tests/scaleout/slurm_cluster.sh"

if ! slurm_commands_present; then
  echo "SKIP: Slurm and munge are not installed (tools/setup.sh installs slurmctld, slurmd," \
    "slurm-client and munge)"
  exit "$kSkipStatus"
fi

fail() {
  echo "FAIL: $*" >&2
  show_logs
  exit 1
}

trap stop_cluster EXIT
start_cluster "$build_dir/scratch/slurm" || fail "the cluster did not start"

work="$cluster_dir/it's a \$HOME"
mkdir -p "$work"
ffmpeg -nostdin -v error -y -f lavfi -i testsrc2=size=64x48:rate=25 -frames:v 23 -c:v libx264 \
  -bf 2 -pix_fmt yuv420p "$work/clip one.mp4" || fail "could not make the clip"
/usr/bin/python3 "$source_dir/tools/models/rvm_models.py" mean "$work/mean model.onnx" ||
  fail "could not make the model"
alphacut=$build_dir/src/alphacut
"$alphacut" "$work/clip one.mp4" "$work/whole.mp4" --model-path "$work/mean model.onnx" \
  2>/dev/null || fail "the whole run failed"

# A cutout with sound too: its pieces are .mov files, and the join takes the input's sound.
ffmpeg -nostdin -v error -y -f lavfi -i testsrc2=size=64x48:rate=25 -f lavfi -t 0.8 \
  -i sine=frequency=440:sample_rate=48000 -frames:v 20 -c:v libx264 -pix_fmt yuv420p -c:a aac \
  "$work/clip two.mp4" || fail "could not make the clip with sound"
/usr/bin/python3 "$source_dir/tools/models/rvm_models.py" mean_fgr "$work/fgr model.onnx" ||
  fail "could not make the cutout model"
"$alphacut" "$work/clip two.mp4" "$work/whole cut.mov" --model-path "$work/fgr model.onnx" \
  --output-kind cutout 2>/dev/null || fail "the whole cutout run failed"

mask_name='joined 100%j mask.mp4'
submitted=$(cd "$work" && ALPHACUT=$alphacut "$source_dir/packaging/slurm/alphacut-slurm" \
  "clip one.mp4" "$mask_name" --model-path "mean model.onnx" --pieces 3 \
  --cpus-per-piece 1 --downsample-ratio 0.5) || fail "submission failed"
echo "$submitted"
piece_job=$(sed -n 's/^pieces job //p' <<<"$submitted")
join_job=$(sed -n 's/^join job //p' <<<"$submitted")
pieces_folder=$(sed -n 's/^work folder //p' <<<"$submitted")
[ -n "$piece_job" ] && [ -n "$join_job" ] || fail "no job ids printed"
cutout_submitted=$(cd "$work" && ALPHACUT=$alphacut "$source_dir/packaging/slurm/alphacut-slurm" \
  "clip two.mp4" "joined %a%A cut.mov" --model-path "fgr model.onnx" --pieces 2 \
  --cpus-per-piece 1 --output-kind cutout) || fail "cutout submission failed"
echo "$cutout_submitted"
cutout_pieces=$(sed -n 's/^pieces job //p' <<<"$cutout_submitted")
cutout_join=$(sed -n 's/^join job //p' <<<"$cutout_submitted")
[ -n "$cutout_pieces" ] && [ -n "$cutout_join" ] || fail "no cutout job ids printed"
# The real program, except that piece 2 fails once it runs on the cluster (the check passes).
printf '#!/bin/sh\nif [ "${SLURM_ARRAY_TASK_ID:-}" = 2 ]; then\n  echo "Error: piece 2 made to fail" >&2\n  exit 1\nfi\nexec %q "$@"\n' \
  "$alphacut" >"$work/failing alphacut"
chmod +x "$work/failing alphacut"
failing_submitted=$(cd "$work" && ALPHACUT="$work/failing alphacut" \
  "$source_dir/packaging/slurm/alphacut-slurm" "clip one.mp4" "failing.mp4" \
  --model-path "mean model.onnx" --pieces 2 --cpus-per-piece 1) || fail "submission failed"
echo "$failing_submitted"
failing_pieces=$(sed -n 's/^pieces job //p' <<<"$failing_submitted")
failing_join=$(sed -n 's/^join job //p' <<<"$failing_submitted")
[ -n "$failing_pieces" ] && [ -n "$failing_join" ] || fail "no job ids printed for the failing run"
CLUSTER_WAIT=300 wait_for_jobs "$piece_job" "$join_job" "$cutout_pieces" "$cutout_join" \
  "$failing_pieces" || fail "the jobs did not finish"
# A join left pending after its pieces failed would never leave the queue.
CLUSTER_WAIT=60 wait_for_jobs "$failing_join" || fail "the join of the failed pieces is still queued"

[[ " $(job_state "$failing_pieces") " == *" FAILED "* ]] ||
  fail "failing pieces job: $(job_state "$failing_pieces")"
[ "$(job_state "$failing_join")" = CANCELLED ] || fail "failing join job: $(job_state "$failing_join")"
read_logs=$(sed -n 's/^read the logs with: //p' <<<"$failing_submitted")
bash -c "$read_logs" | grep -qx "Error: piece 2 made to fail" ||
  fail "'$read_logs' does not show the failed piece's error"
[ ! -e "$work/failing.mp4" ] || fail "the cancelled join wrote its output"

[ "$(job_state "$piece_job")" = COMPLETED ] || fail "pieces job: $(job_state "$piece_job")"
[ "$(job_state "$join_job")" = COMPLETED ] || {
  cat "$pieces_folder"/*.log >&2
  fail "join job: $(job_state "$join_job")"
}
[ -f "$work/$mask_name" ] || fail "no joined output"
[ ! -e "$pieces_folder" ] || fail "the join left its work folder"

# The same frames at the same times as the whole run (run with the same ratio to compare).
"$alphacut" "$work/clip one.mp4" "$work/whole half.mp4" --model-path "$work/mean model.onnx" \
  --downsample-ratio 0.5 2>/dev/null || fail "the whole run failed"
times() { ffprobe -v error -select_streams v -show_entries packet=pts -of csv=p=0 "$1"; }
[ "$(times "$work/$mask_name")" = "$(times "$work/whole half.mp4")" ] ||
  fail "the joined frames' times differ from the whole run's"
[ "$(times "$work/$mask_name" | wc -l)" = 23 ] || fail "the joined output lacks frames"

[ "$(job_state "$cutout_join")" = COMPLETED ] || fail "cutout join job: $(job_state "$cutout_join")"
packets() { ffprobe -v error -show_entries packet=stream_index,pts,duration -of csv=p=0 "$1"; }
[ "$(packets "$work/joined %a%A cut.mov")" = "$(packets "$work/whole cut.mov")" ] ||
  fail "the joined cutout's pictures or sound differ from the whole run's"
# Described as the whole run's stream (codec tag and ProRes profile, depth, colour tags); only the
# measured bit rate may differ.
stream() { ffprobe -v error -select_streams v:0 -show_streams "$1" | grep -v '^bit_rate='; }
[ "$(stream "$work/joined %a%A cut.mov")" = "$(stream "$work/whole cut.mov")" ] ||
  fail "the joined cutout's stream is described otherwise than the whole run's"
echo "PASS"
