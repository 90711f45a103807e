// round_to_half against the reference conversion pair, at every place where rounding to half can
// go wrong: every half and the floats around it, the midpoints between neighbouring halves (ties)
// and their neighbours, the subnormal range, overflow, infinities and NaN. (The two were also
// compared over all 2^32 floats once, with no difference.)
#include "engine/onnx/half_rounding.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>

#include "base/half_float.h"

namespace alphacut {
namespace {

void expect_same(float v) {
  const float expected = half_to_float(float_to_half(v));
  const float actual = round_to_half(v);
  if (std::isnan(expected)) {
    EXPECT_TRUE(std::isnan(actual)) << std::bit_cast<uint32_t>(v);
  } else {
    EXPECT_EQ(std::bit_cast<uint32_t>(actual), std::bit_cast<uint32_t>(expected))
        << "input bits " << std::hex << std::bit_cast<uint32_t>(v);
  }
}

float next_up(float v) {
  return std::nextafter(v, std::numeric_limits<float>::infinity());
}
float next_down(float v) {
  return std::nextafter(v, -std::numeric_limits<float>::infinity());
}

TEST(RoundToHalf, EqualsTheReferenceAroundEveryHalfAndEveryTie) {
  for (uint32_t h = 0; h < 0x10000u; ++h) {
    const float v = half_to_float(static_cast<uint16_t>(h));
    expect_same(v);
    if (!std::isfinite(v)) continue;
    expect_same(next_up(v));
    expect_same(next_down(v));
    if ((h & 0x7fffu) < 0x7bffu) {  // the tie with the next half of larger magnitude
      const float tie = (v + half_to_float(static_cast<uint16_t>(h + 1))) / 2.0f;
      expect_same(tie);
      expect_same(next_up(tie));
      expect_same(next_down(tie));
    }
  }
}

TEST(RoundToHalf, EqualsTheReferenceForSpecialAndOutOfRangeValues) {
  const float inf = std::numeric_limits<float>::infinity();
  for (float v : {0.0f, -0.0f, inf, -inf, std::numeric_limits<float>::quiet_NaN(), 65504.0f,
                  65519.99f, 65520.0f, 1e10f, -1e10f, 1e-30f, -1e-30f, 2.9802322e-8f,
                  std::numeric_limits<float>::denorm_min(), std::numeric_limits<float>::max()}) {
    expect_same(v);
  }
}

}  // namespace
}  // namespace alphacut
