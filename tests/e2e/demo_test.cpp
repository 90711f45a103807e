// The README's main command without arguments: tools/run.sh builds, then runs tools/demo.sh, which
// makes a sample clip and a demo model and writes the mask, the cutout and the composite beside
// them. The test
// runs that demo step with the program of this build tree.
#include <gtest/gtest.h>

#include "e2e_support.h"

namespace alphacut::e2e {
namespace {

using DemoTest = RunTest;

TEST_F(DemoTest, DemoStepWritesTheMaskTheCutoutAndTheCompositeOfItsSampleClip) {
  const fs::path demo = dir_ / "demo";
  const Outcome o = run_process({"bash", std::string(ALPHACUT_SOURCE_DIR) + "/tools/demo.sh",
                                 demo.string(), program().string()},
                                dir_, scratch_);
  ASSERT_EQ(o.exit_code, 0) << o.err;
  EXPECT_EQ(o.out, "");
  EXPECT_NE(o.err.find("INFO: Writing output file \"" + (demo / "mask.mp4").string() + "\"\n"),
            std::string::npos)
      << o.err;
  EXPECT_TRUE(o.err.ends_with("\nDONE\n")) << o.err;

  const auto output = probe_stream(demo / "mask.mp4", scratch_);
  ASSERT_TRUE(output);
  EXPECT_EQ(output->codec_name, "h264");
  EXPECT_EQ(output->width, 640);
  EXPECT_EQ(output->height, 360);
  const auto clip_times = frame_times(demo / "clip.mp4", scratch_);
  const auto mask_times = frame_times(demo / "mask.mp4", scratch_);
  ASSERT_TRUE(clip_times && mask_times);
  EXPECT_EQ(clip_times->pts.size(), 90u);
  EXPECT_EQ(in_100ns_units(*mask_times), in_100ns_units(*clip_times));

  const auto cutout = probe_stream(demo / "cutout.mov", scratch_);
  ASSERT_TRUE(cutout);
  EXPECT_EQ(cutout->codec_name, "prores");
  EXPECT_NE(cutout->pix_fmt.find("yuva444p"), std::string::npos) << cutout->pix_fmt;
  const auto cutout_times = frame_times(demo / "cutout.mov", scratch_);
  ASSERT_TRUE(cutout_times);
  EXPECT_EQ(in_100ns_units(*cutout_times), in_100ns_units(*clip_times));
  const Outcome sound =
      run_process({"ffprobe", "-v", "error", "-select_streams", "a", "-show_entries",
                   "stream=codec_name", "-of", "csv=p=0", (demo / "cutout.mov").string()},
                  dir_, scratch_);
  EXPECT_EQ(sound.out, "aac\n");

  const auto composite = probe_stream(demo / "composite.mp4", scratch_);
  ASSERT_TRUE(composite);
  EXPECT_EQ(composite->codec_name, "h264");
  EXPECT_EQ(composite->pix_fmt, "yuv420p");
  const auto composite_times = frame_times(demo / "composite.mp4", scratch_);
  ASSERT_TRUE(composite_times);
  EXPECT_EQ(in_100ns_units(*composite_times), in_100ns_units(*clip_times));
}

}  // namespace
}  // namespace alphacut::e2e
