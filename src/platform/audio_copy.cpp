#include "platform/audio_copy.h"

#include <algorithm>
#include <map>

extern "C" {
#include <libavutil/error.h>
}

namespace alphacut::platform {
namespace {

constexpr AVRational kTimeBase{1, 10'000'000};

bool container_holds(CutoutContainer container, AVCodecID codec) {
  if (container == CutoutContainer::WebM) {
    return codec == AV_CODEC_ID_OPUS || codec == AV_CODEC_ID_VORBIS;
  }
  switch (codec) {
    case AV_CODEC_ID_AAC:
    case AV_CODEC_ID_ALAC:
    case AV_CODEC_ID_PCM_S16LE:
    case AV_CODEC_ID_PCM_S16BE:
    case AV_CODEC_ID_PCM_S24LE:
    case AV_CODEC_ID_PCM_S24BE:
    case AV_CODEC_ID_PCM_S32LE:
    case AV_CODEC_ID_PCM_S32BE:
    case AV_CODEC_ID_PCM_F32LE:
    case AV_CODEC_ID_PCM_F32BE:
    case AV_CODEC_ID_PCM_F64LE:
    case AV_CODEC_ID_PCM_F64BE:
    case AV_CODEC_ID_PCM_U8:
      return true;
    default:
      return false;
  }
}

std::string codec_text(AVCodecID codec) {
  const char* name = avcodec_get_name(codec);
  return name != nullptr ? name : "unknown";
}

std::string error_text(int error) {
  char text[AV_ERROR_MAX_STRING_SIZE] = {};
  av_strerror(error, text, sizeof text);
  return text;
}

FormatContextHandle open_input(const std::string& input, int* error) {
  AVFormatContext* raw = nullptr;
  // The "file:" prefix keeps a path that looks like a URL from reaching any other protocol.
  *error = avformat_open_input(&raw, ("file:" + input).c_str(), nullptr, nullptr);
  FormatContextHandle context(raw);
  if (*error < 0) return nullptr;
  *error = avformat_find_stream_info(context.get(), nullptr);
  if (*error < 0) return nullptr;
  return context;
}

// Reads the whole file once and decodes every packet of the candidate tracks; a track whose
// packets fail to decode, or every track when the file itself stops reading, is damaged. Returns
// the reason per damaged input stream index.
std::map<int, std::string> damaged_tracks(AVFormatContext& input, const std::vector<int>& tracks) {
  std::map<int, std::string> damaged;
  std::map<int, CodecContextHandle> decoders;
  for (int index : tracks) {
    const AVCodecParameters* parameters = input.streams[index]->codecpar;
    const AVCodec* codec = avcodec_find_decoder(parameters->codec_id);
    CodecContextHandle context(codec != nullptr ? avcodec_alloc_context3(codec) : nullptr);
    if (!context || avcodec_parameters_to_context(context.get(), parameters) < 0 ||
        avcodec_open2(context.get(), codec, nullptr) < 0) {
      damaged[index] = "its decoder could not be opened";
      continue;
    }
    decoders[index] = std::move(context);
  }
  PacketHandle packet(av_packet_alloc());
  FrameHandle frame(av_frame_alloc());
  if (!packet || !frame) {
    for (int index : tracks) damaged.emplace(index, "out of memory");
    return damaged;
  }
  const auto decode = [&](int index, AVCodecContext& context, const AVPacket* data) {
    int error = avcodec_send_packet(&context, data);
    while (error >= 0) {
      error = avcodec_receive_frame(&context, frame.get());
      if (error == AVERROR(EAGAIN) || error == AVERROR_EOF) return;
    }
    if (error < 0) damaged.emplace(index, "it does not decode (" + error_text(error) + ")");
  };
  for (;;) {
    const int error = av_read_frame(&input, packet.get());
    if (error == AVERROR_EOF) break;
    if (error < 0) {
      for (int index : tracks)
        damaged.emplace(index, "the file stops reading (" + error_text(error) + ")");
      return damaged;
    }
    const int index = packet->stream_index;
    if (auto found = decoders.find(index); found != decoders.end() && !damaged.contains(index)) {
      if (packet->pts == AV_NOPTS_VALUE && packet->dts == AV_NOPTS_VALUE) {
        damaged.emplace(index, "a packet has no time");
      } else {
        decode(index, *found->second, packet.get());
      }
    }
    av_packet_unref(packet.get());
  }
  for (auto& [index, context] : decoders) {
    if (!damaged.contains(index)) decode(index, *context, nullptr);
  }
  return damaged;
}

}  // namespace

AudioCopy AudioCopy::open(const std::string& input, CutoutContainer container) {
  AudioCopy copy;
  copy.container_ = container;
  silence_library_logging();
  int error = 0;
  FormatContextHandle context = open_input(input, &error);
  if (!context) {
    copy.notes_.push_back("audio left out: the input could not be read for its sound (" +
                          error_text(error) + ")");
    return copy;
  }
  const char* holds = container == CutoutContainer::WebM
                          ? "a .webm file holds Opus or Vorbis only"
                          : "a .mov file holds AAC, ALAC or PCM only";
  std::vector<int> candidates;
  int number = 0;
  for (unsigned i = 0; i < context->nb_streams; ++i) {
    const AVCodecParameters* parameters = context->streams[i]->codecpar;
    if (parameters->codec_type != AVMEDIA_TYPE_AUDIO) continue;
    ++number;
    if (!container_holds(container, parameters->codec_id)) {
      copy.notes_.push_back("audio track " + std::to_string(number) + " (" +
                            codec_text(parameters->codec_id) + ") left out: " + holds);
      continue;
    }
    candidates.push_back(static_cast<int>(i));
  }
  if (candidates.empty()) return copy;
  const std::map<int, std::string> damaged = damaged_tracks(*context, candidates);
  // Read again from the start for the copy itself.
  FormatContextHandle reopened = open_input(input, &error);
  number = 0;
  for (unsigned i = 0; i < context->nb_streams; ++i) {
    const AVCodecParameters* parameters = context->streams[i]->codecpar;
    if (parameters->codec_type != AVMEDIA_TYPE_AUDIO) continue;
    ++number;
    const int index = static_cast<int>(i);
    if (std::find(candidates.begin(), candidates.end(), index) == candidates.end()) continue;
    std::string reason;
    if (auto found = damaged.find(index); found != damaged.end()) reason = found->second;
    if (!reopened) reason = "the file stops reading (" + error_text(error) + ")";
    if (!reason.empty()) {
      copy.notes_.push_back("audio track " + std::to_string(number) + " (" +
                            codec_text(parameters->codec_id) + ") left out: " + reason);
      continue;
    }
    copy.tracks_.push_back({index, nullptr});
  }
  if (!copy.tracks_.empty()) copy.input_ = std::move(reopened);
  return copy;
}

HRESULT AudioCopy::add_streams(AVFormatContext* output) {
  for (Track& track : tracks_) {
    AVStream* stream = avformat_new_stream(output, nullptr);
    if (stream == nullptr) return E_OUTOFMEMORY;
    const AVStream* source = input_->streams[track.input_index];
    const int error = avcodec_parameters_copy(stream->codecpar, source->codecpar);
    if (error < 0) return hresult_from_averror(error);
    stream->codecpar->codec_tag = 0;  // the output container picks its own tag
    stream->time_base = source->time_base;
    av_dict_copy(&stream->metadata, source->metadata, 0);
    track.output = stream;
  }
  return S_OK;
}

HRESULT AudioCopy::write_until(AVFormatContext* output, const int64_t* until) {
  if (!input_ || tracks_.empty()) return S_OK;
  for (;;) {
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
      if (av_rescale_q(time, base, kTimeBase) >= *until) return S_OK;
    }
    const int error = av_interleaved_write_frame(output, held_.get());
    held_.reset();
    if (error < 0) return hresult_from_averror(error);
  }
}

}  // namespace alphacut::platform
