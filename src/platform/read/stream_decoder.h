// Inside the source reader: the demuxer and decoder of one file's first video stream, handing out
// decoded pictures in presentation order. Not part of the layer's public surface.
//
// What describes the file (streams, codec, size, rotation, duration) is read once at open and never
// changes, so it may be asked on one thread while decode_next runs on another.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/api/hresult.h"
#include "platform/ffmpeg/ffmpeg_handles.h"

namespace alphacut::platform {

// The largest picture side the reader decodes or produces.
inline constexpr int kMaxPictureSide = 16384;

class StreamDecoder {
 public:
  // Opens the ISO base media file at `path` (native bytes), or with `matroska` also a Matroska or
  // WebM file, and prepares a decoder for its first video stream. Fails with
  // HRESULT_FILE_NOT_FOUND, E_ACCESSDENIED, MF_E_UNSUPPORTED_BYTESTREAM_TYPE (not such a file) or
  // MF_E_INVALID_FILE_FORMAT.
  static HRESULT open(const std::string& path, bool matroska, std::unique_ptr<StreamDecoder>* out);

  // What a file's first video stream is, as stored in the file.
  struct VideoFacts {
    AVCodecID codec = AV_CODEC_ID_NONE;
    int width = 0;
    int height = 0;
    // The clockwise quarter-turn (degrees) of its display matrix; only exact right angles count.
    std::optional<UINT32> rotation;
  };

  int stream_count() const { return static_cast<int>(stream_types_.size()); }
  AVMediaType stream_type(int index) const { return stream_types_[index]; }
  // The first video stream (attached pictures aside), or -1.
  int video_index() const { return video_index_; }
  // Meaningful only when there is a video stream.
  const VideoFacts& video() const { return video_; }
  // S_OK when the video stream has a working decoder, else why not.
  HRESULT decoder_status() const { return decoder_status_; }
  // The video stream's duration in 100-ns units (the file's when the stream has none).
  std::optional<int64_t> duration_100ns() const { return duration_100ns_; }

  // The next picture in presentation order into `frame`, its time in 100-ns units in `time`;
  // S_OK with `*end` set once the stream is exhausted. Damaged data fails: MF_E_INVALID_FILE_FORMAT
  // for the container, MF_E_INVALID_FORMAT for the coded pictures.
  HRESULT decode_next(AVFrame* frame, int64_t* time, bool* end);
  // Moves decoding to the video key frame whose decoding time is at or before `time` (100-ns
  // units), or to the first one; pictures held inside the codec are dropped. Fails with
  // MF_E_INVALID_FILE_FORMAT when the container cannot seek there.
  HRESULT seek(int64_t time);

 private:
  void read_facts();
  const AVStream* video_stream() const;
  HRESULT feed_packet();
  bool index_runs_past_end() const;

  IoContextHandle io_;
  FormatContextHandle format_;
  CodecContextHandle codec_;
  PacketHandle packet_;
  int video_index_ = -1;
  std::vector<AVMediaType> stream_types_;
  VideoFacts video_;
  std::optional<int64_t> duration_100ns_;
  HRESULT decoder_status_ = MF_E_TOPO_CODEC_NOT_FOUND;
  bool draining_ = false;
  int64_t last_time_ = 0;
};

// The result code for FFmpeg's `error` from opening an input: not found, access denied, out of
// memory, or a stream this layer cannot read.
HRESULT open_failure(int error);

// The index of the first video stream that is not an attached picture; -1 when there is none.
int first_video_stream(const AVFormatContext& format);

}  // namespace alphacut::platform
