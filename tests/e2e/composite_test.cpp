// Composite runs: the subject laid over a colour or a picture, read back from the H.264 file and
// compared with the blend formula over every pixel of every frame; the frame times, rotation, size
// limit and colour tags; and the errors a background can cause.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <string>
#include <vector>

#include "e2e_support.h"
#include "encoder/composite_pack.h"

namespace alphacut::e2e {
namespace {

constexpr int kWidth = 64, kHeight = 48;

// The decoded pictures of a composite as coded: Y at full size, Cb and Cr at half size.
struct Picture {
  std::vector<uint8_t> y, cb, cr;
};

std::vector<Picture> decode_composite(const fs::path& path, int width, int height,
                                      const fs::path& scratch) {
  const fs::path raw = scratch / "composite.raw";
  const Outcome o =
      run_process({"ffmpeg", "-nostdin", "-v", "error", "-y", "-i", path.string(), "-fps_mode",
                   "passthrough", "-f", "rawvideo", "-pix_fmt", "yuv420p", raw.string()},
                  scratch, scratch);
  EXPECT_EQ(o.exit_code, 0) << o.err;
  const std::string bytes = read_file(raw);
  const size_t luma = size_t(width) * height, chroma = size_t(width / 2) * (height / 2);
  std::vector<Picture> pictures;
  for (size_t at = 0; at + luma + 2 * chroma <= bytes.size(); at += luma + 2 * chroma) {
    const auto* base = reinterpret_cast<const uint8_t*>(bytes.data()) + at;
    pictures.push_back({{base, base + luma},
                        {base + luma, base + luma + chroma},
                        {base + luma + chroma, base + luma + 2 * chroma}});
  }
  return pictures;
}

// The "ramp_fgr" model's planes (tools/models/rvm_models.py, ramp_arrays).
CutoutSample ramp_sample(int x, int y) {
  const auto fx = static_cast<float>(x), fy = static_cast<float>(y);
  return {fx / 50.0f - 0.1f, fy / 47.0f, 1.0f - (fx + fy) / 110.0f,
          static_cast<float>((x + 64 * y) % 1024) / 1023.0f};
}

// The background_wide.png gradient as cover leaves it: its middle 64 columns, unscaled.
Rgb8 wide_picture_at(int x, int y) {
  const int column = x + 32;
  return {static_cast<uint8_t>(2 * column), static_cast<uint8_t>(5 * y),
          static_cast<uint8_t>(255 - 2 * column)};
}

struct BackgroundCase {
  const char* name;
  std::vector<std::string> option;  // the --background argument, or none for the default
  Rgb8 (*at)(int x, int y);
};

void PrintTo(const BackgroundCase& c, std::ostream* os) {
  *os << c.name;
}

class CompositePixelsTest : public RunTest, public ::testing::WithParamInterface<BackgroundCase> {};

// Every pixel of every frame is fgr * alpha + background * (1 - alpha) in gamma-encoded RGB,
// coded in limited-range BT.601 (48 lines), within the H.264 coding loss at its quality setting
// (measured: at most 5.5 codes, 1.2 on average per plane).
TEST_P(CompositePixelsTest, EveryPixelIsTheBlendOfTheModelsColourOverTheBackground) {
  const BackgroundCase& c = GetParam();
  std::vector<std::string> args = {clip("rate_25.mp4").string(),    "comp.mp4",      "--model-path",
                                   model("ramp_fgr.onnx").string(), "--output-kind", "composite"};
  if (!c.option.empty()) {
    // The picture's path depends on where the fixtures are.
    const std::string value =
        c.option[0] == "PICTURE" ? clip("background_wide.png").string() : c.option[0];
    args.insert(args.end(), {"--background", value});
  }
  const Outcome o = run(args);
  ASSERT_EQ(o.exit_code, 0) << o.err;
  const auto pictures = decode_composite(dir_ / "comp.mp4", kWidth, kHeight, scratch_);
  ASSERT_EQ(pictures.size(), 12u);
  // The exact codes before coding: luma per pixel, chroma the mean of each 2x2 block.
  std::vector<double> want_y(kWidth * kHeight), want_cb(kWidth * kHeight / 4),
      want_cr(kWidth * kHeight / 4);
  for (int y = 0; y < kHeight; ++y) {
    for (int x = 0; x < kWidth; ++x) {
      const Codes8 codes =
          code_composite_sample(ramp_sample(x, y), c.at(x, y), CutoutMatrix::Bt601);
      want_y[y * kWidth + x] = codes.y;
      want_cb[(y / 2) * (kWidth / 2) + x / 2] += codes.cb / 4.0;
      want_cr[(y / 2) * (kWidth / 2) + x / 2] += codes.cr / 4.0;
    }
  }
  for (size_t k = 0; k < pictures.size(); ++k) {
    const auto compare = [&](const std::vector<uint8_t>& got, const std::vector<double>& want,
                             const char* plane) {
      double worst = 0, total = 0;
      for (size_t i = 0; i < want.size(); ++i) {
        const double off = std::abs(got[i] - want[i]);
        worst = std::max(worst, off);
        total += off;
      }
      EXPECT_LE(worst, 7.0) << plane << " frame " << k;
      EXPECT_LE(total / static_cast<double>(want.size()), 1.4) << plane << " frame " << k;
    };
    compare(pictures[k].y, want_y, "Y");
    compare(pictures[k].cb, want_cb, "Cb");
    compare(pictures[k].cr, want_cr, "Cr");
  }
}

INSTANTIATE_TEST_SUITE_P(Backgrounds, CompositePixelsTest,
                         ::testing::Values(BackgroundCase{"default_green",
                                                          {},
                                                          [](int, int) {
                                                            return Rgb8{0, 255, 0};
                                                          }},
                                           BackgroundCase{"hex_colour",
                                                          {"#3366Cc"},
                                                          [](int, int) {
                                                            return Rgb8{0x33, 0x66, 0xCC};
                                                          }},
                                           BackgroundCase{"named_white",
                                                          {"White"},
                                                          [](int, int) {
                                                            return Rgb8{255, 255, 255};
                                                          }},
                                           BackgroundCase{
                                               "wide_picture", {"PICTURE"}, wide_picture_at}),
                         [](const auto& info) { return std::string(info.param.name); });

struct TimingCase {
  const char* clip;
  std::vector<std::string> extra;
  int width, height;
  const char* colour_space;  // the tags a picture of this height carries
};

void PrintTo(const TimingCase& c, std::ostream* os) {
  *os << c.clip;
}

class CompositeTimingTest : public RunTest, public ::testing::WithParamInterface<TimingCase> {};

// One H.264 High 4:2:0 picture per input frame at the input frame's exact time, upright and within
// --max-dimension, tagged with the matrix its height calls for in limited range.
TEST_P(CompositeTimingTest, OnePicturePerInputFrameAtItsTimeWithItsTags) {
  const TimingCase& c = GetParam();
  const auto input_times = frame_times(clip(c.clip), scratch_);
  ASSERT_TRUE(input_times);
  std::vector<std::string> args = {clip(c.clip).string(),           "comp.mp4",      "--model-path",
                                   model("mean_fgr.onnx").string(), "--output-kind", "composite"};
  args.insert(args.end(), c.extra.begin(), c.extra.end());
  const Outcome o = run(args);
  ASSERT_EQ(o.exit_code, 0) << o.err;
  const Outcome tags = run_process(
      {"ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries",
       "stream=codec_name,profile,pix_fmt,width,height,color_range,color_space,color_primaries",
       "-of", "default=nw=1", (dir_ / "comp.mp4").string()},
      scratch_, scratch_);
  const std::string cs(c.colour_space);
  EXPECT_EQ(tags.out, "codec_name=h264\nprofile=High\nwidth=" + std::to_string(c.width) +
                          "\nheight=" + std::to_string(c.height) +
                          "\npix_fmt=yuv420p\ncolor_range=tv\ncolor_space=" + cs +
                          "\ncolor_primaries=" + cs + "\n");
  const auto output_times = frame_times(dir_ / "comp.mp4", scratch_);
  ASSERT_TRUE(output_times);
  const auto want = in_100ns_units(*input_times), got = in_100ns_units(*output_times);
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i], want[i]) << "frame " << i;
}

INSTANTIATE_TEST_SUITE_P(
    Clips, CompositeTimingTest,
    ::testing::Values(TimingCase{"rate_2997.mp4", {}, 64, 48, "smpte170m"},
                      TimingCase{"irregular.mp4", {}, 64, 48, "smpte170m"},
                      TimingCase{"late_start.mp4", {}, 64, 48, "smpte170m"},
                      TimingCase{"bframes.mp4", {}, 64, 48, "smpte170m"},
                      TimingCase{"rotate_90.mp4", {}, 48, 64, "smpte170m"},
                      TimingCase{"rate_25.mp4", {"--max-dimension", "32"}, 32, 24, "smpte170m"},
                      TimingCase{"shape_1366x768.mp4", {}, 1366, 768, "bt709"}),
    [](const auto& info) {
      return param_name(std::string(info.param.clip) +
                        (info.param.extra.empty() ? "" : "_limited"));
    });

// The turned picture is blended with the turned alpha: with fgr = 1 - src and alpha = the mean of
// src, the input's white top-left quadrant becomes black at the top right after a quarter turn
// clockwise, and the rest shows the green background.
TEST_F(RunTest, CompositeIsTurnedUpright) {
  const Outcome o = run({clip("rotate_90.mp4").string(), "comp.mp4", "--model-path",
                         model("mean_fgr.onnx").string(), "--output-kind", "composite"});
  ASSERT_EQ(o.exit_code, 0) << o.err;
  const auto pictures = decode_composite(dir_ / "comp.mp4", 48, 64, scratch_);
  ASSERT_EQ(pictures.size(), 3u);
  const int green = code_composite_sample({0, 0, 0, 0}, {0, 255, 0}, CutoutMatrix::Bt601).y;
  const auto at = [&](int x, int y) { return pictures[0].y[y * 48 + x]; };
  EXPECT_NEAR(at(36, 16), 16, 3);  // top right: black subject
  EXPECT_NEAR(at(12, 16), green, 3);
  EXPECT_NEAR(at(36, 48), green, 3);
}

// A tall picture is scaled down to the frame's width and its middle cut out; a flat JPEG colour
// stays that colour (within the JPEG's and the encoder's loss). The clip ends black, where
// mean_fgr's alpha is 0 and only the background shows.
TEST_F(RunTest, CompositeOverATallJpegCoversTheFrame) {
  const Outcome black = run({clip("white_then_black.mp4").string(), "back.mp4", "--model-path",
                             model("mean_fgr.onnx").string(), "--output-kind", "composite",
                             "--background", clip("background_tall.jpg").string()});
  ASSERT_EQ(black.exit_code, 0) << black.err;
  const auto pictures = decode_composite(dir_ / "back.mp4", kWidth, kHeight, scratch_);
  ASSERT_FALSE(pictures.empty());
  const Codes8 want = code_composite_sample({0, 0, 0, 0}, {0x33, 0x66, 0xCC}, CutoutMatrix::Bt601);
  const Picture& last = pictures.back();
  for (const size_t i :
       {size_t{0}, size_t{kWidth * kHeight / 2 + 5}, size_t{kWidth * kHeight - 1}}) {
    EXPECT_NEAR(last.y[i], want.y, 4) << i;
  }
  EXPECT_NEAR(last.cb[0], want.cb, 4);
  EXPECT_NEAR(last.cr[kWidth * kHeight / 4 - 1], want.cr, 4);
}

// A background that cannot be used (missing, damaged, over the pixel limit, a directory) fails
// before the first frame in the usual chain with its own cause, and leaves no output and no
// temporary file; an earlier file at the output path stays as it was.
TEST_F(RunTest, UnusableBackgroundPictureFailsBeforeTheFirstFrame) {
  {
    std::ofstream damaged(dir_ / "damaged.png");
    damaged << "not a picture";
    // A PNG signature and an IHDR of 10001x10000 (its CRC is not looked at): the size alone.
    std::ofstream huge(dir_ / "huge.png", std::ios::binary);
    huge << std::string("\x89PNG\r\n\x1a\n\0\0\0\x0dIHDR\0\0\x27\x11\0\0\x27\x10\x08\x02\0\0\0",
                        29);
  }
  fs::create_directory(dir_ / "folder.jpg");
  const std::pair<std::string, std::string> cases[] = {
      {"missing.png", "The system cannot find the file specified. (0x80070002)"},
      {"damaged.png", "The file is not in the expected format. (0xC00D36C0)"},
      {"huge.png", "background picture 10001x10000 is larger than the 100000000-pixel limit"},
      {"folder.jpg", "Is a directory (os error 21)"},
  };
  for (const auto& [background, cause] : cases) {
    {
      std::ofstream earlier(dir_ / "comp.mp4");
      earlier << "earlier";
    }
    const Outcome o = run({clip("rate_25.mp4").string(), "comp.mp4", "--model-path",
                           model("mean_fgr.onnx").string(), "--output-kind", "composite",
                           "--background", background});
    EXPECT_EQ(o.exit_code, 1) << background;
    EXPECT_TRUE(
        o.err.ends_with("Error: failed to create video encoder for comp.mp4\n\nCaused by:\n"
                        "    0: failed to read background image " +
                        background + "\n    1: " + cause + "\n"))
        << o.err;
    EXPECT_EQ(o.err.find("PROGRESS"), std::string::npos) << o.err;
    EXPECT_EQ(read_file(dir_ / "comp.mp4"), "earlier");
    size_t entries = 0;
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator(dir_)) ++entries;
    EXPECT_EQ(entries, 4u) << background;  // the two pictures, the folder and the output
  }
}

// H.264 4:2:0 has no odd sizes: the run stops at the first frame with its own message, and no
// file is left behind.
TEST_F(RunTest, CompositeOfAnOddSizeFailsAtTheFirstFrame) {
  const Outcome o = run({clip("odd_size.mp4").string(), "comp.mp4", "--model-path",
                         model("mean_fgr.onnx").string(), "--output-kind", "composite"});
  EXPECT_EQ(o.exit_code, 1);
  EXPECT_TRUE(
      o.err.ends_with("Error: composite H.264 encoding requires even dimensions, got "
                      "65x49\n"))
      << o.err;
  EXPECT_TRUE(fs::is_empty(dir_));
}

// Command-line errors of the composite end with status 2 in the parser's form, before anything
// is written.
TEST_F(RunTest, CompositeUsageErrorsEndWithStatusTwo) {
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{"comp.mp4", "--output-kind", "composite", "--background", "#12345"},
       "error: invalid value '#12345' for '--background <BACKGROUND>': a colour is # and six "
       "hexadecimal digits\n"},
      {{"comp.mp4", "--output-kind", "composite", "--background", "#GG0000"},
       "error: invalid value '#GG0000' for '--background <BACKGROUND>': a colour is # and six "
       "hexadecimal digits\n"},
      {{"comp.mp4", "--output-kind", "composite", "--background", "red"},
       "error: invalid value 'red' for '--background <BACKGROUND>': expected #RRGGBB, green, "
       "blue, black, white, or a .png or .jpg file\n"},
      {{"comp.mov", "--output-kind", "composite"},
       "error: '--output-kind composite' writes an .mp4 file, not 'comp.mov'\n"},
      {{"mask.mp4", "--background", "blue"},
       "error: '--background' is used by '--output-kind composite' only\n"},
      {{"cut.mov", "--output-kind", "cutout", "--background", "blue"},
       "error: '--background' is used by '--output-kind composite' only\n"},
  };
  for (const auto& [rest, head] : cases) {
    std::vector<std::string> args = {clip("rate_25.mp4").string()};
    args.insert(args.end(), rest.begin(), rest.end());
    args.insert(args.end(), {"--model-path", model("mean_fgr.onnx").string()});
    const Outcome o = run(args);
    EXPECT_EQ(o.exit_code, 2) << head;
    EXPECT_TRUE(o.err.starts_with(head)) << o.err;
    EXPECT_EQ(o.out, "");
  }
  EXPECT_TRUE(fs::is_empty(dir_));
}

// Same input, same options, same bytes: the workers blend pictures out of order and x264 runs
// threads of its own from 640x360 up; below that it runs on one, where what its memory held before
// once showed in the file (busy 320x240 pictures over a JPEG). The file does not show any of it.
TEST_F(RunTest, CompositeIsTheSameBytesEveryRun) {
  const std::pair<const char*, std::string> cases[] = {
      {"audio_aac_44k.mp4", "blue"},
      {"busy_90000.mp4", clip("background_tall.jpg").string()},
      {"shape_1366x768.mp4", "blue"},
  };
  for (const auto& [input, background] : cases) {
    for (const char* output : {"one.mp4", "two.mp4"}) {
      const Outcome o =
          run({clip(input).string(), output, "--model-path", model("mean_fgr.onnx").string(),
               "--output-kind", "composite", "--background", background, "--duration", "1"});
      ASSERT_EQ(o.exit_code, 0) << o.err;
    }
    EXPECT_EQ(read_file(dir_ / "one.mp4"), read_file(dir_ / "two.mp4")) << input;
  }
}

}  // namespace
}  // namespace alphacut::e2e
