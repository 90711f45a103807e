/*
 * Opens a local video file, checks its container by probing the content, and turns its first real
 * video stream into decoded pictures with times in 100-ns units. Opening gathers the stream facts
 * once and keeps a codec failure as a status instead of failing. Decoding then pulls: it asks the
 * codec for a picture and feeds it one packet at a time while it wants more input. At the end of
 * the file the codec is switched to draining, a state shared by the feeding, decoding and seeking
 * steps; a seek must flush the codec to leave it.
 */
#include "platform/read/stream_decoder.h"

#include <cerrno>
#include <cstring>

extern "C" {
#include <libavutil/display.h>
#include <libavutil/error.h>
#include <libavutil/mathematics.h>
}

#include "base/pipeline_topology.h"

namespace alphacut::platform {
namespace {

// The demuxer family this reader accepts, and the one it accepts when asked to; every other format
// is refused before it parses.
constexpr const char* kIsoMediaFormats = "mov,mp4,m4a,3gp,3g2,mj2";
constexpr const char* kMatroskaFormats = "matroska,webm";

// The demuxer's whole comma-separated name list is compared, so one alias such as "mp4" alone
// would not match.
bool accepted_format(const AVInputFormat* format, bool matroska) {
  if (format == nullptr) return false;
  return std::strcmp(format->name, kIsoMediaFormats) == 0 ||
         (matroska && std::strcmp(format->name, kMatroskaFormats) == 0);
}

// The "file:" prefix keeps a path containing a colon from being parsed as a protocol name.
HRESULT open_io(const std::string& path, IoContextHandle* out) {
  AVDictionary* raw_options = nullptr;
  // Only local files: no network or pseudo-protocols, whatever the path looks like.
  av_dict_set(&raw_options, "protocol_whitelist", "file", 0);
  DictionaryHandle options(raw_options);
  AVIOContext* raw = nullptr;
  // avio_open2 may free the dictionary and replace it with the options it did not use, so the
  // handle gives up ownership for the call and takes back whatever is left, on failure as well.
  raw_options = options.release();
  const int ret = avio_open2(&raw, ("file:" + path).c_str(), AVIO_FLAG_READ, nullptr, &raw_options);
  options.reset(raw_options);
  if (ret < 0) return open_failure(ret);
  out->reset(raw);
  return S_OK;
}

// `out` is filled only on success, so a null codec handle always goes with a failed status.
HRESULT open_codec(const AVStream& stream, CodecContextHandle* out) {
  const AVCodec* codec = avcodec_find_decoder(stream.codecpar->codec_id);
  if (codec == nullptr) return MF_E_TOPO_CODEC_NOT_FOUND;
  CodecContextHandle context(avcodec_alloc_context3(codec));
  if (!context) return E_OUTOFMEMORY;
  if (avcodec_parameters_to_context(context.get(), stream.codecpar) < 0) {
    return MF_E_INVALIDMEDIATYPE;
  }
  context->pkt_timebase = stream.time_base;
  // One thread: decoding already runs ahead of the model on a worker of its own, and frame
  // threads would hold a picture per core and take time on every core from the model's threads.
  context->thread_count = kDecoderCodecThreads;
  // The limit is on area: 16384 * 16384 = 268,435,456 pixels.
  context->max_pixels = int64_t{kMaxPictureSide} * kMaxPictureSide;
  if (avcodec_open2(context.get(), codec, nullptr) < 0) return MF_E_TOPO_CODEC_NOT_FOUND;
  *out = std::move(context);
  return S_OK;
}

// Compares only the 2x2 turning part of the matrix, in 16.16 fixed point where 0x10000 is 1.0. For
// example a = 0, b = 1.0, c = -1.0, d = 0 gives 90. Mirrored, scaled or slanted matrices match no
// case and yield nothing.
std::optional<UINT32> rotation_degrees(const AVStream& stream) {
  const uint8_t* data = av_stream_get_side_data(&stream, AV_PKT_DATA_DISPLAYMATRIX, nullptr);
  if (data == nullptr) return std::nullopt;
  int32_t matrix[9];
  std::memcpy(matrix, data, sizeof matrix);
  const int32_t a = matrix[0], b = matrix[1], c = matrix[3], d = matrix[4];
  constexpr int32_t one = 0x10000;
  if (a == one && b == 0 && c == 0 && d == one) return 0;
  if (a == 0 && b == one && c == -one && d == 0) return 90;
  if (a == -one && b == 0 && c == 0 && d == -one) return 180;
  if (a == 0 && b == -one && c == one && d == 0) return 270;
  return std::nullopt;
}

// The stream's own duration wins: 180000 ticks at 1/90000 s become 20,000,000. Zero, negative or
// unset values count as absent.
std::optional<int64_t> duration_of(const AVFormatContext& format, const AVStream* stream) {
  if (stream != nullptr && stream->duration != AV_NOPTS_VALUE && stream->duration > 0 &&
      stream->time_base.num > 0 && stream->time_base.den > 0) {
    return from_av_ticks(stream->duration, stream->time_base, Rounding::Nearest, Limits::Kept);
  }
  // The container's duration is in microseconds, ten units of 100 ns each, so the bound keeps the
  // product within 64 bits.
  if (format.duration != AV_NOPTS_VALUE && format.duration > 0 &&
      format.duration <= INT64_MAX / 10) {
    return from_av_ticks(format.duration, AV_TIME_BASE_Q, Rounding::Nearest);
  }
  return std::nullopt;
}

}  // namespace

// ENOTDIR means that a parent in the path is not a directory, so the file cannot exist either.
HRESULT open_failure(int error) {
  if (error == AVERROR(ENOENT) || error == AVERROR(ENOTDIR)) return HRESULT_FILE_NOT_FOUND;
  if (error == AVERROR(EACCES) || error == AVERROR(EPERM)) return E_ACCESSDENIED;
  if (error == AVERROR(ENOMEM)) return E_OUTOFMEMORY;
  return MF_E_UNSUPPORTED_BYTESTREAM_TYPE;
}

// Cover art is stored as a video stream holding a single picture, hence the disposition test.
int first_video_stream(const AVFormatContext& format) {
  for (unsigned i = 0; i < format.nb_streams; ++i) {
    const AVStream& stream = *format.streams[i];
    if (stream.codecpar->codec_type == AVMEDIA_TYPE_VIDEO &&
        (stream.disposition & AV_DISPOSITION_ATTACHED_PIC) == 0) {
      return static_cast<int>(i);
    }
  }
  return -1;
}

HRESULT StreamDecoder::open(const std::string& path, bool matroska,
                            std::unique_ptr<StreamDecoder>* out) {
  auto decoder = std::make_unique<StreamDecoder>();
  if (HRESULT hr = open_io(path, &decoder->io_); FAILED(hr)) return hr;

  const AVInputFormat* format = nullptr;
  if (av_probe_input_buffer2(decoder->io_.get(), &format, nullptr, nullptr, 0, 0) < 0 ||
      !accepted_format(format, matroska)) {
    return MF_E_UNSUPPORTED_BYTESTREAM_TYPE;
  }
  AVFormatContext* raw = avformat_alloc_context();
  if (raw == nullptr) return E_OUTOFMEMORY;
  raw->pb = decoder->io_.get();
  // With this flag FFmpeg leaves the I/O context open when the format closes; `io_` owns it and,
  // being declared before `format_`, is destroyed after it.
  raw->flags |= AVFMT_FLAG_CUSTOM_IO;
  // On failure avformat_open_input frees the context itself.
  if (avformat_open_input(&raw, nullptr, format, nullptr) < 0) return MF_E_INVALID_FILE_FORMAT;
  // Ownership is taken only now, because a handle holding the context during a failed open would
  // free it twice.
  decoder->format_.reset(raw);
  if (avformat_find_stream_info(decoder->format_.get(), nullptr) < 0) {
    return MF_E_INVALID_FILE_FORMAT;
  }

  decoder->video_index_ = first_video_stream(*decoder->format_);
  for (int i = 0; i < decoder->stream_count(); ++i) {
    if (i != decoder->video_index_) decoder->format_->streams[i]->discard = AVDISCARD_ALL;
  }
  if (decoder->video_index_ >= 0) {
    // A failure here does not fail the open: the file's facts stay readable, and decode_next and
    // seek return this status.
    decoder->decoder_status_ = open_codec(*decoder->video_stream(), &decoder->codec_);
  }
  decoder->packet_.reset(av_packet_alloc());
  if (!decoder->packet_) return E_OUTOFMEMORY;
  decoder->read_facts();
  *out = std::move(decoder);
  return S_OK;
}

// Needs the stream information and `video_index_` to be settled. Without a video stream `video_`
// keeps its defaults and the duration can come only from the container.
void StreamDecoder::read_facts() {
  for (unsigned i = 0; i < format_->nb_streams; ++i) {
    stream_types_.push_back(format_->streams[i]->codecpar->codec_type);
  }
  if (const AVStream* stream = video_stream()) {
    video_ = {stream->codecpar->codec_id, stream->codecpar->width, stream->codecpar->height,
              rotation_degrees(*stream)};
  }
  duration_100ns_ = duration_of(*format_, video_stream());
}

const AVStream* StreamDecoder::video_stream() const {
  return video_index_ < 0 ? nullptr : format_->streams[video_index_];
}

// An entry at byte 900 with size 200 ends at 1100 and so betrays a file cut to 1000 bytes. An
// unknown file size proves nothing and counts as intact. Call it only when a video stream exists.
bool StreamDecoder::index_runs_past_end() const {
  const int64_t size = avio_size(io_.get());
  if (size < 0) return false;
  const AVStream* stream = video_stream();
  const int entries = avformat_index_get_entries_count(stream);
  for (int i = 0; i < entries; ++i) {
    const AVIndexEntry* entry = avformat_index_get_entry(const_cast<AVStream*>(stream), i);
    int64_t end = 0;
    if (entry == nullptr || __builtin_add_overflow(entry->pos, int64_t{entry->size}, &end) ||
        end > size) {
      return true;
    }
  }
  return false;
}

HRESULT StreamDecoder::feed_packet() {
  AVPacket* packet = packet_.get();
  const int ret = av_read_frame(format_.get(), packet);
  if (ret == AVERROR_EOF) {
    // A file cut at a sample boundary ends quietly in the demuxer; its sample table still says
    // where the missing samples should have been.
    if (index_runs_past_end()) return MF_E_INVALID_FILE_FORMAT;
    draining_ = true;
    // A null packet tells the codec that no more input follows, so it releases the pictures it
    // still holds back for reordering.
    return avcodec_send_packet(codec_.get(), nullptr) < 0 ? MF_E_INVALID_FORMAT : S_OK;
  }
  if (ret < 0) return MF_E_INVALID_FILE_FORMAT;
  // Both facts are copied out because unreferencing the packet resets its fields. Packets of other
  // streams are dropped and count as success, so the caller simply asks again.
  const bool ours = packet->stream_index == video_index_;
  const bool corrupt = (packet->flags & AV_PKT_FLAG_CORRUPT) != 0;
  const int sent = ours && !corrupt ? avcodec_send_packet(codec_.get(), packet) : 0;
  av_packet_unref(packet);
  if (ours && corrupt) return MF_E_INVALID_FILE_FORMAT;
  return sent < 0 && sent != AVERROR(EAGAIN) ? MF_E_INVALID_FORMAT : S_OK;
}

// One picture may take many packets, and one packet may yield none, so the codec is always asked
// before it is fed.
HRESULT StreamDecoder::decode_next(AVFrame* frame, int64_t* time, bool* end) {
  *end = false;
  if (!codec_) return decoder_status_;
  for (;;) {
    const int ret = avcodec_receive_frame(codec_.get(), frame);
    if (ret == AVERROR_EOF) {
      *end = true;
      return S_OK;
    }
    if (ret == 0) break;
    // A draining codec has already had its last input, so a request for more cannot be met.
    if (ret != AVERROR(EAGAIN) || draining_) return MF_E_INVALID_FORMAT;
    if (HRESULT hr = feed_packet(); FAILED(hr)) return hr;
  }
  if ((frame->flags & AV_FRAME_FLAG_CORRUPT) != 0 || frame->decode_error_flags != 0) {
    av_frame_unref(frame);
    return MF_E_INVALID_FORMAT;
  }
  int64_t stamp = frame->best_effort_timestamp;
  if (stamp == AV_NOPTS_VALUE) stamp = frame->pts;
  const AVRational base = video_stream()->time_base;
  if (stamp != AV_NOPTS_VALUE && base.num > 0 && base.den > 0) {
    // At a time base of 1/24, stamp 1 becomes 416,667. A picture without a usable stamp repeats
    // the previous picture's time, or 0 at the start.
    last_time_ = from_av_ticks(stamp, base, Rounding::Nearest, Limits::Kept);
  }
  *time = last_time_;
  return S_OK;
}

HRESULT StreamDecoder::seek(int64_t time) {
  if (!codec_) return decoder_status_;
  const AVRational base = video_stream()->time_base;
  if (base.num <= 0 || base.den <= 0) return MF_E_INVALID_FILE_FORMAT;
  // Rounding down keeps the target from passing the requested time: at 1/24, 500,000 is 1.2 ticks
  // and becomes 1.
  const int64_t target = to_av_ticks(time, base, Rounding::Down, Limits::Kept);
  // A position before the first key frame finds none at or before it; the first one serves.
  if (av_seek_frame(format_.get(), video_index_, target, AVSEEK_FLAG_BACKWARD) < 0 &&
      av_seek_frame(format_.get(), video_index_, target, 0) < 0) {
    return MF_E_INVALID_FILE_FORMAT;
  }
  // Flushing drops pictures from the old position and lets a drained codec accept packets again,
  // so reading can resume after the end of the stream.
  avcodec_flush_buffers(codec_.get());
  draining_ = false;
  return S_OK;
}

}  // namespace alphacut::platform
