#!/usr/bin/env python3
"""Runs the commands the README shows, so that the README cannot drift from the program.

Every command of a ```sh block is either run here, in a directory with generated inputs under the
names the README uses (a 3-second 30 fps clip with sound, two copies of it in clips/, a small
stand-in model as rvm.onnx, a background picture) and with the built program as `alphacut`, or named below as one this test
leaves to another (building, installing and testing the tree itself). A command that is neither
fails the test. What the commands write is checked frame by frame.

Usage: readme_commands_test.py README PROGRAM MODELS_SCRIPT WORK_DIR
"""
import json
import os
import re
import shutil
import subprocess
import sys

readme, program, models_script, work = sys.argv[1:5]

# Commands that build, install or test the tree itself: the CI and the install tests run them.
LEFT_TO_OTHERS = ("tools/run.sh", "tools/test.sh", "tools/setup.sh", "cmake ", "cpack ", "ctest ",
                  "sudo apt install ", "CC=clang-16 ", "build-fuzz/")
# Frames each file the commands write must hold.
EXPECTED_FRAMES = {"try.mp4": 30, "cutout.mov": 90, "composite.mp4": 90, "green.mp4": 90,
                   "picture.mp4": 90, "joined.mp4": 90,
                   # Recipes
                   "green-screen.mp4": 90, "for-the-editor.mov": 90, "web.webm": 90,
                   "preview.mp4": 45, "long.mov": 90, "web-mask.mp4": 90, "again.mov": 90,
                   "masks/a.mp4": 90, "masks/b.mp4": 90,
                   # Lanes and the thread budget
                   "lanes.mp4": 90, "lanes.mov": 90, "shared/a.mp4": 90, "shared/b.mp4": 90}
# Shell commands the recipes use around the program.
SHELL_COMMANDS = ("mkdir ", "for ")


def sh_commands(text):
    commands = []
    for block in re.findall(r"^```sh\n(.*?)^```", text, re.S | re.M):
        joined = re.sub(r"\\\n\s*", "", block)
        for line in joined.split("\n"):
            line = re.sub(r"\s+#.*$", "", line).strip()
            if line:
                commands.append(line)
    return commands


def ff(*args):
    subprocess.run(["ffmpeg", "-nostdin", "-v", "error", "-y", *args], check=True, cwd=work)


def frames(name):
    probe = subprocess.run(["ffprobe", "-v", "error", "-count_frames", "-select_streams", "v:0",
                            "-show_entries", "stream=nb_read_frames", "-of", "json", name],
                           cwd=work, capture_output=True, text=True)
    streams = json.loads(probe.stdout or "{}").get("streams", [])
    return int(streams[0]["nb_read_frames"]) if streams else None


shutil.rmtree(work, ignore_errors=True)
os.makedirs(os.path.join(work, "bin"))
os.symlink(os.path.abspath(program), os.path.join(work, "bin", "alphacut"))
ff("-f", "lavfi", "-i", "testsrc2=size=160x120:rate=30:duration=3", "-f", "lavfi", "-i",
   "sine=frequency=440:sample_rate=48000:duration=3", "-c:v", "libx264", "-pix_fmt", "yuv420p",
   "-c:a", "aac", "clip.mp4")
ff("-f", "lavfi", "-i", "color=c=0x3060a0:size=320x240", "-frames:v", "1", "background.jpg")
os.makedirs(os.path.join(work, "clips"))
for name in ("a.mp4", "b.mp4"):
    shutil.copy(os.path.join(work, "clip.mp4"), os.path.join(work, "clips", name))
subprocess.run(["/usr/bin/python3", models_script, "demo", os.path.join(work, "rvm.onnx")],
               check=True)

env = dict(os.environ, PATH=os.path.join(work, "bin") + os.pathsep + os.environ["PATH"])
problems = []
ran = 0
for command in sh_commands(open(readme, encoding="utf-8").read()):
    if command.startswith(LEFT_TO_OTHERS):
        continue
    if not command.startswith(("alphacut ", "ffmpeg ") + SHELL_COMMANDS):
        problems.append(f"neither run nor left to another test: {command}")
        continue
    result = subprocess.run(["bash", "-c", command], cwd=work, env=env, capture_output=True,
                            text=True, stdin=subprocess.DEVNULL, timeout=300)
    ran += 1
    if result.returncode != 0:
        problems.append(f"exit status {result.returncode}: {command}\n{result.stderr}")
for name, expected in EXPECTED_FRAMES.items():
    got = frames(name)
    if got != expected:
        problems.append(f"{name}: {got} frames, want {expected}")
if ran < len(EXPECTED_FRAMES):
    problems.append(f"only {ran} commands ran")

for problem in problems:
    print(problem)
sys.exit(1 if problems else 0)
