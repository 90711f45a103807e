// One frame with its presentation time: rows top to bottom, BGRA (4 bytes per pixel B, G, R, A) as
// decoded, or gray (one byte per pixel) as the mask is.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "base/error.h"
#include "frame/media_timestamp.h"
#include "frame/pixel_bytes.h"
#include "frame/video_rotation.h"

namespace alphacut {

enum class PixelLayout : uint8_t { Bgra, Gray };

class VideoFrame {
 public:
  // Validates and takes ownership of `data` (no copy, no repacking). Fails, in this order, for a
  // zero size, a width whose row in bytes does not fit 32 bits, a stride below width * 4, and a
  // buffer shorter than height * bytes_per_row. On failure the buffer is released.
  static Result<VideoFrame> new_bgra(uint32_t width, uint32_t height, uint32_t bytes_per_row,
                                     MediaTimestamp timestamp, PixelBytes data);
  // As above, from a plain byte vector, which is copied once.
  static Result<VideoFrame> new_bgra(uint32_t width, uint32_t height, uint32_t bytes_per_row,
                                     MediaTimestamp timestamp, std::vector<uint8_t> data);
  // As new_bgra, over `bytes` it does not own: `owner` keeps them alive and unchanged for as long
  // as the frame lives (it goes with the frame, on whichever thread lets go of it last).
  static Result<VideoFrame> adopt_bgra(uint32_t width, uint32_t height, uint32_t bytes_per_row,
                                       MediaTimestamp timestamp, std::span<const uint8_t> bytes,
                                       std::shared_ptr<const void> owner);
  // One byte per pixel; the checks of new_bgra with a row of `width` bytes ("gray ..." messages).
  static Result<VideoFrame> new_gray(uint32_t width, uint32_t height, uint32_t bytes_per_row,
                                     MediaTimestamp timestamp, PixelBytes data);

  VideoFrame(VideoFrame&&) noexcept = default;
  VideoFrame& operator=(VideoFrame&&) noexcept = default;
  VideoFrame(const VideoFrame&) = delete;
  VideoFrame& operator=(const VideoFrame&) = delete;

  uint32_t width() const { return width_; }
  uint32_t height() const { return height_; }
  uint32_t bytes_per_row() const { return bytes_per_row_; }
  MediaTimestamp timestamp() const { return timestamp_; }
  PixelLayout layout() const { return layout_; }
  uint32_t bytes_per_pixel() const { return layout_ == PixelLayout::Bgra ? 4 : 1; }
  std::span<const uint8_t> data() const {
    return owner_ ? adopted_ : std::span<const uint8_t>(data_);
  }

  // Byte offset of pixel (x, y) in data() (its first byte); fails outside the frame or the buffer.
  Result<size_t> pixel_offset(uint32_t x, uint32_t y) const;

  // Returns the frame turned by `rotation`. None hands the frame back untouched; the other turns
  // build a new, tightly packed frame of the same layout with the same timestamp.
  static Result<VideoFrame> rotate(VideoFrame frame, VideoRotation rotation);

  // The same pixels, without a copy, at another presentation time.
  static VideoFrame retime(VideoFrame frame, MediaTimestamp timestamp) {
    frame.timestamp_ = timestamp;
    return frame;
  }

 private:
  VideoFrame(uint32_t width, uint32_t height, uint32_t bytes_per_row, MediaTimestamp timestamp,
             PixelLayout layout)
      : width_(width),
        height_(height),
        bytes_per_row_(bytes_per_row),
        timestamp_(timestamp),
        layout_(layout) {}
  static Status check(PixelLayout layout, uint32_t width, uint32_t height, uint32_t bytes_per_row,
                      size_t length);

  uint32_t width_;
  uint32_t height_;
  uint32_t bytes_per_row_;
  MediaTimestamp timestamp_;
  PixelLayout layout_;
  PixelBytes data_;                    // the pixels the frame owns, unless it adopted some
  std::shared_ptr<const void> owner_;  // keeps adopted_ alive
  std::span<const uint8_t> adopted_;
};

}  // namespace alphacut
