// Converts BGRA buffers of sizes, strides and lengths drawn from the input (capped) to NV12: the
// conversion must succeed exactly when every pixel lies inside the buffer, and then give an image
// of W * H * 3 / 2 bytes with luma in 16..235 and chroma in 16..240 (bytes outside every 2x2
// block of an odd-sized image stay zero).
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "encoder/nv12.h"
#include "fuzz_support.h"

namespace {

constexpr uint32_t kMaxSide = 300;
constexpr size_t kMaxBytes = 1u << 20;

using Input = alphacut::fuzz::FuzzInput;

void check(bool condition, const char* what) {
  alphacut::fuzz::require(condition, "NV12 conversion broke its contract", what);
}

// Bytes a W x H picture with this stride reaches, or 0 when it reaches none.
uint64_t bytes_reached(uint32_t width, uint32_t height, uint32_t stride) {
  if (width == 0 || height == 0) return 0;
  return uint64_t{height - 1} * stride + uint64_t{width} * 4;
}

void check_planes(const std::vector<uint8_t>& nv12, uint32_t width, uint32_t height) {
  const size_t luma = size_t{width} * height;
  check(nv12.size() == luma + luma / 2, "wrong NV12 length");
  for (size_t i = 0; i < luma; ++i) check(nv12[i] >= 16 && nv12[i] <= 235, "luma out of range");
  std::vector<bool> written(nv12.size() - luma, false);
  for (uint32_t r = 0; r < height / 2; ++r) {
    for (uint32_t b = 0; b < width / 2 * 2; ++b) written[size_t{width} * r + b] = true;
  }
  for (size_t i = 0; i < written.size(); ++i) {
    const uint8_t value = nv12[luma + i];
    check(written[i] ? value >= 16 && value <= 240 : value == 0, "chroma out of range");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Input in(data, size);
  const uint8_t shape = in.take<uint8_t>();
  uint32_t width = in.take<uint16_t>() % (kMaxSide + 1);
  uint32_t height = in.take<uint16_t>() % (kMaxSide + 1);
  if (shape & 1) {  // mostly even sizes, as the encoder sends
    width &= ~1u;
    height &= ~1u;
  }
  // Stride: packed plus padding, or any value (rows may overlap or run backwards into padding).
  const uint32_t stride_draw = in.take<uint32_t>();
  const uint32_t stride = shape & 2 ? width * 4 + stride_draw % 64 : stride_draw;
  // Length: enough plus slack, or short by a drawn amount, or any capped value.
  const uint64_t needed = bytes_reached(width, height, stride);
  const uint32_t length_draw = in.take<uint32_t>();
  uint64_t length = length_draw % kMaxBytes;
  if ((shape >> 2) % 3 == 0) length = needed + length_draw % 16;
  if ((shape >> 2) % 3 == 1) length = needed - std::min<uint64_t>(needed, 1 + length_draw % 16);
  if (length > kMaxBytes) return 0;  // keeps memory bounded; huge strides fail without it
  std::vector<uint8_t> bgra(length);
  in.fill(bgra);
  const auto nv12 = alphacut::bgra_to_nv12(bgra, stride, width, height);
  check(nv12.has_value() == (needed <= length), "success does not match the buffer's reach");
  if (nv12) {
    check_planes(*nv12, width, height);
  } else {
    check(nv12.error().message() == "BGRA frame was too short during NV12 conversion",
          "unexpected error");
  }
  return 0;
}
