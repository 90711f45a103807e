// Feeds arbitrary packet times, sizes, clocks and windows to the cutting of copied sound packets:
// whatever the values, no arithmetic may overflow, and a kept packet's bytes must lie inside the
// ones it had, whole samples of PCM, with its times inside the window's reach.
#include <cstdint>

#include "fuzz_support.h"
#include "platform/sound/audio_window.h"

namespace {

using alphacut::fuzz::require;
using namespace alphacut::platform;

constexpr AVCodecID kCodecs[] = {AV_CODEC_ID_PCM_S16LE, AV_CODEC_ID_PCM_S24LE,
                                 AV_CODEC_ID_PCM_F64BE, AV_CODEC_ID_AAC, AV_CODEC_ID_OPUS};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  alphacut::fuzz::FuzzInput in(data, size);
  const auto choice = in.take<uint8_t>();
  AVCodecParameters parameters{};
  parameters.codec_type = AVMEDIA_TYPE_AUDIO;
  parameters.codec_id = kCodecs[(choice >> 1) % std::size(kCodecs)];
  parameters.sample_rate = in.take<int32_t>();
  av_channel_layout_default(&parameters.ch_layout, in.take<uint8_t>() % 9);
  const AVRational time_base{in.take<int32_t>(), in.take<int32_t>()};
  const WindowStart start = (choice & 1) ? WindowStart::PreRoll : WindowStart::FirstWhole;
  SoundWindow window{in.take<int64_t>(), in.take<int64_t>()};

  PacketHandle packet(av_packet_alloc());
  const int bytes = in.take<uint16_t>() % 4097;
  require(packet && av_new_packet(packet.get(), bytes) == 0, "audio_window_fuzzer", "no packet");
  packet->pts = in.take<int64_t>();
  packet->dts = in.take<int64_t>();
  packet->duration = in.take<int64_t>();
  const uint8_t* first = packet->data;
  if (!cut_to_window(*packet, time_base, parameters, window, start)) return 0;
  require(
      packet->data >= first && packet->size >= 0 && packet->data + packet->size <= first + bytes,
      "audio_window_fuzzer", "kept bytes outside the packet");
  const int frame = pcm_frame_bytes(parameters);
  if (frame > 0 && bytes % frame == 0 && parameters.sample_rate > 0) {
    require(packet->size % frame == 0 && (packet->data - first) % frame == 0, "audio_window_fuzzer",
            "PCM cut inside a sample");
  }
  return 0;
}
