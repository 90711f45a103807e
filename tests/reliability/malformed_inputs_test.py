#!/usr/bin/python3
"""Malformed inputs and models through the whole program: usage
malformed_inputs_test.py PROGRAM INPUTS_DIR WORK_DIR [unittest options].

INPUTS_DIR holds what tools/fixtures/make_malformed_inputs.py wrote. Every row runs the program in
a directory of its own with paths as a user types them, under a time bound, and checks the exit
status, the report's outermost message, that the input is byte for byte what it was, and what is
left at the output path, where a file from an earlier run was placed first.
"""

import os
import shutil
import sys
import unittest
from dataclasses import dataclass

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import reliability_support as rs  # noqa: E402

PROGRAM = INPUTS = WORK = None
TIMEOUT = 90  # seconds per row; a row that takes longer hangs
FRAMES = 12  # in the valid clip

OPEN = "failed to open video decoder for {input}"
READ = "failed to read Media Foundation sample from {input}"
ENGINE = "failed to initialize segmentation engine for {model}"


@dataclass
class Row:
    input: str  # file in INPUTS_DIR (or a name that is not there)
    status: int
    message: str | None  # outermost message; None for a successful run
    output: str  # "untouched" (a failed run) or "complete"
    model: str = "mean_full.onnx"


def opens_not(name):
    return Row(name, 1, OPEN, "untouched")


def reads_not(name):
    return Row(name, 1, READ, "untouched")


def decodes(name):
    return Row(name, 0, None, "complete")


INPUT_ROWS = {
    "valid": decodes("valid.mp4"),
    "empty": opens_not("empty.mp4"),
    "random_bytes": opens_not("random_bytes.mp4"),
    "text_as_mp4": opens_not("text.mp4"),
    "text_as_mov": opens_not("text.mov"),
    "directory": opens_not("directory.mp4"),
    "missing": Row("missing.mp4", 1, "input file does not exist: {input}", "untouched"),
    # Cut through the header: nothing to decode.
    "cut_in_ftyp": opens_not("cut_in_ftyp.mp4"),
    "cut_after_ftyp": opens_not("cut_after_ftyp.mp4"),
    "cut_in_moov_header": opens_not("cut_in_moov_header.mp4"),
    "cut_in_mvhd": opens_not("cut_in_mvhd.mp4"),
    # Cut through the sample tables.
    "cut_at_stbl": opens_not("cut_at_stbl.mp4"),
    "cut_in_stts": opens_not("cut_in_stts.mp4"),
    "cut_in_stsz": opens_not("cut_in_stsz.mp4"),
    # Cut through the media data: the frames that are there, then a read error.
    "cut_at_moov_end": reads_not("cut_at_moov_end.mp4"),
    "cut_in_mdat_header": reads_not("cut_in_mdat_header.mp4"),
    "cut_early_in_mdat": reads_not("cut_early_in_mdat.mp4"),
    "cut_mid_mdat": reads_not("cut_mid_mdat.mp4"),
    "cut_last_byte": reads_not("cut_last_byte.mp4"),
    # Box sizes: past the end of the file or of the parent are hints lost, not failures.
    "moov_past_end": decodes("moov_past_end.mp4"),
    "mdat_past_end": decodes("mdat_past_end.mp4"),
    "stbl_past_moov": decodes("stbl_past_moov.mp4"),
    "largesize_overflow": opens_not("largesize_overflow.mp4"),
    **{f"moov_size_{n}": opens_not(f"moov_size_{n}.mp4") for n in range(1, 8)},
    # Sample tables that claim more than they hold.
    "stts_count_huge": opens_not("stts_count_huge.mp4"),
    "stsz_count_huge": opens_not("stsz_count_huge.mp4"),
    "stco_count_huge": opens_not("stco_count_huge.mp4"),
    "stco_offsets_past_end": reads_not("stco_offsets_past_end.mp4"),
    # Track timing.
    "mdhd_zero_timescale": Row("mdhd_zero_timescale.mp4", 1,
                               "input video did not produce any frames", "untouched"),
    "mdhd_unknown_duration": decodes("mdhd_unknown_duration.mp4"),
    # Frames that do not move forward in time: refused when the second one arrives.
    "stts_zero_delta": Row("stts_zero_delta.mp4", 1, "video frame timestamps must be strictly "
                           "increasing; previous PTS was 0, current PTS is 0", "untouched"),
    "deep_nesting": opens_not("deep_nesting.mp4"),
    # Valid but unusual: the picture is scaled to an even size; no video track at all.
    "odd_size": decodes("odd_size.mp4"),
    "audio_only": opens_not("audio_only.mp4"),
}

MODEL_ROWS = {
    "model_missing": Row("valid.mp4", 1, "failed to open model for format detection: {model}",
                         "untouched", "missing.onnx"),
    # The encoder, created before the engine, has already removed the earlier output.
    "model_empty": Row("valid.mp4", 1, ENGINE, "untouched", "empty.onnx"),
    "model_not_onnx": Row("valid.mp4", 1, ENGINE, "untouched", "not_onnx.onnx"),
    "model_truncated": Row("valid.mp4", 1, ENGINE, "untouched", "truncated.onnx"),
    "model_without_pha": Row("valid.mp4", 1, ENGINE, "untouched", "no_pha.onnx"),
    "model_u8_source": Row("valid.mp4", 1, ENGINE, "untouched", "u8_src.onnx"),
    "model_metal": Row("valid.mp4", 1, ENGINE, "untouched", "metal.rvmmetal"),
}


def as_other_user():
    """A pre-exec hook that drops root to nobody, so that file modes apply; None when not root."""
    if os.geteuid() != 0:
        return None

    def drop():
        os.setgroups([])
        os.setgid(65534)
        os.setuid(65534)

    return drop


class MalformedInputs(unittest.TestCase):
    def row_dir(self, name):
        path = os.path.join(WORK, name)
        shutil.rmtree(path, ignore_errors=True)
        os.makedirs(path)
        return path

    def stage(self, row, name):
        """Copies the row's input and model into a fresh directory; gives the directory."""
        path = self.row_dir(name)
        for file in (row.input, row.model):
            source = os.path.join(INPUTS, file)
            if os.path.isdir(source):
                shutil.copytree(source, os.path.join(path, file))
            elif os.path.exists(source):
                shutil.copy(source, os.path.join(path, file))
        rs.place_previous_output(os.path.join(path, "mask.mp4"))
        return path

    def check_row(self, name, row, preexec_fn=None, cwd=None):
        cwd = cwd or self.stage(row, name)
        input_path = os.path.join(cwd, row.input)
        before = rs.digest(input_path)
        outcome = rs.run_program(PROGRAM, [row.input, "mask.mp4", "--model-path", row.model],
                                 cwd, TIMEOUT, preexec_fn=preexec_fn)
        self.assertIsNotNone(outcome.status, f"no end within {TIMEOUT} s")
        self.assertEqual(outcome.status, row.status, outcome.stderr)
        self.assertEqual(outcome.stdout, "")
        self.assertEqual(rs.digest(input_path), before, "the input changed")
        if row.message is None:
            self.assertEqual(outcome.lines[-1], "DONE")
            self.assertEqual(rs.probe_packets(os.path.join(cwd, "mask.mp4")), FRAMES)
        else:
            expected = row.message.format(input=row.input, model=row.model)
            self.assertEqual(outcome.outermost, expected, outcome.stderr)
            self.assertNotIn("DONE", outcome.lines)
        self.assertEqual(rs.output_state(os.path.join(cwd, "mask.mp4")), row.output)
        self.assertEqual(rs.temporary_files(cwd, "mask.mp4"), [])
        print(f"{name}: status {outcome.status}, output {row.output}, "
              f"{outcome.seconds:.2f} s", file=sys.stderr)

    def test_inputs(self):
        for name, row in INPUT_ROWS.items():
            with self.subTest(name):
                self.check_row(name, row)

    def test_models(self):
        for name, row in MODEL_ROWS.items():
            with self.subTest(name):
                self.check_row(name, row)

    def test_cut_anywhere(self):
        """A file cut at any offset fails with a report and never leaves a complete output."""
        cuts = sorted(os.listdir(os.path.join(INPUTS, "cuts")))
        self.assertGreater(len(cuts), 40)
        for cut in cuts:
            with self.subTest(cut):
                path = self.row_dir("cuts_" + cut)
                shutil.copy(os.path.join(INPUTS, "cuts", cut), path)
                shutil.copy(os.path.join(INPUTS, "mean_full.onnx"), path)
                rs.place_previous_output(os.path.join(path, "mask.mp4"))
                before = rs.digest(os.path.join(path, cut))
                outcome = rs.run_program(PROGRAM, [cut, "mask.mp4", "--model-path",
                                                   "mean_full.onnx"], path, TIMEOUT)
                self.assertEqual(outcome.status, 1, outcome.stderr)
                # A cut in the sample tables can leave a track that lists no samples.
                self.assertIn(outcome.outermost, (OPEN.format(input=cut), READ.format(input=cut),
                                                  "input video did not produce any frames"))
                self.assertNotIn("DONE", outcome.lines)
                self.assertEqual(rs.digest(os.path.join(path, cut)), before)
                self.assertEqual(rs.output_state(os.path.join(path, "mask.mp4")), "untouched")
                self.assertEqual(rs.temporary_files(path, "mask.mp4"), [])

    def test_unreadable_input(self):
        row = opens_not("unreadable.mp4")
        path = self.row_dir("unreadable")
        shutil.copy(os.path.join(INPUTS, "valid.mp4"), os.path.join(path, row.input))
        shutil.copy(os.path.join(INPUTS, row.model), path)
        rs.place_previous_output(os.path.join(path, "mask.mp4"))
        os.chmod(os.path.join(path, row.input), 0)
        drop = as_other_user()
        if drop is not None:
            # Root reads any file whatever its mode: run this row as nobody instead.
            os.chmod(path, 0o777)
            os.chmod(os.path.join(path, "mask.mp4"), 0o666)
            if not all(os.access(p, os.X_OK) for p in (os.path.dirname(PROGRAM), path)):
                self.skipTest("the build tree is not reachable for an unprivileged user")
        self.check_row("unreadable", row, preexec_fn=drop, cwd=path)

    def test_output_naming_the_input(self):
        """Whatever the spelling, the input is never the output."""
        for name, output in (("same_spelling", "clip.mp4"), ("dot_slash", "./clip.mp4"),
                             ("hard_link", "link.mp4"), ("symlink", "alias.mp4")):
            with self.subTest(name):
                path = self.row_dir("same_" + name)
                shutil.copy(os.path.join(INPUTS, "valid.mp4"), os.path.join(path, "clip.mp4"))
                shutil.copy(os.path.join(INPUTS, "mean_full.onnx"), path)
                if name == "hard_link":
                    os.link(os.path.join(path, "clip.mp4"), os.path.join(path, output))
                if name == "symlink":
                    os.symlink("clip.mp4", os.path.join(path, output))
                before = rs.digest(os.path.join(path, "clip.mp4"))
                outcome = rs.run_program(PROGRAM, ["clip.mp4", output, "--model-path",
                                                   "mean_full.onnx"], path, TIMEOUT)
                self.assertEqual(outcome.status, 1, outcome.stderr)
                self.assertEqual(outcome.outermost, f"failed to create video encoder for {output}")
                self.assertEqual(rs.digest(os.path.join(path, "clip.mp4")), before)


if __name__ == "__main__":
    PROGRAM, INPUTS, WORK = (os.path.abspath(p) for p in sys.argv[1:4])
    unittest.main(argv=[sys.argv[0], *sys.argv[4:]], verbosity=2)
