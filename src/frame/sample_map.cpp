#include "frame/sample_map.h"

#include <algorithm>
#include <cmath>

namespace alphacut {
namespace {

// Float to unsigned 64-bit, saturating (NaN and negatives give 0).
uint64_t saturating_u64(float value) {
  if (!(value > 0.0f)) return 0;
  if (value >= 18446744073709551616.0f) return UINT64_MAX;
  return static_cast<uint64_t>(value);
}

}  // namespace

SampleTap bilinear_tap(uint64_t src_len, uint64_t dst_len, uint64_t index) {
  if (src_len < 2 || dst_len < 2) return {0, 0, 0.0f};
  const float src = static_cast<float>(src_len);
  const float dst = static_cast<float>(dst_len);
  // Each step is rounded on its own (the build forbids contraction into fused multiply-add).
  const float centre = static_cast<float>(index) + 0.5f;
  const float scaled = centre * src;
  float pos = scaled / dst - 0.5f;
  pos = std::min(src - 1.0f, std::max(0.0f, pos));
  const uint64_t i0 = saturating_u64(std::floor(pos));
  const uint64_t i1 = std::min(i0 + 1, src_len - 1);
  return {i0, i1, pos - static_cast<float>(i0)};
}

std::vector<SampleTap> bilinear_sample_map(uint64_t src_len, uint64_t dst_len, uint64_t first,
                                           uint64_t last) {
  std::vector<SampleTap> taps;
  if (last > first) taps.reserve(last - first);
  for (uint64_t i = first; i < last; ++i) taps.push_back(bilinear_tap(src_len, dst_len, i));
  return taps;
}

}  // namespace alphacut
