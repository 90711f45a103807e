// Copied sound packets cut to a part of the input: PCM to the sample, other codecs by whole
// packets as the container allows, times rebased to the part's start, and packets whose times
// would overflow dropped rather than wrapped.
#include "platform/sound/audio_window.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>

namespace alphacut::platform {
namespace {

constexpr int kRate = 48000;
constexpr AVRational kSample{1, kRate};
constexpr int64_t kNever = INT64_MAX;

// `samples` at 48 kHz in 100-ns units, rounded to nearest.
int64_t at(int64_t samples) {
  return av_rescale_q(samples, kSample, kHundredNsTimeBase);
}

AVCodecParameters parameters_of(AVCodecID codec) {
  AVCodecParameters parameters{};
  parameters.codec_type = AVMEDIA_TYPE_AUDIO;
  parameters.codec_id = codec;
  parameters.sample_rate = kRate;
  av_channel_layout_default(&parameters.ch_layout, 2);
  return parameters;
}

// A packet of `samples` at `pts`, stereo 16-bit PCM (4 bytes a sample) whose bytes count up, or
// one coded packet of that duration.
PacketHandle packet_of(int64_t pts, int samples, bool pcm) {
  PacketHandle packet(av_packet_alloc());
  EXPECT_EQ(av_new_packet(packet.get(), pcm ? samples * 4 : 300), 0);
  for (int i = 0; i < packet->size; ++i) packet->data[i] = static_cast<uint8_t>(i / 4);
  packet->pts = packet->dts = pts;
  packet->duration = samples;
  return packet;
}

struct Kept {
  int64_t pts, dts, duration;
  int first_sample;  // PCM: which of the packet's samples comes first
  int size;
};

struct CutCase {
  const char* name;
  bool pcm;
  int64_t pts;
  int samples;
  int64_t from, until;  // in samples, kNever for no end
  WindowStart start;
  std::optional<Kept> kept;
};

void PrintTo(const CutCase& c, std::ostream* os) {
  *os << c.name;
}

class CutToWindowTest : public ::testing::TestWithParam<CutCase> {};

TEST_P(CutToWindowTest, KeepsWhatTheWindowHoldsOnTheWindowsClock) {
  const CutCase& c = GetParam();
  const AVCodecParameters parameters =
      parameters_of(c.pcm ? AV_CODEC_ID_PCM_S16LE : AV_CODEC_ID_AAC);
  PacketHandle packet = packet_of(c.pts, c.samples, c.pcm);
  const uint8_t* data = packet->data;
  const SoundWindow window{at(c.from), c.until == kNever ? kNever : at(c.until)};
  const bool kept = cut_to_window(*packet, kSample, parameters, window, c.start);
  ASSERT_EQ(kept, c.kept.has_value());
  if (!kept) return;
  EXPECT_EQ(packet->pts, c.kept->pts);
  EXPECT_EQ(packet->dts, c.kept->dts);
  EXPECT_EQ(packet->duration, c.kept->duration);
  EXPECT_EQ(packet->size, c.kept->size);
  if (c.pcm) {
    EXPECT_EQ(packet->data, data + c.kept->first_sample * 4);
  }
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(Cases, CutToWindowTest, ::testing::Values(
    CutCase{"pcm_head_cut", true, 1000, 100, 1050, kNever, WindowStart::PreRoll,
            Kept{0, 0, 50, 50, 200}},
    CutCase{"pcm_tail_cut", true, 1000, 100, 0, 1020, WindowStart::PreRoll,
            Kept{1000, 1000, 20, 0, 80}},
    CutCase{"pcm_both_ends", true, 1000, 100, 1010, 1030, WindowStart::FirstWhole,
            Kept{0, 0, 20, 10, 80}},
    CutCase{"pcm_after_the_start", true, 1000, 100, 400, kNever, WindowStart::PreRoll,
            Kept{600, 600, 100, 0, 400}},
    CutCase{"pcm_before_the_window", true, 1000, 100, 1100, kNever, WindowStart::PreRoll,
            std::nullopt},
    CutCase{"pcm_at_the_end", true, 1000, 100, 0, 1000, WindowStart::PreRoll, std::nullopt},
    CutCase{"coded_straddling_without_edit_list", false, 1000, 1024, 1500, kNever,
            WindowStart::FirstWhole, std::nullopt},
    CutCase{"coded_at_the_start_without_edit_list", false, 1500, 1024, 1500, kNever,
            WindowStart::FirstWhole, Kept{0, 0, 1024, 0, 300}},
    CutCase{"coded_straddling_with_edit_list", false, 1000, 1024, 1500, kNever,
            WindowStart::PreRoll, Kept{-500, -500, 1024, 0, 300}},
    // 100 ms is 4800 samples: a packet ending that far before the start is dropped, one ending a
    // sample later is kept.
    CutCase{"coded_before_the_pre_roll", false, 1000, 1024, 6824, kNever, WindowStart::PreRoll,
            std::nullopt},
    CutCase{"coded_in_the_pre_roll", false, 1000, 1024, 6823, kNever, WindowStart::PreRoll,
            Kept{-5823, -5823, 1024, 0, 300}},
    CutCase{"coded_last_shortened_by_edit_list", false, 1000, 1024, 0, 1500,
            WindowStart::PreRoll, Kept{1000, 1000, 500, 0, 300}},
    CutCase{"coded_last_whole_without_edit_list", false, 1000, 1024, 0, 1500,
            WindowStart::FirstWhole, Kept{1000, 1000, 1024, 0, 300}},
    CutCase{"coded_at_the_end", false, 1500, 1024, 0, 1500, WindowStart::PreRoll, std::nullopt},
    CutCase{"no_time", true, AV_NOPTS_VALUE, 100, 0, kNever, WindowStart::PreRoll, std::nullopt},
    CutCase{"pcm_time_that_overflows", true, INT64_MIN + 1, 100, 1000, kNever,
            WindowStart::PreRoll, std::nullopt},
    CutCase{"coded_time_that_overflows", false, INT64_MIN + 1, 1024, 1000, kNever,
            WindowStart::PreRoll, std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });
// clang-format on

TEST(PcmFrameBytes, FixedSizePcmOnly) {
  EXPECT_EQ(pcm_frame_bytes(parameters_of(AV_CODEC_ID_PCM_S16LE)), 4);
  EXPECT_EQ(pcm_frame_bytes(parameters_of(AV_CODEC_ID_PCM_S24LE)), 6);
  EXPECT_EQ(pcm_frame_bytes(parameters_of(AV_CODEC_ID_PCM_F32BE)), 8);
  EXPECT_EQ(pcm_frame_bytes(parameters_of(AV_CODEC_ID_AAC)), 0);
  EXPECT_EQ(pcm_frame_bytes(parameters_of(AV_CODEC_ID_ADPCM_IMA_QT)), 0);
  EXPECT_EQ(pcm_frame_bytes(parameters_of(AV_CODEC_ID_PCM_DVD)), 0);  // sizes vary by header
}

}  // namespace
}  // namespace alphacut::platform
