// IEEE 754 half precision in software: bit-exact conversions to and from single precision.
#pragma once

#include <bit>
#include <cstdint>

namespace alphacut {

// Rounds `value` to the nearest half (ties to even). Overflow gives an infinity of the same sign,
// NaN stays NaN (quiet, upper payload bits kept), tiny values become subnormals or signed zero.
constexpr uint16_t float_to_half(float value) {
  const uint32_t bits = std::bit_cast<uint32_t>(value);
  const auto sign = static_cast<uint16_t>((bits >> 16) & 0x8000u);
  const uint32_t magnitude = bits & 0x7fffffffu;
  if (magnitude >= 0x7f800000u) {  // infinity or NaN
    if (magnitude == 0x7f800000u) return sign | 0x7c00u;
    return sign | 0x7e00u | static_cast<uint16_t>((magnitude >> 13) & 0x3ffu);
  }
  if (magnitude >= 0x477ff000u) return sign | 0x7c00u;  // rounds to 65536 or more
  if (magnitude < 0x38800000u) {
    // Below the smallest normal half: adding 0.5 puts the value's bits at half-subnormal scale
    // (the sum's ulp is 2^-24), so the hardware addition does the ties-to-even rounding.
    const float shifted = std::bit_cast<float>(magnitude) + 0.5f;
    return sign | static_cast<uint16_t>(std::bit_cast<uint32_t>(shifted) - 0x3f000000u);
  }
  // Normal: rebias the exponent (127 -> 15) and round the 13 dropped mantissa bits to even.
  const uint32_t odd = (magnitude >> 13) & 1u;
  const uint32_t rounded = magnitude - 0x38000000u + 0xfffu + odd;
  return sign | static_cast<uint16_t>(rounded >> 13);
}

// The exact single-precision value of a half. Written with selects rather than branches so that
// loops over whole rows vectorise.
constexpr float half_to_float(uint16_t half) {
  const uint32_t sign = static_cast<uint32_t>(half & 0x8000u) << 16;
  const uint32_t exponent = (half >> 10) & 0x1fu;
  const uint32_t mantissa = half & 0x3ffu;
  // Subnormal or zero: mantissa * 2^-24, exact in single precision.
  const float subnormal =
      static_cast<float>(static_cast<int32_t>(mantissa)) * 5.9604644775390625e-8f;
  const uint32_t tiny = std::bit_cast<uint32_t>(subnormal) | sign;
  const uint32_t special = sign | 0x7f800000u | (mantissa << 13);  // infinity or NaN
  const uint32_t normal = sign | ((exponent + 112u) << 23) | (mantissa << 13);
  const uint32_t bits = exponent == 0 ? tiny : (exponent == 31 ? special : normal);
  return std::bit_cast<float>(bits);
}

}  // namespace alphacut
