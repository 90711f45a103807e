#include "encoder/mediafoundation/nv12.h"

#include "base/checked.h"

namespace alphacut {
namespace {

constexpr const char* kOffsetOverflow = "BGRA frame offset overflowed during NV12 conversion";
constexpr const char* kTooShort = "BGRA frame was too short during NV12 conversion";

// Proves every pixel of every row lies inside the buffer, giving the error the first failing
// pixel in row order would give. Pixel offsets rise along a row, so within a row the first failing
// pixel is the first one past the end; its offset cannot overflow when its predecessor fit.
Status check_rows(size_t length, uint32_t bytes_per_row, uint32_t width, uint32_t height) {
  if (width == 0) return {};
  const uint64_t row_bytes = uint64_t{width} * 4;
  for (uint32_t y = 0; y < height; ++y) {
    const auto start = checked_mul<uint64_t>(y, bytes_per_row);
    if (!start) return fail(kOffsetOverflow);
    const auto end = checked_add<uint64_t>(*start, row_bytes);
    if (!end || *end > length) return fail(kTooShort);
  }
  return {};
}

inline int luma(int b, int g, int r) {
  return ((66 * r + 129 * g + 25 * b + 128) >> 8) + 16;
}
inline int chroma_u(int b, int g, int r) {
  return ((112 * b - 74 * g - 38 * r + 128) >> 8) + 128;
}
inline int chroma_v(int b, int g, int r) {
  return ((112 * r - 94 * g - 18 * b + 128) >> 8) + 128;
}

void convert_luma_row(const uint8_t* __restrict in, uint8_t* __restrict out, uint32_t width) {
  for (uint32_t x = 0; x < width; ++x) {
    const uint8_t* p = in + size_t{x} * 4;
    out[x] = static_cast<uint8_t>(luma(p[0], p[1], p[2]));
  }
}

// One chroma row from two BGRA rows: U, V pairs, each the truncated mean of four rounded terms.
void convert_chroma_row(const uint8_t* __restrict top, const uint8_t* __restrict bottom,
                        uint8_t* __restrict out, uint32_t pairs) {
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

}  // namespace

Result<uint64_t> nv12_size(uint32_t width, uint32_t height) {
  const uint64_t luma_bytes = uint64_t{width} * height;  // < 2^64 for 32-bit factors
  const auto total = checked_add<uint64_t>(luma_bytes, luma_bytes / 2);
  if (!total) return fail("NV12 frame size overflowed");
  return *total;
}

Result<std::vector<uint8_t>> bgra_to_nv12(std::span<const uint8_t> bgra, uint32_t bytes_per_row,
                                          uint32_t width, uint32_t height) {
  // Bounds are proved before allocating, so a short input never costs an output-sized buffer. The
  // chroma blocks read only pixels the luma pass covers, so one proof serves both passes.
  AC_TRY(check_rows(bgra.size(), bytes_per_row, width, height));
  const uint64_t size = AC_TRY(nv12_size(width, height));
  std::vector<uint8_t> nv12(size);  // smaller than the input whenever rows do not overlap
  // An empty picture reads nothing; stepping row pointers through an empty or short buffer would
  // be undefined even without a read.
  if (size == 0) return nv12;
  const size_t w = width;
  for (uint32_t y = 0; y < height; ++y) {
    convert_luma_row(bgra.data() + size_t{y} * bytes_per_row, nv12.data() + y * w, width);
  }
  for (uint32_t r = 0; r < height / 2; ++r) {
    const uint8_t* top = bgra.data() + size_t{2 * r} * bytes_per_row;
    convert_chroma_row(top, top + bytes_per_row, nv12.data() + w * (height + r), width / 2);
  }
  return nv12;
}

}  // namespace alphacut
