// A single-precision value rounded to the nearest half-precision value (ties to even) and widened
// back, in a branch-free form that vectorises: what a half-precision tensor holds of it.
#pragma once

#include <bit>
#include <cstdint>

namespace alphacut {

// Equal to half_to_float(float_to_half(v)) for every v.
inline float round_to_half(float v) {
  const uint32_t bits = std::bit_cast<uint32_t>(v);
  const uint32_t sign = bits & 0x80000000u;
  const uint32_t magnitude = bits & 0x7fffffffu;
  // Normal halves: the 13 mantissa bits a half lacks rounded to even (a carry may reach the
  // exponent, as it should).
  const uint32_t normal = (bits + 0xfffu + ((bits >> 13) & 1u)) & ~0x1fffu;
  // Subnormal halves are multiples of 2^-24, the spacing of floats in [0.5, 1): adding and taking
  // away one half rounds the magnitude to that spacing, ties to even.
  const float tiny = (std::bit_cast<float>(magnitude) + 0.5f) - 0.5f;
  const uint32_t subnormal = sign | std::bit_cast<uint32_t>(tiny);
  const uint32_t overflow = sign | 0x7f800000u;
  uint32_t out = magnitude < 0x38800000u ? subnormal : normal;
  out = magnitude >= 0x477ff000u ? overflow : out;                        // rounds to 65536 or more
  out = magnitude > 0x7f800000u ? (bits | 0x00400000u) & ~0x1fffu : out;  // NaN stays NaN
  return std::bit_cast<float>(out);
}

}  // namespace alphacut
