#!/usr/bin/env python3
"""End-to-end benchmark: alphacut against the model alone, on generated clips.

For each model and size it makes a clip with ffmpeg (H.264, 30000/1001 fps, moving content), then
runs, in pairs, the model-only program (fastest configuration) over as many frames as the clip has
and alphacut over the clip. The two of a pair run back to back, in alternating order from one round
to the next, so that the machine's drift over a round cancels in the pair's ratio. It prints
frames/s and ms/frame (medians over the rounds), the median of the pairs' ratios (alphacut fps over
model fps) and the peak resident memory of both. Five rounds by default: on a machine whose speed
drifts, a change stays only if the median of at least five pairs says so. Models that are absent are skipped.

By default (--kinds mask,mov,webm,comp) it also runs the cutout output (--output-kind cutout into
.mov, ProRes 4444, and into .webm, VP9) and the composite (--output-kind composite over the default
green, H.264) in the same rounds, and prints each kind's ratio to the model alone and to the mask
run of the same round. The kind "pic" is the composite over a 4000x3000 JPEG (made once), which
adds the picture's decoding and scaling before the first frame.

Where the model's ends are recognised alphacut runs the network at its working resolution and
computes the full-size ends itself. Two more kinds show that split against the whole graph:
"whole" is the mask run with ALPHACUT_WHOLE_GRAPH=1 (the whole model file, as before the split),
and "cut" is the model-only program over the cut network alone (--network cut, fastest
configuration); for "cut" it also prints the ends' time per frame (head and fused tail, measured in
the same program), e.g. --kinds mask,whole,cut,mov,webm.

Where the cut network splits in two (its encoder, which does not read the recurrent state, a frame
ahead of its decoder, each in a session of its own), "one" is the mask run with
ALPHACUT_ONE_SESSION=1 (the cut network in one session, as before the stages), e.g.
--kinds mask,one.

With --long-seconds L it also runs alphacut once over a clip L seconds long for each model and size
and prints the peak resident memory of both lengths: memory must not grow with the clip's length.

--jobs N|auto and --threads N are given to every alphacut run.

With --lanes-table it measures lanes instead: for each model, size and clip length
(--lane-seconds, 5, 10, 30 and 60 s by default) it runs the mask over the clip in each number of
lanes of --lanes (1, 2, 3, 4 and 8 by default, never more than the budget), in rounds that
alternate the order, and prints the median wall time, the speed-up over one lane and the lanes
"--jobs auto" picks, so that where lanes stop paying can be read off and the constants in
src/lanes/lane_plan.h set from it. Take it on a quiet machine only.

usage: run_bench.py BUILD_DIR MODELS_DIR [--seconds S] [--rounds R] [--sizes 1920x1080@0.25,...]
                    [--models a.onnx,...] [--kinds mask,mov,webm,comp,pic] [--long-seconds L]
                    [--jobs N|auto] [--threads N]
                    [--lanes-table [--lanes 1,2,4] [--lane-seconds 5,10,30,60]]
"""
import argparse
import os
import statistics
import subprocess
import sys
import tempfile
import time

DEFAULT_SIZES = "1920x1080@0.25,1280x720@0.375,3840x2160@0.125"
# Output kinds: the mask, the cutout into each of its containers, and the composite over a colour
# and over a picture (BACKGROUND stands for the picture's path).
KIND_ARGS = {
    "mask": ("mask.mp4", [], {}),
    "whole": ("mask_whole.mp4", [], {"ALPHACUT_WHOLE_GRAPH": "1"}),
    "one": ("mask_one.mp4", [], {"ALPHACUT_ONE_SESSION": "1"}),
    "mov": ("cutout.mov", ["--output-kind", "cutout"], {}),
    "webm": ("cutout.webm", ["--output-kind", "cutout"], {}),
    "comp": ("composite.mp4", ["--output-kind", "composite"], {}),
    "pic": ("picture.mp4", ["--output-kind", "composite", "--background", "BACKGROUND"], {}),
}


def make_background(path):
    if os.path.exists(path):
        return
    subprocess.run(
        ["ffmpeg", "-nostdin", "-v", "error", "-y", "-f", "lavfi", "-i",
         "testsrc2=size=4000x3000", "-frames:v", "1", "-q:v", "3", path], check=True)


def make_clip(path, width, height, seconds):
    if os.path.exists(path):
        return
    subprocess.run(
        ["ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i",
         f"testsrc2=size={width}x{height}:rate=30000/1001:duration={seconds}",
         "-c:v", "libx264", "-preset", "veryfast", "-pix_fmt", "yuv420p", path],
        check=True)


def count_frames(path):
    out = subprocess.run(
        ["ffprobe", "-v", "error", "-select_streams", "v:0", "-count_packets",
         "-show_entries", "stream=nb_read_packets", "-of", "csv=p=0", path],
        check=True, capture_output=True, text=True).stdout
    return int(out.strip())


def timed_run(command, env=None):
    """Runs a command (with `env` added to the environment); returns (wall seconds, peak RSS in
    MiB, stdout)."""
    # Output goes to files: a pipe nobody reads while waiting would stall a long run once full.
    with tempfile.TemporaryFile("w+") as out, tempfile.TemporaryFile("w+") as err:
        start = time.monotonic()
        proc = subprocess.Popen(command, stdout=out, stderr=err, text=True,
                                env=dict(os.environ, **(env or {})))
        _, status, usage = os.wait4(proc.pid, 0)
        wall = time.monotonic() - start
        out.seek(0)
        err.seek(0)
        stdout, stderr = out.read(), err.read()
    code = os.waitstatus_to_exitcode(status)
    if code != 0:
        sys.exit(f"command failed ({code}): {' '.join(command)}\n{stderr}")
    return wall, usage.ru_maxrss / 1024.0, stdout


def auto_lanes_chosen(alphacut, clip, model, ratio, out_dir, threads):
    """The lanes "--jobs auto" picks for the clip, from the run's INFO line (1 without one)."""
    extra = ["--threads", str(threads)] if threads else []
    with tempfile.TemporaryFile("w+") as err:
        subprocess.run([alphacut, clip, os.path.join(out_dir, "auto.mp4"), "--model-path", model,
                        "--downsample-ratio", ratio, "--jobs", "auto"] + extra,
                       stderr=err, stdout=subprocess.DEVNULL, check=True)
        err.seek(0)
        for line in err.read().splitlines():
            if line.startswith("INFO: Running ") and line.endswith(" lanes"):
                return int(line.split()[2])
    return 1


def lanes_table(args, alphacut, clips):
    """Lanes x clip length x size: median wall seconds of the mask run in each number of lanes."""
    budget = args.threads or len(os.sched_getaffinity(0))
    lane_counts = [n for n in (int(v) for v in args.lanes.split(",")) if n <= budget]
    rows = []
    for model_name in args.models.split(","):
        model = os.path.join(args.models_dir, model_name)
        if not os.path.exists(model):
            print(f"skip {model_name}: not found")
            continue
        for size in args.sizes.split(","):
            dims, ratio = size.split("@")
            width, height = (int(v) for v in dims.split("x"))
            for seconds in (float(v) for v in args.lane_seconds.split(",")):
                clip = os.path.join(clips, f"clip_{width}x{height}_{seconds:g}s.mp4")
                make_clip(clip, width, height, seconds)
                walls = {n: [] for n in lane_counts}
                with tempfile.TemporaryDirectory() as out_dir:
                    for round_index in range(args.rounds):
                        order = lane_counts if round_index % 2 == 0 else lane_counts[::-1]
                        for lanes in order:
                            extra = ["--jobs", str(lanes)]
                            if args.threads:
                                extra += ["--threads", str(args.threads)]
                            wall, _, _ = timed_run(
                                [alphacut, clip, os.path.join(out_dir, "lanes.mp4"),
                                 "--model-path", model, "--downsample-ratio", ratio] + extra)
                            walls[lanes].append(wall)
                    chosen = auto_lanes_chosen(alphacut, clip, model, ratio, out_dir,
                                               args.threads)
                medians = {n: statistics.median(w) for n, w in walls.items()}
                rows.append((model_name, f"{width}x{height}", seconds, medians, chosen))
    print(f"{'model':<20} {'size':<10} {'s':>4} " +
          " ".join(f"{f'{n} lane(s)':>14}" for n in lane_counts) + f" {'auto':>5}")
    for model_name, size, seconds, medians, chosen in rows:
        one = medians.get(1)
        cells = []
        for n in lane_counts:
            speed_up = f"x{one / medians[n]:.2f}" if one else ""
            cells.append(f"{medians[n]:7.1f}s {speed_up:>6}")
        print(f"{model_name:<20} {size:<10} {seconds:4g} " + " ".join(cells) + f" {chosen:>5}")


def model_only_fields(stdout):
    return dict(item.split("=") for item in stdout.split())


def parse_model_only(stdout):
    return float(model_only_fields(stdout)["fps"])


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("build_dir")
    parser.add_argument("models_dir")
    parser.add_argument("--seconds", type=float, default=10.0)
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--sizes", default=DEFAULT_SIZES)
    parser.add_argument("--models", default="rvm_arch_fp32.onnx,rvm_arch_fp16.onnx")
    parser.add_argument("--kinds", default="mask,mov,webm,comp")
    parser.add_argument("--long-seconds", type=float, default=0.0)
    parser.add_argument("--jobs", default=None, help="N or auto, for every alphacut run")
    parser.add_argument("--threads", type=int, default=None, help="for every alphacut run")
    parser.add_argument("--lanes-table", action="store_true")
    parser.add_argument("--lanes", default="1,2,3,4,8")
    parser.add_argument("--lane-seconds", default="5,10,30,60")
    args = parser.parse_args()
    kinds = args.kinds.split(",")

    alphacut = os.path.join(args.build_dir, "src", "alphacut")
    model_only = os.path.join(args.build_dir, "bench", "model_only", "bench_model_only")
    clips = os.path.join(args.build_dir, "bench-clips")
    os.makedirs(clips, exist_ok=True)
    background = os.path.join(clips, "background_4000x3000.jpg")
    if "pic" in kinds:
        make_background(background)
    if args.lanes_table:
        lanes_table(args, alphacut, clips)
        return
    run_options = []
    if args.jobs:
        run_options += ["--jobs", args.jobs]
    if args.threads:
        run_options += ["--threads", str(args.threads)]

    rows = []
    lengths = []
    ends = []
    for model_name in args.models.split(","):
        model = os.path.join(args.models_dir, model_name)
        if not os.path.exists(model):
            print(f"skip {model_name}: not found")
            continue
        for size in args.sizes.split(","):
            dims, ratio = size.split("@")
            width, height = (int(v) for v in dims.split("x"))
            clip = os.path.join(clips, f"clip_{width}x{height}_{args.seconds:g}s.mp4")
            make_clip(clip, width, height, args.seconds)
            frames = count_frames(clip)
            model_fps, model_rss = [], 0.0
            kind_fps = {kind: [] for kind in kinds}
            kind_ratios = {kind: [] for kind in kinds}
            kind_to_mask = {kind: [] for kind in kinds}
            kind_rss = {kind: 0.0 for kind in kinds}
            ends_ms = []
            with tempfile.TemporaryDirectory() as out_dir:

                def run_model_only():
                    _, rss, out = timed_run(
                        [model_only, "--model", model, "--width", str(width), "--height",
                         str(height), "--ratio", ratio, "--frames", str(frames),
                         "--config", "fastest"])
                    return parse_model_only(out), rss

                def run_cut_network():
                    _, rss, out = timed_run(
                        [model_only, "--model", model, "--width", str(width), "--height",
                         str(height), "--ratio", ratio, "--frames", str(frames),
                         "--config", "fastest", "--network", "cut"])
                    fields = model_only_fields(out)
                    ends_ms.append(float(fields["head_ms"]) + float(fields["tail_ms"]))
                    return float(fields["fps"]), rss

                def run_alphacut(kind):
                    if kind == "cut":
                        return run_cut_network()
                    name, extra, env = KIND_ARGS[kind]
                    extra = [background if arg == "BACKGROUND" else arg for arg in extra]
                    wall, rss, _ = timed_run(
                        [alphacut, clip, os.path.join(out_dir, name), "--model-path", model,
                         "--downsample-ratio", ratio] + extra + run_options, env)
                    return frames / wall, rss

                for round_index in range(args.rounds):
                    order = ["model"] + kinds
                    if round_index % 2 == 1:
                        order.reverse()
                    results = {}
                    for what in order:
                        results[what] = run_model_only() if what == "model" else run_alphacut(what)
                    m_fps, m_rss = results["model"]
                    model_fps.append(m_fps)
                    model_rss = max(model_rss, m_rss)
                    for kind in kinds:
                        e_fps, e_rss = results[kind]
                        kind_fps[kind].append(e_fps)
                        kind_ratios[kind].append(e_fps / m_fps)
                        if "mask" in results:
                            kind_to_mask[kind].append(e_fps / results["mask"][0])
                        kind_rss[kind] = max(kind_rss[kind], e_rss)
                long_rss = None
                if args.long_seconds > 0:
                    long_clip = os.path.join(
                        clips, f"clip_{width}x{height}_{args.long_seconds:g}s.mp4")
                    make_clip(long_clip, width, height, args.long_seconds)
                    _, long_rss, _ = timed_run(
                        [alphacut, long_clip, os.path.join(out_dir, "long.mp4"), "--model-path",
                         model, "--downsample-ratio", ratio] + run_options)
            m = statistics.median(model_fps)
            for kind in kinds:
                to_mask = statistics.median(kind_to_mask[kind]) if kind_to_mask[kind] else None
                rows.append((model_name, f"{width}x{height}", ratio, kind, m,
                             statistics.median(kind_fps[kind]),
                             statistics.median(kind_ratios[kind]), to_mask, kind_rss[kind],
                             model_rss))
            if ends_ms:
                ends.append((model_name, f"{width}x{height}", ratio, statistics.median(ends_ms)))
            if long_rss is not None:
                lengths.append((model_name, f"{width}x{height}", ratio, kind_rss[kinds[0]],
                                long_rss))

    print(f"{'model':<20} {'size':<10} {'ratio':<6} {'kind':<5} {'model fps':>9} {'model ms':>9} "
          f"{'e2e fps':>8} {'e2e ms':>8} {'ratio':>6} {'/mask':>6} {'e2e MB':>7} {'model MB':>8}")
    for model_name, size, ratio, kind, m, e, pair_ratio, to_mask, e_rss, m_rss in rows:
        mask_text = f"{to_mask:6.3f}" if to_mask is not None else f"{'-':>6}"
        print(f"{model_name:<20} {size:<10} {ratio:<6} {kind:<5} {m:9.2f} {1000 / m:9.1f} "
              f"{e:8.2f} {1000 / e:8.1f} {pair_ratio:6.3f} {mask_text} {e_rss:7.0f} {m_rss:8.0f}")
    if ends:
        print()
        print(f"{'model':<20} {'size':<10} {'ratio':<6} {'ends ms':>8}  (head + fused tail, "
              "beside the cut network's ms)")
        for model_name, size, ratio, ms in ends:
            print(f"{model_name:<20} {size:<10} {ratio:<6} {ms:8.2f}")
    if lengths:
        print()
        print(f"{'model':<20} {'size':<10} {'ratio':<6} "
              f"{f'MB {args.seconds:g} s':>9} {f'MB {args.long_seconds:g} s':>9}")
        for model_name, size, ratio, short_rss, long_rss in lengths:
            print(f"{model_name:<20} {size:<10} {ratio:<6} {short_rss:9.0f} {long_rss:9.0f}")


if __name__ == "__main__":
    main()
