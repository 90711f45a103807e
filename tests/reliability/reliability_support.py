"""Shared pieces of the process-level reliability tests: running the program with a time bound,
hashing files, and telling what a run left at its output path."""

import hashlib
import os
import signal
import subprocess
import sys
import time
from dataclasses import dataclass

PREVIOUS_OUTPUT = b"previous output, not a video"


@dataclass
class Outcome:
    status: int  # exit status; negative: killed by that signal; None: timed out
    stdout: str
    stderr: str
    seconds: float

    @property
    def lines(self):
        return self.stderr.splitlines()

    @property
    def outermost(self):
        """The report's outermost message, or None when there is no report."""
        for line in self.lines:
            if line.startswith("Error: "):
                return line[len("Error: ") :]
        return None


def run_program(program, args, cwd, timeout, preexec_fn=None, limits=None):
    """Runs the program; `limits` are (resource, value) pairs set in the child. A run that outlives
    `timeout` seconds is killed and reported with status None."""

    def prepare():
        if limits:
            import resource

            for which, value in limits:
                resource.setrlimit(which, (value, value))
            # Writes past the size limit must fail with EFBIG instead of killing the process.
            signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
        if preexec_fn:
            preexec_fn()

    started = time.monotonic()
    child = subprocess.Popen(
        [program, *args],
        cwd=cwd,
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        preexec_fn=prepare,
        restore_signals=False,
    )
    try:
        out, err = child.communicate(timeout=timeout)
        status = child.returncode
    except subprocess.TimeoutExpired:
        child.kill()
        out, err = child.communicate()
        status = None
    return Outcome(status, out.decode(errors="replace"), err.decode(errors="replace"),
                   time.monotonic() - started)


def digest(path):
    """SHA-256 of a file, or of a directory's listing, or None when nothing is there."""
    if os.path.isdir(path):
        return "dir:" + ",".join(sorted(os.listdir(path)))
    if not os.path.exists(path):
        return None
    with open(path, "rb") as f:
        return hashlib.sha256(f.read()).hexdigest()


def place_previous_output(path):
    with open(path, "wb") as f:
        f.write(PREVIOUS_OUTPUT)


def probe_packets(path):
    """Video packets ffprobe reads from the file as a whole MP4, or None when it cannot."""
    probe = subprocess.run(
        ["ffprobe", "-v", "error", "-select_streams", "v:0", "-count_packets", "-show_entries",
         "stream=nb_read_packets", "-of", "csv=p=0", path],
        capture_output=True,
        text=True,
    )
    lines = probe.stdout.split()
    if probe.returncode != 0 or probe.stderr.strip() or not lines or not lines[0].isdigit():
        return None
    return int(lines[0])


def output_state(path):
    """"none", "untouched" (the previous output), "partial" (no complete MP4) or "complete"."""
    if not os.path.lexists(path):
        return "none"
    if os.path.isfile(path):
        with open(path, "rb") as f:
            if f.read() == PREVIOUS_OUTPUT:
                return "untouched"
    return "complete" if probe_packets(path) else "partial"


def temporary_files(folder, name):
    """The temporary files of runs writing `name` in `folder` that were left behind."""
    return sorted(f for f in os.listdir(folder) if f.startswith(name + ".partial-"))


def make_clip(path, seconds, size="320x240", rate=25):
    """A test-pattern clip made once with ffmpeg; reused while it exists."""
    if os.path.exists(path):
        return path
    partial = path + ".part.mp4"
    subprocess.run(
        ["ffmpeg", "-nostdin", "-v", "error", "-y", "-f", "lavfi", "-i",
         f"testsrc2=size={size}:rate={rate}", "-frames:v", str(seconds * rate), "-c:v", "libx264",
         "-preset", "ultrafast", "-pix_fmt", "yuv420p", partial],
        check=True,
    )
    os.replace(partial, path)
    return path


def make_model(model_script, kind, path):
    if not os.path.exists(path):
        subprocess.run([sys.executable, model_script, kind, path], check=True)
    return path
