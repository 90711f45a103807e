/*
 * Picks the audio tracks of an input that can go into the output file and feeds their packets to
 * its muxer, copied or through an AudioReencoder. Opening reads the input twice: one context is
 * used up checking the tracks, and a second, fresh one is kept for the copy. Adding the streams
 * gives each track its output, which queueing needs, so it comes before any writing. Writing takes
 * packets from the front of a queue already on the output's clock and reads more input only when
 * that queue is empty.
 */
#include "platform/sound/audio_copy.h"

#include <algorithm>
#include <map>

#include "platform/sound/audio_scan.h"
#include "platform/sound/audio_window.h"

namespace alphacut::platform {
namespace {

// Codecs are matched by FFmpeg's short name, so the entries in the rules must be spelled the way
// avcodec_get_name spells them, such as "aac".
bool rules_hold(const CutoutFileRules& rules, AVCodecID codec) {
  const char* name = avcodec_get_name(codec);
  return name != nullptr && std::find(rules.audio_codecs.begin(), rules.audio_codecs.end(), name) !=
                                rules.audio_codecs.end();
}

std::string codec_text(AVCodecID codec) {
  const char* name = avcodec_get_name(codec);
  return name != nullptr ? name : "unknown";
}

// `number` counts audio streams from 1, whatever else the input holds: with video in stream 0 and
// sound in 1 and 2, stream 2 is "audio track 2".
std::string track_text(int number, AVCodecID codec) {
  return "audio track " + std::to_string(number) + " (" + codec_text(codec) + ")";
}

// Said only where the encoder does not take the input's rate.
std::string rate_change_text(const AudioReencoder& encoder) {
  if (encoder.input_rate() == encoder.output_rate()) return {};
  return " at " + std::to_string(encoder.output_rate()) + " Hz (from " +
         std::to_string(encoder.input_rate()) + " Hz)";
}

}  // namespace

AudioCopy AudioCopy::open(const std::string& input, const CutoutFileRules& rules) {
  AudioCopy copy;
  copy.container_ = rules.container;
  silence_library_logging();
  int error = 0;
  FormatContextHandle context = open_media_input(input, &error);
  if (!context) {
    copy.notes_.push_back("audio left out: the input could not be read for its sound (" +
                          media_error_text(error) + ")");
    return copy;
  }
  std::vector<int> copied, reencoded;
  int number = 0;
  for (unsigned i = 0; i < context->nb_streams; ++i) {
    const AVCodecParameters* parameters = context->streams[i]->codecpar;
    if (parameters->codec_type != AVMEDIA_TYPE_AUDIO) continue;
    ++number;
    if (rules_hold(rules, parameters->codec_id)) {
      copied.push_back(static_cast<int>(i));
    } else if (!rules.audio_encoder.empty()) {
      reencoded.push_back(static_cast<int>(i));
    } else {
      copy.notes_.push_back(track_text(number, parameters->codec_id) +
                            " left out: " + rules.audio_rule);
    }
  }
  // With nothing to check or write, input_ stays null, and write_until then returns at once.
  if (copied.empty() && reencoded.empty()) return copy;
  std::vector<int> candidates = copied;
  candidates.insert(candidates.end(), reencoded.begin(), reencoded.end());
  const std::map<int, std::string> damaged = damaged_tracks(*context, candidates);
  // Read again from the start for the copy itself.
  FormatContextHandle reopened = open_media_input(input, &error);
  number = 0;
  // Stream indices found in the first context are used on the reopened one, so this relies on both
  // listing the streams in the same order.
  for (unsigned i = 0; i < context->nb_streams; ++i) {
    const AVCodecParameters* parameters = context->streams[i]->codecpar;
    if (parameters->codec_type != AVMEDIA_TYPE_AUDIO) continue;
    ++number;
    const int index = static_cast<int>(i);
    if (std::find(candidates.begin(), candidates.end(), index) == candidates.end()) continue;
    std::string reason;
    if (auto found = damaged.find(index); found != damaged.end()) reason = found->second;
    if (!reopened) reason = "the file stops reading (" + media_error_text(error) + ")";
    const std::string track = track_text(number, parameters->codec_id);
    if (!reason.empty()) {
      copy.notes_.push_back(track + " left out: " + reason);
      continue;
    }
    if (std::find(copied.begin(), copied.end(), index) != copied.end()) {
      copy.tracks_.push_back({index, nullptr, nullptr});
      continue;
    }
    std::unique_ptr<AudioReencoder> encoder = AudioReencoder::open(
        *reopened->streams[index], rules.audio_encoder, rules.audio_bits_per_pair, &reason);
    if (!encoder) {
      copy.notes_.push_back(track + " left out: " + rules.audio_rule + ", and " + reason);
      continue;
    }
    copy.notes_.push_back(track + " re-encoded as " + encoder->codec_name() +
                          rate_change_text(*encoder) + ": " + rules.audio_rule);
    copy.tracks_.push_back({index, nullptr, std::move(encoder)});
  }
  if (!copy.tracks_.empty()) copy.input_ = std::move(reopened);
  return copy;
}

// Copied tracks are cut packet by packet in read_more from window_; a reencoder cuts by sample
// itself and fixes its first output time at its first frame, so the window must be set before any
// packet is read.
void AudioCopy::trim(const SoundWindow& window) {
  window_ = window;
  for (Track& track : tracks_) {
    if (track.reencoder) track.reencoder->trim(window);
  }
}

HRESULT AudioCopy::add_streams(AVFormatContext* output) {
  for (Track& track : tracks_) {
    AVStream* stream = avformat_new_stream(output, nullptr);
    if (stream == nullptr) return E_OUTOFMEMORY;
    const AVStream* source = input_->streams[track.input_index];
    if (track.reencoder) {
      if (HRESULT hr = track.reencoder->describe(stream); FAILED(hr)) return hr;
    } else {
      const int error = avcodec_parameters_copy(stream->codecpar, source->codecpar);
      if (error < 0) return hresult_from_averror(error);
      stream->codecpar->codec_tag = 0;  // the output container picks its own tag
      // Only a proposal: the muxer may choose another time base when it writes the header, which
      // is why queue() reads the output stream's own.
      stream->time_base = source->time_base;
    }
    av_dict_copy(&stream->metadata, source->metadata, 0);
    track.output = stream;
  }
  return S_OK;
}

void AudioCopy::queue(PacketHandle packet, const Track& track, AVRational from) {
  packet->stream_index = track.output->index;
  av_packet_rescale_ts(packet.get(), from, track.output->time_base);
  // WebM stores Opus's pre-skip as the track's codec delay, which a reader subtracts from
  // every block's time; the blocks are stored that much later so each packet keeps its time.
  const AVCodecParameters* parameters = track.output->codecpar;
  if (container_ == MediaContainer::WebM && parameters->codec_id == AV_CODEC_ID_OPUS &&
      parameters->initial_padding > 0) {
    // Opus counts its pre-skip at 48 kHz whatever the input's rate: 960 samples are 20 ms, so 20
    // ticks in a 1/1000 time base.
    const int64_t delay = rescale_ticks(parameters->initial_padding, AVRational{1, 48000},
                                        track.output->time_base, Rounding::Nearest);
    if (packet->pts != AV_NOPTS_VALUE) packet->pts += delay;
    if (packet->dts != AV_NOPTS_VALUE) packet->dts += delay;
  }
  // The byte position belonged to the input file and means nothing in the output.
  packet->pos = -1;
  ready_.push_back(std::move(packet));
}

// One call may queue no packet, one or several, so write_until calls it again until something is
// ready or ended_ is set.
HRESULT AudioCopy::read_more() {
  PacketHandle packet(av_packet_alloc());
  if (!packet) return E_OUTOFMEMORY;
  const int error = av_read_frame(input_.get(), packet.get());
  std::vector<PacketHandle> encoded;
  if (error == AVERROR_EOF) {
    ended_ = true;
    for (const Track& track : tracks_) {
      if (!track.reencoder) continue;
      // The handles of the track before were moved from and are empty; left here they would be
      // queued again under this track.
      encoded.clear();
      if (HRESULT hr = track.reencoder->push(nullptr, &encoded); FAILED(hr)) return hr;
      for (PacketHandle& p : encoded) queue(std::move(p), track, track.reencoder->time_base());
    }
    return S_OK;
  }
  // The tracks read cleanly when they were checked; a failure now means the file changed.
  if (error < 0) return hresult_from_averror(error);
  const Track* track = nullptr;
  for (const Track& t : tracks_) {
    if (t.input_index == packet->stream_index) track = &t;
  }
  if (track == nullptr) return S_OK;
  if (!track->reencoder) {
    const AVStream& source = *input_->streams[track->input_index];
    // Only WebM has no edit list to hide the packets before the window's start.
    const WindowStart start =
        container_ == MediaContainer::WebM ? WindowStart::FirstWhole : WindowStart::PreRoll;
    if (window_ && !cut_to_window(*packet, source.time_base, *source.codecpar, *window_, start)) {
      return S_OK;
    }
    queue(std::move(packet), *track, source.time_base);
    return S_OK;
  }
  if (HRESULT hr = track->reencoder->push(packet.get(), &encoded); FAILED(hr)) return hr;
  for (PacketHandle& p : encoded) queue(std::move(p), *track, track->reencoder->time_base());
  return S_OK;
}

HRESULT AudioCopy::write_until(AVFormatContext* output, const int64_t* until) {
  if (!input_ || tracks_.empty()) return S_OK;
  for (;;) {
    if (ready_.empty()) {
      if (ended_) return S_OK;
      if (HRESULT hr = read_more(); FAILED(hr)) return hr;
      continue;
    }
    AVPacket& next = *ready_.front();
    if (until != nullptr) {
      const int64_t time = next.dts != AV_NOPTS_VALUE ? next.dts : next.pts;
      const AVRational base = output->streams[next.stream_index]->time_base;
      // `until` is exclusive: a packet at tick 48000 of a 1/48000 time base is at 10,000,000
      // units, so with `until` at 10,000,000 it stays at the front of the queue for a later call.
      if (from_av_ticks(time, base, Rounding::Nearest) >= *until) return S_OK;
    }
    // The muxer takes over the packet's data even when it fails and leaves `next` blank, so the
    // queue entry is dropped before the error is looked at.
    const int error = av_interleaved_write_frame(output, &next);
    ready_.pop_front();
    if (error < 0) return hresult_from_averror(error);
  }
}

}  // namespace alphacut::platform
