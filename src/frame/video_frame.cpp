#include "frame/video_frame.h"

#include <string>

#include "base/checked.h"

namespace alphacut {
namespace {

constexpr uint32_t kMaxWidth = 1u << 30;  // width * 4 must fit in 32 bits

using std::to_string;

// Source pixel of output pixel (x, y) for a turn of a width x height frame.
struct SourcePixel {
  uint32_t x, y;
};
SourcePixel source_of(VideoRotation rotation, uint32_t x, uint32_t y, uint32_t width,
                      uint32_t height) {
  switch (rotation) {
    case VideoRotation::Rotate90:
      return {y, height - 1 - x};
    case VideoRotation::Rotate180:
      return {width - 1 - x, height - 1 - y};
    case VideoRotation::Rotate270:
      return {width - 1 - y, x};
    case VideoRotation::None:
      break;
  }
  return {x, y};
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
  for (uint32_t y = 0; y < out_height; ++y) {
    uint8_t* row = out.data() + y * out_stride;
    for (uint32_t x = 0; x < out_width; ++x) {
      const SourcePixel src = source_of(rotation, x, y, frame.width_, frame.height_);
      const size_t offset = AC_TRY(frame.pixel_offset(src.x, src.y));
      const uint8_t* pixel = frame.data_.data() + offset;
      row[4 * size_t{x} + 0] = pixel[0];
      row[4 * size_t{x} + 1] = pixel[1];
      row[4 * size_t{x} + 2] = pixel[2];
      row[4 * size_t{x} + 3] = pixel[3];
    }
  }
  return new_bgra(out_width, out_height, static_cast<uint32_t>(out_stride), frame.timestamp_,
                  std::move(out));
}

}  // namespace alphacut
