#!/usr/bin/python3
"""The program against a hostile environment: usage
resource_faults_test.py PROGRAM MODEL_SCRIPT WORK_DIR [unittest options].

A file-size limit that stops the output mid-stream, an output directory that does not exist, an
output path that is a directory, an interrupt in the middle of a run, and a second run on the same
output. None of them may end in
"DONE", and none may leave a file that reads back as a complete MP4.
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

    def test_file_size_limit_fails_the_run(self):
        import resource

        path = self.row_dir("file_size_limit")
        before = rs.digest(self.clip)
        outcome = self.run_to(path, "mask.mp4", limits=[(resource.RLIMIT_FSIZE, 64 * 1024)])
        self.assertEqual(outcome.status, 1, outcome.stderr)
        self.assertIsNotNone(outcome.outermost, outcome.stderr)
        self.assertEqual(outcome.outermost,
                         "failed to write encoded sample to Media Foundation sink writer")
        self.assertIn("The file size exceeds the limit allowed and cannot be saved. (0x800700DF)",
                      outcome.stderr)
        self.assertNotIn("DONE", outcome.lines)
        self.assertEqual(rs.output_state(os.path.join(path, "mask.mp4")), "partial")
        self.assertLessEqual(os.path.getsize(os.path.join(path, "mask.mp4")), 64 * 1024)
        self.assertEqual(rs.digest(self.clip), before)
        print(f"size limit: {outcome.outermost!r}", file=sys.stderr)

    def test_size_limit_inside_the_index_fails_the_finish(self):
        """The media data fits, the index written at the end does not."""
        import resource

        path = self.row_dir("size_limit_in_index")
        complete = self.run_to(path, "complete.mp4")
        self.assertEqual(complete.status, 0, complete.stderr)
        size = os.path.getsize(os.path.join(path, "complete.mp4"))
        # Past the closing metadata and into the sample tables.
        outcome = self.run_to(path, "mask.mp4", limits=[(resource.RLIMIT_FSIZE, size - 200)])
        self.assertEqual(outcome.status, 1, outcome.stderr)
        self.assertEqual(outcome.outermost, "failed to finalize Media Foundation output")
        self.assertNotIn("DONE", outcome.lines)
        self.assertEqual(rs.output_state(os.path.join(path, "mask.mp4")), "partial")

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
            outcome = self.run_to(path, "small/mask.mp4")
            state = rs.output_state(os.path.join(mount, "mask.mp4"))
        finally:
            subprocess.run(["umount", mount], check=True)
        self.assertEqual(outcome.status, 1, outcome.stderr)
        self.assertEqual(outcome.outermost,
                         "failed to write encoded sample to Media Foundation sink writer")
        self.assertIn("There is not enough space on the disk. (0x80070070)", outcome.stderr)
        self.assertNotIn("DONE", outcome.lines)
        self.assertEqual(state, "partial")

    def test_output_directory_missing(self):
        path = self.row_dir("directory_missing")
        outcome = self.run_to(path, "absent/mask.mp4")
        self.assertEqual(outcome.status, 1, outcome.stderr)
        self.assertEqual(outcome.outermost,
                         "failed to create Media Foundation sink writer for absent/mask.mp4")
        self.assertNotIn("DONE", outcome.lines)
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

    def test_interrupt_leaves_no_complete_file(self):
        path = self.row_dir("interrupted")
        # Interrupted as soon as encoded samples reach the file, which happens early in a run of
        # hundreds of frames however fast the machine is.
        model = rs.make_model(MODEL_SCRIPT, "demo", os.path.join(WORK, "demo.onnx"))
        child = subprocess.Popen([PROGRAM, self.long_clip, "mask.mp4", "--model-path", model,
                                  "--downsample-ratio", "1"],
                                 cwd=path, stderr=subprocess.PIPE, text=True)
        lines = []
        reader = threading.Thread(target=lambda: lines.extend(l.rstrip("\n") for l in child.stderr))
        reader.start()
        output = os.path.join(path, "mask.mp4")
        deadline = time.monotonic() + TIMEOUT
        interrupted = False
        while child.poll() is None and time.monotonic() < deadline:
            if os.path.exists(output) and os.path.getsize(output) > 0:
                child.send_signal(signal.SIGINT)
                interrupted = True
                break
            time.sleep(0.002)
        try:
            status = child.wait(TIMEOUT)
        finally:
            child.kill()
            reader.join()
            child.stderr.close()
        self.assertTrue(interrupted, "the run never wrote to its output: " + str(lines))
        self.assertNotEqual(lines[-1], "DONE", "the run finished before the interrupt")
        self.assertEqual(status, -signal.SIGINT)
        self.assertNotIn("DONE", lines)
        self.assertEqual(rs.output_state(os.path.join(path, "mask.mp4")), "partial")
        print(f"interrupted after: {lines[-1]!r}", file=sys.stderr)

    def test_second_run_on_the_same_output_leaves_the_first_failing(self):
        """Two runs at once on one output (a batch run twice, a caller retrying): the second
        run's start removes the first one's file, so the first must fail instead of reporting
        success for a file that is not its own, and the file left is the second's, complete."""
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
                if os.path.exists(output) and os.path.getsize(output) > 0:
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
        self.assertEqual(status, 1, lines)
        self.assertNotIn("DONE", lines)
        self.assertIn("Error: output mask.mp4 was removed or replaced by another process while "
                      "this run wrote it", lines)
        self.assertEqual(rs.probe_packets(output), rs.probe_packets(self.clip))


if __name__ == "__main__":
    PROGRAM, MODEL_SCRIPT, WORK = (os.path.abspath(p) for p in sys.argv[1:4])
    unittest.main(argv=[sys.argv[0], *sys.argv[4:]], verbosity=2)
