// The bilinear sample map: for each destination index, two source indices and a weight, with
// half-pixel-centre mapping in single precision. Shared by the decoder's resize and the mask
// upscale.
#pragma once

#include <cstdint>
#include <vector>

namespace alphacut {

struct SampleTap {
  uint64_t i0;
  uint64_t i1;
  float frac;
  friend bool operator==(const SampleTap&, const SampleTap&) = default;
};

// One tap per destination index in [first, last), in order. A source or destination length below 2
// gives (0, 0, 0.0) for every index.
std::vector<SampleTap> bilinear_sample_map(uint64_t src_len, uint64_t dst_len, uint64_t first,
                                           uint64_t last);

// The tap of one destination index (the map's formula, exposed for tests and reference kernels).
SampleTap bilinear_tap(uint64_t src_len, uint64_t dst_len, uint64_t index);

}  // namespace alphacut
