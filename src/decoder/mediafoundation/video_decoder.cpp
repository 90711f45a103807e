/*
 * Decodes the first video stream of a file through a Media Foundation source reader and hands out
 * upright, timestamped frames. open_video_decoder gathers container hints, starts COM and builds
 * the decoder; its open then creates the reader, settles the duration, selects the stream and
 * negotiates RGB32 output, in that order because the later steps need the reader. After that,
 * next_frame pulls one sample at a time, works out its row layout, stamps it through the frame
 * clock and converts it with the sizes, resize and rotation that configure stored. Reading
 * Matroska frame times is separate and needs no decoder object.
 */
#include "decoder/mediafoundation/video_decoder.h"

#include "base/path_extension.h"
#include "base/text.h"
#include "base/time_units.h"
#include "decoder/buffer_conversion.h"
#include "decoder/container_timing.h"
#include "decoder/frame_clock.h"
#include "platform/api/platform_call.h"
#include "platform/api/startup.h"
#include "platform/read/packet_times.h"
#include "platform/read/source_reader.h"

namespace alphacut {
namespace {

using namespace platform;

// Boxes are read only from files whose extension promises an ISO base media file.
bool has_box_extension(const std::string& input) {
  // A null row answers false, so such an input merely goes without container hints.
  const MediaExtension* row = media_extension(input);
  return row != nullptr &&
         (row->container == MediaContainer::Mp4 || row->container == MediaContainer::QuickTime);
}

// The hints are optional: without a box extension, or with boxes that cannot be read, the result
// is an empty ContainerTiming and opening goes on with what the reader reports.
ContainerTiming container_timing_hint(const std::string& input) {
  if (!has_box_extension(input)) return {};
  Result<ContainerTiming> timing = read_container_timing(input);
  if (timing) return *timing;
  drop_hint_error(std::move(timing));
  return {};
}

// MF_MT_FRAME_SIZE packs both sides into one 64-bit value, width in the high half: 1920x1080 is
// stored as 1920 * 2^32 + 1080. The pair keeps that order, width first.
Result<std::pair<UINT32, UINT32>> media_type_frame_size(const IMFMediaType& type) {
  UINT64 packed = 0;
  AC_TRY(check_call(type.GetUINT64(MF_MT_FRAME_SIZE, &packed), "failed to get video frame size"));
  return std::pair{high_32(packed), low_32(packed)};
}

// One attempt at the RGB32 output type, with the frame size only when `request` resizes.
Result<ComPtr<IMFMediaType>> configure_output(IMFSourceReader& reader, ResizeRequest request) {
  const ComPtr<IMFMediaType> type = AC_TRY(video_media_type(MFVideoFormat_RGB32, "video"));
  if (request.resize) {
    if (HRESULT hr = type->SetUINT64(MF_MT_FRAME_SIZE, pack_2x32(request.width, request.height));
        FAILED(hr)) {
      return fail(platform_error(hr));
    }
  }
  AC_TRY(check_call(
      reader.SetCurrentMediaType(MF_SOURCE_READER_FIRST_VIDEO_STREAM, nullptr, type.get()),
      "failed to set Media Foundation output media type"));
  // The type is read back because the request may leave the frame size open; configure takes size
  // and stride from this settled type.
  ComPtr<IMFMediaType> configured;
  AC_TRY(check_object(reader.GetCurrentMediaType(MF_SOURCE_READER_FIRST_VIDEO_STREAM, &configured),
                      configured, "failed to get configured Media Foundation media type"));
  return configured;
}

// A rotation the media type states, if any; None counts as none.
Result<std::optional<VideoRotation>> media_type_rotation(const IMFMediaType& native) {
  UINT32 raw = 0;
  // A missing attribute is not an error; it leaves the choice to the container's rotation.
  if (FAILED(native.GetUINT32(MF_MT_VIDEO_ROTATION, &raw))) return std::nullopt;
  Result<VideoRotation> rotation = rotation_from_degrees(static_cast<int32_t>(raw));
  if (!rotation) {
    return fail(std::move(rotation).error().with_context(
        "unsupported Media Foundation video rotation " + std::to_string(raw) + " degrees"));
  }
  // A stated None returns empty too, so that configure falls through to the container: None here
  // and Rotate90 there turns the frame by 90 degrees.
  if (*rotation == VideoRotation::None) return std::nullopt;
  return *rotation;
}

// Created right after COM start-up succeeded; owns that start-up and everything opened later.
class MediaFoundationVideoDecoder final : public VideoDecoder {
 public:
  MediaFoundationVideoDecoder(std::string input, const ContainerTiming& timing, bool matroska)
      : input_(std::move(input)), timing_(timing), clock_(timing), matroska_(matroska) {}
  ~MediaFoundationVideoDecoder() override;
  // A copy would repeat MFShutdown and CoUninitialize for a single start-up.
  MediaFoundationVideoDecoder(const MediaFoundationVideoDecoder&) = delete;
  MediaFoundationVideoDecoder& operator=(const MediaFoundationVideoDecoder&) = delete;

  // Steps after COM start-up; on failure the destructor undoes what was done.
  Status open(std::optional<uint32_t> max_dimension);

  std::optional<MediaTimestamp> duration() const override { return duration_; }
  std::optional<FrameSize> frame_size() const override;
  Result<std::optional<VideoFrame>> next_frame() override;
  Status seek(MediaTimestamp position) override;

 private:
  Status create_reader();
  void settle_duration();
  Status configure(std::optional<uint32_t> max_dimension);
  std::optional<int32_t> sample_pitch(const IMFSample& sample) const;

  std::string input_;
  ContainerTiming timing_;
  NativeFrameClock clock_;
  std::optional<MediaTimestamp> duration_;
  // Row layout taken from the output media type; next_frame needs it only for samples that report
  // no pitch of their own.
  BufferLayout media_type_layout_;
  ComPtr<IMFSourceReader> reader_;
  // Filled in only when the reader refused the resized output, which moves the scaling into the
  // buffer conversion.
  ResizeRequest software_resize_;
  // The decoded size describes the rows in each sample; the output size below is the one after any
  // software resize but before rotation.
  uint32_t decoded_width_ = 0;
  uint32_t decoded_height_ = 0;
  uint32_t output_width_ = 0;
  uint32_t output_height_ = 0;
  VideoRotation rotation_ = VideoRotation::None;
  bool matroska_ = false;
  // True from the start because the object is built only after CoInitializeEx succeeded, and the
  // destructor owes the matching call.
  bool com_initialized_ = true;
  bool platform_started_ = false;
};

// The order matters: the reader is a Media Foundation object and must be released before
// MFShutdown, and COM goes last because the reader is a COM object.
MediaFoundationVideoDecoder::~MediaFoundationVideoDecoder() {
  reader_.reset();
  if (platform_started_) (void)MFShutdown();
  if (com_initialized_) CoUninitialize();
}

Status MediaFoundationVideoDecoder::create_reader() {
  AC_TRY(check_call(MFStartup(MF_API_VERSION, MFSTARTUP_NOSOCKET),
                    "failed to initialize Media Foundation"));
  // Set before the steps below, each of which may fail, so that the destructor still balances the
  // start-up.
  platform_started_ = true;
  const std::u16string url = wide_from_native(input_);

  // The 1 passed below is only an initial capacity; the Matroska flag may add a second attribute.
  ComPtr<IMFAttributes> attributes;
  AC_TRY(check_call(MFCreateAttributes(&attributes, 1),
                    "failed to create Media Foundation source reader attributes"));
  // An empty result has a message of its own.
  AC_TRY(
      check_object(S_OK, attributes, "Media Foundation did not return source reader attributes"));
  // Lets the reader convert decoded YUV pictures to the RGB32 that configure_output asks for.
  AC_TRY(check_call(attributes->SetUINT32(MF_SOURCE_READER_ENABLE_VIDEO_PROCESSING, 1),
                    "failed to enable Media Foundation video processing"));
  if (matroska_) {
    AC_TRY(check_call(attributes->SetUINT32(MF_SOURCE_READER_ACCEPT_MATROSKA, 1),
                      "failed to let the source reader open Matroska files"));
  }
  ComPtr<IMFSourceReader> reader;
  AC_TRY(check_object(MFCreateSourceReaderFromURL(url.c_str(), attributes.get(), &reader), reader,
                      "failed to create Media Foundation source reader"));
  reader_ = std::move(reader);
  return {};
}

// Starts from the container's duration and replaces it when the media source reports a positive
// length. A failed query, a failed conversion or a length of zero keeps the hint, and none of them
// fails the open.
void MediaFoundationVideoDecoder::settle_duration() {
  duration_ = timing_.duration;
  PROPVARIANT value;
  LONGLONG length = 0;
  if (SUCCEEDED(reader_->GetPresentationAttribute(MF_SOURCE_READER_MEDIASOURCE, MF_PD_DURATION,
                                                  &value)) &&
      SUCCEEDED(PropVariantToInt64(value, &length)) && length > 0) {
    // Lengths come in 100-ns units, so 25,000,000 stands for 2.5 seconds.
    Result<MediaTimestamp> platform =
        MediaTimestamp::create(length, static_cast<int32_t>(kHundredNsPerSecond));
    if (platform) duration_ = *platform;
  }
  // Reached on success and failure alike, since a PROPVARIANT can own memory.
  PropVariantClear(&value);
}

std::optional<FrameSize> MediaFoundationVideoDecoder::frame_size() const {
  // The sizes stay zero until configure has succeeded, so zero means that no size is known yet.
  if (output_width_ == 0 || output_height_ == 0) return std::nullopt;
  // The stored sizes are those before rotation: 1920x1080 with Rotate90 is reported as 1080x1920.
  const bool quarter_turn =
      rotation_ == VideoRotation::Rotate90 || rotation_ == VideoRotation::Rotate270;
  return quarter_turn ? FrameSize{output_height_, output_width_}
                      : FrameSize{output_width_, output_height_};
}

Status MediaFoundationVideoDecoder::open(std::optional<uint32_t> max_dimension) {
  AC_TRY(create_reader());
  settle_duration();
  // Everything is switched off first and the video stream on afterwards; the reverse order would
  // deselect the video again.
  AC_TRY(check_call(reader_->SetStreamSelection(MF_SOURCE_READER_ALL_STREAMS, false),
                    "failed to disable non-video streams"));
  AC_TRY(check_call(reader_->SetStreamSelection(MF_SOURCE_READER_FIRST_VIDEO_STREAM, true),
                    "failed to enable first video stream"));
  return configure(max_dimension);
}

Status MediaFoundationVideoDecoder::configure(std::optional<uint32_t> max_dimension) {
  ComPtr<IMFMediaType> native;
  AC_TRY(check_object(reader_->GetNativeMediaType(MF_SOURCE_READER_FIRST_VIDEO_STREAM, 0, &native),
                      native, "failed to get native video media type"));
  const auto [native_width, native_height] = AC_TRY(media_type_frame_size(*native));

  const std::optional<VideoRotation> stated = AC_TRY(media_type_rotation(*native));
  // The media type's rotation wins over the container's, and with neither the frame stays as
  // decoded.
  rotation_ = stated.value_or(timing_.rotation.value_or(VideoRotation::None));

  const ResizeRequest request = resize_request(native_width, native_height, max_dimension);
  Result<ComPtr<IMFMediaType>> configured = configure_output(*reader_, request);
  // When the resized type is refused, ask again at the native size and scale in software. Without
  // a resize a second try would only repeat the same request.
  if (!configured && request.resize) {
    Result<ComPtr<IMFMediaType>> native_output = configure_output(*reader_, ResizeRequest{});
    // Both failures are kept: the first one's text goes into the message and the second becomes
    // the cause.
    if (!native_output) {
      return fail(Error("failed to set native Media Foundation output media type after resized "
                        "output was rejected: " +
                        configured.error().joined())
                      .with_cause(std::move(native_output).error()));
    }
    software_resize_ = request;
    configured = std::move(native_output);
  }
  if (!configured) return fail(std::move(configured).error());

  const IMFMediaType& output = **configured;
  // Taken from the settled type and not from the request, because the samples follow that type.
  std::tie(decoded_width_, decoded_height_) = AC_TRY(media_type_frame_size(output));
  UINT32 stored_stride = 0;
  LONG stride = 0;
  if (SUCCEEDED(output.GetUINT32(MF_MT_DEFAULT_STRIDE, &stored_stride))) {
    // The attribute is unsigned but carries a signed stride, so the cast brings negative values
    // back: 0xFFFFE200 becomes -7680, a bottom-up picture of 1920 pixels at 4 bytes each.
    stride = static_cast<LONG>(stored_stride);
  } else {
    AC_TRY(check_call(MFGetStrideForBitmapInfoHeader(D3DFMT_X8R8G8B8, decoded_width_, &stride),
                      "failed to get BGRA stride from Media Foundation"));
  }
  media_type_layout_ = AC_TRY(layout_from_pitch(stride, decoded_width_));

  // At 4 bytes per pixel a width of 2^30 makes a row of 2^32 bytes, one more than 32 bits can
  // hold.
  if (software_resize_.resize && software_resize_.width >= (uint32_t{1} << 30)) {
    return fail("resized row width overflowed");
  }
  output_width_ = software_resize_.resize ? software_resize_.width : decoded_width_;
  output_height_ = software_resize_.resize ? software_resize_.height : decoded_height_;
  return {};
}

// Asks the sample's first buffer for its pitch, first without a lock, then through a short
// Lock2DSize, then a short Lock2D. A zero pitch counts as no answer, and when nothing answers the
// result is empty and next_frame infers the layout instead.
std::optional<int32_t> MediaFoundationVideoDecoder::sample_pitch(const IMFSample& sample) const {
  ComPtr<IMFMediaBuffer> buffer;
  if (FAILED(sample.GetBufferByIndex(0, &buffer)) || !buffer) return std::nullopt;
  ComPtr<IMF2DBuffer> two_d;
  if (FAILED(buffer->QueryInterface(&two_d)) || !two_d) return std::nullopt;
  BYTE* scanline0 = nullptr;
  LONG pitch = 0;
  // A buffer may refuse this query while it is not locked, hence the two locking attempts below.
  if (SUCCEEDED(two_d->GetScanline0AndPitch(&scanline0, &pitch)) && pitch != 0) return pitch;
  ComPtr<IMF2DBuffer2> two_d2;
  if (SUCCEEDED(buffer->QueryInterface(&two_d2)) && two_d2) {
    BYTE* start = nullptr;
    DWORD length = 0;
    // Cleared so that a value left by the previous attempt cannot pass for this one's answer.
    pitch = 0;
    if (SUCCEEDED(
            two_d2->Lock2DSize(MF2DBuffer_LockFlags_Read, &scanline0, &pitch, &start, &length))) {
      (void)two_d2->Unlock2D();
      if (pitch != 0) return pitch;
    }
  }
  pitch = 0;
  if (SUCCEEDED(two_d->Lock2D(&scanline0, &pitch))) {
    (void)two_d->Unlock2D();
    if (pitch != 0) return pitch;
  }
  return std::nullopt;
}

Result<std::optional<VideoFrame>> MediaFoundationVideoDecoder::next_frame() {
  if (!reader_) return fail("Media Foundation source reader was not initialized");
  DWORD flags = 0;
  LONGLONG time = 0;
  ComPtr<IMFSample> sample;
  if (HRESULT hr = reader_->ReadSample(MF_SOURCE_READER_FIRST_VIDEO_STREAM, 0, nullptr, &flags,
                                       &time, &sample);
      FAILED(hr)) {
    return fail(
        call_error(hr, "failed to read Media Foundation sample from " + display_text(input_)));
  }
  // ReadSample can succeed and still report a stream error through its flags, so the HRESULT alone
  // is not enough.
  if ((flags & MF_SOURCE_READERF_ERROR) != 0) {
    return fail("Media Foundation reported an error while reading the input video");
  }
  if ((flags & MF_SOURCE_READERF_ENDOFSTREAM) != 0 || !sample) return std::nullopt;

  std::optional<BufferLayout> layout;
  // Done before the buffer is locked below, since sample_pitch may take and release a lock of its
  // own.
  if (const std::optional<int32_t> pitch = sample_pitch(*sample)) {
    layout = AC_TRY(layout_from_pitch(*pitch, decoded_width_));
  }

  ComPtr<IMFMediaBuffer> buffer;
  AC_TRY(check_object(sample->ConvertToContiguousBuffer(&buffer), buffer,
                      "failed to convert Media Foundation sample to a contiguous buffer"));
  BYTE* data = nullptr;
  DWORD length = 0;
  AC_TRY(check_call(buffer->Lock(&data, nullptr, &length),
                    "failed to lock Media Foundation sample buffer"));
  // Declared right after the lock succeeded, so that each return below, the null check included,
  // releases it.
  const BufferLock unlock(buffer.get());
  if (data == nullptr) return fail("Media Foundation returned a null frame buffer");

  if (!layout) {
    layout =
        AC_TRY(infer_buffer_layout(decoded_width_, decoded_height_, media_type_layout_, length));
  }
  // Checked before the clock records the time: a short buffer must leave the clock untouched.
  const uint64_t need = uint64_t{layout->row_stride} * decoded_height_;
  // A stride of 7680 over 1080 rows needs 8,294,400 bytes. The product is formed in 64 bits so
  // that it cannot wrap and pass the test.
  if (need > length) {
    return fail("Media Foundation returned a frame buffer that is too short; got " +
                std::to_string(length) + " bytes, need " + std::to_string(need));
  }
  // Each call adds the time to the clock's record and may change the clock, so it runs once per
  // frame, in reading order.
  const MediaTimestamp timestamp = AC_TRY(clock_.timestamp_for(time));
  // The frame may adopt the rows instead of copying them: it then holds the buffer, whose memory
  // stays where it is after the unlock (system memory, and nothing writes it again).
  VideoFrame frame = AC_TRY(convert_decoded_buffer(std::span<const uint8_t>(data, length), *layout,
                                                   decoded_width_, decoded_height_,
                                                   software_resize_, rotation_, timestamp, buffer));
  return std::optional<VideoFrame>(std::move(frame));
}

// Moves only the reader. The frame clock is left alone, so times recorded before the seek still
// count in its inference.
Status MediaFoundationVideoDecoder::seek(MediaTimestamp position) {
  if (!reader_) return fail("Media Foundation source reader was not initialized");
  // To 100-ns units, rounded down so that the key frame found is never after the position.
  const __int128 time = position.in_units(kHundredNsPerSecond, Rounding::Down);
  // The range check has to precede the narrowing cast below.
  if (time > INT64_MAX || time < INT64_MIN) return fail("seek position overflowed");
  PROPVARIANT value;
  value.value = static_cast<int64_t>(time);
  // GUID_NULL selects the 100-ns time format, which is why the position was converted to those
  // units.
  return check_call(reader_->SetCurrentPosition(GUID_NULL, value),
                    "failed to seek in " + display_text(input_));
}

}  // namespace

Result<std::unique_ptr<VideoDecoder>> open_video_decoder(const std::string& input,
                                                         std::optional<uint32_t> max_dimension,
                                                         bool matroska) {
  // Tested first, so that a missing file gets this plain message before COM is started.
  if (!path_exists(input)) {
    return fail("input file does not exist: " + display_text(input));
  }
  const ContainerTiming timing = container_timing_hint(input);
  AC_TRY(check_call(CoInitializeEx(nullptr, COINIT_MULTITHREADED),
                    "failed to initialize COM for Media Foundation"));
  // From here the decoder's destructor balances CoInitializeEx. A return placed between the two
  // would leave COM initialized.
  auto decoder = std::make_unique<MediaFoundationVideoDecoder>(input, timing, matroska);
  AC_TRY(decoder->open(max_dimension));
  return std::unique_ptr<VideoDecoder>(std::move(decoder));
}

Result<FrameTimes> read_matroska_frame_times(const std::string& input) {
  FrameTimes times;
  AC_TRY(check_call(ReadVideoPacketTimes(input, kMaxTableFrames, &times.timescale, &times.ticks),
                    "failed to read the block times of " + display_text(input)));
  // An empty list becomes a failure, so a successful result holds at least one frame time.
  if (times.ticks.empty()) return fail(display_text(input) + " holds no video frames");
  return times;
}

}  // namespace alphacut
