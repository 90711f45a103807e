#!/usr/bin/env python3
"""--threads bounds the cores a whole run uses: the process's threads that are running or ready to
run (state R in /proc/PID/task/*/stat), sampled through a run, never outnumber the budget by more
than the documented slack: the three threads beside each lane's model that read, hand over and
write its frames, the one that runs a two-stage network's next encoder stage (it may overlap the
pixel work of the frame before), and one for the moment the row bands' workers start while the
model's threads wind down.

Usage: thread_budget_test.py ALPHACUT MODELS_SCRIPT WORK_DIR
"""
import os
import pathlib
import subprocess
import sys
import time


def running_threads(pid):
    count = 0
    for task in pathlib.Path(f"/proc/{pid}/task").iterdir():
        try:
            stat = (task / "stat").read_text()
        except OSError:
            continue  # the thread ended
        # The state follows the name, which is in parentheses and may hold spaces.
        if stat[stat.rindex(")") + 2] == "R":
            count += 1
    return count


def most_running(argv):
    process = subprocess.Popen(argv, stderr=subprocess.PIPE, stdout=subprocess.DEVNULL)
    most = 0
    while process.poll() is None:
        try:
            most = max(most, running_threads(process.pid))
        except OSError:
            break
        time.sleep(0.002)
    _, err = process.communicate()
    if process.returncode != 0:
        raise SystemExit(f"run failed ({process.returncode}): {' '.join(argv)}\n{err.decode()}")
    return most


def main():
    program, models_script, work = sys.argv[1], sys.argv[2], pathlib.Path(sys.argv[3])
    work.mkdir(parents=True, exist_ok=True)
    model = work / "mean.onnx"
    clip = work / "clip.mp4"
    if not model.exists():
        subprocess.run([sys.executable, models_script, "mean", str(model)], check=True)
    if not clip.exists():
        subprocess.run(["ffmpeg", "-nostdin", "-v", "error", "-y", "-f", "lavfi", "-i",
                        "testsrc2=size=568x320:rate=30:duration=4", "-c:v", "libx264", str(clip)],
                       check=True)
    available = len(os.sched_getaffinity(0))
    problems = []
    # (extra options, budget, lanes)
    cases = [(["--threads", "1"], 1, 1), (["--threads", "2"], 2, 1),
             (["--threads", "4", "--jobs", "2"], 4, 2), (["--threads", "2", "--jobs", "2"], 2, 2)]
    for extra, budget, lanes in cases:
        if budget > available:
            continue
        argv = [program, str(clip), str(work / "out.mp4"), "--model-path", str(model)] + extra
        most = most_running(argv)
        allowed = budget + 4 * lanes + 1
        print(f"{' '.join(extra)}: at most {most} running threads (allowed {allowed})")
        if most > allowed:
            problems.append(f"{' '.join(extra)}: {most} threads ran at once, more than {allowed}")
    for problem in problems:
        print(problem, file=sys.stderr)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
