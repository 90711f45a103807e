/*
 * Validates the encoder's media types, sizes its output, adjusts its bitrate and wraps NV12
 * buffers as frames for the codec. The stream shape read from the output type feeds the other
 * functions, so that type has to be read first. A picture buffer is locked, checked for size, then
 * either lent to the codec in place or copied into a frame the library allocates. A lent buffer
 * stays locked until the last reference to the frame's data goes, while a copied one is unlocked
 * on return.
 */
#include "platform/write/h264_stream.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstring>
#include <memory>

extern "C" {
#include <libavutil/imgutils.h>
}

#include "platform/write/h264_transform.h"

namespace alphacut::platform::h264_detail {
namespace {

// A missing or unreadable attribute counts as a mismatch, so callers need no separate error path.
bool has_guid(IMFMediaType* type, REFGUID key, REFGUID expected) {
  GUID value{};
  return SUCCEEDED(type->GetGUID(key, &value)) && value == expected;
}

// The frame's buffer let go of the image: unlock and release the media buffer.
void release_locked(void* opaque, uint8_t* /*data*/) {
  // Taking the pointer back into a unique_ptr deletes the LockedBuffer on return; its destructor
  // unlocks before its reference to the media buffer goes.
  std::unique_ptr<LockedBuffer> locked(static_cast<LockedBuffer*>(opaque));
}

}  // namespace

// `shape` is written only after every check has passed, so a rejected type leaves the caller's
// value as it was.
HRESULT read_output_type(IMFMediaType* type, StreamShape* shape) {
  if (!has_guid(type, MF_MT_MAJOR_TYPE, MFMediaType_Video) ||
      !has_guid(type, MF_MT_SUBTYPE, MFVideoFormat_H264)) {
    return MF_E_INVALIDMEDIATYPE;
  }
  UINT64 size = 0, rate = 0;
  UINT32 bitrate = 0, interlace = MFVideoInterlace_Progressive;
  if (FAILED(type->GetUINT64(MF_MT_FRAME_SIZE, &size)) ||
      FAILED(type->GetUINT64(MF_MT_FRAME_RATE, &rate)) ||
      FAILED(type->GetUINT32(MF_MT_AVG_BITRATE, &bitrate))) {
    return MF_E_INVALIDMEDIATYPE;
  }
  // The interlace mode is optional: without it the progressive default set above stands, while any
  // other read failure is passed on.
  const HRESULT hr = type->GetUINT32(MF_MT_INTERLACE_MODE, &interlace);
  if (FAILED(hr) && hr != MF_E_ATTRIBUTENOTFOUND) return hr;
  const UINT32 width = high_32(size), height = low_32(size);
  const UINT32 rate_num = high_32(rate), rate_den = low_32(rate);
  // 4:2:0 needs even sizes; rates go into signed 32-bit fields.
  if (width == 0 || height == 0 || width % 2 != 0 || height % 2 != 0 || rate_num == 0 ||
      rate_den == 0 || rate_num > INT_MAX || rate_den > INT_MAX || bitrate == 0 ||
      interlace != MFVideoInterlace_Progressive) {
    return MF_E_INVALIDMEDIATYPE;
  }
  *shape = {width, height, {static_cast<int>(rate_num), static_cast<int>(rate_den)}, bitrate};
  return S_OK;
}

HRESULT check_input_type(IMFMediaType* type, const StreamShape& shape) {
  if (!has_guid(type, MF_MT_MAJOR_TYPE, MFMediaType_Video) ||
      !has_guid(type, MF_MT_SUBTYPE, MFVideoFormat_NV12)) {
    return MF_E_INVALIDMEDIATYPE;
  }
  UINT64 size = 0;
  // Width and height are compared as one packed 64-bit value, so both must match the output type
  // exactly.
  if (FAILED(type->GetUINT64(MF_MT_FRAME_SIZE, &size)) ||
      size != pack_2x32(shape.width, shape.height)) {
    return MF_E_INVALIDMEDIATYPE;
  }
  // Only packed planes (luma stride = width) are taken.
  UINT32 stride = shape.width;
  // A type without a stride is taken as packed; a negative (bottom-up) stride, read as unsigned,
  // fails the comparison below.
  const HRESULT hr = type->GetUINT32(MF_MT_DEFAULT_STRIDE, &stride);
  if (FAILED(hr) && hr != MF_E_ATTRIBUTENOTFOUND) return hr;
  return stride == shape.width ? S_OK : MF_E_INVALIDMEDIATYPE;
}

DWORD worst_case_output_size(const StreamShape& shape) {
  // Sizes round up to whole 16x16 blocks, in 64 bits so the sums cannot wrap: 1920x1080 gives 120
  // * 68 = 8160 blocks, hence 8160 * 512 + 65536 = 4243456 bytes.
  const uint64_t blocks =
      ((uint64_t{shape.width} + 15) / 16) * ((uint64_t{shape.height} + 15) / 16);
  return static_cast<DWORD>(std::min<uint64_t>(blocks * 512 + 65536, UINT32_MAX));
}

int64_t real_time_bitrate(const StreamShape& shape, std::span<const LONGLONG> durations) {
  long double total = 0;
  size_t count = 0;
  for (const LONGLONG duration : durations) {
    if (duration < 1) continue;
    total += static_cast<long double>(duration);
    ++count;
  }
  // Also keeps the division below from having a zero count.
  if (count == 0) return shape.bitrate;
  // Real mean interval over the nominal one, 1e7 * den / num.
  const long double scale =
      total * shape.frame_rate.num /
      (static_cast<long double>(count) * kHundredNsPerSecond * shape.frame_rate.den);
  // For example, a nominal 90/1 with pictures lasting 333333 units gives a scale of 2.999997, so
  // 1000000 bits per second become 2999997.
  if (std::fabs(scale - 1) <= 0.01L) return shape.bitrate;
  const long double scaled = std::round(shape.bitrate * scale);
  // The lower bound keeps a tiny scale from rounding the bitrate to 0.
  return static_cast<int64_t>(std::clamp<long double>(scaled, 1, INT_MAX));
}

namespace {

// The codec may take the caller's picture as it is when its rows meet the library's alignment and
// spare bytes follow it: the layer's own buffers keep kLibrarySpareBytes past their length.
bool codec_can_read_in_place(const IMFMediaBuffer& buffer, const LockedBuffer& locked,
                             size_t picture, const StreamShape& shape) {
  const bool ours = dynamic_cast<const MemoryBuffer*>(&buffer) != nullptr;
  // The subtraction wraps when the buffer is smaller than the picture; the max_length() test in
  // the return rejects that case.
  const size_t spare = locked.max_length() - picture + (ours ? kLibrarySpareBytes : 0);
  return shape.width % kLibraryLineAlign == 0 &&
         reinterpret_cast<uintptr_t>(locked.data()) % kLibraryLineAlign == 0 &&
         locked.max_length() >= picture && spare >= kLibrarySpareBytes;
}

// A frame of the codec's own, laid out as the library asks, holding a copy of the packed picture.
HRESULT nv12_frame_copy(const BYTE* data, const StreamShape& shape, FrameHandle* out) {
  FrameHandle frame(av_frame_alloc());
  if (!frame) return E_OUTOFMEMORY;
  frame->format = AV_PIX_FMT_NV12;
  frame->width = static_cast<int>(shape.width);
  frame->height = static_cast<int>(shape.height);
  // Format and size must be set before this call, which derives the planes and their strides from
  // them; strides may exceed the width, so the copies go row by row.
  if (av_frame_get_buffer(frame.get(), kLibraryLineAlign) < 0) return E_OUTOFMEMORY;
  const int width = frame->width, height = frame->height;
  av_image_copy_plane(frame->data[0], frame->linesize[0], data, width, width, height);
  // The interleaved chroma plane starts right after the luma, with half as many rows of the same
  // byte width.
  av_image_copy_plane(frame->data[1], frame->linesize[1], data + size_t{shape.width} * height,
                      width, width, height / 2);
  *out = std::move(frame);
  return S_OK;
}

}  // namespace

HRESULT nv12_frame_over(const ComPtr<IMFMediaBuffer>& buffer, const StreamShape& shape,
                        FrameHandle* out) {
  // On the heap because the lock may have to outlive this call, held by the frame.
  auto locked = std::make_unique<LockedBuffer>();
  if (const HRESULT hr = locked->lock(buffer); FAILED(hr)) return hr;
  const size_t width = shape.width;
  const size_t luma = width * shape.height;
  // Tests the bytes in use, not the capacity: 1280x720 needs 921600 + 460800 = 1382400.
  if (locked->length() < luma + luma / 2) return MF_E_BUFFERTOOSMALL;
  if (!codec_can_read_in_place(*buffer, *locked, luma + luma / 2, shape)) {
    return nv12_frame_copy(locked->data(), shape, out);
  }
  FrameHandle frame(av_frame_alloc());
  if (!frame) return E_OUTOFMEMORY;
  BYTE* data = locked->data();
  // `locked` keeps ownership until this succeeds, so a failure still unlocks on return. The
  // read-only flag marks the data as not writable, since it is the caller's picture.
  frame->buf[0] = av_buffer_create(data, luma + luma / 2, release_locked, locked.get(),
                                   AV_BUFFER_FLAG_READONLY);
  if (!frame->buf[0]) return E_OUTOFMEMORY;
  locked.release();  // owned by the frame's buffer from here on
  frame->format = AV_PIX_FMT_NV12;
  frame->width = static_cast<int>(shape.width);
  frame->height = static_cast<int>(shape.height);
  frame->data[0] = data;
  frame->data[1] = data + luma;
  frame->linesize[0] = frame->linesize[1] = static_cast<int>(shape.width);
  *out = std::move(frame);
  return S_OK;
}

}  // namespace alphacut::platform::h264_detail
