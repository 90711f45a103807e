#include "encoder/mediafoundation/cutout_setup.h"

#include <string>

#include "base/checked.h"
#include "base/path_extension.h"
#include "base/pipeline_topology.h"
#include "base/time_units.h"
#include "encoder/sample_timing.h"

namespace alphacut {

namespace {

// ProRes 4444 in the encoder's profile numbering.
constexpr int kProRes4444 = 4;
constexpr uint64_t kFullHdPixels = uint64_t{1920} * 1088;
constexpr uint64_t kSmallPixels = uint64_t{640} * 360;
// Sound encoded again, in bits per second for each stereo pair: transparent for most listeners.
constexpr int64_t kOpusBitsPerPair = 128'000;
constexpr int64_t kAacBitsPerPair = 192'000;

}  // namespace

std::optional<MediaContainer> cutout_container(std::string_view output) {
  const MediaExtension* row = media_extension(output);
  if (row == nullptr || !row->cutout_output) return std::nullopt;
  return row->container;
}

platform::CutoutFileRules cutout_file_rules(MediaContainer container) {
  platform::CutoutFileRules rules;
  rules.container = container;
  if (container == MediaContainer::WebM) {
    rules.audio_codecs = {"opus", "vorbis"};
    rules.audio_rule = "a .webm file holds Opus or Vorbis only";
    rules.audio_encoder = "libopus";
    rules.audio_bits_per_pair = kOpusBitsPerPair;
    return rules;
  }
  if (container == MediaContainer::Mp4) {
    rules.audio_codecs = {"aac", "mp3", "alac", "opus"};
    rules.audio_rule = "an .mp4 file holds AAC, MP3, ALAC or Opus only";
  } else {
    rules.audio_codecs = {"aac",       "alac",      "mp3",       "pcm_s16le", "pcm_s16be",
                          "pcm_s24le", "pcm_s24be", "pcm_s32le", "pcm_s32be", "pcm_f32le",
                          "pcm_f32be", "pcm_f64le", "pcm_f64be", "pcm_u8"};
    rules.audio_rule = "a .mov file holds AAC, ALAC, MP3 or PCM only";
  }
  rules.audio_encoder = "aac";
  rules.audio_bits_per_pair = kAacBitsPerPair;
  rules.file_options = {{"movie_timescale", std::to_string(kHundredNsPerSecond)},
                        {"movflags", "+write_colr"}};
  return rules;
}

size_t default_cutout_workers(MediaContainer container, uint32_t width, uint32_t height) {
  // Measured in bench/cutout (bench/README.md): packing and encoding a 1080p ProRes picture takes
  // 45 to 90 ms of one core, about the model's run, so two workers keep up with room to spare;
  // above 1080p the cost grows with the area and a third worker is needed. VP9 pictures are packed
  // in 3 to 6 ms; its encoder runs on a thread of its own.
  if (container == MediaContainer::WebM) return kVp9Workers;
  return uint64_t{width} * height > kFullHdPixels ? kProResWorkersLarge : kProResWorkers;
}

platform::CutoutVideoSettings cutout_video_settings(MediaContainer container, uint32_t width,
                                                    uint32_t height) {
  platform::CutoutVideoSettings video;
  video.workers = default_cutout_workers(container, width, height);
  if (container == MediaContainer::QuickTime) {
    // The encoder measured cheapest for the same output (bench/cutout), on one thread: the
    // workers are its parallelism.
    video.encoder = "prores_aw";
    video.ten_bit_444 = true;
    video.profile = kProRes4444;
    video.codec_threads = kProResCodecThreads;
    return video;
  }
  // One thread keeps up at 1080p; above that, rows of tiles run on four.
  const bool large = uint64_t{width} * height > kFullHdPixels;
  video.encoder = "libvpx-vp9";
  video.ten_bit_444 = false;
  video.codec_threads = large ? kVp9CodecThreadsLarge : kVp9CodecThreads;
  video.keyframe_interval = 120;
  video.constant_quality = true;
  video.codec_options = {{"deadline", "realtime"},
                         {"cpu-used", "8"},
                         {"lag-in-frames", "0"},
                         {"auto-alt-ref", "0"},
                         {"crf", "20"}};
  if (large) video.codec_options.emplace_back("row-mt", "1");
  video.encode_in_order = true;
  return video;
}

platform::CutoutVideoSettings composite_video_settings(uint32_t width, uint32_t height) {
  platform::CutoutVideoSettings video;
  const uint64_t pixels = uint64_t{width} * height;
  // Blending and coding a 1080p picture is a few milliseconds of one core; two workers keep it off
  // the model's pace, three above 1080p.
  video.workers = pixels > kFullHdPixels ? kCompositeWorkersLarge : kCompositeWorkers;
  video.encoder = "libx264";
  video.ten_bit_444 = false;
  video.alpha = false;
  // The encoder's own frame threads: x264 at this preset codes 1080p at a few times the model's
  // rate on two cores, and small pictures gain nothing from more.
  video.codec_threads =
      pixels < kSmallPixels
          ? kCompositeCodecThreadsSmall
          : (pixels > kFullHdPixels ? kCompositeCodecThreadsLarge : kCompositeCodecThreads);
  video.constant_quality = true;
  // CRF 18 is visually lossless for most material; "veryfast" keeps most of the slower presets'
  // quality per bit at a fraction of their time.
  video.codec_options = {{"profile", "high"}, {"preset", "veryfast"}, {"crf", "18"}, {"bf", "0"}};
  video.encode_in_order = true;
  return video;
}

Result<platform::SoundWindow> sound_window_from(MediaTimestamp from,
                                                std::optional<MediaTimestamp> length) {
  platform::SoundWindow window;
  window.from = AC_TRY(to_mf_time(from));
  if (length) {
    const std::optional<MfTime> until = checked_add(window.from, AC_TRY(to_mf_time(*length)));
    if (!until) return fail("end of the sound's part overflowed");
    window.until = *until;
  }
  return window;
}

}  // namespace alphacut
