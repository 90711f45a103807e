/*
 * Carries compressed audio packets from an input file into an output that a muxer is writing.
 * Opening filters the tracks by codec, has the rest checked for damage, then opens the input a
 * second time and keeps that handle for the copy. Each kept track must be given its output stream
 * before packets are written, because writing looks the stream up through the track. Writing can
 * be repeated with rising limits; a packet read too early waits in held_ for a later call.
 */
#include "platform/audio_copy.h"

#include <algorithm>
#include <map>

#include "platform/audio_scan.h"

namespace alphacut::platform {
namespace {

bool rules_hold(const CutoutFileRules& rules, AVCodecID codec) {
  const char* name = avcodec_get_name(codec);
  return name != nullptr && std::find(rules.audio_codecs.begin(), rules.audio_codecs.end(), name) !=
                                rules.audio_codecs.end();
}

std::string codec_text(AVCodecID codec) {
  const char* name = avcodec_get_name(codec);
  return name != nullptr ? name : "unknown";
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
  std::vector<int> candidates;
  // Counts audio streams from 1, including those left out, so the notes number tracks alike in
  // both passes: with video at index 0, an audio stream at index 2 can be track 2.
  int number = 0;
  for (unsigned i = 0; i < context->nb_streams; ++i) {
    const AVCodecParameters* parameters = context->streams[i]->codecpar;
    if (parameters->codec_type != AVMEDIA_TYPE_AUDIO) continue;
    ++number;
    if (!rules_hold(rules, parameters->codec_id)) {
      copy.notes_.push_back("audio track " + std::to_string(number) + " (" +
                            codec_text(parameters->codec_id) + ") left out: " + rules.audio_rule);
      continue;
    }
    candidates.push_back(static_cast<int>(i));
  }
  if (candidates.empty()) return copy;
  const std::map<int, std::string> damaged = damaged_tracks(*context, candidates);
  // Read again from the start for the copy itself.
  FormatContextHandle reopened = open_media_input(input, &error);
  number = 0;
  for (unsigned i = 0; i < context->nb_streams; ++i) {
    const AVCodecParameters* parameters = context->streams[i]->codecpar;
    if (parameters->codec_type != AVMEDIA_TYPE_AUDIO) continue;
    ++number;
    const int index = static_cast<int>(i);
    if (std::find(candidates.begin(), candidates.end(), index) == candidates.end()) continue;
    std::string reason;
    if (auto found = damaged.find(index); found != damaged.end()) reason = found->second;
    // By now error comes from the second open; its failure overrides the reason of each candidate,
    // so no track is kept.
    if (!reopened) reason = "the file stops reading (" + media_error_text(error) + ")";
    if (!reason.empty()) {
      copy.notes_.push_back("audio track " + std::to_string(number) + " (" +
                            codec_text(parameters->codec_id) + ") left out: " + reason);
      continue;
    }
    copy.tracks_.push_back({index, nullptr});
  }
  // With no track kept, input_ stays empty, which write_until takes as nothing to do.
  if (!copy.tracks_.empty()) copy.input_ = std::move(reopened);
  return copy;
}

// Must run before the muxer's header is written. input_ is set whenever open kept a track, so the
// loop uses it unchecked.
HRESULT AudioCopy::add_streams(AVFormatContext* output) {
  for (Track& track : tracks_) {
    AVStream* stream = avformat_new_stream(output, nullptr);
    if (stream == nullptr) return E_OUTOFMEMORY;
    const AVStream* source = input_->streams[track.input_index];
    const int error = avcodec_parameters_copy(stream->codecpar, source->codecpar);
    if (error < 0) return hresult_from_averror(error);
    stream->codecpar->codec_tag = 0;  // the output container picks its own tag
    // Only a hint: the muxer may pick another time base when it writes the header, so write_until
    // reads the output's value for each packet.
    stream->time_base = source->time_base;
    av_dict_copy(&stream->metadata, source->metadata, 0);
    track.output = stream;
  }
  return S_OK;
}

HRESULT AudioCopy::write_until(AVFormatContext* output, const int64_t* until) {
  if (!input_ || tracks_.empty()) return S_OK;
  for (;;) {
    // A packet held back by an earlier call goes out before another is read, which keeps the
    // input's order.
    if (!held_) {
      if (ended_) return S_OK;
      PacketHandle packet(av_packet_alloc());
      if (!packet) return E_OUTOFMEMORY;
      const int error = av_read_frame(input_.get(), packet.get());
      if (error == AVERROR_EOF) {
        ended_ = true;
        return S_OK;
      }
      // The tracks read cleanly when they were checked; a failure now means the file changed.
      if (error < 0) return hresult_from_averror(error);
      const Track* track = nullptr;
      for (const Track& t : tracks_) {
        if (t.input_index == packet->stream_index) track = &t;
      }
      if (track == nullptr) continue;
      const AVRational source = input_->streams[track->input_index]->time_base;
      packet->stream_index = track->output->index;
      av_packet_rescale_ts(packet.get(), source, track->output->time_base);
      // WebM stores Opus's pre-skip as the track's codec delay, which a reader subtracts from
      // every block's time; the blocks are stored that much later so each packet keeps its time.
      const AVCodecParameters* parameters = track->output->codecpar;
      if (container_ == CutoutContainer::WebM && parameters->codec_id == AV_CODEC_ID_OPUS &&
          parameters->initial_padding > 0) {
        // At 48 kHz, 312 samples of padding last 6.5 ms, which a 1/1000 time base rounds to a
        // delay of 7.
        const int64_t delay = av_rescale_q(parameters->initial_padding, AVRational{1, 48000},
                                           track->output->time_base);
        if (packet->pts != AV_NOPTS_VALUE) packet->pts += delay;
        if (packet->dts != AV_NOPTS_VALUE) packet->dts += delay;
      }
      packet->pos = -1;
      held_ = std::move(packet);
    }
    if (until != nullptr) {
      const int64_t time = held_->dts != AV_NOPTS_VALUE ? held_->dts : held_->pts;
      const AVRational base = output->streams[held_->stream_index]->time_base;
      // A packet due exactly at the limit stays held. Its times and stream index are already the
      // output's, so the next call comes straight to this test.
      if (av_rescale_q(time, base, kHundredNsTimeBase) >= *until) return S_OK;
    }
    const int error = av_interleaved_write_frame(output, held_.get());
    // The muxer has taken the packet's data, even on failure; this frees the empty shell and lets
    // the loop read again.
    held_.reset();
    if (error < 0) return hresult_from_averror(error);
  }
}

}  // namespace alphacut::platform
