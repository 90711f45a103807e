#include "platform/sound/audio_window.h"

#include <algorithm>

namespace alphacut::platform {
namespace {

// `value` from 100-ns units to `base`, rounded to nearest; the window's open end stays open.
int64_t window_time(int64_t value, AVRational base) {
  if (value == INT64_MAX) return INT64_MAX;
  return to_av_ticks(value, base, Rounding::Nearest);
}

bool fits(__int128 value) {
  return value > INT64_MIN && value <= INT64_MAX;
}

// PCM: only the samples inside the window, the first at its own time less the window's start.
bool cut_samples(AVPacket& packet, AVRational time_base, int rate, int frame_bytes,
                 const SoundWindow& window) {
  const AVRational sample{1, rate};
  const int64_t count = packet.size / frame_bytes;
  const int64_t first = rescale_ticks(packet.pts, time_base, sample, Rounding::Nearest);
  const int64_t from = window_time(window.from, sample);
  const int64_t until = window_time(window.until, sample);
  if (first == INT64_MIN || from == INT64_MIN || until == INT64_MIN) return false;
  const auto clamped = [&](__int128 offset) {
    return static_cast<int64_t>(std::clamp<__int128>(offset, 0, count));
  };
  const int64_t skip = clamped(__int128{from} - first);
  const int64_t end = until == INT64_MAX ? count : clamped(__int128{until} - first);
  if (end <= skip) return false;
  const __int128 rebased = __int128{first} + skip - from;
  if (!fits(rebased)) return false;
  packet.data += skip * frame_bytes;
  packet.size = static_cast<int>((end - skip) * frame_bytes);
  packet.pts = packet.dts =
      rescale_ticks(static_cast<int64_t>(rebased), sample, time_base, Rounding::Nearest);
  packet.duration = rescale_ticks(end - skip, sample, time_base, Rounding::Nearest);
  return true;
}

// Another codec: whole packets, by where they begin and end against the window.
bool keep_packet(AVPacket& packet, AVRational time_base, const SoundWindow& window,
                 WindowStart start) {
  const int64_t from = window_time(window.from, time_base);
  const int64_t until = window_time(window.until, time_base);
  const int64_t pre_roll =
      rescale_ticks(kPreRollNs, AVRational{1, kNanosecondsPerSecond}, time_base, Rounding::Nearest);
  if (from == INT64_MIN || until == INT64_MIN) return false;
  const __int128 begin = packet.pts, end = begin + std::max<int64_t>(packet.duration, 0);
  if (begin >= until) return false;
  if (start == WindowStart::FirstWhole ? begin < from : end <= __int128{from} - pre_roll) {
    return false;
  }
  // The edit list ends the track where the last packet's duration does.
  if (start == WindowStart::PreRoll && until != INT64_MAX && end > until) {
    packet.duration = static_cast<int64_t>(until - begin);
  }
  const __int128 pts = begin - from;
  const __int128 dts = packet.dts == AV_NOPTS_VALUE ? pts : __int128{packet.dts} - from;
  if (!fits(pts) || !fits(dts)) return false;
  packet.pts = static_cast<int64_t>(pts);
  packet.dts = static_cast<int64_t>(dts);
  return true;
}

}  // namespace

int pcm_frame_bytes(const AVCodecParameters& parameters) {
  // PCM codecs sit in one block of codec ids, before the ADPCM ones; those of a fixed sample size
  // have bits per sample.
  if (parameters.codec_id < AV_CODEC_ID_PCM_S16LE ||
      parameters.codec_id >= AV_CODEC_ID_ADPCM_IMA_QT)
    return 0;
  const int bits = av_get_bits_per_sample(parameters.codec_id);
  const int channels = parameters.ch_layout.nb_channels;
  if (bits <= 0 || bits % 8 != 0 || channels <= 0 || channels > 64) return 0;
  return bits / 8 * channels;
}

bool cut_to_window(AVPacket& packet, AVRational time_base, const AVCodecParameters& parameters,
                   const SoundWindow& window, WindowStart start) {
  if (packet.pts == AV_NOPTS_VALUE || time_base.num <= 0 || time_base.den <= 0) return false;
  const int frame_bytes = pcm_frame_bytes(parameters);
  if (frame_bytes > 0 && parameters.sample_rate > 0 && packet.size % frame_bytes == 0) {
    return cut_samples(packet, time_base, parameters.sample_rate, frame_bytes, window);
  }
  return keep_packet(packet, time_base, window, start);
}

}  // namespace alphacut::platform
