#!/usr/bin/env python3
"""--progress human as a person sees it: on a pseudo-terminal one status line redrawn in place and
ended, before DONE, by a summary of the run; through a pipe a plain summary line at the end. The
INFO lines and DONE stay as they are. --quiet leaves DONE alone.

Usage: progress_view_test.py PROGRAM MODELS_SCRIPT WORK_DIR
"""
import os
import pty
import re
import select
import subprocess
import sys
import time

program, models_script, work = sys.argv[1:4]
os.makedirs(work, exist_ok=True)
clip = os.path.join(work, "clip.mp4")
model = os.path.join(work, "mean.onnx")
subprocess.run(["ffmpeg", "-nostdin", "-v", "error", "-y", "-f", "lavfi", "-i",
                "testsrc2=size=64x48:rate=25:duration=2", "-c:v", "libx264", "-pix_fmt",
                "yuv420p", clip], check=True)
subprocess.run(["/usr/bin/python3", models_script, "mean", model], check=True)
problems = []


def expect(condition, what, text):
    if not condition:
        problems.append(f"{what}:\n{text!r}")


def info_lines(output):
    return [f"INFO: Version 0.1.3 Arch x86_64", f'INFO: Using ONNX engine from model "{model}"',
            f'INFO: Generating segmentation mask for file "{clip}"',
            f'INFO: Writing output file "{output}"']


STATUS = r"Progress: (\d+)%, (\d+) frames?(, [\d.]+ fps)?, \d+:\d\d elapsed(, about \d+:\d\d left)?"
SUMMARY = r"Done: 50 frames in \d+:\d\d(, [\d.]+ fps)?"

# On a terminal: the child's standard error is the pseudo-terminal; what it shows is read back.
mask = os.path.join(work, "terminal.mp4")
main_fd, child_fd = pty.openpty()
child = subprocess.Popen([program, clip, mask, "--model-path", model, "--progress", "human"],
                         stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=child_fd)
os.close(child_fd)
shown = b""
deadline = time.monotonic() + 120
while time.monotonic() < deadline:
    ready, _, _ = select.select([main_fd], [], [], 1)
    if not ready:
        if child.poll() is not None:
            break
        continue
    try:
        chunk = os.read(main_fd, 65536)
    except OSError:  # the child closed its side
        break
    if not chunk:
        break
    shown += chunk
child.wait(timeout=60)
os.close(main_fd)
text = shown.decode()
expect(child.returncode == 0, "terminal run failed", text)
# The terminal turns each line feed into a carriage return and a line feed.
lines = text.replace("\r\n", "\n").split("\n")
expect(lines[:4] == info_lines(mask), "INFO lines changed", text)
expect(lines[-2:] == ["DONE", ""], "DONE is not on a line of its own at the end", text)
status = lines[4]
draws = status.split("\r")
expect(draws[0] == "" and len(draws) >= 3, "the status line is not redrawn in place", status)
for draw in draws[1:-1]:
    expect(re.fullmatch(STATUS + r"\x1b\[K", draw), "a drawn status is not the expected text", draw)
expect(draws[1].startswith("Progress: 0%, 0 frames"), "the first status is not at 0", status)
expect(re.fullmatch(SUMMARY + r"\x1b\[K", draws[-1]), "the last line does not sum the run up",
       status)
expect("PROGRESS:" not in text, "protocol lines with --progress human", text)

# Not a terminal: a plain line (every 10 seconds, and) at the end; nothing redrawn.
mask = os.path.join(work, "pipe.mp4")
piped = subprocess.run([program, clip, mask, "--model-path", model, "--progress", "human"],
                       stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=120)
lines = piped.stderr.split("\n")
expect(piped.returncode == 0, "piped run failed", piped.stderr)
expect("\r" not in piped.stderr and "\x1b" not in piped.stderr, "terminal controls in a pipe",
       piped.stderr)
expect(lines[:4] == info_lines(mask) and lines[-2:] == ["DONE", ""], "INFO or DONE changed",
       piped.stderr)
expect(all(re.fullmatch(STATUS, line) for line in lines[4:-3]) and len(lines) >= 7,
       "the piped status lines are not the expected text", piped.stderr)
expect(re.fullmatch(SUMMARY, lines[-3]), "the last line does not sum the run up", piped.stderr)

# --quiet: DONE and nothing else, on a terminal or not.
mask = os.path.join(work, "quiet.mp4")
quiet = subprocess.run([program, clip, mask, "--model-path", model, "-q"],
                       stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=120)
expect(quiet.returncode == 0 and quiet.stderr == "DONE\n" and quiet.stdout == "",
       "a quiet run wrote more than DONE", quiet.stderr)

for problem in problems:
    print(problem)
sys.exit(1 if problems else 0)
