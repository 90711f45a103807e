// Turns a decoder's locked BGRA buffer (padded rows, unknown length, either row order) into an
// upright, top-down VideoFrame, scaled down when the reader could not do it.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>

#include "base/error.h"
#include "frame/media_timestamp.h"
#include "frame/video_frame.h"
#include "frame/video_rotation.h"

namespace alphacut {

// The output size the maximum dimension asks for; width and height matter only when resize is set.
struct ResizeRequest {
  bool resize = false;
  uint32_t width = 0;
  uint32_t height = 0;
  friend bool operator==(const ResizeRequest&, const ResizeRequest&) = default;
};

// How the rows of a decoded buffer are stored.
struct BufferLayout {
  uint32_t row_stride = 0;  // bytes from one stored row to the next, at least width * 4
  bool top_down = true;     // false when the first stored row is the bottom of the picture
  friend bool operator==(const BufferLayout&, const BufferLayout&) = default;
};

// The target size for a width x height frame under an optional maximum dimension: the longer side
// scaled to the maximum (single precision, floored), both sides even and at least 2. No resize
// when the longer side does not exceed the maximum. Never fails.
ResizeRequest resize_request(uint32_t width, uint32_t height,
                             std::optional<uint32_t> max_dimension);

// The layout a reported pitch describes: its magnitude widened to the visible row, bottom-up when
// negative. Fails for INT32_MIN and for widths whose row does not fit 32 bits.
Result<BufferLayout> layout_from_pitch(int32_t pitch, uint32_t width);

// Guesses the row stride of a buffer of `length` bytes from the media type's layout when the
// sample reported no pitch; keeps the media type's row order. Fails for a zero or too large width
// and when no stride explains the length.
Result<BufferLayout> infer_buffer_layout(uint32_t width, uint32_t height,
                                         BufferLayout media_type_layout, uint32_t length);

// The length check that opens every conversion: fails when `length` is below stride x height.
// Exposed so that a decoder can refuse a short buffer before it takes the frame's timestamp.
Status check_buffer_length(uint64_t length, BufferLayout layout, uint32_t height);

// Builds the upright frame from one decoded buffer: checks the length against stride x height,
// flips bottom-up rows, applies the software resize when `software_resize.resize` is set, then
// the rotation. Only the first stride x height bytes of `buffer` are read. With an `owner` that
// keeps `buffer` alive and unchanged, top-down rows kept at their size are adopted by the frame
// instead of copied (VideoFrame::adopt_bgra); without one they are copied.
Result<VideoFrame> convert_decoded_buffer(std::span<const uint8_t> buffer, BufferLayout layout,
                                          uint32_t width, uint32_t height,
                                          ResizeRequest software_resize, VideoRotation rotation,
                                          MediaTimestamp timestamp,
                                          std::shared_ptr<const void> owner = nullptr);

// Copies a bottom-up buffer (rows `row_stride` apart) into a compact top-down W x H frame.
Result<VideoFrame> compact_bottom_up(std::span<const uint8_t> bytes, uint32_t width,
                                     uint32_t height, uint32_t row_stride,
                                     MediaTimestamp timestamp);

// Bilinear resize (half-pixel centres, single precision, each step rounded) of a top-down source
// with rows `src_stride` apart into a compact dst_width x dst_height frame. Every source byte read
// is bounds checked against `src`.
Result<VideoFrame> resize_bilinear(std::span<const uint8_t> src, uint32_t src_width,
                                   uint32_t src_height, uint32_t src_stride, uint32_t dst_width,
                                   uint32_t dst_height, MediaTimestamp timestamp);

}  // namespace alphacut
