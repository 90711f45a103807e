/*
 * Checks the media types for H.264 encoding and prepares the frames. read_output_type reduces the
 * output type to a StreamShape, and the other functions work from that shape, relying on its sizes
 * being even and not zero. The output type therefore has to be read before an input type can be
 * checked.
 */
#include "platform/h264_stream.h"

#include <algorithm>
#include <climits>
#include <cstring>

#include "platform/h264_transform.h"

namespace alphacut::platform::h264_detail {
namespace {

bool has_guid(IMFMediaType* type, REFGUID key, REFGUID expected) {
  GUID value{};
  return SUCCEEDED(type->GetGUID(key, &value)) && value == expected;
}

}  // namespace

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
  const HRESULT hr = type->GetUINT32(MF_MT_INTERLACE_MODE, &interlace);
  // The interlace mode is optional, so a missing attribute is accepted while another failure is
  // passed on.
  if (FAILED(hr) && hr != MF_E_ATTRIBUTENOTFOUND) return hr;
  // Each attribute packs two 32-bit values, with width or numerator in the high half: 30000/1001
  // frames per second has 30000 there and 1001 in the low half.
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
  if (FAILED(type->GetUINT64(MF_MT_FRAME_SIZE, &size)) ||
      size != pack_2x32(shape.width, shape.height)) {
    return MF_E_INVALIDMEDIATYPE;
  }
  // Only packed planes (luma stride = width) are taken.
  UINT32 stride = shape.width;
  const HRESULT hr = type->GetUINT32(MF_MT_DEFAULT_STRIDE, &stride);
  if (FAILED(hr) && hr != MF_E_ATTRIBUTENOTFOUND) return hr;
  return stride == shape.width ? S_OK : MF_E_INVALIDMEDIATYPE;
}

// Rounds both sides up to whole 16x16 blocks and allows 512 bytes per block plus 65536. For
// 1920x1080 that is 120 * 68 = 8160 blocks, so 4243456 bytes. The clamp keeps the result within a
// DWORD.
DWORD worst_case_output_size(const StreamShape& shape) {
  const uint64_t blocks =
      ((uint64_t{shape.width} + 15) / 16) * ((uint64_t{shape.height} + 15) / 16);
  return static_cast<DWORD>(std::min<uint64_t>(blocks * 512 + 65536, UINT32_MAX));
}

// `data` must hold width * height * 3 / 2 bytes, the packed layout check_input_type insists on.
// `out` is set only on success.
HRESULT nv12_frame(const BYTE* data, const StreamShape& shape, FrameHandle* out) {
  FrameHandle frame(av_frame_alloc());
  if (!frame) return E_OUTOFMEMORY;
  frame->format = AV_PIX_FMT_NV12;
  frame->width = static_cast<int>(shape.width);
  frame->height = static_cast<int>(shape.height);
  // The format and size must be set first, because FFmpeg computes the allocation from them. It
  // may pad the rows, so the copy below goes row by row using linesize.
  if (av_frame_get_buffer(frame.get(), 0) < 0) return E_OUTOFMEMORY;
  const size_t width = shape.width;
  for (size_t plane = 0; plane < 2; ++plane) {
    // The second plane interleaves U and V, so it has half the rows but the same row length: at
    // 1920x1080 it starts at byte 2073600 and has 540 rows.
    const size_t rows = plane == 0 ? shape.height : shape.height / 2;
    const BYTE* source = data + (plane == 0 ? 0 : width * shape.height);
    for (size_t row = 0; row < rows; ++row) {
      std::memcpy(frame->data[plane] + row * frame->linesize[plane], source + row * width, width);
    }
  }
  *out = std::move(frame);
  return S_OK;
}

}  // namespace alphacut::platform::h264_detail
