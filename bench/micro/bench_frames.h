// Deterministic frame-sized inputs for the micro-benchmarks.
#pragma once

#include <cstdint>
#include <random>
#include <vector>

#include "frame/media_timestamp.h"

namespace alphacut::bench {

constexpr uint32_t kWidth = 1920;
constexpr uint32_t kHeight = 1080;

inline MediaTimestamp stamp() {
  return MediaTimestamp::create(1001, 30000).value();
}

// Random bytes: no run of equal values for the compiler or the branch predictor to exploit.
inline std::vector<uint8_t> noise_bytes(size_t count, uint32_t seed = 1) {
  std::mt19937 rng(seed);
  std::vector<uint8_t> bytes(count);
  for (auto& b : bytes) b = static_cast<uint8_t>(rng());
  return bytes;
}

}  // namespace alphacut::bench
