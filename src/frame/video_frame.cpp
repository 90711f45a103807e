#include "frame/video_frame.h"

#include <cstddef>
#include <cstring>
#include <string>

#include "base/checked.h"
#include "base/row_bands.h"

namespace alphacut {
namespace {

constexpr uint32_t kMaxWidth = 1u << 30;  // width * 4 must fit in 32 bits

using std::to_string;

// Where output row y of a turn starts reading and how far apart (in bytes) its successive pixels
// lie in the source: a quarter turn walks a source column, a half turn a source row backwards.
struct SourceWalk {
  size_t start;
  ptrdiff_t step;
};
SourceWalk source_walk(VideoRotation rotation, size_t y, uint32_t width, uint32_t height,
                       size_t stride) {
  switch (rotation) {
    case VideoRotation::Rotate90:  // output (x, y) is source (y, height - 1 - x)
      return {(height - 1) * stride + y * 4, -static_cast<ptrdiff_t>(stride)};
    case VideoRotation::Rotate180:  // output (x, y) is source (width - 1 - x, height - 1 - y)
      return {(height - 1 - y) * stride + (width - 1) * size_t{4}, -4};
    case VideoRotation::Rotate270:  // output (x, y) is source (width - 1 - y, x)
      return {(width - 1 - y) * size_t{4}, static_cast<ptrdiff_t>(stride)};
    case VideoRotation::None:
      break;
  }
  return {y * stride, 4};
}

void turn_row(const uint8_t* source, ptrdiff_t step, uint8_t* out, uint32_t count) {
  for (uint32_t x = 0; x < count; ++x) {
    std::memcpy(out + 4 * size_t{x}, source + static_cast<ptrdiff_t>(x) * step, 4);
  }
}

}  // namespace

Result<VideoFrame> VideoFrame::new_bgra(uint32_t width, uint32_t height, uint32_t bytes_per_row,
                                        MediaTimestamp timestamp, std::vector<uint8_t> data) {
  return new_bgra(width, height, bytes_per_row, timestamp, PixelBytes(data.begin(), data.end()));
}

Result<VideoFrame> VideoFrame::new_bgra(uint32_t width, uint32_t height, uint32_t bytes_per_row,
                                        MediaTimestamp timestamp, PixelBytes data) {
  if (width == 0 || height == 0) {
    return fail("video frame dimensions must be non-zero, got " + to_string(width) + "x" +
                to_string(height));
  }
  if (width >= kMaxWidth) return fail("video frame row width overflowed");
  const uint32_t row_bytes = width * 4;
  if (bytes_per_row < row_bytes) {
    return fail("BGRA bytes_per_row must be at least width * 4; got " + to_string(bytes_per_row) +
                ", need " + to_string(row_bytes));
  }
  const uint64_t required = uint64_t{height} * bytes_per_row;
  if (data.size() < required) {
    return fail("BGRA frame buffer is too short; got " + to_string(data.size()) +
                " bytes, need at least " + to_string(required));
  }
  return VideoFrame(width, height, bytes_per_row, timestamp, std::move(data));
}

Result<size_t> VideoFrame::pixel_offset(uint32_t x, uint32_t y) const {
  if (x >= width_ || y >= height_) {
    return fail("pixel coordinate (" + to_string(x) + ", " + to_string(y) +
                ") is outside frame bounds " + to_string(width_) + "x" + to_string(height_));
  }
  const uint64_t offset = uint64_t{y} * bytes_per_row_ + uint64_t{x} * 4;
  const auto last = checked_add<uint64_t>(offset, 3);
  if (!last || *last > SIZE_MAX) return fail("frame pixel offset overflowed");
  if (*last >= data_.size()) {
    return fail("frame data was too short for pixel coordinate (" + to_string(x) + ", " +
                to_string(y) + "); offset " + to_string(offset) + ", length " +
                to_string(data_.size()));
  }
  return static_cast<size_t>(offset);
}

Result<VideoFrame> VideoFrame::rotate(VideoFrame frame, VideoRotation rotation) {
  if (rotation == VideoRotation::None) return frame;
  const bool swaps = rotation != VideoRotation::Rotate180;
  const uint32_t out_width = swaps ? frame.height_ : frame.width_;
  const uint32_t out_height = swaps ? frame.width_ : frame.height_;
  if (out_width >= kMaxWidth) return fail("rotated frame row width overflowed");
  const size_t out_stride = size_t{out_width} * 4;
  PixelBytes out(out_stride * out_height);  // every byte is written below
  // Offsets grow with x and y, so when the last pixel lies inside the buffer every pixel does (as
  // for any frame made by new_bgra) and the walks below need no check per pixel.
  AC_TRY(frame.pixel_offset(frame.width_ - 1, frame.height_ - 1));
  const uint8_t* source = frame.data_.data();
  for_each_row_band(out_height, kMinRowsPerBand, [&](size_t begin, size_t end) {
    for (size_t y = begin; y < end; ++y) {
      const SourceWalk walk =
          source_walk(rotation, y, frame.width_, frame.height_, frame.bytes_per_row_);
      turn_row(source + walk.start, walk.step, out.data() + y * out_stride, out_width);
    }
  });
  return new_bgra(out_width, out_height, static_cast<uint32_t>(out_stride), frame.timestamp_,
                  std::move(out));
}

}  // namespace alphacut
