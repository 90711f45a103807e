/*
 * Makes BGRA and gray frames and rotates them. The factories pass their arguments through check()
 * before building anything, so a frame they hand out has a stride that covers its width and a
 * buffer that covers all its rows. Pixels are either owned in data_ or adopted along with owner_,
 * and the code here reads them through data(), which picks the right one. rotate() fills a new
 * buffer in bands of rows, each output row following a SourceWalk through the source, then passes
 * that buffer to a factory.
 */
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
  // Byte offset from the start of the source buffer.
  size_t start;
  // Signed, since a walk may go up a column or backwards along a row.
  ptrdiff_t step;
};
// Offsets use the stride, so row padding is skipped. For a gray source 3 wide and 2 high with
// stride 3, output row 0 reads offsets 3, 0 for Rotate90, then 5, 4, 3 for Rotate180, and 2, 5 for
// Rotate270.
SourceWalk source_walk(VideoRotation rotation, size_t y, uint32_t width, uint32_t height,
                       size_t stride, size_t pixel) {
  const auto signed_pixel = static_cast<ptrdiff_t>(pixel);
  switch (rotation) {
    case VideoRotation::Rotate90:  // output (x, y) is source (y, height - 1 - x)
      return {(height - 1) * stride + y * pixel, -static_cast<ptrdiff_t>(stride)};
    case VideoRotation::Rotate180:  // output (x, y) is source (width - 1 - x, height - 1 - y)
      return {(height - 1 - y) * stride + (width - 1) * pixel, -signed_pixel};
    case VideoRotation::Rotate270:  // output (x, y) is source (width - 1 - y, x)
      return {(width - 1 - y) * pixel, static_cast<ptrdiff_t>(stride)};
    case VideoRotation::None:
      break;
  }
  return {y * stride, signed_pixel};
}

// The pixel size is a template argument so that each copy has a constant length. The address is
// worked out from x each time, so a backwards walk never forms a pointer before the buffer.
template <size_t kPixel>
void turn_row(const uint8_t* source, ptrdiff_t step, uint8_t* out, uint32_t count) {
  for (uint32_t x = 0; x < count; ++x) {
    std::memcpy(out + kPixel * x, source + static_cast<ptrdiff_t>(x) * step, kPixel);
  }
}

}  // namespace

Result<VideoFrame> VideoFrame::new_bgra(uint32_t width, uint32_t height, uint32_t bytes_per_row,
                                        MediaTimestamp timestamp, std::vector<uint8_t> data) {
  // The two vector types have different allocators, so the storage cannot be moved across and the
  // bytes are copied, even when the checks then fail.
  return new_bgra(width, height, bytes_per_row, timestamp, PixelBytes(data.begin(), data.end()));
}

Status VideoFrame::check(PixelLayout layout, uint32_t width, uint32_t height,
                         uint32_t bytes_per_row, size_t length) {
  if (width == 0 || height == 0) {
    return fail("video frame dimensions must be non-zero, got " + to_string(width) + "x" +
                to_string(height));
  }
  // This must come before width * 4, which is 32-bit arithmetic: a width of 2^30 would wrap to 0
  // and let any stride through. Gray frames have the same limit.
  if (width >= kMaxWidth) return fail("video frame row width overflowed");
  const bool bgra = layout == PixelLayout::Bgra;
  const uint32_t row_bytes = bgra ? width * 4 : width;
  if (bytes_per_row < row_bytes) {
    return fail((bgra ? "BGRA bytes_per_row must be at least width * 4; got "
                      : "gray bytes_per_row must be at least width; got ") +
                to_string(bytes_per_row) + ", need " + to_string(row_bytes));
  }
  // Widened first, so the product of two 32-bit values cannot overflow. The last row counts with
  // its padding: a 2 x 2 BGRA frame with stride 12 needs 24 bytes, though its last pixel ends at
  // 20.
  const uint64_t required = uint64_t{height} * bytes_per_row;
  if (length < required) {
    return fail(
        (bgra ? "BGRA frame buffer is too short; got " : "gray frame buffer is too short; got ") +
        to_string(length) + " bytes, need at least " + to_string(required));
  }
  return {};
}

Result<VideoFrame> VideoFrame::new_bgra(uint32_t width, uint32_t height, uint32_t bytes_per_row,
                                        MediaTimestamp timestamp, PixelBytes data) {
  AC_TRY(check(PixelLayout::Bgra, width, height, bytes_per_row, data.size()));
  VideoFrame frame(width, height, bytes_per_row, timestamp, PixelLayout::Bgra);
  frame.data_ = std::move(data);
  return frame;
}

Result<VideoFrame> VideoFrame::new_gray(uint32_t width, uint32_t height, uint32_t bytes_per_row,
                                        MediaTimestamp timestamp, PixelBytes data) {
  AC_TRY(check(PixelLayout::Gray, width, height, bytes_per_row, data.size()));
  VideoFrame frame(width, height, bytes_per_row, timestamp, PixelLayout::Gray);
  frame.data_ = std::move(data);
  return frame;
}

Result<VideoFrame> VideoFrame::adopt_bgra(uint32_t width, uint32_t height, uint32_t bytes_per_row,
                                          MediaTimestamp timestamp, std::span<const uint8_t> bytes,
                                          std::shared_ptr<const void> owner) {
  AC_TRY(check(PixelLayout::Bgra, width, height, bytes_per_row, bytes.size()));
  // data() uses owner_ to tell adopted pixels from owned ones, so without an owner it would return
  // the empty data_ instead of these bytes.
  if (!owner) return fail("an adopted frame buffer has no owner");
  VideoFrame frame(width, height, bytes_per_row, timestamp, PixelLayout::Bgra);
  frame.owner_ = std::move(owner);
  frame.adopted_ = bytes;
  return frame;
}

Result<size_t> VideoFrame::pixel_offset(uint32_t x, uint32_t y) const {
  if (x >= width_ || y >= height_) {
    return fail("pixel coordinate (" + to_string(x) + ", " + to_string(y) +
                ") is outside frame bounds " + to_string(width_) + "x" + to_string(height_));
  }
  const uint64_t offset = uint64_t{y} * bytes_per_row_ + uint64_t{x} * bytes_per_pixel();
  // The pixel's last byte is what has to fit: a BGRA pixel at offset 20 needs byte 23, so a buffer
  // of 22 bytes fails.
  const auto last = checked_add<uint64_t>(offset, bytes_per_pixel() - 1);
  if (!last || *last > SIZE_MAX) return fail("frame pixel offset overflowed");
  const size_t length = data().size();
  if (*last >= length) {
    return fail("frame data was too short for pixel coordinate (" + to_string(x) + ", " +
                to_string(y) + "); offset " + to_string(offset) + ", length " + to_string(length));
  }
  return static_cast<size_t>(offset);
}

Result<VideoFrame> VideoFrame::rotate(VideoFrame frame, VideoRotation rotation) {
  if (rotation == VideoRotation::None) return frame;
  // Quarter turns exchange the sides, so 1920 x 1080 becomes 1080 x 1920; a half turn keeps them.
  const bool swaps = rotation != VideoRotation::Rotate180;
  const uint32_t out_width = swaps ? frame.height_ : frame.width_;
  const uint32_t out_height = swaps ? frame.width_ : frame.height_;
  // The new width may be the old height, which check() does not limit. Passing here also means
  // out_stride fits the 32-bit cast further down.
  if (out_width >= kMaxWidth) return fail("rotated frame row width overflowed");
  const size_t pixel = frame.bytes_per_pixel();
  const size_t out_stride = size_t{out_width} * pixel;
  PixelBytes out(out_stride * out_height);  // every byte is written below
  // Offsets grow with x and y, so when the last pixel lies inside the buffer every pixel does (as
  // for any frame made by new_bgra) and the walks below need no check per pixel.
  AC_TRY(frame.pixel_offset(frame.width_ - 1, frame.height_ - 1));
  const uint8_t* source = frame.data().data();
  // Each output row writes only its own out_stride bytes and the source is only read, so no two
  // bands write the same memory.
  for_each_row_band(out_height, kMinRowsPerBand, [&](size_t begin, size_t end) {
    for (size_t y = begin; y < end; ++y) {
      const SourceWalk walk =
          source_walk(rotation, y, frame.width_, frame.height_, frame.bytes_per_row_, pixel);
      uint8_t* row = out.data() + y * out_stride;
      // Chosen once per row, which keeps the test out of the per-pixel loop.
      if (pixel == 4) {
        turn_row<4>(source + walk.start, walk.step, row, out_width);
      } else {
        turn_row<1>(source + walk.start, walk.step, row, out_width);
      }
    }
  });
  const auto stride = static_cast<uint32_t>(out_stride);
  if (frame.layout_ == PixelLayout::Gray) {
    return new_gray(out_width, out_height, stride, frame.timestamp_, std::move(out));
  }
  return new_bgra(out_width, out_height, stride, frame.timestamp_, std::move(out));
}

}  // namespace alphacut
