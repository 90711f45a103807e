/*
 * Implements a Media Foundation style source reader over FFmpeg: it opens a file, describes its
 * streams and hands out decoded video pictures as RGB32 samples. The caller first sets an RGB32
 * output type, which fixes the picture size and starts decoding ahead; each read then takes the
 * next picture, stores its rows in the requested layout and wraps them in a timed sample. A seek
 * tears down the decode-ahead stage, moves the decoder and starts again at the same size. Test
 * overrides can alter layouts, flags and results, so the entry points consult them before doing
 * their own work.
 */
#include "platform/read/source_reader.h"

#include <algorithm>
#include <optional>
#include <variant>
#include <vector>

#include "base/pipeline_topology.h"
#include "platform/faults/fault_points.h"
#include "platform/ffmpeg/ffmpeg_handles.h"
#include "platform/read/decode_ahead.h"
#include "platform/read/decoded_buffer.h"
#include "platform/read/rgb_converter.h"
#include "platform/read/stream_decoder.h"

namespace alphacut::platform {
namespace {

// The layer's own use of attribute stores and samples is not the caller's: a test's fault plan
// must see only the calls the caller makes.
class LayerInternal {
 public:
  // Takes the installed fault table out for the life of the object and puts it back on every
  // return path. Methods read their overrides before creating one of these, while the caller's
  // table is still in place.
  LayerInternal() : saved_(faults::active()) { faults::install(nullptr); }
  ~LayerInternal() { faults::install(saved_); }
  LayerInternal(const LayerInternal&) = delete;
  LayerInternal& operator=(const LayerInternal&) = delete;

 private:
  faults::FaultTable* saved_;
};

// The fallback is clamped as well as the override, so the range has to include the normal value.
// With a range of 0 to 1, an override of 5 yields 1.
int64_t knob(faults::Knob name, int64_t fallback, int64_t low, int64_t high) {
  return std::clamp(faults::override_value(name).value_or(fallback), low, high);
}

// A codec outside the list still gets a subtype, so describing its stream does not fail.
const GUID& subtype_for(AVCodecID codec) {
  switch (codec) {
    case AV_CODEC_ID_H264:
      return MFVideoFormat_H264;
    case AV_CODEC_ID_HEVC:
      return MFVideoFormat_HEVC;
    case AV_CODEC_ID_MPEG4:
      return MFVideoFormat_MP4V;
    case AV_CODEC_ID_MJPEG:
      return MFVideoFormat_MJPG;
    default:
      return MFVideoFormat_Other;
  }
}

// The decoder and the converter are shared with the decode-ahead stage, which works through
// references to both. `output_size_` marks the state: while it is empty no output type has been
// accepted and reads are refused.
class FileSourceReader final : public IMFSourceReader {
 public:
  FileSourceReader(std::unique_ptr<StreamDecoder> decoder, bool video_processing)
      : decoder_(std::move(decoder)), video_processing_(video_processing) {
    ahead_.emplace(*decoder_, converter_, kDecodeAheadPictures, kDecodeAheadBytes);
    // Like the platform's reader, start with the first video and the first audio stream selected.
    int first_audio = -1;
    (void)resolve(MF_SOURCE_READER_FIRST_AUDIO_STREAM, &first_audio);
    selected_.resize(decoder_->stream_count());
    // Without an audio stream `first_audio` stays -1 and matches no index, which is why the result
    // of the lookup can be ignored.
    for (int i = 0; i < decoder_->stream_count(); ++i) {
      selected_[i] = i == decoder_->video_index() || i == first_audio;
    }
  }

  HRESULT SetStreamSelection(DWORD stream_index, bool selected) override;
  HRESULT GetNativeMediaType(DWORD stream_index, DWORD type_index,
                             ComPtr<IMFMediaType>* type) override;
  HRESULT SetCurrentMediaType(DWORD stream_index, DWORD* reserved, IMFMediaType* type) override;
  HRESULT GetCurrentMediaType(DWORD stream_index, ComPtr<IMFMediaType>* type) override;
  HRESULT ReadSample(DWORD stream_index, DWORD control_flags, DWORD* actual_index,
                     DWORD* stream_flags, LONGLONG* timestamp, ComPtr<IMFSample>* sample) override;
  HRESULT GetPresentationAttribute(DWORD stream_index, REFGUID key, PROPVARIANT* value) override;
  HRESULT SetCurrentPosition(REFGUID time_format, const PROPVARIANT& position) override;

 private:
  HRESULT resolve(DWORD stream_index, int* index) const;
  HRESULT native_size(UINT32* width, UINT32* height) const;
  HRESULT current_layout(RgbLayout* layout) const;
  HRESULT make_sample(DecodedPicture picture, ComPtr<IMFSample>* sample);

  std::unique_ptr<StreamDecoder> decoder_;
  bool video_processing_;
  RgbConverter converter_;
  // After what it uses, so that its worker is joined first; replaced (and so emptied) by a seek.
  std::optional<DecodeAhead> ahead_;
  // Indexed by the actual stream number, so selectors such as "first video" go through resolve()
  // before they are used here.
  std::vector<bool> selected_;
  // The size last accepted by SetCurrentMediaType. It outlives a seek, which uses it to restart
  // decoding.
  std::optional<std::pair<UINT32, UINT32>> output_size_;
  // The first failure of a read. Once set it lasts as long as the reader, seeks included, and
  // later reads return it instead of asking for another picture.
  HRESULT sticky_error_ = S_OK;
  // Counts the reads that pass the argument, selection and output type checks, not the samples
  // delivered. The first such read is number 0.
  int64_t reads_ = 0;
};

// Turns a selector or a plain stream number into an index that is valid for `selected_` and the
// decoder. On failure `*index` is -1, so callers must check the result before indexing with it.
HRESULT FileSourceReader::resolve(DWORD stream_index, int* index) const {
  if (stream_index == MF_SOURCE_READER_FIRST_VIDEO_STREAM) {
    *index = decoder_->video_index();
  } else if (stream_index == MF_SOURCE_READER_FIRST_AUDIO_STREAM) {
    *index = -1;
    // The condition on `*index` ends the loop at the first audio stream; otherwise the last one
    // would win.
    for (int i = 0; i < decoder_->stream_count() && *index < 0; ++i) {
      if (decoder_->stream_type(i) == AVMEDIA_TYPE_AUDIO) *index = i;
    }
  } else {
    *index = stream_index < static_cast<DWORD>(decoder_->stream_count())
                 ? static_cast<int>(stream_index)
                 : -1;
  }
  return *index < 0 ? MF_E_INVALIDSTREAMNUMBER : S_OK;
}

HRESULT FileSourceReader::native_size(UINT32* width, UINT32* height) const {
  const auto& video = decoder_->video();
  // Damaged headers claiming huge pictures are refused before anything that large is allocated.
  if (video.width <= 0 || video.height <= 0 || video.width > kMaxPictureSide ||
      video.height > kMaxPictureSide) {
    return MF_E_INVALIDMEDIATYPE;
  }
  *width = static_cast<UINT32>(video.width);
  *height = static_cast<UINT32>(video.height);
  return S_OK;
}

// Describes the rows as the caller will receive them, which may differ from how the converter
// stores them. `output_size_` must be set, since it is dereferenced unchecked; both callers run
// only after a type was accepted.
HRESULT FileSourceReader::current_layout(RgbLayout* layout) const {
  RgbLayout converted;
  if (HRESULT hr = converted_layout(output_size_->first, output_size_->second, &converted);
      FAILED(hr)) {
    return hr;
  }
  // The default padding is the converter's own: a 5-pixel row stored with a stride of 64 has 64 -
  // 5 x 4 = 44 bytes. Keeping it lets lay_out() pass the bytes on without copying.
  const auto padding = static_cast<DWORD>(knob(
      "decoded.padding", converted.stride - int64_t{converted.width} * 4, 0, int64_t{1} << 20));
  const bool bottom_up = knob("decoded.bottom_up", 0, 0, 1) == 1;
  const auto trailing = static_cast<DWORD>(knob("decoded.extra_bytes", 0, 0, 1 << 24));
  // The sizes are checked again here because overridden padding or trailing bytes can push the
  // buffer past the 32-bit limits that the converter's layout met.
  return rgb_layout(output_size_->first, output_size_->second, padding, bottom_up, trailing,
                    layout);
}

HRESULT FileSourceReader::SetStreamSelection(DWORD stream_index, bool selected) {
  AC_PLATFORM_FAULT("IMFSourceReader::SetStreamSelection");
  // Handled before resolve(), which only yields a single stream.
  if (stream_index == MF_SOURCE_READER_ALL_STREAMS) {
    std::fill(selected_.begin(), selected_.end(), selected);
    return S_OK;
  }
  int index = -1;
  if (HRESULT hr = resolve(stream_index, &index); FAILED(hr)) return hr;
  selected_[index] = selected;
  return S_OK;
}

HRESULT FileSourceReader::GetNativeMediaType(DWORD stream_index, DWORD type_index,
                                             ComPtr<IMFMediaType>* type) {
  if (type == nullptr) return E_POINTER;
  AC_PLATFORM_FAULT("IMFSourceReader::GetNativeMediaType");
  int index = -1;
  if (HRESULT hr = resolve(stream_index, &index); FAILED(hr)) return hr;
  // Each stream offers one native type, at index 0; a caller that counts upwards stops at this
  // error.
  if (type_index > 0) return MF_E_NO_MORE_TYPES;
  const auto rotation_knob = faults::override_value("source_reader.rotation");
  if (faults::null_result("IMFSourceReader::GetNativeMediaType")) {
    *type = nullptr;
    return S_OK;
  }
  LayerInternal internal;
  auto native = make_object<IMFMediaType>();
  if (decoder_->stream_type(index) == AVMEDIA_TYPE_AUDIO) {
    native->SetGUID(MF_MT_MAJOR_TYPE, MFMediaType_Audio);
  } else if (index == decoder_->video_index()) {
    const auto& video = decoder_->video();
    native->SetGUID(MF_MT_MAJOR_TYPE, MFMediaType_Video);
    native->SetGUID(MF_MT_SUBTYPE, subtype_for(video.codec));
    native->SetUINT64(MF_MT_FRAME_SIZE, pack_2x32(static_cast<UINT32>(video.width),
                                                  static_cast<UINT32>(video.height)));
    // An override is written whatever its value, even 0. The stream's own rotation is written only
    // when it is not zero, so an upright picture carries no rotation attribute.
    if (rotation_knob) {
      native->SetUINT32(MF_MT_VIDEO_ROTATION, static_cast<UINT32>(*rotation_knob));
    } else if (auto degrees = video.rotation; degrees && *degrees != 0) {
      native->SetUINT32(MF_MT_VIDEO_ROTATION, *degrees);
    }
  } else {
    // Reached by streams that are neither audio nor the chosen video, a second video stream among
    // them.
    return MF_E_INVALIDMEDIATYPE;
  }
  *type = std::move(native);
  return S_OK;
}

HRESULT FileSourceReader::SetCurrentMediaType(DWORD stream_index, DWORD* /*reserved*/,
                                              IMFMediaType* type) {
  if (type == nullptr) return E_POINTER;
  AC_PLATFORM_FAULT("IMFSourceReader::SetCurrentMediaType");
  int index = -1;
  if (HRESULT hr = resolve(stream_index, &index); FAILED(hr)) return hr;
  if (index != decoder_->video_index()) return MF_E_INVALIDMEDIATYPE;
  const bool refuse_resize = knob("source_reader.refuse_resize", 0, 0, 1) == 1;
  LayerInternal internal;
  GUID major{}, subtype{};
  if (FAILED(type->GetGUID(MF_MT_MAJOR_TYPE, &major)) || !(major == MFMediaType_Video) ||
      FAILED(type->GetGUID(MF_MT_SUBTYPE, &subtype)) || !(subtype == MFVideoFormat_RGB32)) {
    return MF_E_INVALIDMEDIATYPE;
  }
  // Decoded RGB output is the video processor's work.
  if (!video_processing_) return MF_E_TOPO_CODEC_NOT_FOUND;
  // A decoder that cannot run is reported when decoded output is asked for, not when native types
  // are queried.
  if (HRESULT hr = decoder_->decoder_status(); FAILED(hr)) return hr;
  UINT32 width = 0, height = 0;
  if (HRESULT hr = native_size(&width, &height); FAILED(hr)) return hr;
  UINT64 requested = 0;
  // A type without a frame size means the native size. A request that names the native size is no
  // resize, so it passes even when resizing is refused.
  if (SUCCEEDED(type->GetUINT64(MF_MT_FRAME_SIZE, &requested)) &&
      requested != pack_2x32(width, height)) {
    if (refuse_resize) return MF_E_INVALIDMEDIATYPE;
    // The width sits in the high half and the height in the low half, the order pack_2x32 is given
    // them.
    width = high_32(requested);
    height = low_32(requested);
    if (width > UINT32{kMaxPictureSide} || height > UINT32{kMaxPictureSide}) {
      return MF_E_INVALIDMEDIATYPE;
    }
  }
  RgbLayout layout;
  // This also refuses a width or height of zero, which the upper limit above lets through.
  if (FAILED(converted_layout(width, height, &layout))) return MF_E_INVALIDMEDIATYPE;
  // State changes only after every check has passed, so a refused type leaves the earlier size and
  // its decoding as they were.
  output_size_ = {width, height};
  ahead_->start(width, height);
  return S_OK;
}

HRESULT FileSourceReader::GetCurrentMediaType(DWORD stream_index, ComPtr<IMFMediaType>* type) {
  if (type == nullptr) return E_POINTER;
  AC_PLATFORM_FAULT("IMFSourceReader::GetCurrentMediaType");
  int index = -1;
  if (HRESULT hr = resolve(stream_index, &index); FAILED(hr)) return hr;
  // Until an output type is set, and for streams other than the video, the current type is the
  // native one.
  if (!output_size_ || index != decoder_->video_index()) {
    return GetNativeMediaType(stream_index, 0, type);
  }
  RgbLayout layout;
  if (HRESULT hr = current_layout(&layout); FAILED(hr)) return hr;
  const LONG pitch =
      layout.bottom_up ? -static_cast<LONG>(layout.stride) : static_cast<LONG>(layout.stride);
  const auto stride = knob("source_reader.default_stride", pitch, INT32_MIN, INT32_MAX);
  if (faults::null_result("IMFSourceReader::GetCurrentMediaType")) {
    *type = nullptr;
    return S_OK;
  }
  LayerInternal internal;
  auto current = make_object<IMFMediaType>();
  current->SetGUID(MF_MT_MAJOR_TYPE, MFMediaType_Video);
  current->SetGUID(MF_MT_SUBTYPE, MFVideoFormat_RGB32);
  current->SetUINT64(MF_MT_FRAME_SIZE, pack_2x32(layout.width, layout.height));
  // The attribute is unsigned, so a negative stride is kept as its two's complement: -2560, for
  // 640 pixels stored bottom-up, becomes 4294964736. Readers must cast it back to a signed value.
  current->SetUINT32(MF_MT_DEFAULT_STRIDE, static_cast<UINT32>(static_cast<int32_t>(stride)));
  *type = std::move(current);
  return S_OK;
}

// The picture's rows stored as `layout` asks (padding, row order, spare bytes), when that is not
// how the converter wrote them.
PictureBytes lay_out(ConvertedPicture converted, const RgbLayout& layout) {
  // With the same stride, top row first and no trailing bytes asked for, the buffer is handed over
  // whole. It then still ends in the converter's spare bytes, which make_sample() leaves out of
  // the length.
  if (layout.stride == converted.layout.stride && !layout.bottom_up && layout.trailing == 0) {
    // A member of a parameter is not moved implicitly on return; without the explicit move the
    // pixels would be copied.
    return std::move(converted.bytes);
  }
  const size_t row = size_t{layout.width} * 4;
  // Filled with zeros, so padding and trailing bytes are defined although only visible pixels are
  // copied below.
  PictureBytes stored(size_t{layout.stride} * layout.height + layout.trailing, 0);
  for (size_t y = 0; y < layout.height; ++y) {
    // For a height of 3 stored bottom-up, source rows 0, 1 and 2 go to places 2, 1 and 0.
    const size_t at = layout.bottom_up ? layout.height - 1 - y : y;
    std::copy_n(converted.bytes.data() + y * converted.layout.stride, row,
                stored.data() + at * layout.stride);
  }
  return stored;
}

HRESULT FileSourceReader::make_sample(DecodedPicture picture, ComPtr<IMFSample>* sample) {
  RgbLayout layout;
  if (HRESULT hr = current_layout(&layout); FAILED(hr)) return hr;
  const LONG true_pitch =
      layout.bottom_up ? -static_cast<LONG>(layout.stride) : static_cast<LONG>(layout.stride);
  // Changes only the pitch the buffer reports; the bytes are still stored by the layout's stride.
  const auto pitch = static_cast<LONG>(knob("decoded.pitch", true_pitch, INT32_MIN, INT32_MAX));
  const bool plain = knob("decoded.plain", 0, 0, 1) == 1;

  // A picture can arrive with a good `hr` and still have failed to convert, which is recorded
  // separately.
  if (FAILED(picture.bytes_hr)) return picture.bytes_hr;
  // The picture and any trailing bytes the layout asks for are current; the converter's spare
  // bytes after them are not.
  const auto length = static_cast<DWORD>(size_t{layout.stride} * layout.height + layout.trailing);
  PictureBytes bytes = lay_out(std::move(picture.converted), layout);
  LayerInternal internal;
  ComPtr<IMFMediaBuffer> buffer;
  if (plain) {
    // A plain buffer is given only bytes and a length, so its user has to take stride and row
    // order from the media type.
    buffer = make_object<MemoryBuffer>(std::move(bytes), length);
  } else {
    buffer = make_object<DecodedBuffer>(std::move(bytes), length, layout.stride, layout.height,
                                        !layout.bottom_up, pitch);
  }
  auto result = make_object<IMFSample>();
  result->AddBuffer(buffer);
  result->SetSampleTime(picture.time);
  *sample = std::move(result);
  return S_OK;
}

HRESULT FileSourceReader::ReadSample(DWORD stream_index, DWORD control_flags, DWORD* actual_index,
                                     DWORD* stream_flags, LONGLONG* timestamp,
                                     ComPtr<IMFSample>* sample) {
  if (stream_flags == nullptr || sample == nullptr) return E_POINTER;
  *stream_flags = 0;
  *sample = nullptr;
  if (timestamp != nullptr) *timestamp = 0;
  AC_PLATFORM_FAULT("IMFSourceReader::ReadSample");
  int index = -1;
  if (HRESULT hr = resolve(stream_index, &index); FAILED(hr)) return hr;
  if (index != decoder_->video_index()) return MF_E_INVALIDSTREAMNUMBER;
  if (control_flags != 0) return E_INVALIDARG;
  // Both steps must come first: the video stream selected and an output type accepted.
  if (!selected_[index] || !output_size_) return MF_E_INVALIDREQUEST;
  if (actual_index != nullptr) *actual_index = static_cast<DWORD>(index);
  const int64_t read = reads_++;
  // An empty override never equals a number, so nothing happens without one. The flagged read
  // succeeds without a sample, takes no picture and sets no lasting error, so the next read
  // carries on where this one would have.
  if (faults::override_value("source_reader.error_flag_at") == read) {
    *stream_flags = MF_SOURCE_READERF_ERROR;
    return S_OK;
  }
  if (faults::null_result("IMFSourceReader::ReadSample")) return S_OK;
  if (FAILED(sticky_error_)) {
    *stream_flags = MF_SOURCE_READERF_ERROR;
    return sticky_error_;
  }
  DecodedPicture picture = ahead_->next();
  // The end is reported as success with a flag and no sample, and the timestamp stays 0.
  if (SUCCEEDED(picture.hr) && picture.end) {
    *stream_flags = MF_SOURCE_READERF_ENDOFSTREAM;
    return S_OK;
  }
  // Copied out first, because the picture is moved into make_sample() below.
  const int64_t time = picture.time;
  HRESULT hr = picture.hr;
  if (SUCCEEDED(hr)) hr = make_sample(std::move(picture), sample);
  if (FAILED(hr)) {
    // Decoding and sample-building failures are both remembered, so a stream is not resumed after
    // a gap.
    sticky_error_ = hr;
    *stream_flags = MF_SOURCE_READERF_ERROR;
    return hr;
  }
  if (timestamp != nullptr) *timestamp = time;
  return S_OK;
}

HRESULT FileSourceReader::GetPresentationAttribute(DWORD stream_index, REFGUID key,
                                                   PROPVARIANT* value) {
  if (value == nullptr) return E_POINTER;
  AC_PLATFORM_FAULT("IMFSourceReader::GetPresentationAttribute");
  if (stream_index != MF_SOURCE_READER_MEDIASOURCE) return MF_E_INVALIDSTREAMNUMBER;
  if (!(key == MF_PD_DURATION) || faults::omit_attribute(key)) return MF_E_ATTRIBUTENOTFOUND;
  if (auto forced = faults::override_value("source_reader.duration")) {
    value->value = *forced;
    return S_OK;
  }
  const auto duration = decoder_->duration_100ns();
  // An unknown duration is reported as a missing attribute, not as zero.
  if (!duration) return MF_E_ATTRIBUTENOTFOUND;
  value->value = static_cast<UINT64>(*duration);
  return S_OK;
}

HRESULT FileSourceReader::SetCurrentPosition(REFGUID time_format, const PROPVARIANT& position) {
  AC_PLATFORM_FAULT("IMFSourceReader::SetCurrentPosition");
  // The position has to hold a signed 64-bit number, and the null GUID selects units of 100 ns;
  // other combinations are refused before anything is torn down.
  const auto* time = std::get_if<int64_t>(&position.value);
  if (!(time_format == GUID_NULL) || time == nullptr) return E_INVALIDARG;
  // The worker is joined and what it decoded ahead dropped before the decoder moves.
  ahead_.reset();
  const HRESULT hr = decoder_->seek(*time);
  // Rebuilt even when the seek failed, because ReadSample and SetCurrentMediaType use `ahead_`
  // without checking that it exists. The seek's own result is returned at the end.
  ahead_.emplace(*decoder_, converter_, kDecodeAheadPictures, kDecodeAheadBytes);
  if (output_size_) ahead_->start(output_size_->first, output_size_->second);
  return hr;
}

}  // namespace

HRESULT MFCreateSourceReaderFromURL(const WCHAR* url, IMFAttributes* attributes,
                                    ComPtr<IMFSourceReader>* reader) {
  if (url == nullptr || reader == nullptr) return E_POINTER;
  AC_PLATFORM_FAULT("MFCreateSourceReaderFromURL");
  if (faults::null_result("MFCreateSourceReaderFromURL")) {
    *reader = nullptr;
    return S_OK;
  }
  silence_library_logging();
  LayerInternal internal;
  UINT32 processing = 0;
  // A missing attribute counts as 0, and below only the value 1 switches either option on.
  if (attributes != nullptr &&
      FAILED(attributes->GetUINT32(MF_SOURCE_READER_ENABLE_VIDEO_PROCESSING, &processing))) {
    processing = 0;
  }
  UINT32 matroska = 0;
  if (attributes != nullptr &&
      FAILED(attributes->GetUINT32(MF_SOURCE_READER_ACCEPT_MATROSKA, &matroska))) {
    matroska = 0;
  }
  const auto path = native_from_wide(url);
  if (!path) return E_INVALIDARG;
  std::unique_ptr<StreamDecoder> decoder;
  if (HRESULT hr = StreamDecoder::open(*path, matroska == 1, &decoder); FAILED(hr)) return hr;
  *reader = make_object<FileSourceReader>(std::move(decoder), processing == 1);
  return S_OK;
}

HRESULT MFGetStrideForBitmapInfoHeader(DWORD format, DWORD width, LONG* stride) {
  if (stride == nullptr) return E_POINTER;
  AC_PLATFORM_FAULT("MFGetStrideForBitmapInfoHeader");
  uint64_t bytes_per_pixel = 0;
  if (format == D3DFMT_X8R8G8B8 || format == D3DFMT_A8R8G8B8) {
    bytes_per_pixel = 4;
  } else if (format == D3DFMT_R8G8B8) {
    bytes_per_pixel = 3;
  } else {
    return MF_E_INVALIDMEDIATYPE;
  }
  // Rounds the row up to a multiple of 4 bytes: 5 pixels of 3 bytes make 15, stored as 16. The
  // 64-bit arithmetic keeps a huge width from wrapping before the limit is checked.
  const uint64_t row = ((uint64_t{width} * bytes_per_pixel) + 3) & ~uint64_t{3};
  if (row > INT32_MAX) return E_INVALIDARG;
  *stride = static_cast<LONG>(row);
  return S_OK;
}

}  // namespace alphacut::platform
