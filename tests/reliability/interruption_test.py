#!/usr/bin/python3
"""Runs that stop before they finish, of every kind: usage
interruption_test.py PROGRAM MODEL_SCRIPT WORK_DIR [unittest options].

SIGINT and SIGTERM end a run with one report ("Error: interrupted") and the shell's status for the
signal; a run killed outright can leave its temporary file, which does not stop a later run; an
output folder that cannot take the file is found before the model is looked at. Every one leaves
the file an earlier run put at the output path as it was, and no temporary file of its own.
"""

import os
import shutil
import signal
import subprocess
import sys
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import reliability_support as rs  # noqa: E402

PROGRAM = MODEL_SCRIPT = WORK = None
TIMEOUT = 300
JOIN_ATTEMPTS = 8  # a join can finish before the signal reaches it; it then counts as done


class Started:
    """The program running in the background, its standard error collected line by line."""

    def __init__(self, args, cwd):
        self.child = subprocess.Popen([PROGRAM, *args], cwd=cwd, stderr=subprocess.PIPE,
                                      text=True)
        self.lines = []
        self.first_progress = threading.Event()
        self.reader = threading.Thread(target=self._read)
        self.reader.start()

    def _read(self):
        for line in self.child.stderr:
            self.lines.append(line.rstrip("\n"))
            if line.startswith("PROGRESS:"):
                self.first_progress.set()
        self.first_progress.set()

    def wait(self):
        try:
            return self.child.wait(TIMEOUT)
        finally:
            self.child.kill()
            self.reader.join()
            self.child.stderr.close()


class Interruption(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        os.makedirs(WORK, exist_ok=True)
        cls.clip = rs.make_clip(os.path.join(WORK, "clip_30s.mp4"), 30)
        cls.mask_model = rs.make_model(MODEL_SCRIPT, "mean", os.path.join(WORK, "mean.onnx"))
        cls.cutout_model = rs.make_model(MODEL_SCRIPT, "mean_fgr",
                                         os.path.join(WORK, "mean_fgr.onnx"))
        cls.pieces_dir = os.path.join(WORK, "pieces")
        if not os.path.exists(os.path.join(cls.pieces_dir, "done")):
            shutil.rmtree(cls.pieces_dir, ignore_errors=True)
            os.makedirs(cls.pieces_dir)
            for k in (1, 2):
                made = rs.run_program(PROGRAM, [cls.clip, f"piece-{k}.mp4", "--model-path",
                                                cls.mask_model, "--segment", f"{k}/2"],
                                      cls.pieces_dir, TIMEOUT)
                assert made.status == 0, made.stderr
            open(os.path.join(cls.pieces_dir, "done"), "w").close()

    def row_dir(self, name):
        path = os.path.join(WORK, name)
        shutil.rmtree(path, ignore_errors=True)
        os.makedirs(path)
        return path

    def run_args(self, kind, output):
        """The command line of a run of `kind` writing `output`."""
        if kind == "join":
            return ["--join", output] + [os.path.join(self.pieces_dir, f"piece-{k}.mp4")
                                         for k in (1, 2)]
        args = [self.clip, output, "--model-path", self.mask_model]
        if kind in ("cutout", "composite"):
            args = [self.clip, output, "--model-path", self.cutout_model, "--output-kind", kind]
        if kind == "piece":
            args += ["--segment", "1/2"]
        return args

    @staticmethod
    def output_name(kind):
        return "out.mov" if kind == "cutout" else "out.mp4"

    def signal_when_writing(self, started, kind, path, signum):
        """Sends `signum` once the run writes: after its first progress line, or for a join (which
        has none) as soon as its temporary file exists."""
        if kind != "join":
            started.first_progress.wait(TIMEOUT)
            started.child.send_signal(signum)
            return
        name = self.output_name(kind)
        while started.child.poll() is None:
            if rs.temporary_files(path, name):
                started.child.send_signal(signum)
                return

    def interrupt(self, kind, signum):
        """One interrupted run; False when it finished before the signal reached it."""
        path = self.row_dir(f"{kind}_{signum}")
        name = self.output_name(kind)
        rs.place_previous_output(os.path.join(path, name))
        started = Started(self.run_args(kind, name), path)
        self.signal_when_writing(started, kind, path, signum)
        status = started.wait()
        lines = started.lines
        self.assertEqual(rs.temporary_files(path, name), [], lines)
        if status == 0 and lines[-1] == "DONE":
            return False
        self.assertEqual(status, 128 + signum, lines)
        self.assertEqual([line for line in lines if line.startswith("Error:")],
                         ["Error: interrupted"])
        self.assertEqual(lines[-1], "Error: interrupted")
        self.assertNotIn("DONE", lines)
        self.assertEqual(rs.output_state(os.path.join(path, name)), "untouched")
        return True

    def test_every_kind_stops_cleanly_on_either_signal(self):
        for kind in ("mask", "cutout", "composite", "piece", "join"):
            for signum in (signal.SIGINT, signal.SIGTERM):
                with self.subTest(kind=kind, signal=signum.name):
                    attempts = JOIN_ATTEMPTS if kind == "join" else 1
                    interrupted = any(self.interrupt(kind, signum) for _ in range(attempts))
                    self.assertTrue(interrupted, "every run finished before the signal")

    def test_second_signal_ends_the_run_at_once(self):
        path = self.row_dir("second_signal")
        rs.place_previous_output(os.path.join(path, "out.mp4"))
        started = Started(self.run_args("mask", "out.mp4"), path)
        started.first_progress.wait(TIMEOUT)
        started.child.send_signal(signal.SIGINT)
        started.child.send_signal(signal.SIGINT)
        status = started.wait()
        # Killed by the second signal, unless the first had already ended the run.
        self.assertIn(status, (-signal.SIGINT, 128 + signal.SIGINT), started.lines)
        self.assertNotIn("DONE", started.lines)
        self.assertEqual(rs.output_state(os.path.join(path, "out.mp4")), "untouched")

    def test_a_killed_run_leaves_at_most_its_temporary_file_which_a_later_run_ignores(self):
        path = self.row_dir("killed")
        output = os.path.join(path, "out.mp4")
        rs.place_previous_output(output)
        started = Started(self.run_args("mask", "out.mp4"), path)
        started.first_progress.wait(TIMEOUT)
        while started.child.poll() is None and not rs.temporary_files(path, "out.mp4"):
            time.sleep(0.002)
        started.child.send_signal(signal.SIGKILL)
        self.assertEqual(started.wait(), -signal.SIGKILL)
        debris = rs.temporary_files(path, "out.mp4")
        self.assertEqual(len(debris), 1, "the killed run's temporary file, beside the output")
        self.assertEqual(rs.output_state(output), "untouched")

        later = rs.run_program(PROGRAM, self.run_args("mask", "out.mp4"), path, TIMEOUT)
        self.assertEqual(later.status, 0, later.stderr)
        self.assertEqual(rs.probe_packets(output), rs.probe_packets(self.clip))
        self.assertEqual(rs.temporary_files(path, "out.mp4"), debris, "left for its owner")

    def test_a_missing_output_folder_is_reported_before_the_model_is_looked_at(self):
        """Before any INFO line but the version (the join's first), with the message the writer
        gives when it meets the missing folder."""
        cause = "The system cannot find the file specified. (0x80070002)"
        rows = {
            "mask": ("failed to create Media Foundation sink writer for absent/out.mp4", cause),
            "cutout": ("failed to begin writing cutout output absent/out.mov", cause),
            "composite": ("failed to begin writing composite output absent/out.mp4", cause),
            "piece": ("failed to create Media Foundation sink writer for absent/out.mp4", cause),
            "join": ("failed to create a temporary file beside absent/out.mp4",
                     "No such file or directory (os error 2)"),
        }
        path = self.row_dir("missing_folder")
        for kind, (outer, inner) in rows.items():
            with self.subTest(kind):
                outcome = rs.run_program(PROGRAM, self.run_args(kind, "absent/" +
                                                                self.output_name(kind)),
                                         path, TIMEOUT)
                self.assertEqual(outcome.status, 1, outcome.stderr)
                self.assertEqual(outcome.outermost, outer)
                self.assertIn("    " + inner, outcome.lines)
                info = [line for line in outcome.lines if line.startswith("INFO:")]
                self.assertEqual([line.startswith("INFO: Version ") for line in info],
                                 [True] if kind == "join" else [])
                self.assertFalse(os.path.exists(os.path.join(path, "absent")))


if __name__ == "__main__":
    PROGRAM, MODEL_SCRIPT, WORK = (os.path.abspath(p) for p in sys.argv[1:4])
    unittest.main(argv=[sys.argv[0], *sys.argv[4:]], verbosity=2)
