// BGRA to NV12 conversion with the integer BT.601 limited-range formulas, and gray frames (the
// mask) converted as the BGRA pixel (m, m, m) would be.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "base/error.h"
#include "frame/pixel_bytes.h"
#include "frame/video_frame.h"

namespace alphacut {

// Bytes of an NV12 image of `width` x `height`: W * H luma bytes plus (W * H) / 2 chroma bytes.
// Fails when the size does not fit 64 bits.
Result<uint64_t> nv12_size(uint32_t width, uint32_t height);

// Converts the BGRA pixels (pixel (x, y) at y * bytes_per_row + 4x; alpha ignored) into a new NV12
// buffer: luma rows of `width` bytes, then interleaved U, V rows, each chroma byte the truncated
// mean of the four per-pixel values of its 2x2 block. Fails when a pixel offset overflows or a
// pixel lies outside `bgra`.
Result<std::vector<uint8_t>> bgra_to_nv12(std::span<const uint8_t> bgra, uint32_t bytes_per_row,
                                          uint32_t width, uint32_t height);

// As above, into `nv12`, resized to the image's size: a buffer of that size is overwritten in
// place without a new allocation. On failure `nv12` is left as it was.
Status bgra_to_nv12(std::span<const uint8_t> bgra, uint32_t bytes_per_row, uint32_t width,
                    uint32_t height, std::vector<uint8_t>& nv12);

// Cleared bytes after a picture's image: the codec's vector code reads whole vectors past its end,
// so with them the encoder can hand the image on without copying it.
inline constexpr size_t kNv12SpareBytes = 64;

// An NV12 image that the encoder may keep beyond the call that converted it.
struct Nv12Picture {
  std::shared_ptr<PixelBytes> storage;  // the image, then kNv12SpareBytes cleared bytes
  size_t size = 0;                      // of the image
  std::span<const uint8_t> image() const { return {storage->data(), size}; }
};

// Converts `frame` into a new picture: a BGRA frame as bgra_to_nv12 does, a gray frame as the BGRA
// frame of the pixels (m, m, m, 255) would be (luma by the formula with its weights summed, every
// chroma byte a 2x2 block covers 128). Fails as bgra_to_nv12 does ("gray ..." for a gray frame).
Result<Nv12Picture> nv12_picture(const VideoFrame& frame);

}  // namespace alphacut
