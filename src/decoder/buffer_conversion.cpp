#include "decoder/buffer_conversion.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "base/checked.h"
#include "base/row_bands.h"
#include "base/vector_clones.h"
#include "frame/sample_map.h"

namespace alphacut {
namespace {

using std::to_string;

// Widest row whose width in bytes (x 4) still fits 32 bits.
constexpr uint32_t kMaxRowWidth = 0x3FFFFFFF;

// Float to unsigned 32-bit, saturating (NaN and negatives give 0).
uint32_t saturating_u32(float value) {
  if (!(value > 0.0f)) return 0;
  if (value >= 4294967296.0f) return UINT32_MAX;
  return static_cast<uint32_t>(value);
}

uint32_t even_side(float side) {
  uint32_t value = saturating_u32(std::max(side, 2.0f)) & ~uint32_t{1};
  return value < 3 ? 2 : value;
}

// Smallest multiple of 4 in [low, high] that divides `length` (> 0). Walks the divisor pairs up to
// the square root instead of stepping through [low, high], which for short frames can be billions
// of candidates; the answer is the same.
std::optional<uint32_t> smallest_stride_dividing(uint32_t length, uint32_t low, uint32_t high) {
  std::optional<uint32_t> best;
  const auto consider = [&](uint32_t d) {
    if (d % 4 == 0 && d >= low && d <= high && (!best || d < *best)) best = d;
  };
  for (uint64_t d = 1; d * d <= length; ++d) {
    if (length % d != 0) continue;
    consider(static_cast<uint32_t>(d));
    consider(static_cast<uint32_t>(length / d));
  }
  return best;
}

// roundf (halves away from zero) followed by a clamp to 0..255. Clamping first gives the same
// byte, and on 0..255 truncation plus the exact fraction test equals roundf; unlike a libm call
// this form vectorises.
inline uint8_t round_to_byte(float value) {
  const float v = std::min(std::max(value, 0.0f), 255.0f);
  const int32_t whole = static_cast<int32_t>(v);
  return static_cast<uint8_t>(whole + (v - static_cast<float>(whole) >= 0.5f ? 1 : 0));
}

Error resize_offset_overflow() {
  return Error("resized frame source offset overflowed");
}
Error resize_out_of_bounds() {
  return Error("resized frame source offset was out of bounds");
}

// The column side of the resize: byte offsets of both taps and the weight, per destination column.
struct ColumnTaps {
  std::vector<uint64_t> offset0;
  std::vector<uint64_t> offset1;
  std::vector<float> weight;
  uint64_t max_offset1 = 0;  // offset1 never lies below offset0
};

ColumnTaps column_taps(uint32_t src_width, uint32_t dst_width) {
  ColumnTaps cols;
  cols.offset0.reserve(dst_width);
  cols.offset1.reserve(dst_width);
  cols.weight.reserve(dst_width);
  for (const SampleTap& tap : bilinear_sample_map(src_width, dst_width, 0, dst_width)) {
    cols.offset0.push_back(tap.i0 * 4);
    cols.offset1.push_back(tap.i1 * 4);
    cols.weight.push_back(tap.frac);
    cols.max_offset1 = std::max(cols.max_offset1, tap.i1 * 4);
  }
  return cols;
}

// Byte offset of channel `c` of source pixel (x_offset / 4, y), checked.
Result<uint64_t> source_offset(uint64_t y, uint64_t stride, uint64_t x_offset, uint64_t c,
                               size_t length) {
  const auto row = checked_mul(y, stride);
  if (!row) return fail(resize_offset_overflow());
  const auto pixel = checked_add(*row, x_offset);
  if (!pixel) return fail(resize_offset_overflow());
  const auto offset = checked_add(*pixel, c);
  if (!offset) return fail(resize_offset_overflow());
  if (*offset >= length) return fail(resize_out_of_bounds());
  return *offset;
}

// Proves every source read of one destination row in bounds. The last column's bottom tap, last
// channel, is the furthest read, so one check covers the row; only when it fails are the reads
// walked in their order to report the first failing one exactly.
Status check_row_reads(const SampleTap& row, const ColumnTaps& cols, uint32_t stride,
                       size_t length) {
  if (cols.weight.empty()) return {};
  const auto furthest = source_offset(row.i1, stride, cols.max_offset1, 3, length);
  if (furthest) return {};
  for (size_t x = 0; x < cols.weight.size(); ++x) {
    for (uint64_t c = 0; c < 4; ++c) {
      for (uint64_t y : {row.i0, row.i1}) {
        AC_TRY(source_offset(y, stride, cols.offset0[x], c, length));
        AC_TRY(source_offset(y, stride, cols.offset1[x], c, length));
      }
    }
  }
  return {};
}

// Bytes to floats (exact), so that the column pass below reads four channels as one vector.
AC_VECTOR_CLONES void widen_row(const uint8_t* __restrict line, size_t count,
                                float* __restrict out) {
  for (size_t i = 0; i < count; ++i) out[i] = line[i];
}

// (p1 - p0) * fx + p0 for the four channels of every destination column.
AC_VECTOR_CLONES void interpolate_columns(const float* __restrict line, const ColumnTaps& cols,
                                          float* __restrict out) {
  const size_t n = cols.weight.size();
  for (size_t x = 0; x < n; ++x) {
    const float* p0 = line + cols.offset0[x];
    const float* p1 = line + cols.offset1[x];
    const float fx = cols.weight[x];
    for (size_t c = 0; c < 4; ++c) out[x * 4 + c] = (p1[c] - p0[c]) * fx + p0[c];
  }
}

// The vertical blend of two interpolated rows, rounded to bytes.
AC_VECTOR_CLONES void blend_rows(const float* __restrict top, const float* __restrict bottom,
                                 float fy, uint8_t* __restrict out, size_t count) {
  for (size_t i = 0; i < count; ++i) out[i] = round_to_byte((bottom[i] - top[i]) * fy + top[i]);
}

// Horizontally interpolated source rows, cached so that neighbouring destination rows that share
// a source row compute it once.
class RowCache {
 public:
  RowCache(std::span<const uint8_t> src, uint32_t stride, const ColumnTaps& cols)
      : src_(src), stride_(stride), cols_(cols) {
    for (Slot& slot : slots_) slot.values.resize(cols.weight.size() * 4);
    if (!cols.weight.empty()) wide_.resize(cols.max_offset1 + 4);
  }

  // The rows y0 and y1 (both already proven in bounds).
  std::pair<const float*, const float*> rows(uint64_t y0, uint64_t y1) {
    int top = find(y0);
    if (top < 0) top = fill(slots_[0].row == y1 ? 1 : 0, y0);
    int bottom = find(y1);
    if (bottom < 0) bottom = fill(1 - top, y1);
    return {slots_[top].values.data(), slots_[bottom].values.data()};
  }

 private:
  struct Slot {
    std::optional<uint64_t> row;
    std::vector<float> values;
  };

  int find(uint64_t y) const {
    for (int i = 0; i < 2; ++i) {
      if (slots_[i].row == y) return i;
    }
    return -1;
  }

  int fill(int index, uint64_t y) {
    Slot& slot = slots_[index];
    widen_row(src_.data() + y * stride_, wide_.size(), wide_.data());
    interpolate_columns(wide_.data(), cols_, slot.values.data());
    slot.row = y;
    return index;
  }

  std::span<const uint8_t> src_;
  uint64_t stride_;
  const ColumnTaps& cols_;
  std::vector<float> wide_;  // the bytes of one source row that the taps read, as floats
  Slot slots_[2];
};

}  // namespace

ResizeRequest resize_request(uint32_t width, uint32_t height,
                             std::optional<uint32_t> max_dimension) {
  const uint32_t longer = std::max(width, height);
  if (!max_dimension || longer <= *max_dimension) return {};
  const float scale = static_cast<float>(longer) / static_cast<float>(*max_dimension);
  const float scaled_width = std::floor(static_cast<float>(width) / scale);
  const float scaled_height = std::floor(static_cast<float>(height) / scale);
  return {true, even_side(scaled_width), even_side(scaled_height)};
}

Result<BufferLayout> layout_from_pitch(int32_t pitch, uint32_t width) {
  if (pitch == INT32_MIN) return fail("Media Foundation returned an invalid BGRA stride");
  if (width > kMaxRowWidth) return fail("Media Foundation BGRA row width overflowed");
  const uint32_t magnitude = static_cast<uint32_t>(pitch < 0 ? -pitch : pitch);
  return BufferLayout{std::max(magnitude, width * 4), pitch >= 0};
}

Result<BufferLayout> infer_buffer_layout(uint32_t width, uint32_t height,
                                         BufferLayout media_type_layout, uint32_t length) {
  if (width > kMaxRowWidth) return fail("Media Foundation BGRA row width overflowed");
  // A zero width would make every candidate stride 0; such a frame is refused later anyway.
  if (width == 0) {
    return fail("video frame dimensions must be non-zero, got 0x" + to_string(height));
  }
  const bool top_down = media_type_layout.top_down;
  const uint32_t stride = std::max(media_type_layout.row_stride, width * 4);
  if (uint64_t{height} * stride >= length) return BufferLayout{stride, top_down};
  // The buffer holds more than height rows: find the stride that explains its length.
  if (length % stride == 0) return BufferLayout{stride, top_down};
  if (height != 0 && length % height == 0) {
    const uint32_t even_rows = length / height;
    if (even_rows % 4 == 0 && even_rows >= stride) return BufferLayout{even_rows, top_down};
  }
  if (stride % 4 == 0) {
    const uint32_t max_stride = length / std::max(height, uint32_t{1});
    if (const auto found = smallest_stride_dividing(length, stride, max_stride)) {
      return BufferLayout{*found, top_down};
    }
  }
  return fail("Media Foundation returned an ambiguous padded BGRA buffer; visible frame is " +
              to_string(width) + "x" + to_string(height) + ", reported stride is " +
              to_string(stride) + ", buffer length is " + to_string(length));
}

namespace {

PixelBytes copy_buffer(std::span<const uint8_t> bytes) {
  PixelBytes out(bytes.size());
  copy_in_bands(bytes.data(), out.data(), bytes.size());
  return out;
}

}  // namespace

Result<VideoFrame> compact_bottom_up(std::span<const uint8_t> bytes, uint32_t width,
                                     uint32_t height, uint32_t row_stride,
                                     MediaTimestamp timestamp) {
  if (width > kMaxRowWidth) return fail("compacted row width overflowed");
  const uint64_t row_bytes = uint64_t{width} * 4;
  if (height > 0) {
    // The first output row is the last stored one, the furthest into the buffer: when it is in
    // bounds, every other row is too. Checked before allocating so a short buffer costs nothing.
    const auto offset = checked_mul<uint64_t>(height - 1, row_stride);
    if (!offset) return fail("compacted source row offset overflowed");
    const auto end = checked_add(*offset, row_bytes);
    if (!end) return fail("compacted source row end overflowed");
    if (*end > bytes.size()) return fail("compacted source row was out of bounds");
  }
  PixelBytes out(row_bytes * height);  // every byte is written below
  // An empty picture has no rows to step through; the frame constructor refuses it.
  const uint32_t rows = out.empty() ? 0 : height;
  for_each_row_band(rows, kMinRowsPerBand, [&](size_t begin, size_t end) {
    for (size_t r = begin; r < end; ++r) {
      const uint8_t* source = bytes.data() + (height - 1 - r) * uint64_t{row_stride};
      std::memcpy(out.data() + r * row_bytes, source, row_bytes);
    }
  });
  return VideoFrame::new_bgra(width, height, static_cast<uint32_t>(row_bytes), timestamp,
                              std::move(out));
}

Result<VideoFrame> resize_bilinear(std::span<const uint8_t> src, uint32_t src_width,
                                   uint32_t src_height, uint32_t src_stride, uint32_t dst_width,
                                   uint32_t dst_height, MediaTimestamp timestamp) {
  if (dst_width > kMaxRowWidth) return fail("resized row width overflowed");
  const size_t out_stride = size_t{dst_width} * 4;
  const ColumnTaps cols = column_taps(src_width, dst_width);
  const std::vector<SampleTap> rows = bilinear_sample_map(src_height, dst_height, 0, dst_height);
  // With no columns there is nothing to read; the frame constructor refuses the size.
  const uint32_t out_rows = dst_width > 0 ? dst_height : 0;
  // Every row's reads are proved in order first, so a failure is the first failing row's.
  for (uint32_t y = 0; y < out_rows; ++y) {
    AC_TRY(check_row_reads(rows[y], cols, src_stride, src.size()));
  }
  PixelBytes out(out_stride * out_rows);  // every byte is written below
  // Each band interpolates its own source rows; a band's first row may recompute a row its
  // neighbour also used, with the same result.
  for_each_row_band(out_rows, kMinRowsPerBand, [&](size_t begin, size_t end) {
    RowCache cache(src, src_stride, cols);
    for (size_t y = begin; y < end; ++y) {
      const auto [top, bottom] = cache.rows(rows[y].i0, rows[y].i1);
      blend_rows(top, bottom, rows[y].frac, out.data() + y * out_stride, out_stride);
    }
  });
  return VideoFrame::new_bgra(dst_width, dst_height, static_cast<uint32_t>(out_stride), timestamp,
                              std::move(out));
}

Status check_buffer_length(uint64_t length, BufferLayout layout, uint32_t height) {
  const uint64_t need = uint64_t{layout.row_stride} * height;
  if (need > length) {
    return fail("Media Foundation returned a frame buffer that is too short; got " +
                to_string(length) + " bytes, need " + to_string(need));
  }
  return {};
}

Result<VideoFrame> convert_decoded_buffer(std::span<const uint8_t> buffer, BufferLayout layout,
                                          uint32_t width, uint32_t height,
                                          ResizeRequest software_resize, VideoRotation rotation,
                                          MediaTimestamp timestamp,
                                          std::shared_ptr<const void> owner) {
  AC_TRY(check_buffer_length(buffer.size(), layout, height));
  const std::span<const uint8_t> bytes = buffer.first(uint64_t{layout.row_stride} * height);
  const uint32_t stride = layout.row_stride;
  auto upright = [&]() -> Result<VideoFrame> {
    if (!software_resize.resize) {
      if (!layout.top_down) return compact_bottom_up(bytes, width, height, stride, timestamp);
      if (owner) {
        return VideoFrame::adopt_bgra(width, height, stride, timestamp, bytes, std::move(owner));
      }
      return VideoFrame::new_bgra(width, height, stride, timestamp, copy_buffer(bytes));
    }
    if (layout.top_down) {
      return resize_bilinear(bytes, width, height, stride, software_resize.width,
                             software_resize.height, timestamp);
    }
    const VideoFrame compact = AC_TRY(compact_bottom_up(bytes, width, height, stride, timestamp));
    return resize_bilinear(compact.data(), width, height, compact.bytes_per_row(),
                           software_resize.width, software_resize.height, timestamp);
  };
  VideoFrame frame = AC_TRY(upright());
  return VideoFrame::rotate(std::move(frame), rotation);
}

}  // namespace alphacut
