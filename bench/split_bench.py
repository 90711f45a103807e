#!/usr/bin/env python3
"""A long clip split into pieces against one run over the whole clip, on this one machine.

Makes a clip with ffmpeg (H.264, 30000/1001 fps, moving content; SECONDS long at SIZE), runs
alphacut over the whole clip, then for each N in --pieces runs the N pieces (--segment K/N) one
after another and joins them (--join). It prints, per N: each piece's time, the warm-up overhead
per piece (a piece's time less its frames' share of the whole run's time), the join's time, and
the projected wall time on N machines (slowest piece + join) against the whole run, with the
speed-up that gives.

It also measures how close the pieces' first masks come to the whole run's after the warm-up:
for every piece after the first, the mean and the largest absolute difference of the mask's luma
against the whole run's frame at the same index, for the piece's first frame and for the frames
1, 5 and 25 after it. With a real RVM network these are the tolerance the docs state; with the
small test models they are 0 up to the coding.

usage: split_bench.py BUILD_DIR MODEL [--seconds 60] [--size 1920x1080] [--ratio 0.25]
                      [--pieces 2,4,8] [--work DIR]
"""
import argparse
import os
import subprocess
import sys
import tempfile
import time


def make_clip(path, width, height, seconds):
    if os.path.exists(path):
        return
    subprocess.run(["ffmpeg", "-nostdin", "-v", "error", "-y", "-f", "lavfi", "-i",
                    f"testsrc2=size={width}x{height}:rate=30000/1001", "-t", str(seconds),
                    "-c:v", "libx264", "-preset", "veryfast", "-pix_fmt", "yuv420p", path],
                   check=True)


def timed(argv):
    start = time.monotonic()
    done = subprocess.run(argv, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    elapsed = time.monotonic() - start
    if done.returncode != 0:
        sys.exit(f"failed: {' '.join(argv)}\n{done.stderr}")
    return elapsed


def luma_frames(path, width, height):
    raw = subprocess.run(["ffmpeg", "-nostdin", "-v", "error", "-i", path, "-fps_mode",
                          "passthrough", "-f", "rawvideo", "-pix_fmt", "gray", "-"],
                         check=True, capture_output=True).stdout
    size = width * height
    return [raw[at:at + size] for at in range(0, len(raw) - size + 1, size)]


def difference(a, b):
    diffs = [abs(x - y) for x, y in zip(a, b)]
    return sum(diffs) / len(diffs), max(diffs)


def boundaries(frames, count):
    return [(frames * (k - 1) // count, frames * k // count) for k in range(1, count + 1)]


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("build")
    parser.add_argument("model")
    parser.add_argument("--seconds", type=float, default=60)
    parser.add_argument("--size", default="1920x1080")
    parser.add_argument("--ratio", default="0.25")
    parser.add_argument("--pieces", default="2,4,8")
    parser.add_argument("--work", default=None)
    args = parser.parse_args()
    alphacut = os.path.join(args.build, "src", "alphacut")
    width, height = (int(v) for v in args.size.split("x"))
    work = args.work or tempfile.mkdtemp(prefix="split-bench-")
    os.makedirs(work, exist_ok=True)
    clip = os.path.join(work, f"clip_{args.size}_{args.seconds:g}s.mp4")
    make_clip(clip, width, height, args.seconds)
    common = ["--model-path", args.model, "--downsample-ratio", args.ratio]

    whole_path = os.path.join(work, "whole.mp4")
    whole_time = timed([alphacut, clip, whole_path] + common)
    whole = luma_frames(whole_path, width, height)
    frames = len(whole)
    print(f"clip {args.size}, {args.seconds:g} s, {frames} frames; model {args.model}")
    print(f"whole run: {whole_time:.1f} s ({frames / whole_time:.2f} frames/s)")

    for count in (int(n) for n in args.pieces.split(",")):
        pieces, times = [], []
        for k in range(1, count + 1):
            piece = os.path.join(work, f"piece-{k}-of-{count}.mp4")
            times.append(timed([alphacut, clip, piece] + common + ["--segment", f"{k}/{count}"]))
            pieces.append(piece)
        joined = os.path.join(work, f"joined-{count}.mp4")
        join_time = timed([alphacut, "--join", joined] + pieces)
        print(f"\nN = {count}")
        for k, ((first, end), spent) in enumerate(zip(boundaries(frames, count), times), 1):
            share = whole_time * (end - first) / frames
            print(f"  piece {k}: frames {first}-{end - 1}, {spent:.1f} s, "
                  f"warm-up and start-up overhead {spent - share:+.1f} s")
        projected = max(times) + join_time
        print(f"  join: {join_time:.2f} s")
        print(f"  projected on {count} machines: {projected:.1f} s "
              f"(whole run {whole_time:.1f} s, speed-up {whole_time / projected:.2f}x)")
        for k, (first, _) in enumerate(boundaries(frames, count)[1:], 2):
            masks = luma_frames(pieces[k - 1], width, height)
            shown = []
            for after in (0, 1, 5, 25):
                if after < len(masks) and first + after < frames:
                    mean, worst = difference(masks[after], whole[first + after])
                    shown.append(f"+{after}: mean {mean:.2f} max {worst}")
            print(f"  piece {k} masks against the whole run: " + "; ".join(shown))


if __name__ == "__main__":
    main()
