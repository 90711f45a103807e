// One BGRA frame (rows top to bottom, 4 bytes per pixel B, G, R, A) with its presentation time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "base/error.h"
#include "frame/media_timestamp.h"
#include "frame/pixel_bytes.h"
#include "frame/video_rotation.h"

namespace alphacut {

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

  VideoFrame(VideoFrame&&) noexcept = default;
  VideoFrame& operator=(VideoFrame&&) noexcept = default;
  VideoFrame(const VideoFrame&) = delete;
  VideoFrame& operator=(const VideoFrame&) = delete;

  uint32_t width() const { return width_; }
  uint32_t height() const { return height_; }
  uint32_t bytes_per_row() const { return bytes_per_row_; }
  MediaTimestamp timestamp() const { return timestamp_; }
  std::span<const uint8_t> data() const { return data_; }

  // Byte offset of pixel (x, y) in data(); fails outside the frame or the buffer.
  Result<size_t> pixel_offset(uint32_t x, uint32_t y) const;

  // Returns the frame turned by `rotation`. None hands the frame back untouched; the other turns
  // build a new, tightly packed frame with the same timestamp.
  static Result<VideoFrame> rotate(VideoFrame frame, VideoRotation rotation);

  // The same pixels, without a copy, at another presentation time.
  static VideoFrame retime(VideoFrame frame, MediaTimestamp timestamp) {
    frame.timestamp_ = timestamp;
    return frame;
  }

 private:
  VideoFrame(uint32_t width, uint32_t height, uint32_t bytes_per_row, MediaTimestamp timestamp,
             PixelBytes data)
      : width_(width),
        height_(height),
        bytes_per_row_(bytes_per_row),
        timestamp_(timestamp),
        data_(std::move(data)) {}

  uint32_t width_;
  uint32_t height_;
  uint32_t bytes_per_row_;
  MediaTimestamp timestamp_;
  PixelBytes data_;
};

}  // namespace alphacut
