/*
 * Decodes one audio track and encodes it again in a form the chosen encoder takes. Each packet
 * pushed goes through the decoder, the resampler and the window's cut into a sample fifo, from
 * which frames of the encoder's size are taken and its packets collected. Two counters, both in
 * output samples, keep the time: position_ follows the samples leaving the resampler while a
 * window is set, next_pts_ those entering the encoder. The window has to be set before the first
 * push, and a null packet ends the track by emptying every stage in that same order.
 */
#include "platform/sound/audio_reencode.h"

#include <algorithm>

#include "platform/sound/audio_scan.h"

extern "C" {
#include <libavutil/audio_fifo.h>
#include <libavutil/channel_layout.h>
#include <libswresample/swresample.h>
}

namespace alphacut::platform {

void ResamplerDeleter::operator()(SwrContext* context) const {
  swr_free(&context);
}
void AudioFifoDeleter::operator()(AVAudioFifo* fifo) const {
  av_audio_fifo_free(fifo);
}

namespace {

// Samples per encoded frame for an encoder that takes any count.
constexpr int kAnyFrameSize = 1024;

// The layout as the encoder and resampler are told it: an unnamed order of N channels becomes
// the usual layout of N channels.
void usual_layout(const AVChannelLayout& from, AVChannelLayout* to) {
  // `to` must already be initialised, since av_channel_layout_copy releases what it held. A failed
  // copy falls back to the usual layout too.
  if (from.order == AV_CHANNEL_ORDER_UNSPEC || av_channel_layout_copy(to, &from) < 0) {
    av_channel_layout_default(to, from.nb_channels);
  }
}

bool takes_layout(const AVCodec& codec, const AVChannelLayout& layout) {
  // No list means the encoder states no limit; a list ends at an entry with zero channels.
  if (codec.ch_layouts == nullptr) return true;
  for (const AVChannelLayout* l = codec.ch_layouts; l->nb_channels != 0; ++l) {
    if (av_channel_layout_compare(l, &layout) == 0) return true;
  }
  return false;
}

// The input's rate where the encoder takes it; else the lowest it takes above it, else its highest.
int rate_for(const AVCodec& codec, int rate) {
  // The list may be in any order and ends at 0. With 48000, 24000, 16000, 12000 and 8000 on offer,
  // 22050 gives 24000, 44100 gives 48000, and 96000, with nothing above it, gives 48000. An empty
  // list gives 0, which open() refuses.
  if (codec.supported_samplerates == nullptr) return rate;
  int above = 0, highest = 0;
  for (const int* r = codec.supported_samplerates; *r != 0; ++r) {
    if (*r == rate) return rate;
    if (*r > rate && (above == 0 || *r < above)) above = *r;
    highest = std::max(highest, *r);
  }
  return above != 0 ? above : highest;
}

// When the decoder's format is not on the encoder's list, the list's first is taken and the
// resampler converts to it: 16-bit samples become planar float for an encoder that takes only
// that.
AVSampleFormat output_format(const AVCodec& codec, AVSampleFormat wanted) {
  if (codec.sample_fmts == nullptr) return wanted;
  for (const AVSampleFormat* f = codec.sample_fmts; *f != AV_SAMPLE_FMT_NONE; ++f) {
    if (*f == wanted) return wanted;
  }
  return codec.sample_fmts[0];
}

CodecContextHandle open_decoder(const AVStream& source, std::string* reason) {
  const AVCodec* codec = avcodec_find_decoder(source.codecpar->codec_id);
  // An unknown codec leaves the context null, so the one test below covers both failures.
  CodecContextHandle context(codec != nullptr ? avcodec_alloc_context3(codec) : nullptr);
  if (!context || avcodec_parameters_to_context(context.get(), source.codecpar) < 0) {
    *reason = "its decoder could not be opened";
    return nullptr;
  }
  // Frames then carry times on the track's clock, the encoder's priming already skipped.
  context->pkt_timebase = source.time_base;
  if (avcodec_open2(context.get(), codec, nullptr) < 0) {
    *reason = "its decoder could not be opened";
    return nullptr;
  }
  return context;
}

}  // namespace

std::unique_ptr<AudioReencoder> AudioReencoder::open(const AVStream& source,
                                                     const std::string& encoder,
                                                     int64_t bits_per_pair, std::string* reason) {
  // The decoder is opened first because the encoder's layout, rate and sample format are all
  // derived from it. On failure null is returned with `reason` set, and what was opened is freed
  // with `self`.
  auto self = std::make_unique<AudioReencoder>();
  self->decoder_ = open_decoder(source, reason);
  if (!self->decoder_) return nullptr;
  const AVCodec* codec = avcodec_find_encoder_by_name(encoder.c_str());
  self->encoder_.reset(codec != nullptr ? avcodec_alloc_context3(codec) : nullptr);
  self->decoded_.reset(av_frame_alloc());
  if (!self->encoder_ || !self->decoded_) {
    *reason = "its encoder could not be opened";
    return nullptr;
  }
  AVCodecContext& out = *self->encoder_;
  usual_layout(self->decoder_->ch_layout, &out.ch_layout);
  if (out.ch_layout.nb_channels < 1 || !takes_layout(*codec, out.ch_layout)) {
    *reason = "the encoder does not take its " + std::to_string(out.ch_layout.nb_channels) +
              " channels in their layout";
    return nullptr;
  }
  out.sample_rate = rate_for(*codec, self->decoder_->sample_rate);
  out.sample_fmt = output_format(*codec, self->decoder_->sample_fmt);
  // The rate is given per two channels: at 128000, six channels get 384000 and one gets 64000.
  out.bit_rate =
      std::max<int64_t>(bits_per_pair * out.ch_layout.nb_channels / 2, bits_per_pair / 2);
  // One tick is one output sample, so times can be advanced by plain sample counts.
  out.time_base = AVRational{1, out.sample_rate};
  // MP4, QuickTime and WebM keep the codec's set-up in the track header.
  out.flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
  if (out.sample_rate <= 0 || avcodec_open2(&out, codec, nullptr) < 0) {
    *reason = "its encoder could not be opened";
    return nullptr;
  }
  // The size is only a start; the fifo grows when more is written.
  self->fifo_.reset(av_audio_fifo_alloc(out.sample_fmt, out.ch_layout.nb_channels, kAnyFrameSize));
  if (!self->fifo_) {
    *reason = "out of memory";
    return nullptr;
  }
  return self;
}

void AudioReencoder::trim(const SoundWindow& window) {
  const AVRational sample = encoder_->time_base;
  trimmed_ = true;
  window_from_ = to_av_ticks(window.from, sample, Rounding::Nearest);
  // INT64_MAX stands for no end and is passed on unscaled, because keep_in_window tests for that
  // very value.
  window_until_ =
      window.until == INT64_MAX ? INT64_MAX : to_av_ticks(window.until, sample, Rounding::Nearest);
}

std::string AudioReencoder::codec_name() const {
  return avcodec_get_name(encoder_->codec_id);
}

HRESULT AudioReencoder::describe(AVStream* stream) const {
  const int error = avcodec_parameters_from_context(stream->codecpar, encoder_.get());
  if (error < 0) return hresult_from_averror(error);
  stream->time_base = encoder_->time_base;
  return S_OK;
}

// Null `decoded` drains the samples the resampler still holds. That is allowed only once a frame
// has set the resampler up, which push() checks.
HRESULT AudioReencoder::convert(const AVFrame* decoded) {
  if (!resampler_) {
    // Set up from the first frame: a decoder may learn its format only from the stream.
    AVChannelLayout in{};
    usual_layout(decoded->ch_layout, &in);
    SwrContext* raw = nullptr;
    int error = swr_alloc_set_opts2(
        &raw, &encoder_->ch_layout, encoder_->sample_fmt, encoder_->sample_rate, &in,
        static_cast<AVSampleFormat>(decoded->format), decoded->sample_rate, 0, nullptr);
    av_channel_layout_uninit(&in);
    // The handle takes the context before the error is tested, so a failed set-up is still freed.
    resampler_.reset(raw);
    if (error >= 0) error = swr_init(raw);
    if (error < 0) return hresult_from_averror(error);
    const int64_t time = decoded->best_effort_timestamp != AV_NOPTS_VALUE
                             ? decoded->best_effort_timestamp
                             : decoded->pts;
    // With a 1/90000 track clock and 48000 Hz output, time 45000 becomes sample 24000; a frame
    // without a time starts at 0. For a window starting at sample 48000, a first frame at 40000
    // makes next_pts_ 0, as the samples before the window are cut, while one at 50000 makes it
    // 2000, so the silence before it is kept as an offset.
    position_ = time == AV_NOPTS_VALUE ? 0
                                       : rescale_ticks(time, decoder_->pkt_timebase,
                                                       encoder_->time_base, Rounding::Nearest);
    // Samples follow each other from here: the first kept one is the window's start or this.
    next_pts_ = trimmed_ ? std::max(position_, window_from_) - window_from_ : position_;
  }
  // This is an upper bound that counts samples held back from earlier calls; swr_convert may give
  // fewer, so only `got` is passed on.
  const int capacity = swr_get_out_samples(resampler_.get(), decoded ? decoded->nb_samples : 0);
  if (capacity < 0) return hresult_from_averror(capacity);
  // av_frame_get_buffer refuses a frame of no samples.
  if (capacity == 0) return S_OK;
  FrameHandle converted(av_frame_alloc());
  if (!converted) return E_OUTOFMEMORY;
  converted->format = encoder_->sample_fmt;
  converted->nb_samples = capacity;
  int error = av_channel_layout_copy(&converted->ch_layout, &encoder_->ch_layout);
  if (error >= 0) error = av_frame_get_buffer(converted.get(), 0);
  if (error < 0) return hresult_from_averror(error);
  const int got =
      swr_convert(resampler_.get(), converted->data, capacity,
                  decoded ? const_cast<const uint8_t**>(decoded->extended_data) : nullptr,
                  decoded ? decoded->nb_samples : 0);
  if (got < 0) return hresult_from_averror(got);
  return keep_in_window(*converted, got);
}

// Queues the part of `count` converted samples, starting at position_, that the window keeps.
HRESULT AudioReencoder::keep_in_window(AVFrame& converted, int count) {
  if (!trimmed_) {
    const int error =
        av_audio_fifo_write(fifo_.get(), reinterpret_cast<void**>(converted.data), count);
    return error < 0 ? hresult_from_averror(error) : S_OK;
  }
  const int64_t begin = position_;
  position_ = begin > INT64_MAX - count ? INT64_MAX : begin + count;
  // Turns a time into an index within this block, clamped to 0..count; 128 bits keep the
  // subtraction from overflowing. For a block of 1024 at 47500 and a window of 48000 to 48200,
  // skip is 500 and end is 700: 700 samples are written, 500 drained and 200 kept.
  const auto offset = [&](int64_t time) {
    return static_cast<int>(std::clamp<__int128>(__int128{time} - begin, 0, count));
  };
  const int skip = offset(window_from_);
  const int end = window_until_ == INT64_MAX ? count : offset(window_until_);
  // A block wholly before the window has both at `count`, one wholly after it has both at 0.
  if (end <= skip) return S_OK;
  // Only the start of the sound is skipped, so nothing is queued yet when anything is: the fifo
  // takes the samples up to the end and drops the skipped ones from its front.
  int error = av_audio_fifo_write(fifo_.get(), reinterpret_cast<void**>(converted.data), end);
  if (error >= 0 && skip > 0) error = av_audio_fifo_drain(fifo_.get(), skip);
  return error < 0 ? hresult_from_averror(error) : S_OK;
}

HRESULT AudioReencoder::receive_packets(std::vector<PacketHandle>* out) {
  for (;;) {
    PacketHandle packet(av_packet_alloc());
    if (!packet) return E_OUTOFMEMORY;
    const int error = avcodec_receive_packet(encoder_.get(), packet.get());
    // Neither is a failure: the encoder wants more input, or it has been flushed and is empty.
    if (error == AVERROR(EAGAIN) || error == AVERROR_EOF) return S_OK;
    if (error < 0) return hresult_from_averror(error);
    out->push_back(std::move(packet));
  }
}

// Gives the encoder every whole frame of samples waiting, and with `flush` the rest and the end.
HRESULT AudioReencoder::encode_ready(bool flush, std::vector<PacketHandle>* out) {
  const int frame_size = encoder_->frame_size > 0 ? encoder_->frame_size : kAnyFrameSize;
  for (;;) {
    const int waiting = av_audio_fifo_size(fifo_.get());
    // Only the last frame may be short. With 2500 samples waiting and frames of 1024, two go out
    // and 452 stay for the next call, or leave as a third frame when flushing.
    if (waiting == 0 || (waiting < frame_size && !flush)) break;
    FrameHandle frame(av_frame_alloc());
    if (!frame) return E_OUTOFMEMORY;
    frame->format = encoder_->sample_fmt;
    frame->sample_rate = encoder_->sample_rate;
    frame->nb_samples = std::min(waiting, frame_size);
    int error = av_channel_layout_copy(&frame->ch_layout, &encoder_->ch_layout);
    if (error >= 0) error = av_frame_get_buffer(frame.get(), 0);
    if (error >= 0) {
      error =
          av_audio_fifo_read(fifo_.get(), reinterpret_cast<void**>(frame->data), frame->nb_samples);
    }
    if (error < 0) return hresult_from_averror(error);
    frame->pts = next_pts_;
    next_pts_ += frame->nb_samples;
    if (error = avcodec_send_frame(encoder_.get(), frame.get()); error < 0) {
      return hresult_from_averror(error);
    }
    // Taking the packets after each frame leaves the encoder room for the next, so a refusal to
    // accept one can be treated as an error.
    if (HRESULT hr = receive_packets(out); FAILED(hr)) return hr;
  }
  if (!flush) return S_OK;
  // A null frame starts the encoder's draining, after which it takes no more input; ended_ in
  // push() keeps this to one time.
  if (const int error = avcodec_send_frame(encoder_.get(), nullptr); error < 0) {
    return hresult_from_averror(error);
  }
  return receive_packets(out);
}

// Empties the decoder completely, so that it can accept the next packet push() sends.
HRESULT AudioReencoder::take_decoded(std::vector<PacketHandle>* out) {
  for (;;) {
    const int error = avcodec_receive_frame(decoder_.get(), decoded_.get());
    if (error == AVERROR(EAGAIN) || error == AVERROR_EOF) return S_OK;
    if (error < 0) return hresult_from_averror(error);
    // The result is held until the frame's buffers are released, so they are let go on failure as
    // well.
    const HRESULT hr = convert(decoded_.get());
    av_frame_unref(decoded_.get());
    if (FAILED(hr)) return hr;
    if (HRESULT encoded = encode_ready(false, out); FAILED(encoded)) return encoded;
  }
}

HRESULT AudioReencoder::push(const AVPacket* packet, std::vector<PacketHandle>* out) {
  if (ended_) return S_OK;
  if (const int error = avcodec_send_packet(decoder_.get(), packet); error < 0) {
    return hresult_from_averror(error);
  }
  if (HRESULT hr = take_decoded(out); FAILED(hr)) return hr;
  if (packet != nullptr) return S_OK;
  ended_ = true;
  // The resampler's last samples, then the encoder's.
  if (resampler_) {
    if (HRESULT hr = convert(nullptr); FAILED(hr)) return hr;
  }
  return encode_ready(true, out);
}

}  // namespace alphacut::platform
