// One audio track decoded and encoded again, for a container that cannot hold its codec: the
// channel layout kept, the sample rate kept where the encoder takes it (else the nearest rate it
// takes), the first sample at the input's time and every sample of the input encoded. Private to
// the cutout writer's sound.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/ffmpeg/ffmpeg_handles.h"
#include "platform/sound/sound_rules.h"

struct SwrContext;
struct AVAudioFifo;

namespace alphacut::platform {

struct ResamplerDeleter {
  void operator()(SwrContext* context) const;
};
struct AudioFifoDeleter {
  void operator()(AVAudioFifo* fifo) const;
};

class AudioReencoder {
 public:
  AudioReencoder() = default;  // for open() only
  // Opens the decoder of `source` and the encoder `encoder` (FFmpeg's name) at `bits_per_pair`
  // bits per second for each stereo pair (half that for one channel). Fails when either does not
  // open, with `*reason` saying why.
  static std::unique_ptr<AudioReencoder> open(const AVStream& source, const std::string& encoder,
                                              int64_t bits_per_pair, std::string* reason);

  // The encoder's codec name ("opus", "aac") and its sample rate against the input's.
  std::string codec_name() const;
  int input_rate() const { return decoder_->sample_rate; }
  int output_rate() const { return encoder_->sample_rate; }
  // The time base of the packets push() gives: one sample of the output.
  AVRational time_base() const { return encoder_->time_base; }

  // Encodes only the samples inside `window`, the first at its input time less the window's
  // start. Called before the first push.
  void trim(const SoundWindow& window);

  // Sets `stream`'s codec parameters to the encoder's.
  HRESULT describe(AVStream* stream) const;
  // Decodes `packet` (null: the end of the track) and appends the packets that are ready.
  HRESULT push(const AVPacket* packet, std::vector<PacketHandle>* out);

 private:
  HRESULT take_decoded(std::vector<PacketHandle>* out);
  HRESULT convert(const AVFrame* decoded);
  HRESULT keep_in_window(AVFrame& converted, int count);
  HRESULT encode_ready(bool flush, std::vector<PacketHandle>* out);
  HRESULT receive_packets(std::vector<PacketHandle>* out);

  CodecContextHandle decoder_, encoder_;
  std::unique_ptr<SwrContext, ResamplerDeleter> resampler_;
  std::unique_ptr<AVAudioFifo, AudioFifoDeleter> fifo_;
  FrameHandle decoded_;
  int64_t next_pts_ = AV_NOPTS_VALUE;  // of the next sample the encoder is given
  // On the input's clock in output samples: the next converted sample, and the window kept.
  int64_t position_ = 0;
  int64_t window_from_ = 0, window_until_ = INT64_MAX;
  bool trimmed_ = false;
  bool ended_ = false;
};

}  // namespace alphacut::platform
