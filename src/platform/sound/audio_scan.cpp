/*
 * Opens media through FFmpeg and test-decodes the chosen tracks, collecting one reason for each
 * that fails. damaged_tracks moves the input's read position forward, so packets it has read do
 * not come again without a seek or a new open. One packet and one frame serve all tracks, and the
 * decoded samples are dropped.
 */
#include "platform/sound/audio_scan.h"

#include "base/interruption.h"

extern "C" {
#include <libavutil/error.h>
}

namespace alphacut::platform {

std::string media_error_text(int error) {
  char text[AV_ERROR_MAX_STRING_SIZE] = {};
  av_strerror(error, text, sizeof text);
  return text;
}

FormatContextHandle open_media_input(const std::string& input, int* error) {
  AVFormatContext* raw = nullptr;
  // The "file:" prefix keeps a path that looks like a URL from reaching any other protocol.
  *error = avformat_open_input(&raw, ("file:" + input).c_str(), nullptr, nullptr);
  // On failure FFmpeg leaves `raw` null. On success the handle owns the context from here, so a
  // failed stream search below still closes it.
  FormatContextHandle context(raw);
  if (*error < 0) return nullptr;
  *error = avformat_find_stream_info(context.get(), nullptr);
  if (*error < 0) return nullptr;
  return context;
}

std::map<int, std::string> damaged_tracks(AVFormatContext& input, const std::vector<int>& tracks) {
  std::map<int, std::string> damaged;
  std::map<int, CodecContextHandle> decoders;
  for (int index : tracks) {
    const AVCodecParameters* parameters = input.streams[index]->codecpar;
    const AVCodec* codec = avcodec_find_decoder(parameters->codec_id);
    CodecContextHandle context(codec != nullptr ? avcodec_alloc_context3(codec) : nullptr);
    if (!context || avcodec_parameters_to_context(context.get(), parameters) < 0 ||
        avcodec_open2(context.get(), codec, nullptr) < 0) {
      // The track gets no entry in `decoders`, so the read loop and the final drain both pass it
      // over.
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
  // Takes every ready frame after each send, since one packet may give several and a decoder left
  // full would refuse the next. EAGAIN and the end of the stream are the normal ways out; another
  // error from either call marks the track.
  const auto decode = [&](int index, AVCodecContext& context, const AVPacket* data) {
    int error = avcodec_send_packet(&context, data);
    while (error >= 0) {
      error = avcodec_receive_frame(&context, frame.get());
      if (error == AVERROR(EAGAIN) || error == AVERROR_EOF) return;
    }
    if (error < 0) damaged.emplace(index, "it does not decode (" + media_error_text(error) + ")");
  };
  for (;;) {
    // A run asked to stop fails before its notes are shown (see create_cutout_writer).
    if (interruption_signal() != 0) return damaged;
    const int error = av_read_frame(&input, packet.get());
    if (error == AVERROR_EOF) break;
    if (error < 0) {
      // emplace keeps a reason found earlier, so only tracks without one get this.
      for (int index : tracks)
        damaged.emplace(index, "the file stops reading (" + media_error_text(error) + ")");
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
  // Decoders may hold frames back, so a null packet drains them; an error in those last frames
  // shows only here.
  for (auto& [index, context] : decoders) {
    if (!damaged.contains(index)) decode(index, *context, nullptr);
  }
  return damaged;
}

}  // namespace alphacut::platform
