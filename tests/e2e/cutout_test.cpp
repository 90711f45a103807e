// Cutout runs: the subject's colour and alpha read back from the decoded file and compared with
// what the model gave, the frame times and rotation against the input, and the sound copied
// beside the pictures, encoded again where the container cannot hold it, or left out with a note.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "e2e_support.h"
#include "encoder/cutout_pack.h"

namespace alphacut::e2e {
namespace {

constexpr int kWidth = 64, kHeight = 48;

// The decoded pictures of a cutout: Y, Cb, Cr and alpha planes per frame, full size each (4:2:0
// chroma is widened by ffmpeg), 10-bit for ProRes, 8-bit for VP9.
struct Picture {
  std::vector<int> y, cb, cr, a;
};

std::vector<Picture> decode_cutout(const fs::path& path, const fs::path& scratch) {
  const bool webm = path.extension() == ".webm";
  const fs::path raw = scratch / "cutout.raw";
  std::vector<std::string> argv = {"ffmpeg", "-nostdin", "-v", "error", "-y"};
  // FFmpeg's own VP9 decoder ignores the alpha plane; libvpx reads it.
  if (webm) argv.insert(argv.end(), {"-c:v", "libvpx-vp9"});
  argv.insert(argv.end(), {"-i", path.string(), "-fps_mode", "passthrough", "-f", "rawvideo",
                           "-pix_fmt", webm ? "yuva444p" : "yuva444p10le", raw.string()});
  const Outcome o = run_process(argv, scratch, scratch);
  EXPECT_EQ(o.exit_code, 0) << o.err;
  const std::string bytes = read_file(raw);
  const size_t sample = webm ? 1 : 2, plane = size_t{kWidth} * kHeight;
  const size_t frame = plane * 4 * sample;
  std::vector<Picture> pictures;
  for (size_t at = 0; at + frame <= bytes.size(); at += frame) {
    Picture p;
    std::vector<int>* planes[] = {&p.y, &p.cb, &p.cr, &p.a};
    for (size_t k = 0; k < 4; ++k) {
      for (size_t i = 0; i < plane; ++i) {
        const size_t o = at + (k * plane + i) * sample;
        const auto lo = static_cast<uint8_t>(bytes[o]);
        planes[k]->push_back(webm ? lo : lo | static_cast<uint8_t>(bytes[o + 1]) << 8);
      }
    }
    pictures.push_back(std::move(p));
  }
  return pictures;
}

// The "ramp_fgr" model's planes (tools/models/rvm_models.py, ramp_arrays).
CutoutSample ramp_sample(int x, int y) {
  const auto fx = static_cast<float>(x), fy = static_cast<float>(y);
  return {fx / 50.0f - 0.1f, fy / 47.0f, 1.0f - (fx + fy) / 110.0f,
          static_cast<float>((x + 64 * y) % 1024) / 1023.0f};
}

struct PixelCase {
  const char* output;
  int shift;        // from 10-bit codes to the file's samples
  int alpha_slack;  // in the file's codes
  int colour_slack;
};

void PrintTo(const PixelCase& c, std::ostream* os) {
  *os << c.output;
}

class CutoutPixelsTest : public RunTest, public ::testing::WithParamInterface<PixelCase> {};

// Alpha is the model's own float alpha at 10 bits (not the 8-bit mask), colour its clamped fgr in
// BT.601 limited range, straight alpha: ProRes keeps alpha exactly and colour within a few codes,
// VP9 carries 8 bits with its coding loss.
TEST_P(CutoutPixelsTest, AlphaAndColourAreTheModelsOwn) {
  const PixelCase& c = GetParam();
  const Outcome o = run({clip("rate_25.mp4").string(), c.output, "--model-path",
                         model("ramp_fgr.onnx").string(), "--output-kind", "cutout"});
  ASSERT_EQ(o.exit_code, 0) << o.err;
  const auto pictures = decode_cutout(dir_ / c.output, scratch_);
  ASSERT_EQ(pictures.size(), 12u);
  const double step = 1 << c.shift;
  for (size_t k = 0; k < pictures.size(); ++k) {
    int worst_alpha = 0, worst_colour = 0;
    for (int y = 0; y < kHeight; ++y) {
      for (int x = 0; x < kWidth; ++x) {
        const size_t i = static_cast<size_t>(y) * kWidth + x;
        const Codes want = code_sample_10bit(ramp_sample(x, y), CutoutMatrix::Bt601);
        const auto off = [&](int got, int code) {
          return static_cast<int>(std::lround(std::abs(got - code / step)));
        };
        worst_alpha = std::max(worst_alpha, off(pictures[k].a[i], want.a));
        worst_colour = std::max({worst_colour, off(pictures[k].y[i], want.y),
                                 off(pictures[k].cb[i], want.cb), off(pictures[k].cr[i], want.cr)});
      }
    }
    EXPECT_LE(worst_alpha, c.alpha_slack) << "frame " << k;
    EXPECT_LE(worst_colour, c.colour_slack) << "frame " << k;
  }
}

INSTANTIATE_TEST_SUITE_P(Containers, CutoutPixelsTest,
                         ::testing::Values(PixelCase{"cut.mov", 0, 1, 4},
                                           PixelCase{"cut.webm", 2, 3, 6}),
                         [](const auto& info) { return param_name(info.param.output); });

// The engine's side over real frames: fgr = 1 - src and alpha = the channel mean, at full and half
// size and in half precision, over flat colours (the allowance covers the input's own YUV to RGB
// rounding, about 2/255).
TEST_F(RunTest, CutoutOfFlatColoursInvertsThemInEveryPrecision) {
  const int colours[][3] = {{0, 0, 0},   {255, 255, 255},   {0x33, 0x66, 0x99},
                            {255, 0, 0}, {128, 128, 128},   {0, 255, 0},
                            {0, 0, 255}, {0xC0, 0xA0, 0x40}};
  for (const char* kind : {"mean_fgr", "mean_half_fgr", "mean_fgr_f16"}) {
    const std::string output = std::string(kind) + ".mov";
    const Outcome o = run({clip("levels.mp4").string(), output, "--model-path",
                           model(std::string(kind) + ".onnx").string(), "--output-kind", "cutout"});
    ASSERT_EQ(o.exit_code, 0) << kind << o.err;
    const auto pictures = decode_cutout(dir_ / output, scratch_);
    ASSERT_EQ(pictures.size(), 16u) << kind;
    for (size_t k = 0; k < pictures.size(); ++k) {
      const int* rgb = colours[k / 2];
      const float r = rgb[0] / 255.0f, g = rgb[1] / 255.0f, b = rgb[2] / 255.0f;
      const Codes want =
          code_sample_10bit({1 - r, 1 - g, 1 - b, (r + g + b) / 3}, CutoutMatrix::Bt601);
      const size_t centre = static_cast<size_t>(kHeight / 2) * kWidth + kWidth / 2;
      EXPECT_NEAR(pictures[k].a[centre], want.a, 10) << kind << " frame " << k;
      EXPECT_NEAR(pictures[k].y[centre], want.y, 10) << kind << " frame " << k;
      EXPECT_NEAR(pictures[k].cb[centre], want.cb, 12) << kind << " frame " << k;
      EXPECT_NEAR(pictures[k].cr[centre], want.cr, 12) << kind << " frame " << k;
    }
  }
}

struct TimingCase {
  const char* clip;
  const char* output;
  int width, height;
  int64_t slack;  // in 100-ns units: WebM keeps milliseconds
};

void PrintTo(const TimingCase& c, std::ostream* os) {
  *os << c.clip << " to " << c.output;
}

class CutoutTimingTest : public RunTest, public ::testing::WithParamInterface<TimingCase> {};

TEST_P(CutoutTimingTest, OneOutputFramePerInputFrameAtItsTime) {
  const TimingCase& c = GetParam();
  const auto input_times = frame_times(clip(c.clip), scratch_);
  ASSERT_TRUE(input_times);
  const Outcome o = run({clip(c.clip).string(), c.output, "--model-path",
                         model("mean_fgr.onnx").string(), "--output-kind", "cutout"});
  ASSERT_EQ(o.exit_code, 0) << o.err;
  const auto output = probe_stream(dir_ / c.output, scratch_);
  ASSERT_TRUE(output);
  EXPECT_EQ(output->codec_name, std::string(c.output).ends_with(".mov") ? "prores" : "vp9");
  EXPECT_EQ(output->width, c.width);
  EXPECT_EQ(output->height, c.height);
  const auto output_times = frame_times(dir_ / c.output, scratch_);
  ASSERT_TRUE(output_times);
  const auto want = in_100ns_units(*input_times), got = in_100ns_units(*output_times);
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < got.size(); ++i) EXPECT_NEAR(got[i], want[i], c.slack) << "frame " << i;
}

INSTANTIATE_TEST_SUITE_P(Clips, CutoutTimingTest,
                         ::testing::Values(TimingCase{"rate_2997.mp4", "cut.mov", 64, 48, 0},
                                           TimingCase{"irregular.mp4", "cut.mov", 64, 48, 0},
                                           TimingCase{"late_start.mp4", "cut.mov", 64, 48, 0},
                                           TimingCase{"bframes.mp4", "cut.mov", 64, 48, 0},
                                           TimingCase{"rotate_90.mp4", "cut.mov", 48, 64, 0},
                                           TimingCase{"irregular.mp4", "cut.webm", 64, 48, 5'000},
                                           TimingCase{"late_start.mp4", "cut.webm", 64, 48, 5'000}),
                         [](const auto& info) {
                           return param_name(std::string(info.param.clip) + "_" +
                                             info.param.output);
                         });

// The turned picture carries the turned alpha: the input's white top-left quadrant ends up top
// right after a quarter turn clockwise.
TEST_F(RunTest, CutoutAlphaIsTurnedUpright) {
  const Outcome o = run({clip("rotate_90.mp4").string(), "cut.mov", "--model-path",
                         model("mean_fgr.onnx").string(), "--output-kind", "cutout"});
  ASSERT_EQ(o.exit_code, 0) << o.err;
  const fs::path raw = scratch_ / "alpha.raw";
  const Outcome decoded = run_process(
      {"ffmpeg", "-nostdin", "-v", "error", "-y", "-i", (dir_ / "cut.mov").string(), "-frames:v",
       "1", "-vf", "extractplanes=a", "-f", "rawvideo", "-pix_fmt", "gray", raw.string()},
      scratch_, scratch_);
  ASSERT_EQ(decoded.exit_code, 0) << decoded.err;
  const std::string alpha = read_file(raw);
  ASSERT_EQ(alpha.size(), 48u * 64u);
  const auto at = [&](int x, int y) { return static_cast<uint8_t>(alpha[y * 48 + x]); };
  EXPECT_GT(at(36, 16), 240);  // top right: the white quadrant
  EXPECT_LT(at(12, 16), 16);
  EXPECT_LT(at(36, 48), 16);
}

// One audio stream as ffprobe sees it.
struct Sound {
  std::string codec;
  double start = 0, duration = 0;  // start: the first packet's time, priming included
};

std::vector<Sound> audio_streams(const fs::path& path, const fs::path& scratch) {
  const Outcome o = run_process(
      {"ffprobe", "-v", "error", "-select_streams", "a", "-show_entries",
       "stream=codec_name,duration:stream_tags=DURATION", "-of", "default=nw=1", path.string()},
      scratch, scratch);
  std::vector<Sound> sounds;
  std::istringstream lines(o.out);
  for (std::string line; std::getline(lines, line);) {
    const size_t eq = line.find('=');
    if (eq == std::string::npos) continue;
    const std::string key = line.substr(0, eq), value = line.substr(eq + 1);
    if (key == "codec_name") sounds.push_back({value});
    if (sounds.empty()) continue;
    if (key == "duration" && value != "N/A") sounds.back().duration = std::stod(value);
    if (key == "TAG:DURATION") {  // WebM: hh:mm:ss.fraction
      int h = 0, m = 0;
      double s = 0;
      if (std::sscanf(value.c_str(), "%d:%d:%lf", &h, &m, &s) == 3) {
        sounds.back().duration = h * 3600 + m * 60 + s;
      }
    }
  }
  // Stream start times differ in how containers report priming; the first packet's time does not.
  for (size_t i = 0; i < sounds.size(); ++i) {
    const Outcome first = run_process(
        {"ffprobe", "-v", "error", "-select_streams", "a:" + std::to_string(i), "-read_intervals",
         "%+#1", "-show_entries", "packet=pts_time", "-of", "csv=p=0", path.string()},
        scratch, scratch);
    if (first.exit_code == 0 && !first.out.empty()) sounds[i].start = std::stod(first.out);
  }
  return sounds;
}

struct SoundCase {
  const char* clip;
  const char* output;
  size_t kept;       // audio streams in the output, the input's first ones
  const char* note;  // an INFO line the run must write, or empty
};

void PrintTo(const SoundCase& c, std::ostream* os) {
  *os << c.clip << " to " << c.output;
}

class CutoutSoundTest : public RunTest, public ::testing::WithParamInterface<SoundCase> {};

// Each track the container can hold is copied: same codec, same start (a late first picture keeps
// the sound's offset), same length within one audio frame. One that does not decode is left out
// with a note, and the pictures are written all the same.
TEST_P(CutoutSoundTest, TracksAreCopiedOrLeftOutWithANote) {
  const SoundCase& c = GetParam();
  const char* kind = std::string(c.output).ends_with(".mp4") ? "composite" : "cutout";
  const Outcome o = run({clip(c.clip).string(), c.output, "--model-path",
                         model("mean_fgr.onnx").string(), "--output-kind", kind});
  ASSERT_EQ(o.exit_code, 0) << o.err;
  EXPECT_TRUE(o.err.ends_with("DONE\n")) << o.err;
  if (*c.note != '\0') {
    EXPECT_NE(o.err.find("\nINFO: " + std::string(c.note) + "\nPROGRESS: 0.00/"), std::string::npos)
        << o.err;
  } else {
    EXPECT_EQ(o.err.find("left out"), std::string::npos) << o.err;
  }
  const auto input = audio_streams(clip(c.clip), scratch_);
  const auto output = audio_streams(dir_ / c.output, scratch_);
  ASSERT_EQ(output.size(), c.kept);
  for (size_t i = 0; i < output.size(); ++i) {
    EXPECT_EQ(output[i].codec, input[i].codec) << i;
    EXPECT_NEAR(output[i].start, input[i].start, 0.001) << i;
    EXPECT_NEAR(output[i].duration, input[i].duration, 0.025) << i;  // one frame of 1024 samples
  }
  const auto frames = frame_times(dir_ / c.output, scratch_);
  ASSERT_TRUE(frames);
  EXPECT_EQ(frames->pts.size(), 10u);
}

INSTANTIATE_TEST_SUITE_P(
    Clips, CutoutSoundTest,
    ::testing::Values(
        SoundCase{"audio_aac_late.mp4", "cut.mov", 1, ""},
        SoundCase{"audio_pcm.mov", "cut.mov", 1, ""}, SoundCase{"audio_two.mp4", "cut.mov", 2, ""},
        SoundCase{"late_start.mp4", "cut.mov", 0, ""},
        SoundCase{"audio_damaged.mp4", "cut.mov", 0,
                  "audio track 1 (aac) left out: it does not decode (Invalid data found when "
                  "processing input)"},
        SoundCase{"audio_opus.mp4", "cut.webm", 1, ""},
        SoundCase{"audio_mp3.mp4", "cut.mov", 1, ""},
        SoundCase{"audio_three.mov", "comp.mp4", 3, ""},
        SoundCase{"audio_opus.mp4", "comp.mp4", 1, ""}),
    [](const auto& info) {
      return param_name(std::string(info.param.clip) + "_" + info.param.output);
    });

// When decoded: the first sample's time and the number of seconds of sound, priming skipped.
struct DecodedSound {
  double first = 0, seconds = 0;
  std::string layout;
};

DecodedSound decoded_sound(const fs::path& path, size_t index, const fs::path& scratch) {
  const std::string stream = "a:" + std::to_string(index);
  const Outcome first = run_process(
      {"ffprobe", "-v", "error", "-select_streams", stream, "-read_intervals", "%+#1",
       "-show_entries", "frame=pts_time:stream=channel_layout", "-of", "csv=p=0", path.string()},
      scratch, scratch);
  DecodedSound sound;
  std::istringstream lines(first.out);
  for (std::string line; std::getline(lines, line);) {
    if (line.empty()) continue;
    if (line[0] >= '0' && line[0] <= '9') {
      sound.first = std::stod(line);
    } else {
      sound.layout = line;
    }
  }
  // ffmpeg's decoding applies the container's edit and the codec's priming and padding.
  const Outcome pcm =
      run_process({"ffmpeg", "-nostdin", "-v", "error", "-i", path.string(), "-map", "0:" + stream,
                   "-ac", "1", "-ar", "48000", "-f", "s16le", (scratch / "sound.raw").string()},
                  scratch, scratch);
  EXPECT_EQ(pcm.exit_code, 0) << pcm.err;
  sound.seconds = static_cast<double>(read_file(scratch / "sound.raw").size()) / 2 / 48000;
  fs::remove(scratch / "sound.raw");
  return sound;
}

struct ReencodeCase {
  const char* clip;
  const char* output;
  std::vector<std::string> codecs;  // of the output's audio tracks, in the input's order
  std::vector<std::string> notes;   // INFO lines the run must write, in order
};

void PrintTo(const ReencodeCase& c, std::ostream* os) {
  *os << c.clip << " to " << c.output;
}

class ReencodedSoundTest : public RunTest, public ::testing::WithParamInterface<ReencodeCase> {};

// A track the container cannot hold is encoded again, with a note: its channel layout kept, its
// first sample at the input's time (within one sample, or the millisecond WebM counts in) and its
// length the same (within one frame of the encoder's: ffmpeg plays a MOV track's last frame whole,
// past the end its edit list gives).
TEST_P(ReencodedSoundTest, TracksTheContainerCannotHoldAreEncodedAgain) {
  const ReencodeCase& c = GetParam();
  const bool webm = std::string(c.output).ends_with(".webm");
  const char* kind = std::string(c.output).ends_with(".mp4") ? "composite" : "cutout";
  const Outcome o = run({clip(c.clip).string(), c.output, "--model-path",
                         model("mean_fgr.onnx").string(), "--output-kind", kind});
  ASSERT_EQ(o.exit_code, 0) << o.err;
  std::string notes;
  for (const std::string& note : c.notes) notes += "INFO: " + note + "\n";
  EXPECT_NE(o.err.find(notes + "PROGRESS: 0.00/"), std::string::npos) << o.err;
  const auto output = audio_streams(dir_ / c.output, scratch_);
  ASSERT_EQ(output.size(), c.codecs.size());
  for (size_t i = 0; i < output.size(); ++i) {
    EXPECT_EQ(output[i].codec, c.codecs[i]) << i;
    const DecodedSound want = decoded_sound(clip(c.clip), i, scratch_);
    const DecodedSound got = decoded_sound(dir_ / c.output, i, scratch_);
    EXPECT_EQ(got.layout, want.layout) << i;
    EXPECT_NEAR(got.first, want.first, webm ? 0.0011 : 1.0 / 44100) << i;
    EXPECT_NEAR(got.seconds, want.seconds, 0.025) << i;
  }
}

const std::string kWebmRule = "a .webm file holds Opus or Vorbis only";

INSTANTIATE_TEST_SUITE_P(
    Clips, ReencodedSoundTest,
    ::testing::Values(
        ReencodeCase{"audio_aac_late.mp4",
                     "cut.webm",
                     {"opus"},
                     {"audio track 1 (aac) re-encoded as opus: " + kWebmRule}},
        ReencodeCase{
            "audio_aac_44k.mp4",
            "cut.webm",
            {"opus"},
            {"audio track 1 (aac) re-encoded as opus at 48000 Hz (from 44100 Hz): " + kWebmRule}},
        ReencodeCase{"audio_three.mov",
                     "cut.webm",
                     {"opus", "opus", "opus"},
                     {"audio track 1 (aac) re-encoded as opus: " + kWebmRule,
                      "audio track 2 (mp3) re-encoded as opus: " + kWebmRule,
                      "audio track 3 (aac) re-encoded as opus: " + kWebmRule}},
        ReencodeCase{"audio_opus.mp4",
                     "cut.mov",
                     {"aac"},
                     {"audio track 1 (opus) re-encoded as aac: a .mov file holds AAC, ALAC, MP3 "
                      "or PCM only"}},
        ReencodeCase{"audio_pcm.mov",
                     "comp.mp4",
                     {"aac"},
                     {"audio track 1 (pcm_s16le) re-encoded as aac: an .mp4 file holds AAC, MP3, "
                      "ALAC or Opus only"}}),
    [](const auto& info) {
      return param_name(std::string(info.param.clip) + "_" + info.param.output);
    });

// A kind the parser does not know, or an output file that cannot hold the kind, ends the process
// with status 2 in the parser's usual form, before anything is written.
TEST_F(RunTest, OutputKindUsageErrorsEndWithStatusTwo) {
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{"cut.mov", "--output-kind", "matte"},
       "error: invalid value 'matte' for '--output-kind <OUTPUT_KIND>'\n"},
      {{"cut.mp4", "--output-kind", "cutout"},
       "error: '--output-kind cutout' writes a .mov or .webm file, not 'cut.mp4'\n"},
      {{"cut.webm", "--output-kind", "mask"},
       "error: '--output-kind mask' writes an .mp4 file, not 'cut.webm'\n\n  tip: a mask is "
       "written to .mp4, a cutout to .mov or .webm, a composite to .mp4\n"},
  };
  for (const auto& [rest, head] : cases) {
    std::vector<std::string> args = {clip("rate_25.mp4").string()};
    args.insert(args.end(), rest.begin(), rest.end());
    args.insert(args.end(), {"--model-path", model("mean_fgr.onnx").string()});
    const Outcome o = run(args);
    EXPECT_EQ(o.exit_code, 2) << head;
    EXPECT_TRUE(o.err.starts_with(head)) << o.err;
    EXPECT_TRUE(o.err.ends_with("For more information, try '--help'.\n")) << o.err;
    EXPECT_EQ(o.out, "");
  }
  EXPECT_TRUE(fs::is_empty(dir_));
}

struct ModelCase {
  const char* model;
  const char* cause;
};

// A model that cannot give a cutout fails before the first frame, in the usual chain, and leaves
// neither an output nor a temporary file; the earlier file at the output path stays as it was.
TEST_F(RunTest, ModelWithoutAUsableForegroundFailsBeforeTheFirstFrame) {
  const ModelCase cases[] = {
      {"mean.onnx", "RVM model did not define output fgr"},
      {"fgr_f16.onnx", "RVM fgr output must be f32 like the src input, got f16"},
      {"fgr_one_channel.onnx",
       "RVM fgr output must have shape [1, 3, h, w], declared [1, 1, ?, ?]"},
  };
  for (const ModelCase& c : cases) {
    {
      std::ofstream earlier(dir_ / "cut.mov");
      earlier << "earlier";
    }
    const std::string model_path = model(c.model).string();
    const Outcome o = run({clip("rate_25.mp4").string(), "cut.mov", "--model-path", model_path,
                           "--output-kind", "cutout"});
    EXPECT_EQ(o.exit_code, 1) << c.model;
    const std::string report = "Error: failed to initialize segmentation engine for " + model_path +
                               "\n\nCaused by:\n    " + c.cause + "\n";
    EXPECT_TRUE(o.err.ends_with(report)) << o.err;
    EXPECT_EQ(read_file(dir_ / "cut.mov"), "earlier") << c.model;
    size_t entries = 0;
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator(dir_)) ++entries;
    EXPECT_EQ(entries, 1u) << c.model;
  }
  // The mask run never looks at fgr.
  const Outcome mask = run({clip("rate_25.mp4").string(), "mask.mp4", "--model-path",
                            model("fgr_one_channel.onnx").string()});
  EXPECT_EQ(mask.exit_code, 0) << mask.err;
}

}  // namespace
}  // namespace alphacut::e2e
