#!/usr/bin/python3
"""A long run watched from outside: usage soak_test.py PROGRAM MODEL_SCRIPT WORK_DIR [SECONDS].

Runs a 320x240 clip of SECONDS (default 25) through the program and samples the process's
resident memory (VmRSS) and its open file descriptors while it streams. Memory must stay flat
(the slope over the streaming part, in KiB per 100 frames, below a generous bound) and the number
of descriptors constant. Prints the figures for the reliability notes.
"""

import os
import subprocess
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import reliability_support as rs  # noqa: E402

RATE = 25
SAMPLE_SECONDS = 0.05
# A leak of one mask frame per frame would be about 30000 KiB per 100 frames at this size; the
# allocator's churn (a few MiB up and down over a run) stays well below this bound.
MAX_SLOPE_KIB_PER_100_FRAMES = 2048


def vm_rss_kib(pid):
    try:
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1])
    except OSError:
        return None
    return None


def open_fds(pid):
    try:
        return len(os.listdir(f"/proc/{pid}/fd"))
    except OSError:
        return None


def slope(points):
    """Least-squares slope of (x, y) points."""
    n = len(points)
    mean_x = sum(x for x, _ in points) / n
    mean_y = sum(y for _, y in points) / n
    sxx = sum((x - mean_x) ** 2 for x, _ in points)
    sxy = sum((x - mean_x) * (y - mean_y) for x, y in points)
    return sxy / sxx if sxx else 0.0


def frames_at(progress, when):
    """Frames written at monotonic time `when`, interpolated between PROGRESS lines."""
    earlier = [p for p in progress if p[0] <= when]
    later = [p for p in progress if p[0] > when]
    if not earlier or not later:
        return None
    (t0, f0), (t1, f1) = earlier[-1], later[0]
    return f0 + (f1 - f0) * (when - t0) / (t1 - t0)


TOO_SHORT = 2  # the run ended before enough samples were taken


def main(argv):
    program, model_script, work = (os.path.abspath(p) for p in argv[1:4])
    seconds = int(argv[4]) if len(argv) > 4 else 25
    os.makedirs(work, exist_ok=True)
    # A faster machine or build streams a clip sooner: lengthen the clip until the run lasts
    # long enough to be sampled.
    for _ in range(3):
        result = soak(program, model_script, work, seconds)
        if result != TOO_SHORT:
            return result
        seconds *= 4
    return 1


def soak(program, model_script, work, seconds):
    clip = rs.make_clip(os.path.join(work, f"soak_{seconds}s.mp4"), seconds, rate=RATE)
    model = rs.make_model(model_script, "mean", os.path.join(work, "mean.onnx"))
    output = os.path.join(work, "mask.mp4")

    started = time.monotonic()
    child = subprocess.Popen([program, clip, output, "--model-path", model],
                             stderr=subprocess.PIPE, text=True)
    progress = []  # (monotonic time, frames) of every PROGRESS line
    lines = []

    def follow():
        for line in child.stderr:
            lines.append(line.rstrip("\n"))
            if line.startswith("PROGRESS: "):
                progress.append((time.monotonic(), int(line.split()[-1])))

    reader = threading.Thread(target=follow)
    reader.start()
    samples = []  # (monotonic time, VmRSS KiB, open descriptors)
    while child.poll() is None:
        rss, fds = vm_rss_kib(child.pid), open_fds(child.pid)
        if rss is not None and fds is not None:
            samples.append((time.monotonic(), rss, fds))
        time.sleep(SAMPLE_SECONDS)
    reader.join()
    child.stderr.close()
    elapsed = time.monotonic() - started

    total_frames = seconds * RATE
    if child.returncode != 0 or lines[-1] != "DONE":
        print(f"soak: the run failed (status {child.returncode}):\n" + "\n".join(lines))
        return 1
    # The streaming part: between the first and the last PROGRESS line with frames, leaving out
    # the first fifth of it while the model and the encoder warm up.
    # The output file is open from the first frame on, which a PROGRESS line with frames follows.
    streaming_from = min((when for when, frames in progress if frames > 0), default=None)
    points = []
    fds_seen = set()
    for when, rss, fds in samples:
        frames = frames_at(progress, when)
        if frames is None or streaming_from is None or when < streaming_from:
            continue
        fds_seen.add(fds)
        if frames >= total_frames / 5:
            points.append((frames, rss))
    if len(points) < 10:
        print(f"soak: only {len(points)} samples while streaming; the run took {elapsed:.1f} s")
        return TOO_SHORT
    kib_per_100 = slope(points) * 100
    rss_values = [rss for _, rss in points]
    print(f"soak: {total_frames} frames in {elapsed:.1f} s, {len(points)} samples, "
          f"VmRSS {min(rss_values)}..{max(rss_values)} KiB, "
          f"slope {kib_per_100:+.1f} KiB per 100 frames, open descriptors {sorted(fds_seen)}")
    failed = False
    if kib_per_100 > MAX_SLOPE_KIB_PER_100_FRAMES:
        print(f"soak: resident memory grows by {kib_per_100:.0f} KiB per 100 frames")
        failed = True
    if len(fds_seen) != 1:
        print(f"soak: open descriptors changed while streaming: {sorted(fds_seen)}")
        failed = True
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
