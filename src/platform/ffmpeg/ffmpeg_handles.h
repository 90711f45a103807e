// Owning handles for the FFmpeg objects the platform layer holds: one stateless deleter per handle
// type, so that each object is freed exactly once, on every path. Private to the platform layer.
#pragma once

#include <memory>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/frame.h>
#include <libswscale/swscale.h>
}

#include "base/path_extension.h"
#include "platform/api/hresult.h"
#include "platform/ffmpeg/av_time.h"

namespace alphacut::platform {

struct IoContextDeleter {
  void operator()(AVIOContext* context) const { avio_closep(&context); }
};
struct FormatContextDeleter {
  void operator()(AVFormatContext* context) const { avformat_close_input(&context); }
};
struct CodecContextDeleter {
  void operator()(AVCodecContext* context) const { avcodec_free_context(&context); }
};
struct FrameDeleter {
  void operator()(AVFrame* frame) const { av_frame_free(&frame); }
};
struct PacketDeleter {
  void operator()(AVPacket* packet) const { av_packet_free(&packet); }
};
struct ScaleContextDeleter {
  void operator()(SwsContext* context) const { sws_freeContext(context); }
};
struct DictionaryDeleter {
  void operator()(AVDictionary* dictionary) const { av_dict_free(&dictionary); }
};

using IoContextHandle = std::unique_ptr<AVIOContext, IoContextDeleter>;
using FormatContextHandle = std::unique_ptr<AVFormatContext, FormatContextDeleter>;
using CodecContextHandle = std::unique_ptr<AVCodecContext, CodecContextDeleter>;
using FrameHandle = std::unique_ptr<AVFrame, FrameDeleter>;
using PacketHandle = std::unique_ptr<AVPacket, PacketDeleter>;
using ScaleContextHandle = std::unique_ptr<SwsContext, ScaleContextDeleter>;
using DictionaryHandle = std::unique_ptr<AVDictionary, DictionaryDeleter>;

// An output context owns its I/O context unless that is the caller's own (AVFMT_FLAG_CUSTOM_IO):
// closing flushes what the muxer wrote so far.
struct OutputContextDeleter {
  void operator()(AVFormatContext* context) const {
    if (context->pb != nullptr && !(context->flags & AVFMT_FLAG_CUSTOM_IO)) {
      avio_closep(&context->pb);
    }
    avformat_free_context(context);
  }
};
using OutputContextHandle = std::unique_ptr<AVFormatContext, OutputContextDeleter>;

// The result code for an FFmpeg error number; FFmpeg's numbers for system errors convert as
// hresult_from_errno converts the system's.
HRESULT hresult_from_averror(int error);

// The muxer (FFmpeg's name) that writes `container`: the one table every writer opens its file by.
const char* muxer_name(MediaContainer container);

// Keeps FFmpeg's own log lines off standard error, which carries the program's protocol.
void silence_library_logging();

}  // namespace alphacut::platform
