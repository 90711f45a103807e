#!/usr/bin/env python3
"""The bash completion as a person uses it: keys typed into an interactive bash on a
pseudo-terminal, the completed command line run, and the arguments it received compared. Names
with spaces, quotes and non-ASCII letters; .onnx files and directories after --model-path, video
files for the paths; the options and their values; --audio-from and the pieces after --join;
alphacut-slurm's own options beside alphacut's. Also what the completion offers for a word, with
the COMPREPLY it builds.

Usage: completion_test.py COMPLETION_SCRIPT WORK_DIR SLURM_COMPLETION_SCRIPT
"""
import os
import pty
import select
import shutil
import signal
import subprocess
import sys
import time

completion, work = os.path.abspath(sys.argv[1]), sys.argv[2]
slurm_completion = os.path.abspath(sys.argv[3])
shutil.rmtree(work, ignore_errors=True)
os.makedirs(os.path.join(work, "models dir"))
for name in ["my clip.mp4", "my clip.txt", "it's here.mov", "ünïcode clip.MP4", "model one.onnx",
             "weights.bin", "models dir/inner.onnx", "out put.webm", "$HOME.mov",
             "take two.mkv"]:
    open(os.path.join(work, name), "w").close()

env = dict(os.environ, LANG="C.UTF-8", LC_ALL="C.UTF-8", TERM="dumb", PS1="$ ", HISTFILE="/dev/null",
           INPUTRC="/dev/null")
pid, fd = pty.fork()
if pid == 0:
    os.chdir(work)
    os.execvpe("bash", ["bash", "--norc", "--noprofile", "-i"], env)

buffer = b""


def read_until(marker, seconds=5):
    global buffer
    deadline = time.monotonic() + seconds
    while marker not in buffer and time.monotonic() < deadline:
        ready, _, _ = select.select([fd], [], [], 0.2)
        if ready:
            try:
                buffer += os.read(fd, 65536)
            except OSError:
                break
    found = marker in buffer
    before, _, buffer = buffer.partition(marker)
    return before.decode(errors="replace") if found else None


def type_keys(keys):
    os.write(fd, keys.encode())
    time.sleep(0.3)  # let readline finish completing before the next key


# The end marker is typed split in two, so that the echo of this line does not contain it.
type_keys(f"source '{completion}'; source '{slurm_completion}'; "
          "alphacut() { printf '<%s>' \"$@\"; echo ' E''ND'; }; "
          "alphacut-slurm() { alphacut \"$@\"; }\n")
read_until(b"$ ")
problems = []
cases = [
    # (keys before Enter, the arguments the command must receive)
    ("alphacut my\t", ["my clip.mp4"]),
    ("alphacut my\\ c\t", ["my clip.mp4"]),
    ("alphacut \"my c\t", ["my clip.mp4"]),
    ("alphacut 'my c\t", ["my clip.mp4"]),
    ("alphacut it\t", ["it's here.mov"]),
    ("alphacut ün\t", ["ünïcode clip.MP4"]),
    ("alphacut \\$H\t", ["$HOME.mov"]),
    ("alphacut my\\ clip.mp4 out\t", ["my clip.mp4", "out put.webm"]),
    ("alphacut a.mp4 b.mp4 --model-path model\\ \t", ["a.mp4", "b.mp4", "--model-path",
                                                     "model one.onnx"]),
    ("alphacut a.mp4 b.mp4 --model-path models\t\t", ["a.mp4", "b.mp4", "--model-path",
                                                     "models dir/inner.onnx"]),
    ("alphacut a.mp4 b.mp4 --model-path we\t", ["a.mp4", "b.mp4", "--model-path", "we"]),
    ("alphacut a.mp4 b.mp4 --model-path=model\\ \t", ["a.mp4", "b.mp4",
                                                     "--model-path=model one.onnx"]),
    ("alphacut --model-path m.onnx --start 3 my\t", ["--model-path", "m.onnx", "--start", "3",
                                                    "my clip.mp4"]),
    ("alphacut --pro\t h\t", ["--progress", "human"]),
    ("alphacut --dur\t", ["--duration"]),
    ("alphacut --no-\t", ["--no-overwrite"]),
    ("alphacut --qu\t", ["--quiet"]),
    ("alphacut --allow-\t tak\t", ["--allow-matroska", "take two.mkv"]),
    ("alphacut -n my\\ clip.mp4 out\t", ["-n", "my clip.mp4", "out put.webm"]),
    ("alphacut a.mp4 b.mp4 --model-path m --che\t", ["a.mp4", "b.mp4", "--model-path", "m",
                                                     "--check"]),
    ("alphacut --join out.mp4 --au\t my\t", ["--join", "out.mp4", "--audio-from",
                                             "my clip.mp4"]),
    ("alphacut --join joined.webm ou\t", ["--join", "joined.webm", "out put.webm"]),
    ("alphacut-slurm my\t --pie\t 4", ["my clip.mp4", "--pieces", "4"]),
    ("alphacut-slurm a.mp4 b.mp4 --model-path=model\\ \t", ["a.mp4", "b.mp4",
                                                           "--model-path=model one.onnx"]),
    ("alphacut-slurm a.mp4 b.mp4 --cpus\t 8 --output-kind c\to\t", [
        "a.mp4", "b.mp4", "--cpus-per-piece", "8", "--output-kind", "composite"]),
]
for keys, expected in cases:
    type_keys(keys)
    type_keys("\n")
    shown = read_until(b" END")
    read_until(b"$ ")
    if shown is None:
        problems.append(f"{keys!r}: the command did not run")
        # An open quote or a list of candidates left the line waiting: start afresh.
        os.write(fd, b"\x03")
        read_until(b"$ ")
        continue
    line = shown[shown.rfind("\n") + 1:] if "\n" in shown else shown
    got = line[line.find("<"):]
    want = "".join(f"<{a}>" for a in expected)
    if got != want:
        problems.append(f"{keys!r}: got {got!r}, want {want!r}")
os.kill(pid, signal.SIGKILL)
os.waitpid(pid, 0)


# What the completion builds for the word `current` (empty unless given), in a plain
# (non-interactive) bash.
def offered(words, current="''"):
    function = "_alphacut_slurm" if words[0] == "alphacut-slurm" else "_alphacut"
    script = (f"source '{completion}'; source '{slurm_completion}'; "
              f"COMP_WORDS=({' '.join(words)} {current}); "
              f"COMP_CWORD={len(words)}; {function}; printf '%s\\n' \"${{COMPREPLY[@]}}\"")
    result = subprocess.run(["bash", "-c", script], cwd=work, capture_output=True, text=True,
                            env=env)
    return sorted(line for line in result.stdout.split("\n") if line)


offers = [
    (["alphacut"], ["$HOME.mov", "it's here.mov", "models dir", "my clip.mp4",
                    "ünïcode clip.MP4"]),
    (["alphacut", "a.mp4"], ["$HOME.mov", "it's here.mov", "models dir", "my clip.mp4",
                             "out put.webm", "ünïcode clip.MP4"]),
    (["alphacut", "--model-path"], ["model one.onnx", "models dir"]),
    (["alphacut", "--progress"], ["human", "protocol"]),
    (["alphacut", "--start"], []),
    (["alphacut", "--to"], []),
    # --to takes a value and a flag none: after either, the first path (no .webm) is still due.
    (["alphacut", "--to", "3", "-q"], ["$HOME.mov", "it's here.mov", "models dir", "my clip.mp4",
                                      "ünïcode clip.MP4"]),
    (["alphacut", "--join", "out.mp4"], ["$HOME.mov", "it's here.mov", "models dir",
                                         "my clip.mp4", "out put.webm", "ünïcode clip.MP4"]),
    # The pieces' input may be a Matroska or WebM file read with --allow-matroska.
    (["alphacut", "--join", "out.mp4", "--audio-from"], ["$HOME.mov", "it's here.mov",
                                                         "models dir", "take two.mkv",
                                                         "my clip.mp4", "out put.webm",
                                                         "ünïcode clip.MP4"]),
    (["alphacut", "--allow-matroska"], ["$HOME.mov", "it's here.mov", "models dir",
                                        "take two.mkv", "my clip.mp4", "out put.webm",
                                        "ünïcode clip.MP4"]),
    # The values of alphacut-slurm's own options are not the input's path.
    (["alphacut-slurm", "--pieces", "4", "--partition", "gpu"], [
        "$HOME.mov", "it's here.mov", "models dir", "my clip.mp4", "ünïcode clip.MP4"]),
    (["alphacut-slurm", "--pieces"], []),
]
for words, expected in offers:
    got = offered(words)
    if got != sorted(expected):
        problems.append(f"offered after {words}: got {got}, want {sorted(expected)}")

# The options a word that begins with "--" is offered: a run's, the join's after --join, and
# alphacut-slurm's own without those it gives its pieces itself.
option_offers = [
    (["alphacut"], ["--allow-matroska", "--background", "--check", "--downsample-ratio",
                    "--duration", "--help", "--jobs", "--join", "--max-dimension", "--model-path",
                    "--no-overwrite", "--output-kind", "--overwrite", "--progress", "--quiet",
                    "--segment", "--start", "--threads", "--to"]),
    (["alphacut", "--join", "out.mp4"], ["--audio-from", "--help"]),
    (["alphacut-slurm"], ["--background", "--cpus-per-piece", "--downsample-ratio", "--duration",
                          "--help", "--max-dimension", "--model-path", "--output-kind",
                          "--partition", "--pieces", "--progress", "--start"]),
]
for words, expected in option_offers:
    got = offered(words, "--")
    if got != sorted(expected):
        problems.append(f"options offered after {words}: got {got}, want {sorted(expected)}")

for problem in problems:
    print(problem)
sys.exit(1 if problems else 0)
