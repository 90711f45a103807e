#!/usr/bin/python3
"""The program against a hostile environment: usage
resource_faults_test.py PROGRAM MODEL_SCRIPT WORK_DIR [unittest options].

A file-size limit that stops the output mid-stream, a full file system, an output directory that
does not exist, an output path that is a directory, and a second run on the same output. None of
the failing runs may end in "DONE", change the file an earlier run left at the output path, or
leave a temporary file behind. (Interruptions: interruption_test.py.)
"""

import os
import shutil
import subprocess
import sys
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import reliability_support as rs  # noqa: E402

PROGRAM = MODEL_SCRIPT = WORK = None
TIMEOUT = 300


class ResourceFaults(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        os.makedirs(WORK, exist_ok=True)
        cls.clip = rs.make_clip(os.path.join(WORK, "clip_10s.mp4"), 10)
        cls.long_clip = rs.make_clip(os.path.join(WORK, "clip_40s_640.mp4"), 40, size="640x360")
        cls.model = rs.make_model(MODEL_SCRIPT, "mean", os.path.join(WORK, "mean.onnx"))

    def row_dir(self, name):
        path = os.path.join(WORK, name)
        shutil.rmtree(path, ignore_errors=True)
        os.makedirs(path)
        return path

    def run_to(self, cwd, output, limits=None):
        return rs.run_program(PROGRAM, [self.clip, output, "--model-path", self.model], cwd,
                              TIMEOUT, limits=limits)

    def assert_left_as_it_was(self, folder):
        self.assertEqual(rs.output_state(os.path.join(folder, "mask.mp4")), "untouched")
        self.assertEqual(rs.temporary_files(folder, "mask.mp4"), [])

    def test_file_size_limit_fails_the_run(self):
        import resource

        path = self.row_dir("file_size_limit")
        rs.place_previous_output(os.path.join(path, "mask.mp4"))
        before = rs.digest(self.clip)
        outcome = self.run_to(path, "mask.mp4", limits=[(resource.RLIMIT_FSIZE, 64 * 1024)])
        self.assertEqual(outcome.status, 1, outcome.stderr)
        self.assertIsNotNone(outcome.outermost, outcome.stderr)
        self.assertEqual(outcome.outermost,
                         "failed to write encoded sample to Media Foundation sink writer")
        self.assertIn("The file size exceeds the limit allowed and cannot be saved. (0x800700DF)",
                      outcome.stderr)
        self.assertNotIn("DONE", outcome.lines)
        self.assert_left_as_it_was(path)
        self.assertEqual(rs.digest(self.clip), before)
        print(f"size limit: {outcome.outermost!r}", file=sys.stderr)

    def test_size_limit_inside_the_index_fails_the_finish(self):
        """The media data fits, the index written at the end does not."""
        import resource

        path = self.row_dir("size_limit_in_index")
        complete = self.run_to(path, "complete.mp4")
        self.assertEqual(complete.status, 0, complete.stderr)
        size = os.path.getsize(os.path.join(path, "complete.mp4"))
        rs.place_previous_output(os.path.join(path, "mask.mp4"))
        # Past the closing metadata and into the sample tables.
        outcome = self.run_to(path, "mask.mp4", limits=[(resource.RLIMIT_FSIZE, size - 200)])
        self.assertEqual(outcome.status, 1, outcome.stderr)
        self.assertEqual(outcome.outermost, "failed to finalize Media Foundation output")
        self.assertNotIn("DONE", outcome.lines)
        self.assert_left_as_it_was(path)

    def test_full_file_system_fails_the_run(self):
        path = self.row_dir("full_file_system")
        mount = os.path.join(path, "small")
        os.makedirs(mount)
        mounted = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=256k", "tmpfs", mount],
                                 capture_output=True)
        if mounted.returncode != 0:
            self.skipTest("cannot mount a small tmpfs here (needs root): " +
                          mounted.stderr.decode(errors="replace").strip())
        try:
            rs.place_previous_output(os.path.join(mount, "mask.mp4"))
            outcome = self.run_to(path, "small/mask.mp4")
            state = rs.output_state(os.path.join(mount, "mask.mp4"))
            left = rs.temporary_files(mount, "mask.mp4")
        finally:
            subprocess.run(["umount", mount], check=True)
        self.assertEqual(outcome.status, 1, outcome.stderr)
        self.assertEqual(outcome.outermost,
                         "failed to write encoded sample to Media Foundation sink writer")
        self.assertIn("There is not enough space on the disk. (0x80070070)", outcome.stderr)
        self.assertNotIn("DONE", outcome.lines)
        self.assertEqual(state, "untouched")
        self.assertEqual(left, [])

    def test_output_directory_missing(self):
        path = self.row_dir("directory_missing")
        outcome = self.run_to(path, "absent/mask.mp4")
        self.assertEqual(outcome.status, 1, outcome.stderr)
        self.assertEqual(outcome.outermost,
                         "failed to create Media Foundation sink writer for absent/mask.mp4")
        self.assertNotIn("DONE", outcome.lines)
        self.assertFalse(any(line.startswith("INFO:") for line in outcome.lines),
                         "found only after the model was looked at")
        self.assertFalse(os.path.exists(os.path.join(path, "absent")))

    def test_output_path_is_a_directory(self):
        path = self.row_dir("output_is_directory")
        os.makedirs(os.path.join(path, "mask.mp4"))
        keep = os.path.join(path, "mask.mp4", "keep.txt")
        with open(keep, "w") as f:
            f.write("kept")
        outcome = self.run_to(path, "mask.mp4")
        self.assertEqual(outcome.status, 1, outcome.stderr)
        self.assertEqual(outcome.outermost, "failed to create video encoder for mask.mp4")
        self.assertIn("failed to remove existing output mask.mp4", outcome.stderr)
        self.assertNotIn("DONE", outcome.lines)
        self.assertTrue(os.path.isfile(keep), "the directory's content was removed")

    def test_two_runs_on_the_same_output_both_finish(self):
        """Two runs at once on one output (a batch run twice, a caller retrying): each writes a
        file of its own, the one that finishes last leaves its complete file at the path, and
        neither leaves a temporary file."""
        path = self.row_dir("two_runs")
        output = os.path.join(path, "mask.mp4")
        first = subprocess.Popen([PROGRAM, self.long_clip, "mask.mp4", "--model-path", self.model],
                                 cwd=path, stderr=subprocess.PIPE, text=True)
        lines = []
        reader = threading.Thread(target=lambda: lines.extend(l.rstrip("\n") for l in first.stderr))
        reader.start()
        try:
            # The second starts once the first writes its file, hundreds of frames before its end.
            deadline = time.monotonic() + TIMEOUT
            while first.poll() is None and time.monotonic() < deadline:
                if rs.temporary_files(path, "mask.mp4"):
                    break
                time.sleep(0.002)
            self.assertIsNone(first.poll(), "the first run ended before the second started")
            second = self.run_to(path, "mask.mp4")
            status = first.wait(TIMEOUT)
        finally:
            first.kill()
            reader.join()
            first.stderr.close()
        self.assertEqual(second.status, 0, second.stderr)
        self.assertEqual(second.lines[-1], "DONE")
        self.assertEqual(status, 0, lines)
        self.assertEqual(lines[-1], "DONE")
        # The first has hundreds of frames left when the short second run starts: it most likely
        # finishes last, but either run's complete file is right.
        self.assertIn(rs.probe_packets(output),
                      (rs.probe_packets(self.long_clip), rs.probe_packets(self.clip)))
        self.assertEqual(rs.temporary_files(path, "mask.mp4"), [])

if __name__ == "__main__":
    PROGRAM, MODEL_SCRIPT, WORK = (os.path.abspath(p) for p in sys.argv[1:4])
    unittest.main(argv=[sys.argv[0], *sys.argv[4:]], verbosity=2)
