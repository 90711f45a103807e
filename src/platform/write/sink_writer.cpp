/*
 * Stores H.264 samples that are already encoded in an MP4 file, behind the Media Foundation sink
 * writer interface and with libavformat as the muxer. The factory function at the end checks the
 * request, opens a temporary file beside the output and gives the writer ownership of it. Calls
 * then run one way: AddStream and SetInputMediaType for each stream, BeginWriting for the header,
 * WriteSample for the packets, Finalize for the trailer; a shared state refuses calls out of that
 * order. The output's name is taken only in Finalize, once trailer and flush have both succeeded.
 */
#include "platform/write/sink_writer.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <vector>

#include "base/checked.h"
#include "base/path_extension.h"
#include "base/temporary_output.h"
#include "platform/api/startup.h"
#include "platform/api/wide_path.h"
#include "platform/faults/fault_points.h"
#include "platform/ffmpeg/descriptor_output.h"
#include "platform/ffmpeg/ffmpeg_handles.h"
#include "platform/write/h264_transform.h"

namespace alphacut::platform {
namespace {

// A type that lacks either attribute counts as not H.264. The two callers turn the same answer
// into different errors: an invalid type for the stream, a missing codec for the input.
bool is_h264_video(IMFMediaType* type) {
  GUID major{}, subtype{};
  return SUCCEEDED(type->GetGUID(MF_MT_MAJOR_TYPE, &major)) && major == MFMediaType_Video &&
         SUCCEEDED(type->GetGUID(MF_MT_SUBTYPE, &subtype)) && subtype == MFVideoFormat_H264;
}

// The frame size a stream needs, both sides non-zero and within the muxer's int fields.
HRESULT frame_size(IMFMediaType* type, UINT64* size) {
  // Both sides travel in one value, width in the upper half: 1920x1080 is 0x0000078000000438.
  if (FAILED(type->GetUINT64(MF_MT_FRAME_SIZE, size))) return MF_E_INVALIDMEDIATYPE;
  const UINT32 width = high_32(*size), height = low_32(*size);
  // The sides are unsigned here but become int in describe_stream, where anything above INT_MAX
  // would no longer fit.
  if (width == 0 || height == 0 || width > INT_MAX || height > INT_MAX) {
    return MF_E_INVALIDMEDIATYPE;
  }
  return S_OK;
}

// Describes the stream to the muxer from the attributes the type carries.
void describe_stream(IMFMediaType* type, UINT64 size, AVCodecParameters* parameters) {
  parameters->codec_type = AVMEDIA_TYPE_VIDEO;
  parameters->codec_id = AV_CODEC_ID_H264;
  parameters->width = static_cast<int>(high_32(size));
  parameters->height = static_cast<int>(low_32(size));
  UINT32 value = 0;
  // The attributes from here on are optional: one that is absent leaves its field as the new
  // stream had it, and the stream is still accepted.
  if (SUCCEEDED(type->GetUINT32(MF_MT_AVG_BITRATE, &value))) parameters->bit_rate = value;
  UINT64 ratio = 0;
  if (SUCCEEDED(type->GetUINT64(MF_MT_PIXEL_ASPECT_RATIO, &ratio)) && high_32(ratio) <= INT_MAX &&
      low_32(ratio) <= INT_MAX) {
    parameters->sample_aspect_ratio = {static_cast<int>(high_32(ratio)),
                                       static_cast<int>(low_32(ratio))};
  }
  // Only the 16-235 range and, below, the BT.601 matrix are carried over; any other value leaves
  // the colour fields untouched.
  if (SUCCEEDED(type->GetUINT32(MF_MT_VIDEO_NOMINAL_RANGE, &value)) &&
      value == MFNominalRange_16_235) {
    parameters->color_range = AVCOL_RANGE_MPEG;
  }
  if (SUCCEEDED(type->GetUINT32(MF_MT_YUV_MATRIX, &value)) &&
      value == MFVideoTransferMatrix_BT601) {
    // The type's matrix attribute alone decides all three fields; primaries and transfer are not
    // read from the type.
    parameters->color_space = AVCOL_SPC_SMPTE170M;
    parameters->color_primaries = AVCOL_PRI_SMPTE170M;
    parameters->color_trc = AVCOL_TRC_SMPTE170M;
  }
}

class Mp4SinkWriter final : public IMFSinkWriter {
 public:
  Mp4SinkWriter(TemporaryOutput file, std::unique_ptr<DescriptorOutput> output,
                OutputContextHandle context, std::string comment)
      : file_(std::move(file)),
        output_(std::move(output)),
        context_(std::move(context)),
        comment_(std::move(comment)) {}

  HRESULT AddStream(IMFMediaType* type, DWORD* stream_index) override;
  HRESULT SetInputMediaType(DWORD stream_index, IMFMediaType* type,
                            IMFAttributes* encoding_parameters) override;
  HRESULT BeginWriting() override;
  HRESULT WriteSample(DWORD stream_index, IMFSample* sample) override;
  HRESULT NotifyEndOfSegment(DWORD stream_index) override;
  HRESULT Finalize() override;

 private:
  enum class State { Configuring, Writing, Finished };
  // The position in streams_ is the index callers use. The frame size stays packed, so that
  // SetInputMediaType can compare both sides at once.
  struct Stream {
    AVStream* stream;  // owned by the context
    UINT64 frame_size;
    bool input_set;
  };
  HRESULT packet_from(DWORD stream_index, IMFSample* sample, PacketHandle* out);
  HRESULT commit_file();

  // Members are destroyed in reverse order of declaration, so the order of these three is what
  // keeps the lifetimes noted beside them.
  TemporaryOutput file_;  // outlives the I/O over its descriptor; unless committed, removed
  std::unique_ptr<DescriptorOutput> output_;  // outlives the context, which writes through it
  OutputContextHandle context_;
  std::string comment_;  // stored as the file's comment tag when not empty
  std::vector<Stream> streams_;
  State state_ = State::Configuring;
};

HRESULT Mp4SinkWriter::AddStream(IMFMediaType* type, DWORD* stream_index) {
  AC_PLATFORM_FAULT("IMFSinkWriter::AddStream");
  if (type == nullptr || stream_index == nullptr) return E_POINTER;
  if (state_ != State::Configuring) return MF_E_INVALIDREQUEST;
  if (!is_h264_video(type)) return MF_E_INVALIDMEDIATYPE;
  UINT64 size = 0;
  if (const HRESULT hr = frame_size(type, &size); FAILED(hr)) return hr;
  // The type is checked in full before this call, because a stream once created stays in the
  // context and would be described in the header.
  AVStream* stream = avformat_new_stream(context_.get(), nullptr);
  if (stream == nullptr) return E_OUTOFMEMORY;
  describe_stream(type, size, stream->codecpar);
  stream->time_base = kHundredNsTimeBase;  // 100-ns times stay exact in the file
  streams_.push_back({stream, size, false});
  *stream_index = static_cast<DWORD>(streams_.size() - 1);
  return S_OK;
}

HRESULT Mp4SinkWriter::SetInputMediaType(DWORD stream_index, IMFMediaType* type,
                                         IMFAttributes* /*encoding_parameters*/) {
  AC_PLATFORM_FAULT("IMFSinkWriter::SetInputMediaType");
  if (stream_index >= streams_.size()) return MF_E_INVALIDSTREAMNUMBER;
  if (type == nullptr) return E_POINTER;
  if (state_ != State::Configuring) return MF_E_INVALIDREQUEST;
  // Samples are stored as they come: any other format would need an encoder this writer lacks.
  if (!is_h264_video(type)) return MF_E_TOPO_CODEC_NOT_FOUND;
  UINT64 size = 0;
  // The input must repeat the size given to AddStream exactly, as nothing here scales pictures.
  if (FAILED(type->GetUINT64(MF_MT_FRAME_SIZE, &size)) ||
      size != streams_[stream_index].frame_size) {
    return MF_E_INVALIDMEDIATYPE;
  }
  streams_[stream_index].input_set = true;
  return S_OK;
}

HRESULT Mp4SinkWriter::BeginWriting() {
  AC_PLATFORM_FAULT("IMFSinkWriter::BeginWriting");
  if (state_ != State::Configuring) return MF_E_INVALIDREQUEST;
  if (streams_.empty()) return MF_E_SINK_NO_STREAMS;
  for (const Stream& stream : streams_) {
    // One stream without an accepted input type holds back the whole file; the state stays
    // Configuring, so the caller can still set it and call again.
    if (!stream.input_set) return MF_E_INVALIDREQUEST;
  }
  // The movie clock matches the media clock, so the edit that places a stream starting after zero
  // is exact to 100 ns, not rounded to the default millisecond.
  AVDictionary* options = nullptr;
  // With 10,000,000 ticks a second, a stream starting at 333667 (33.3667 ms) keeps that start; a
  // millisecond clock would place it at 33 ms.
  av_dict_set(&options, "movie_timescale", std::to_string(kHundredNsPerSecond).c_str(), 0);
  if (!comment_.empty() && av_dict_set(&context_->metadata, "comment", comment_.c_str(), 0) < 0) {
    av_dict_free(&options);
    return E_OUTOFMEMORY;
  }
  const int error = avformat_write_header(context_.get(), &options);
  // The muxer leaves the options it did not use in the dictionary, so it is freed on success and
  // failure alike.
  av_dict_free(&options);
  if (error < 0) return hresult_from_averror(error);
  state_ = State::Writing;
  return S_OK;
}

// Turns one sample into a packet with its own copy of the data, so the sample's buffer is needed
// only during the call. A time is required; a missing duration becomes 0.
HRESULT Mp4SinkWriter::packet_from(DWORD stream_index, IMFSample* sample, PacketHandle* out) {
  LONGLONG time = 0, duration = 0;
  if (FAILED(sample->GetSampleTime(&time))) return MF_E_NO_SAMPLE_TIMESTAMP;
  if (FAILED(sample->GetSampleDuration(&duration))) duration = 0;
  // Refuses a sample whose end would overflow: a time 10 ticks below the int64 maximum with a
  // duration of 20 fails. The test is whether the sum exists, not its value, so time 0 with
  // duration 0 passes.
  if (duration < 0 || !checked_add<int64_t>(time, duration)) return E_INVALIDARG;
  ComPtr<IMFMediaBuffer> buffer;
  if (const HRESULT hr = sample->ConvertToContiguousBuffer(&buffer); FAILED(hr)) return hr;
  if (!buffer) return E_POINTER;
  PacketHandle packet(av_packet_alloc());
  if (!packet) return E_OUTOFMEMORY;
  BYTE* data = nullptr;
  DWORD length = 0;
  if (const HRESULT hr = buffer->Lock(&data, nullptr, &length); FAILED(hr)) return hr;
  // The outcome is kept in a flag instead of returned at once, so that Unlock below runs on every
  // path after a successful Lock.
  const bool copied = data != nullptr && length > 0 && length <= INT_MAX &&
                      av_new_packet(packet.get(), static_cast<int>(length)) == 0;
  if (copied) std::memcpy(packet->data, data, length);
  buffer->Unlock();
  // Empty data is the caller's error; a length above INT_MAX is reported like a failed allocation.
  if (!copied) return data == nullptr || length == 0 ? E_INVALIDARG : E_OUTOFMEMORY;
  UINT32 clean_point = 0;
  // Without this attribute, or with it at 0, the picture is not marked as one that players can
  // seek to.
  if (SUCCEEDED(sample->GetUINT32(MFSampleExtension_CleanPoint, &clean_point)) && clean_point) {
    packet->flags |= AV_PKT_FLAG_KEY;
  }
  // One time serves for decoding and presentation, so samples must come in an order that suits
  // both. Pictures reordered for B-frames would make the decoding time step back, which the muxer
  // does not accept.
  packet->pts = packet->dts = time;
  packet->duration = duration;
  packet->stream_index = streams_[stream_index].stream->index;
  // Writing the header may change a stream's time base from the one AddStream asked for, so the
  // stream's present value is used.
  av_packet_rescale_ts(packet.get(), kHundredNsTimeBase, streams_[stream_index].stream->time_base);
  *out = std::move(packet);
  return S_OK;
}

HRESULT Mp4SinkWriter::WriteSample(DWORD stream_index, IMFSample* sample) {
  AC_PLATFORM_FAULT("IMFSinkWriter::WriteSample");
  if (stream_index >= streams_.size()) return MF_E_INVALIDSTREAMNUMBER;
  if (sample == nullptr) return E_POINTER;
  if (state_ != State::Writing) return MF_E_INVALIDREQUEST;
  PacketHandle packet;
  if (const HRESULT hr = packet_from(stream_index, sample, &packet); FAILED(hr)) return hr;
  // This call does not reorder packets between streams, so with several streams the caller
  // supplies the interleaving. The packet remains ours and is freed by its handle.
  const int error = av_write_frame(context_.get(), packet.get());
  return error < 0 ? hresult_from_averror(error) : S_OK;
}

HRESULT Mp4SinkWriter::NotifyEndOfSegment(DWORD stream_index) {
  AC_PLATFORM_FAULT("IMFSinkWriter::NotifyEndOfSegment");
  if (stream_index >= streams_.size()) return MF_E_INVALIDSTREAMNUMBER;
  // Nothing is written or recorded: the stream can take further samples afterwards.
  return state_ == State::Writing ? S_OK : MF_E_INVALIDREQUEST;
}

HRESULT Mp4SinkWriter::Finalize() {
  AC_PLATFORM_FAULT("IMFSinkWriter::Finalize");
  if (state_ != State::Writing) return MF_E_INVALIDREQUEST;
  state_ = State::Finished;  // the muxer cannot be resumed after its trailer, whatever happens
  const int error = av_write_trailer(context_.get());
  // The output is closed even when the trailer failed, but the trailer's error is reported first.
  // Either failure skips the commit, and the temporary file is then removed with the writer.
  const HRESULT flushed = output_->close();
  if (error < 0) return hresult_from_averror(error);
  if (FAILED(flushed)) return flushed;
  return commit_file();
}

// The file is complete; it takes the output's name only while its temporary name still names it.
// Another process may have removed it meanwhile, and then what this writer wrote is gone.
HRESULT Mp4SinkWriter::commit_file() {
  return commit_output(file_);
}

}  // namespace

HRESULT MFCreateSinkWriterFromURL(const char16_t* url, IUnknown* byte_stream,
                                  IMFAttributes* attributes, ComPtr<IMFSinkWriter>* writer) {
  if (writer == nullptr) return E_POINTER;
  AC_PLATFORM_FAULT("MFCreateSinkWriterFromURL");
  if (platform_startup_count() == 0) return MF_E_PLATFORM_NOT_INITIALIZED;
  if (byte_stream != nullptr) return E_NOTIMPL;
  if (url == nullptr) return E_INVALIDARG;
  const auto path = native_from_wide(url);
  if (!path || path->empty()) return E_INVALIDARG;
  const MediaExtension* extension = media_extension(*path);
  // The extension only decides whether the name is accepted; the muxer chosen below is MP4 in
  // every case.
  if (extension == nullptr || !extension->mask_output) return MF_E_UNSUPPORTED_BYTESTREAM_TYPE;
  // An injected fault can give success with a null writer, so callers have to check the pointer as
  // well as the result.
  if (faults::null_result("MFCreateSinkWriterFromURL")) {
    *writer = nullptr;
    return S_OK;
  }
  silence_library_logging();
  AVFormatContext* raw = nullptr;
  int error =
      avformat_alloc_output_context2(&raw, nullptr, muxer_name(MediaContainer::Mp4), nullptr);
  if (error < 0 || raw == nullptr) return hresult_from_averror(error);
  OutputContextHandle context(raw);
  std::string comment;
  if (attributes != nullptr) {
    const HRESULT hr = attributes->GetString(MF_SINK_WRITER_FILE_COMMENT, &comment);
    // A missing comment attribute is normal and leaves the comment empty; any other failure ends
    // the call before a file is created.
    if (FAILED(hr) && hr != MF_E_ATTRIBUTENOTFOUND) return hr;
  }
  // A new file of this writer's own beside the output, which stays as it is until Finalize.
  auto file = TemporaryOutput::create(*path);
  if (!file) return hresult_from_errno(file.error());
  std::unique_ptr<DescriptorOutput> output;
  if (const HRESULT hr = DescriptorOutput::open(file->fd(), &output); FAILED(hr)) return hr;
  // The muxer writes through the descriptor's I/O, and the flag tells libavformat that this I/O is
  // the caller's to close. Both must be set before the header is written.
  context->pb = output->io();
  context->flags |= AVFMT_FLAG_CUSTOM_IO;
  *writer = make_object<Mp4SinkWriter>(std::move(*file), std::move(output), std::move(context),
                                       std::move(comment));
  return S_OK;
}

}  // namespace alphacut::platform
