// BGRA to NV12 conversion with the integer BT.601 limited-range formulas.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "base/error.h"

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

}  // namespace alphacut
