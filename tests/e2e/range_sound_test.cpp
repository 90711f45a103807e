// The sound of a cutout or composite of a part of the clip: cut to the part and lined up with the
// first written frame as it was in the input, found by where each stretch of the output's noise
// sits in the input's.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "e2e_support.h"

namespace alphacut::e2e {
namespace {

constexpr int kRate = 48000;
// The part every case writes: from 1.3 s for 1 s of a 25 fps clip, so its first frame is the one
// at 1.32 s and its pictures last 0.98 s.
constexpr double kFirstFrame = 1.32, kLength = 0.98;

// A track's sound as ffmpeg plays it (the edit list, priming and padding applied), as mono
// samples at 48 kHz, with the time of its first sample.
struct PlayedSound {
  double first = 0;
  std::vector<double> samples;
};

PlayedSound played_sound(const fs::path& path, const fs::path& scratch) {
  PlayedSound sound;
  // The first frames of a copied track may all be skipped; the first one shown is the start.
  const Outcome first =
      run_process({"ffprobe", "-v", "error", "-select_streams", "a:0", "-read_intervals", "%+#12",
                   "-show_entries", "frame=pts_time", "-of", "csv=p=0", path.string()},
                  scratch, scratch);
  std::istringstream lines(first.out);
  for (std::string line; std::getline(lines, line);) {
    if (line.empty()) continue;
    sound.first = std::stod(line);
    break;
  }
  const fs::path raw = scratch / "sound.raw";
  const Outcome pcm =
      run_process({"ffmpeg", "-nostdin", "-v", "error", "-y", "-i", path.string(), "-map", "0:a:0",
                   "-ac", "1", "-ar", std::to_string(kRate), "-f", "s16le", raw.string()},
                  scratch, scratch);
  EXPECT_EQ(pcm.exit_code, 0) << pcm.err;
  const std::string bytes = read_file(raw);
  for (size_t i = 0; i + 1 < bytes.size(); i += 2) {
    const auto low = static_cast<uint8_t>(bytes[i]), high = static_cast<uint8_t>(bytes[i + 1]);
    sound.samples.push_back(static_cast<int16_t>(low | high << 8));
  }
  fs::remove(raw);
  return sound;
}

// Where in `input` the stretch of `output` from `at` for `count` samples matches best, searched
// within `reach` samples of `guess`.
long best_match(const std::vector<double>& input, const std::vector<double>& output, size_t at,
                size_t count, long guess, long reach) {
  long best = guess;
  double best_score = -1e300;
  for (long start = guess - reach; start <= guess + reach; ++start) {
    if (start < 0 || static_cast<size_t>(start) + count > input.size()) continue;
    double score = 0;
    for (size_t i = 0; i < count; ++i) score += output[at + i] * input[start + i];
    if (score > best_score) {
      best_score = score;
      best = start;
    }
  }
  return best;
}

struct RangeSoundCase {
  const char* clip;
  const char* output;
  const char* codec;  // the output track's
  // How late the sound may start after the first frame: a sample, or a whole packet where only
  // whole packets are kept and no edit list hides the start of the first.
  double start_slack;
  long match_slack;     // in samples: WebM keeps times in milliseconds
  double length_slack;  // in seconds: a sample for PCM, else one packet
};

void PrintTo(const RangeSoundCase& c, std::ostream* os) {
  *os << c.clip << " to " << c.output;
}

class RangeSoundTest : public RunTest, public ::testing::WithParamInterface<RangeSoundCase> {};

TEST_P(RangeSoundTest, SoundIsCutToThePartAndKeepsItsPlaceByTheFirstFrame) {
  const RangeSoundCase& c = GetParam();
  const char* kind = std::string(c.output).ends_with(".mp4") ? "composite" : "cutout";
  const Outcome o =
      run({clip(c.clip).string(), c.output, "--model-path", model("mean_fgr.onnx").string(),
           "--output-kind", kind, "--start", "1.3", "--duration", "1"});
  ASSERT_EQ(o.exit_code, 0) << o.err;
  const auto frames = frame_times(dir_ / c.output, scratch_);
  ASSERT_TRUE(frames);
  ASSERT_EQ(frames->pts.size(), 25u);
  EXPECT_EQ(frames->pts.front(), 0);
  const Outcome codec =
      run_process({"ffprobe", "-v", "error", "-select_streams", "a", "-show_entries",
                   "stream=codec_name", "-of", "csv=p=0", (dir_ / c.output).string()},
                  scratch_, scratch_);
  EXPECT_EQ(codec.out, std::string(c.codec) + "\n");

  const PlayedSound input = played_sound(clip(c.clip), scratch_);
  const PlayedSound output = played_sound(dir_ / c.output, scratch_);
  EXPECT_GE(output.first, -1.0 / kRate);
  EXPECT_LE(output.first, c.start_slack);
  const double end = output.first + static_cast<double>(output.samples.size()) / kRate;
  EXPECT_NEAR(end, kLength, c.length_slack);
  // A tenth of a second from 0.1 s into the output, 1.32 s later in the input.
  const size_t at = kRate / 10, count = kRate / 10;
  ASSERT_GE(output.samples.size(), at + count);
  const double input_time = kFirstFrame + output.first + static_cast<double>(at) / kRate;
  const long guess = std::lround((input_time - input.first) * kRate);
  const long found = best_match(input.samples, output.samples, at, count, guess, 2000);
  EXPECT_LE(std::labs(found - guess), c.match_slack) << "found " << found << ", wanted " << guess;
}

constexpr double kSample = 1.0 / kRate, kMillisecond = 0.0011;

INSTANTIATE_TEST_SUITE_P(
    Clips, RangeSoundTest,
    ::testing::Values(
        // Cut to the sample.
        RangeSoundCase{"range_pcm.mov", "cut.mov", "pcm_s16le", kSample, 1, 2 * kSample},
        // Whole packets, the edit list hiding what lies outside the part.
        RangeSoundCase{"range_aac.mp4", "cut.mov", "aac", kSample, 1, 1024 * kSample},
        RangeSoundCase{"range_aac.mp4", "comp.mp4", "aac", kSample, 1, 1024 * kSample},
        RangeSoundCase{"range_opus.mp4", "comp.mp4", "opus", kSample, 1, 960 * kSample},
        // Whole packets from the first that begins in the part.
        RangeSoundCase{"range_opus.mp4", "cut.webm", "opus", 960 * kSample + kMillisecond, 48,
                       960 * kSample + kMillisecond},
        // Encoded again from the part's samples.
        RangeSoundCase{"range_aac.mp4", "cut.webm", "opus", kMillisecond, 48, 960 * kSample},
        RangeSoundCase{"range_pcm.mov", "comp.mp4", "aac", kSample, 1, 1024 * kSample}),
    [](const auto& info) {
      return param_name(std::string(info.param.clip) + "_" + info.param.output);
    });

// Sound that does not decode is left out of a part as of a whole run; the pictures are written.
TEST_F(RunTest, DamagedSoundInAPartIsLeftOutAndThePicturesWritten) {
  const Outcome o =
      run({clip("audio_damaged.mp4").string(), "cut.mov", "--model-path",
           model("mean_fgr.onnx").string(), "--output-kind", "cutout", "--start", "0.1"});
  ASSERT_EQ(o.exit_code, 0) << o.err;
  EXPECT_NE(o.err.find("INFO: audio track 1 (aac) left out: it does not decode"), std::string::npos)
      << o.err;
  const Outcome streams =
      run_process({"ffprobe", "-v", "error", "-select_streams", "a", "-show_entries",
                   "stream=index", "-of", "csv=p=0", (dir_ / "cut.mov").string()},
                  scratch_, scratch_);
  EXPECT_EQ(streams.out, "");
  const auto frames = frame_times(dir_ / "cut.mov", scratch_);
  ASSERT_TRUE(frames);
  EXPECT_EQ(frames->pts.size(), 7u);  // 0.12 s to 0.36 s
}

}  // namespace
}  // namespace alphacut::e2e
