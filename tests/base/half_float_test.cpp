// Half-precision conversions: exact widening, ties-to-even narrowing, special values.
#include "base/half_float.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace alphacut {
namespace {

// Reference value of a half computed independently in double precision.
double half_value(uint16_t h) {
  const int exponent = (h >> 10) & 0x1f;
  const int mantissa = h & 0x3ff;
  const double sign = (h & 0x8000) ? -1.0 : 1.0;
  if (exponent == 0) return sign * std::ldexp(mantissa, -24);
  if (exponent == 31) return mantissa ? std::numeric_limits<double>::quiet_NaN() : sign * INFINITY;
  return sign * std::ldexp(1024 + mantissa, exponent - 25);
}

TEST(HalfFloat, WideningIsExactAndNarrowingRoundTripsEveryHalf) {
  for (uint32_t h = 0; h <= 0xffff; ++h) {
    const float f = half_to_float(static_cast<uint16_t>(h));
    const double expected = half_value(static_cast<uint16_t>(h));
    if (std::isnan(expected)) {
      EXPECT_TRUE(std::isnan(f)) << h;
      EXPECT_EQ(float_to_half(f) & 0x7e00, 0x7e00) << h;  // stays a (quiet) NaN
      continue;
    }
    ASSERT_EQ(static_cast<double>(f), expected) << h;
    ASSERT_EQ(std::signbit(f), (h & 0x8000) != 0) << h;
    ASSERT_EQ(float_to_half(f), h) << h;
  }
}

TEST(HalfFloat, NarrowingRoundsToNearestTiesToEven) {
  struct Case {
    float value;
    uint16_t half;
  };
  const Case cases[] = {
      {1.0f + 0x1p-11f, 0x3c00},             // tie between 1 and next: even (1)
      {1.0f + 3 * 0x1p-11f, 0x3c02},         // tie: even is the upper one
      {1.0f + 0x1p-11f + 0x1p-20f, 0x3c01},  // just above the tie
      {65504.0f, 0x7bff},                    // largest half
      {65519.99f, 0x7bff},                   // below the overflow tie
      {65520.0f, 0x7c00},                    // tie with 65536: even rounds to infinity
      {1e10f, 0x7c00},
      {-1e10f, 0xfc00},
      {0x1p-14f, 0x0400},             // smallest normal
      {0x1p-14f - 0x1p-25f, 0x0400},  // tie at the subnormal/normal border: even
      {0x1p-24f, 0x0001},             // smallest subnormal
      {0x1p-25f, 0x0000},             // tie with zero: even (zero)
      {0x1p-25f + 0x1p-40f, 0x0001},
      {1.5f * 0x1p-24f, 0x0002},  // tie between 1 and 2 ulps: even (2)
      {-0.0f, 0x8000},
      {-0x1p-30f, 0x8000},  // negative underflow keeps its sign
      {std::numeric_limits<float>::infinity(), 0x7c00},
      {-std::numeric_limits<float>::infinity(), 0xfc00},
      {1.0f / 255.0f, 0x1c04},
      {128.0f / 255.0f, 0x3804},
  };
  for (const Case& c : cases) EXPECT_EQ(float_to_half(c.value), c.half) << c.value;
  EXPECT_EQ(float_to_half(std::numeric_limits<float>::quiet_NaN()) & 0x7e00, 0x7e00);
}

#if defined(__x86_64__)
__attribute__((target("f16c"))) uint16_t hardware_half(float value) {
  return static_cast<uint16_t>(_cvtss_sh(value, _MM_FROUND_TO_NEAREST_INT));
}

// The processor's own conversion is the independent reference for the software one.
TEST(HalfFloat, NarrowingMatchesProcessorConversion) {
  if (!__builtin_cpu_supports("f16c")) GTEST_SKIP() << "no F16C on this processor";
  for (uint64_t bits = 0; bits <= 0xffffffffu; bits += 4093) {
    const float f = std::bit_cast<float>(static_cast<uint32_t>(bits));
    if (std::isnan(f)) continue;
    ASSERT_EQ(float_to_half(f), hardware_half(f)) << std::hex << bits;
  }
  // Every tie between neighbouring halves and the floats either side of it.
  for (uint32_t h = 0; h < 0x7bff; ++h) {
    const float low = half_to_float(static_cast<uint16_t>(h));
    const float high = half_to_float(static_cast<uint16_t>(h + 1));
    const float tie = low + (high - low) / 2;
    for (float f : {tie, std::nextafter(tie, 0.0f), std::nextafter(tie, INFINITY)}) {
      ASSERT_EQ(float_to_half(f), hardware_half(f)) << h;
      ASSERT_EQ(float_to_half(-f), hardware_half(-f)) << h;
    }
  }
}
#endif

}  // namespace
}  // namespace alphacut
