#!/usr/bin/env bash
# alphacut-slurm up to its sbatch calls, with stand-ins for sbatch and scancel that record their
# arguments: the help and its agreement with the manual page and the completion, the mistakes the
# check refuses before anything is submitted, and the jobs' arguments for names with "%" and a
# space. Needs no Slurm (slurm_test.sh runs the jobs on a real cluster).
# usage: submission_test.sh SOURCE_DIR BUILD_DIR
set -uo pipefail
source_dir=$(cd "$1" && pwd)
build_dir=$(cd "$2" && pwd)
script=$source_dir/packaging/slurm/alphacut-slurm
export ALPHACUT=$build_dir/src/alphacut

fail() {
  echo "FAIL: $*" >&2
  exit 1
}

scratch=$build_dir/scratch/slurm_submission
rm -rf "$scratch"
mkdir -p "$scratch/bin" "$scratch/calls"
# sbatch keeps its arguments, one a line, in calls/sbatch-N and prints the job id 100 + N; call
# number $FAIL_SBATCH fails.
cat >"$scratch/bin/sbatch" <<'FAKE'
#!/usr/bin/env bash
calls=$(dirname "$0")/../calls
n=$(($(find "$calls" -name 'sbatch-*' | wc -l) + 1))
printf '%s\n' "$@" >"$calls/sbatch-$n"
[ "${FAIL_SBATCH:-}" != "$n" ] || exit 1
echo "$((100 + n))"
FAKE
printf '#!/bin/sh\necho "$@" >>"$(dirname "$0")/../calls/scancel"\n' >"$scratch/bin/scancel"
chmod +x "$scratch/bin/sbatch" "$scratch/bin/scancel"
export PATH="$scratch/bin:$PATH"

data="$scratch/it's 100%j \$HOME"
mkdir -p "$data"
ffmpeg -nostdin -v error -y -f lavfi -i testsrc2=size=64x48:rate=25 -frames:v 6 -c:v libx264 \
  -pix_fmt yuv420p "$data/clip.mp4" || fail "could not make the clip"
/usr/bin/python3 "$source_dir/tools/models/rvm_models.py" mean "$data/model.onnx" ||
  fail "could not make the model"
echo "not a model" >"$data/broken.onnx"

# --help: on standard output with status 0, and every option it lists is in the manual page's
# OPTIONS section and in the completion.
help=$("$script" --help 2>"$scratch/err") || fail "--help exited with $?"
[ ! -s "$scratch/err" ] || fail "--help wrote to standard error: $(cat "$scratch/err")"
# The names at the start of each option's line, up to its description.
options=$(sed -n '/^Options:$/,/^$/{s/^ *//;s/  .*//;p}' <<<"$help" |
  grep -oE '(^|[ ,])--?[a-z][a-z-]*' | tr -d ' ,')
[ "$(echo $options)" = "--model-path --pieces --cpus-per-piece --partition -h --help" ] ||
  fail "the help lists: $(echo $options)"
manual=$(sed -n '/^\.SH OPTIONS$/,/^\.SH /p' "$source_dir/docs/alphacut-slurm.1" | sed 's/\\-/-/g')
completion=$(cat "$source_dir/packaging/bash-completion/alphacut-slurm")
for option in $options; do
  grep -qE -- "(^|[ \"])$option([ \"]|$)" <<<"$manual" || fail "the manual page lacks $option"
  grep -qE -- "[ \"]$option[ \")]" <<<"$completion" || fail "the completion lacks $option"
done

# Refused before anything is submitted, with alphacut's own report and status; no work folder.
#   status|what standard error must hold|arguments (tab-separated)
while IFS='|' read -r status message arguments; do
  IFS=$'\t' read -ra words <<<"$arguments"
  rm -f "$scratch"/calls/*
  (cd "$data" && "$script" "${words[@]}" >"$scratch/out" 2>"$scratch/err")
  got=$?
  [ "$got" = "$status" ] || fail "$arguments: status $got, not $status: $(cat "$scratch/err")"
  grep -qF -- "$message" "$scratch/err" || fail "$arguments: no '$message' in: $(cat "$scratch/err")"
  [ ! -s "$scratch/out" ] || fail "$arguments: wrote $(cat "$scratch/out")"
  [ -z "$(ls "$scratch/calls")" ] || fail "$arguments: submitted something"
  [ -z "$(find "$data" -name '*.pieces-*')" ] || fail "$arguments: left a work folder"
done <<'CASES'
2|a similar argument exists: '--downsample-ratio'|clip.mp4	out.mp4	--model-path	model.onnx	--pieces	2	--downsample-ration	0.5
1|failed to initialize segmentation engine|clip.mp4	out.mp4	--model-path	broken.onnx	--pieces	2
1|--start 9 is at or past the end of the input|clip.mp4	out.mp4	--model-path	model.onnx	--pieces	2	--start	9
1|cannot split 6 frame(s) into 7 pieces|clip.mp4	out.mp4	--model-path	model.onnx	--pieces	7
2|invalid value 'red' for '--background <BACKGROUND>'|clip.mp4	out.mp4	--model-path	model.onnx	--pieces	2	--output-kind	composite	--background	red
2|--check is not for a split run|clip.mp4	out.mp4	--model-path	model.onnx	--pieces	2	--check
2|usage: alphacut-slurm|clip.mp4	out.mp4	--model-path	model.onnx
2|holds a backslash, which Slurm's log paths cannot|clip.mp4	out\x.mp4	--model-path	model.onnx	--pieces	2
CASES

# Submitted: the check passes, the logs' paths have the folders' "%" escaped from Slurm's patterns,
# and the join is cancelled if a piece fails. Options may come before the paths; a value stays
# with its option.
rm -f "$scratch"/calls/*
out=$(cd "$data" && "$script" --progress human "clip.mp4" "mask 50%j.mp4" --model-path=model.onnx \
  --pieces 3 --cpus-per-piece 2 2>"$scratch/err") || fail "submission failed: $(cat "$scratch/err")"
grep -qx 'INFO: Check passed for input ".*" with model ".*"; nothing was written' "$scratch/err" ||
  fail "no check before submitting: $(cat "$scratch/err")"
work=$(sed -n 's/^work folder //p' <<<"$out")
[ "$work" = "$(find "$data" -name 'mask 50%j.mp4.pieces-*')" ] && [ -d "$work" ] ||
  fail "work folder '$work' is not beside the output"
[ "$(sed -n 's/^pieces job //p;s/^join job //p' <<<"$out" | tr '\n' ' ')" = "101 102 " ] ||
  fail "job ids: $out"
pieces_call=$(cat "$scratch/calls/sbatch-1")
join_call=$(cat "$scratch/calls/sbatch-2")
logs=$(sed 's/%/%%/g' <<<"$work")
for option in --array=1-3 "--output=$logs/piece-%a.log" --cpus-per-task=2; do
  grep -qxF -- "$option" <<<"$pieces_call" || fail "the pieces lack $option: $pieces_call"
done
for option in --dependency=afterok:101 --kill-on-invalid-dep=yes "--output=$logs/join.log"; do
  grep -qxF -- "$option" <<<"$join_call" || fail "the join lacks $option: $join_call"
done
# Everything after the batch script is its own argument list: --progress keeps its value.
[ "$(sed -n '/^--$/,$p' <<<"$pieces_call" | tail -n 2 | tr '\n' ' ')" = "--progress human " ] ||
  fail "the pieces' options: $pieces_call"
# The command printed for the logs reads them, whatever the folder's name.
echo "piece two failed" >"$work/piece-2.log"
read_logs=$(sed -n 's/^read the logs with: //p' <<<"$out")
[ -n "$read_logs" ] || fail "no command for the logs: $out"
bash -c "$read_logs" | grep -qx "piece two failed" || fail "'$read_logs' does not read the logs"

# An option alphacut's help lists without a value is taken alone, so the path after it stays a
# path: a stand-in for alphacut with one more such option records the check's arguments.
cat >"$scratch/flagged alphacut" <<FAKE
#!/usr/bin/env bash
if [ "\$1" = --help ]; then "$ALPHACUT" --help; echo "  -y, --yes   Replace without asking"; exit; fi
printf '%s\n' "\$@" >"$scratch/calls/check"
FAKE
chmod +x "$scratch/flagged alphacut"
rm -f "$scratch"/calls/*
(cd "$data" && ALPHACUT="$scratch/flagged alphacut" "$script" --yes clip.mp4 -y out.mp4 \
  --model-path model.onnx --pieces 2 >/dev/null 2>"$scratch/err") || fail "$(cat "$scratch/err")"
[ "$(head -n 2 "$scratch/calls/check" | tr '\n' ' ')" = "--check $data/clip.mp4 " ] &&
  [ "$(tail -n 2 "$scratch/calls/check" | tr '\n' ' ')" = "--yes -y " ] ||
  fail "the check's arguments: $(cat "$scratch/calls/check")"

# A failed join submission cancels the pieces and removes the work folder.
rm -f "$scratch"/calls/*
(cd "$data" && FAIL_SBATCH=2 "$script" clip.mp4 again.mp4 --model-path model.onnx --pieces 2 \
  >/dev/null 2>"$scratch/err") && fail "a failed join submission passed"
grep -q "the pieces job 101 was cancelled" "$scratch/err" || fail "$(cat "$scratch/err")"
[ "$(cat "$scratch/calls/scancel")" = 101 ] || fail "the pieces were not cancelled"
[ -z "$(find "$data" -name 'again.mp4.pieces-*')" ] || fail "left a work folder"
rm -rf "$scratch"
echo "PASS"
