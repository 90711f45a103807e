// Owning handles for the FFmpeg objects the writing side uses: each released exactly once by a
// stateless deleter. Private to the platform layer.
#pragma once

#include <memory>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/frame.h>
}

#include "platform/hresult.h"

namespace alphacut::platform::ffmpeg_write {

struct CodecContextDeleter {
  void operator()(AVCodecContext* context) const { avcodec_free_context(&context); }
};
struct FrameDeleter {
  void operator()(AVFrame* frame) const { av_frame_free(&frame); }
};
struct PacketDeleter {
  void operator()(AVPacket* packet) const { av_packet_free(&packet); }
};
// An output context owns its I/O context: closing flushes what the muxer wrote so far.
struct OutputContextDeleter {
  void operator()(AVFormatContext* context) const {
    if (context->pb != nullptr) avio_closep(&context->pb);
    avformat_free_context(context);
  }
};

using CodecContextPtr = std::unique_ptr<AVCodecContext, CodecContextDeleter>;
using FramePtr = std::unique_ptr<AVFrame, FrameDeleter>;
using PacketPtr = std::unique_ptr<AVPacket, PacketDeleter>;
using OutputContextPtr = std::unique_ptr<AVFormatContext, OutputContextDeleter>;

// The result code for an FFmpeg error number.
HRESULT hresult_from_averror(int error);

// Keeps FFmpeg's own log lines off standard error, which carries the program's protocol.
void silence_log();

}  // namespace alphacut::platform::ffmpeg_write
