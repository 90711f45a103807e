#include "platform/write/piece_files.h"

#include <array>
#include <optional>
#include <string>

#include "base/checked.h"
#include "base/interruption.h"
#include "base/path_extension.h"
#include "base/picture_hold.h"
#include "platform/ffmpeg/descriptor_output.h"
#include "platform/ffmpeg/ffmpeg_handles.h"
#include "platform/sound/audio_copy.h"

extern "C" {
#include <libavutil/pixdesc.h>
}

namespace alphacut::platform {
namespace {

// An opened input and its first video stream.
struct OpenedPiece {
  FormatContextHandle context;
  AVStream* stream = nullptr;  // owned by the context
};

// A demuxer's failure to read a piece: damaged or cut-short data is a file not in its format,
// not an unspecified error; system errors keep their own codes.
HRESULT read_error(int error) {
  if (error == AVERROR_INVALIDDATA || error == AVERROR_EOF) return MF_E_INVALID_FILE_FORMAT;
  return hresult_from_averror(error);
}

HRESULT open_piece(const std::string& path, OpenedPiece* piece) {
  silence_library_logging();
  AVFormatContext* raw = nullptr;
  // The "file:" prefix keeps a path that looks like a URL from reaching any other protocol.
  int error = avformat_open_input(&raw, ("file:" + path).c_str(), nullptr, nullptr);
  if (error < 0) return read_error(error);
  FormatContextHandle context(raw);
  error = avformat_find_stream_info(context.get(), nullptr);
  if (error < 0) return read_error(error);
  const int index = av_find_best_stream(context.get(), AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
  if (index < 0) return MF_E_INVALID_FILE_FORMAT;
  piece->stream = context->streams[index];
  piece->context = std::move(context);
  return S_OK;
}

// Reads the next packet of the piece's video stream into `packet`; S_FALSE at the end.
HRESULT next_packet(OpenedPiece& piece, AVPacket* packet) {
  for (;;) {
    av_packet_unref(packet);
    const int error = av_read_frame(piece.context.get(), packet);
    if (error == AVERROR_EOF) return S_FALSE;
    if (error < 0) return read_error(error);
    if (packet->stream_index != piece.stream->index) continue;
    if (packet->pts == AV_NOPTS_VALUE || packet->dts == AV_NOPTS_VALUE) {
      return MF_E_INVALID_FILE_FORMAT;
    }
    return S_OK;
  }
}

std::string name_or_number(const char* name, int value) {
  return name != nullptr ? name : std::to_string(value);
}

std::string ratio_text(AVRational ratio) {
  return std::to_string(ratio.num) + ":" + std::to_string(ratio.den);
}

std::string field_order_name(AVFieldOrder order) {
  switch (order) {
    case AV_FIELD_PROGRESSIVE:
      return "progressive";
    case AV_FIELD_TT:
      return "tt";
    case AV_FIELD_BB:
      return "bb";
    case AV_FIELD_TB:
      return "tb";
    case AV_FIELD_BT:
      return "bt";
    default:
      return "unknown";
  }
}

// Every parameter of the stream a joined file takes from its pieces, besides the codec, the size
// and the out-of-band setup, which the summary holds on their own.
std::vector<StreamParameter> describe_stream(const AVStream& stream) {
  const AVCodecParameters& p = *stream.codecpar;
  std::array<char, AV_FOURCC_MAX_STRING_SIZE> tag{};
  av_fourcc_make_string(tag.data(), p.codec_tag);
  const AVDictionaryEntry* alpha = av_dict_get(stream.metadata, "alpha_mode", nullptr, 0);
  return {
      {"codec tag", tag.data()},
      {"profile", name_or_number(avcodec_profile_name(p.codec_id, p.profile), p.profile)},
      {"level", std::to_string(p.level)},
      {"pixel format",
       name_or_number(av_get_pix_fmt_name(static_cast<AVPixelFormat>(p.format)), p.format)},
      {"bits per coded sample", std::to_string(p.bits_per_coded_sample)},
      {"bits per raw sample", std::to_string(p.bits_per_raw_sample)},
      {"colour range", name_or_number(av_color_range_name(p.color_range), p.color_range)},
      {"colour primaries",
       name_or_number(av_color_primaries_name(p.color_primaries), p.color_primaries)},
      {"transfer", name_or_number(av_color_transfer_name(p.color_trc), p.color_trc)},
      {"matrix", name_or_number(av_color_space_name(p.color_space), p.color_space)},
      {"chroma location",
       name_or_number(av_chroma_location_name(p.chroma_location), p.chroma_location)},
      {"field order", field_order_name(p.field_order)},
      {"sample aspect ratio", ratio_text(p.sample_aspect_ratio)},
      {"time base", ratio_text(stream.time_base)},
      {"alpha mode", alpha != nullptr ? alpha->value : ""},
  };
}

// What a joined file's stream takes from each piece: equal for every piece it copies.
struct StreamCoding {
  AVCodecID codec = AV_CODEC_ID_NONE;
  int width = 0;
  int height = 0;
  std::vector<uint8_t> setup;
  std::vector<StreamParameter> parameters;
  bool operator==(const StreamCoding&) const = default;
};

StreamCoding coding_of(const AVStream& stream) {
  const AVCodecParameters& p = *stream.codecpar;
  StreamCoding coding{p.codec_id, p.width, p.height, {}, describe_stream(stream)};
  if (p.extradata != nullptr && p.extradata_size > 0) {
    coding.setup.assign(p.extradata, p.extradata + p.extradata_size);
  }
  return coding;
}

// The pieces' own tag, where the container knows it for the codec (a QuickTime file tells a
// ProRes profile by its tag); else none, and the muxer picks its own.
uint32_t kept_tag(const AVOutputFormat& format, const AVCodecParameters& parameters) {
  if (parameters.codec_tag == 0 || format.codec_tag == nullptr) return 0;
  return av_codec_get_id(format.codec_tag, parameters.codec_tag) == parameters.codec_id
             ? parameters.codec_tag
             : 0;
}

int64_t to_hundred_ns(int64_t time, AVRational time_base) {
  return from_av_ticks(time, time_base, Rounding::Nearest, Limits::Kept);
}

// Where the piece's last picture ends, on its stream's clock: in QuickTime files its first time
// plus the track's length (the demuxer's duration of the last packet is not the one stored); a
// WebM track has no length of its own, and the segment's duration is where its last block ends.
HRESULT piece_end(const OpenedPiece& piece, int64_t first_pts, int64_t* end) {
  if (piece.stream->duration == AV_NOPTS_VALUE || piece.stream->duration <= 0) {
    const int64_t segment = piece.context->duration;
    if (segment == AV_NOPTS_VALUE || segment <= 0) return MF_E_INVALID_FILE_FORMAT;
    *end = rescale_ticks(segment, AV_TIME_BASE_Q, piece.stream->time_base, Rounding::Nearest);
    return *end > first_pts ? S_OK : MF_E_INVALID_FILE_FORMAT;
  }
  const auto sum = checked_add<int64_t>(first_pts, piece.stream->duration);
  if (!sum) return MF_E_INVALID_FILE_FORMAT;
  *end = *sum;
  return S_OK;
}

class FilePieceJoiner final : public PieceJoiner {
 public:
  FilePieceJoiner(std::unique_ptr<DescriptorOutput> output, OutputContextHandle context,
                  MediaContainer container, AudioCopy audio, const CutoutFileRules* rules,
                  int64_t declared_bit_rate)
      : output_(std::move(output)),
        context_(std::move(context)),
        container_(container),
        audio_(std::move(audio)),
        declared_bit_rate_(declared_bit_rate) {
    if (rules != nullptr) file_options_ = rules->file_options;
  }
  const std::vector<std::string>& Notes() const override { return audio_.notes(); }
  HRESULT begin(const std::string& first_piece, const std::string& comment);
  HRESULT Append(const std::string& piece) override;
  HRESULT Finalize() override;

 private:
  HRESULT write(AVPacket* packet, AVRational from);

  std::unique_ptr<DescriptorOutput> output_;  // outlives the context, which writes through it
  OutputContextHandle context_;
  MediaContainer container_;
  AudioCopy audio_;
  // The container's options the pieces were written with; none given: a mask's.
  std::optional<std::vector<std::pair<std::string, std::string>>> file_options_;
  int64_t declared_bit_rate_ = 0;
  StreamCoding coding_;         // the first piece's, which every piece must share
  AVStream* stream_ = nullptr;  // owned by the context
  std::optional<int64_t> last_dts_;
  bool finished_ = false;
};

HRESULT FilePieceJoiner::begin(const std::string& first_piece, const std::string& comment) {
  OpenedPiece piece;
  if (const HRESULT hr = open_piece(first_piece, &piece); FAILED(hr)) return hr;
  stream_ = avformat_new_stream(context_.get(), nullptr);
  if (stream_ == nullptr) return E_OUTOFMEMORY;
  int error = avcodec_parameters_copy(stream_->codecpar, piece.stream->codecpar);
  if (error < 0) return hresult_from_averror(error);
  stream_->codecpar->codec_tag = kept_tag(*context_->oformat, *piece.stream->codecpar);
  // The demuxer's bit rate is what it measured over the first piece, not a parameter: the muxer
  // measures the joined file's own, and states the declared rate as its maximum.
  stream_->codecpar->bit_rate = declared_bit_rate_;
  stream_->time_base = piece.stream->time_base;
  coding_ = coding_of(*piece.stream);
  // The stream's own tags (a WebM track's alpha mode), not the file's (the piece's note).
  error = av_dict_copy(&stream_->metadata, piece.stream->metadata, 0);
  if (error < 0) return hresult_from_averror(error);
  if (HRESULT hr = audio_.add_streams(context_.get()); FAILED(hr)) return hr;
  if (!comment.empty() && av_dict_set(&context_->metadata, "comment", comment.c_str(), 0) < 0) {
    return E_OUTOFMEMORY;
  }
  // As the pieces were written: in QuickTime files the movie clock as fine as the media clock, so
  // that the edit placing a stream that starts after zero stays exact, and a cutout's colour tags
  // in its own box; in WebM every track on its own times.
  AVDictionary* options = nullptr;
  if (container_ == MediaContainer::WebM) {
    context_->avoid_negative_ts = AVFMT_AVOID_NEG_TS_DISABLED;
  } else if (!file_options_) {
    av_dict_set(&options, "movie_timescale", std::to_string(kHundredNsPerSecond).c_str(), 0);
  }
  if (file_options_) {
    for (const auto& [key, value] : *file_options_)
      av_dict_set(&options, key.c_str(), value.c_str(), 0);
  }
  error = avformat_write_header(context_.get(), &options);
  av_dict_free(&options);
  return error < 0 ? hresult_from_averror(error) : S_OK;
}

HRESULT FilePieceJoiner::write(AVPacket* packet, AVRational from) {
  // The sound due before this picture goes first, as in a cutout run.
  const int64_t time = to_hundred_ns(packet->pts, from);
  if (HRESULT hr = audio_.write_until(context_.get(), &time); FAILED(hr)) return hr;
  av_packet_rescale_ts(packet, from, stream_->time_base);
  if (last_dts_ && packet->dts <= *last_dts_) return MF_E_INVALID_FILE_FORMAT;
  last_dts_ = packet->dts;
  packet->stream_index = stream_->index;
  packet->pos = -1;
  const int error = av_interleaved_write_frame(context_.get(), packet);
  return error < 0 ? hresult_from_averror(error) : S_OK;
}

HRESULT FilePieceJoiner::Append(const std::string& path) {
  if (finished_) return MF_E_INVALIDREQUEST;
  OpenedPiece piece;
  if (const HRESULT hr = open_piece(path, &piece); FAILED(hr)) return hr;
  if (coding_of(*piece.stream) != coding_) return MF_E_INVALIDMEDIATYPE;
  PacketHandle held(av_packet_alloc()), next(av_packet_alloc());
  if (!held || !next) return E_OUTOFMEMORY;
  HRESULT hr = next_packet(piece, held.get());
  if (hr != S_OK) return FAILED(hr) ? hr : MF_E_INVALID_FILE_FORMAT;
  int64_t end = 0;
  if (hr = piece_end(piece, held->pts, &end); FAILED(hr)) return hr;
  // Each picture is held until the next one gives its duration; the last lasts to the piece's end.
  while ((hr = next_packet(piece, next.get())) == S_OK) {
    if (interruption_signal() != 0) return E_ABORT;
    held->duration = static_cast<int64_t>(held_duration(held->dts, next->dts));
    if (hr = write(held.get(), piece.stream->time_base); FAILED(hr)) return hr;
    std::swap(held, next);
  }
  if (FAILED(hr)) return hr;
  const std::optional<int64_t> last = last_held_duration(held->pts, end);
  if (!last) return MF_E_INVALID_FILE_FORMAT;
  held->duration = *last;
  return write(held.get(), piece.stream->time_base);
}

HRESULT FilePieceJoiner::Finalize() {
  if (finished_) return MF_E_INVALIDREQUEST;
  finished_ = true;  // the muxer cannot be resumed after its trailer, whatever happens
  if (HRESULT hr = audio_.write_until(context_.get(), nullptr); FAILED(hr)) return hr;
  const int error = av_write_trailer(context_.get());
  const HRESULT flushed = output_->close();
  if (error < 0) return hresult_from_averror(error);
  return flushed;
}

// The container of a file the join may write: a row of the extension table that some output
// kind is written into.
std::optional<MediaContainer> container_for(const std::string& path) {
  const MediaExtension* row = media_extension(path);
  if (row == nullptr || !(row->mask_output || row->cutout_output || row->composite_output)) {
    return std::nullopt;
  }
  return row->container;
}

}  // namespace

HRESULT ReadPieceSummary(const std::string& path, PieceSummary* summary) {
  if (summary == nullptr) return E_POINTER;
  OpenedPiece piece;
  if (const HRESULT hr = open_piece(path, &piece); FAILED(hr)) return hr;
  PieceSummary out;
  if (const AVDictionaryEntry* entry =
          av_dict_get(piece.context->metadata, "comment", nullptr, 0)) {
    out.comment = entry->value;
  }
  out.container = piece.context->iformat->name;
  const AVCodecParameters* parameters = piece.stream->codecpar;
  out.codec = avcodec_get_name(parameters->codec_id);
  out.width = parameters->width;
  out.height = parameters->height;
  if (parameters->extradata != nullptr && parameters->extradata_size > 0) {
    out.codec_setup.assign(parameters->extradata,
                           parameters->extradata + parameters->extradata_size);
  }
  out.stream = describe_stream(*piece.stream);
  PacketHandle packet(av_packet_alloc());
  if (!packet) return E_OUTOFMEMORY;
  HRESULT hr = S_OK;
  std::optional<int64_t> first_pts, last_dts;
  while ((hr = next_packet(piece, packet.get())) == S_OK) {
    if (interruption_signal() != 0) return E_ABORT;
    if (!first_pts) {
      first_pts = packet->pts;
      out.starts_with_key = (packet->flags & AV_PKT_FLAG_KEY) != 0;
    }
    if (last_dts && packet->dts <= *last_dts) out.times_increase = false;
    last_dts = packet->dts;
    ++out.pictures;
  }
  if (FAILED(hr)) return hr;
  if (!first_pts) return MF_E_INVALID_FILE_FORMAT;
  int64_t end = 0;
  if (hr = piece_end(piece, *first_pts, &end); FAILED(hr)) return hr;
  out.first_time = to_hundred_ns(*first_pts, piece.stream->time_base);
  out.end_time = to_hundred_ns(end, piece.stream->time_base);
  *summary = std::move(out);
  return S_OK;
}

HRESULT CreatePieceJoiner(int fd, const std::string& final_name, const std::string& first_piece,
                          const CutoutFileRules* rules, const std::string* sound_input,
                          const SoundWindow* window, std::unique_ptr<PieceJoiner>* joiner,
                          int64_t declared_bit_rate, const std::string& comment) {
  if (joiner == nullptr) return E_POINTER;
  const std::optional<MediaContainer> container = container_for(final_name);
  if (!container) return MF_E_UNSUPPORTED_BYTESTREAM_TYPE;
  if (sound_input != nullptr && rules == nullptr) return E_INVALIDARG;
  if (declared_bit_rate < 0) return E_INVALIDARG;
  silence_library_logging();
  AVFormatContext* raw = nullptr;
  int error = avformat_alloc_output_context2(&raw, nullptr, muxer_name(*container), nullptr);
  if (error < 0 || raw == nullptr) return hresult_from_averror(error);
  OutputContextHandle context(raw);
  std::unique_ptr<DescriptorOutput> output;
  if (const HRESULT hr = DescriptorOutput::open(fd, &output); FAILED(hr)) return hr;
  context->pb = output->io();
  context->flags |= AVFMT_FLAG_CUSTOM_IO;
  AudioCopy audio;
  if (sound_input != nullptr) audio = AudioCopy::open(*sound_input, *rules);
  if (interruption_signal() != 0) return E_ABORT;  // the sound's pre-pass stopped early
  if (sound_input != nullptr && window != nullptr) audio.trim(*window);
  auto made = std::make_unique<FilePieceJoiner>(std::move(output), std::move(context), *container,
                                                std::move(audio), rules, declared_bit_rate);
  if (const HRESULT hr = made->begin(first_piece, comment); FAILED(hr)) return hr;
  *joiner = std::move(made);
  return S_OK;
}

}  // namespace alphacut::platform
