#include "encoder/nv12.h"

#include <algorithm>

#include "base/checked.h"
#include "base/row_bands.h"
#include "base/vector_clones.h"

namespace alphacut {
namespace {

// Proves every pixel of every row lies inside the buffer, giving the error the first failing
// pixel in row order would give. Pixel offsets rise along a row, so within a row the first failing
// pixel is the first one past the end; its offset cannot overflow when its predecessor fit.
Status check_rows(PixelLayout layout, size_t length, uint32_t bytes_per_row, uint32_t width,
                  uint32_t height) {
  if (width == 0) return {};
  const bool bgra = layout == PixelLayout::Bgra;
  const uint64_t row_bytes = uint64_t{width} * (bgra ? 4 : 1);
  for (uint32_t y = 0; y < height; ++y) {
    const auto start = checked_mul<uint64_t>(y, bytes_per_row);
    if (!start) {
      return fail(bgra ? "BGRA frame offset overflowed during NV12 conversion"
                       : "gray frame offset overflowed during NV12 conversion");
    }
    const auto end = checked_add<uint64_t>(*start, row_bytes);
    if (!end || *end > length) {
      return fail(bgra ? "BGRA frame was too short during NV12 conversion"
                       : "gray frame was too short during NV12 conversion");
    }
  }
  return {};
}

constexpr int luma(int b, int g, int r) {
  return ((66 * r + 129 * g + 25 * b + 128) >> 8) + 16;
}
constexpr int chroma_u(int b, int g, int r) {
  return ((112 * b - 74 * g - 38 * r + 128) >> 8) + 128;
}
constexpr int chroma_v(int b, int g, int r) {
  return ((112 * r - 94 * g - 18 * b + 128) >> 8) + 128;
}

AC_VECTOR_CLONES void convert_luma_row(const uint8_t* __restrict in, uint8_t* __restrict out,
                                       uint32_t width) {
  for (uint32_t x = 0; x < width; ++x) {
    const uint8_t* p = in + size_t{x} * 4;
    out[x] = static_cast<uint8_t>(luma(p[0], p[1], p[2]));
  }
}

// One chroma row from two BGRA rows: U, V pairs, each the truncated mean of four rounded terms.
AC_VECTOR_CLONES void convert_chroma_row(const uint8_t* __restrict top,
                                         const uint8_t* __restrict bottom, uint8_t* __restrict out,
                                         uint32_t pairs) {
  for (uint32_t c = 0; c < pairs; ++c) {
    const uint8_t* a = top + size_t{c} * 8;
    const uint8_t* b = bottom + size_t{c} * 8;
    const int u = chroma_u(a[0], a[1], a[2]) + chroma_u(a[4], a[5], a[6]) +
                  chroma_u(b[0], b[1], b[2]) + chroma_u(b[4], b[5], b[6]);
    const int v = chroma_v(a[0], a[1], a[2]) + chroma_v(a[4], a[5], a[6]) +
                  chroma_v(b[0], b[1], b[2]) + chroma_v(b[4], b[5], b[6]);
    out[size_t{c} * 2] = static_cast<uint8_t>(u >> 2);
    out[size_t{c} * 2 + 1] = static_cast<uint8_t>(v >> 2);
  }
}

// The luma of the gray pixel (m, m, m), which the formula above does not leave at m: its three
// weights summed, in 16-bit lanes (220 * 255 + 128 fits), so that rows vectorise.
constexpr uint8_t gray_luma(uint16_t m) {
  return static_cast<uint8_t>((static_cast<uint16_t>(220 * m + 128) >> 8) + 16);
}
constexpr bool gray_luma_is_the_formula() {
  for (int m = 0; m < 256; ++m) {
    if (gray_luma(static_cast<uint16_t>(m)) != luma(m, m, m)) return false;
  }
  return true;
}
static_assert(gray_luma_is_the_formula());

// Both colour differences of a gray pixel are 0, each rounded term 128, so every chroma byte a
// 2x2 block covers is 128 whatever the levels.
static_assert(chroma_u(255, 255, 255) == 128 && chroma_v(255, 255, 255) == 128);
static_assert(chroma_u(1, 1, 1) == 128 && chroma_v(1, 1, 1) == 128);
constexpr uint8_t kNeutralChroma = 128;

AC_VECTOR_CLONES void gray_luma_row(const uint8_t* __restrict in, uint8_t* __restrict out,
                                    uint32_t width) {
  for (uint32_t x = 0; x < width; ++x) out[x] = gray_luma(in[x]);
}

// Writes the NV12 image of `width` x `height` (size `size`) into `out`, from rows `bytes_per_row`
// apart that check_rows has proved.
void convert(PixelLayout layout, const uint8_t* in, uint32_t bytes_per_row, uint32_t width,
             uint32_t height, uint8_t* out, uint64_t size) {
  const size_t w = width;
  // Even sizes write every byte below; odd ones leave chroma bytes that no 2x2 block covers,
  // which are zero.
  if ((width | height) & 1) std::fill(out + w * height, out + size, uint8_t{0});
  // Bands of row pairs: pair r is luma rows 2r and 2r + 1 (the last alone for an odd height) and
  // chroma row r.
  const size_t pairs = (size_t{height} + 1) / 2;
  const bool gray = layout == PixelLayout::Gray;
  for_each_row_band(pairs, kMinRowsPerBand / 2, [&](size_t begin, size_t end) {
    for (size_t r = begin; r < end; ++r) {
      const uint8_t* top = in + 2 * r * bytes_per_row;
      const bool pair = 2 * r + 1 < height;  // the odd last row has no chroma row of its own
      uint8_t* luma_row = out + 2 * r * w;
      uint8_t* chroma_row = out + w * (height + r);
      if (gray) {
        gray_luma_row(top, luma_row, width);
        if (!pair) break;
        gray_luma_row(top + bytes_per_row, luma_row + w, width);
        std::fill(chroma_row, chroma_row + size_t{width / 2} * 2, kNeutralChroma);
        continue;
      }
      convert_luma_row(top, luma_row, width);
      if (!pair) break;
      convert_luma_row(top + bytes_per_row, luma_row + w, width);
      convert_chroma_row(top, top + bytes_per_row, chroma_row, width / 2);
    }
  });
}

}  // namespace

Result<uint64_t> nv12_size(uint32_t width, uint32_t height) {
  const uint64_t luma_bytes = uint64_t{width} * height;  // < 2^64 for 32-bit factors
  const auto total = checked_add<uint64_t>(luma_bytes, luma_bytes / 2);
  if (!total) return fail("NV12 frame size overflowed");
  return *total;
}

Status bgra_to_nv12(std::span<const uint8_t> bgra, uint32_t bytes_per_row, uint32_t width,
                    uint32_t height, std::vector<uint8_t>& nv12) {
  // Bounds are proved before allocating, so a short input never costs an output-sized buffer. The
  // chroma blocks read only pixels the luma pass covers, so one proof serves both passes.
  AC_TRY(check_rows(PixelLayout::Bgra, bgra.size(), bytes_per_row, width, height));
  const uint64_t size = AC_TRY(nv12_size(width, height));
  // Smaller than the input whenever rows do not overlap.
  nv12.resize(size);
  // An empty picture reads nothing; stepping row pointers through an empty or short buffer would
  // be undefined even without a read.
  if (size == 0) return {};
  convert(PixelLayout::Bgra, bgra.data(), bytes_per_row, width, height, nv12.data(), size);
  return {};
}

Result<Nv12Picture> nv12_picture(const VideoFrame& frame) {
  const std::span<const uint8_t> pixels = frame.data();
  AC_TRY(check_rows(frame.layout(), pixels.size(), frame.bytes_per_row(), frame.width(),
                    frame.height()));
  const uint64_t size = AC_TRY(nv12_size(frame.width(), frame.height()));
  const auto total = checked_add<uint64_t>(size, kNv12SpareBytes);
  if (!total || *total > SIZE_MAX) return fail("NV12 frame size overflowed");
  auto storage = std::make_shared<PixelBytes>(static_cast<size_t>(*total));
  std::fill(storage->data() + size, storage->data() + *total, uint8_t{0});
  convert(frame.layout(), pixels.data(), frame.bytes_per_row(), frame.width(), frame.height(),
          storage->data(), size);
  return Nv12Picture{std::move(storage), static_cast<size_t>(size)};
}

Result<std::vector<uint8_t>> bgra_to_nv12(std::span<const uint8_t> bgra, uint32_t bytes_per_row,
                                          uint32_t width, uint32_t height) {
  std::vector<uint8_t> nv12;
  AC_TRY(bgra_to_nv12(bgra, bytes_per_row, width, height, nv12));
  return nv12;
}

}  // namespace alphacut
