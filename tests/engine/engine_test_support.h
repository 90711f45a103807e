// Helpers for the engine tests: generated test models and frames with known pixels.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "frame/media_timestamp.h"
#include "frame/sample_map.h"
#include "frame/video_frame.h"

namespace alphacut::testing {

// Path of the generated model KIND. The ctest fixture writes them all before the tests run; a test
// started by hand generates them on first use.
inline std::string test_model(const std::string& kind) {
  const std::filesystem::path dir = std::filesystem::path(ALPHACUT_FIXTURE_DIR) / "engine_models";
  const std::filesystem::path path = dir / (kind + ".onnx");
  if (!std::filesystem::exists(path)) {
    const std::string command = std::string("\"") + ALPHACUT_PYTHON3 + "\" \"" +
                                ALPHACUT_SOURCE_DIR + "/tools/models/rvm_models.py\" all \"" +
                                dir.string() + "\"";
    EXPECT_EQ(std::system(command.c_str()), 0) << command;
  }
  return path.string();
}

inline MediaTimestamp test_timestamp(int64_t ticks = 3003, int32_t timescale = 30000) {
  return MediaTimestamp::create(ticks, timescale).value();
}

// A width x height frame whose pixel (x, y) is pixel(x, y) = {B, G, R, A}; rows padded by
// `padding` bytes.
inline VideoFrame make_frame(uint32_t width, uint32_t height,
                             const std::function<std::array<uint8_t, 4>(uint32_t, uint32_t)>& pixel,
                             uint32_t padding = 0, MediaTimestamp timestamp = test_timestamp()) {
  const uint32_t stride = width * 4 + padding;
  std::vector<uint8_t> data(size_t{stride} * height, 0xEE);
  for (uint32_t y = 0; y < height; ++y) {
    for (uint32_t x = 0; x < width; ++x) {
      const auto p = pixel(x, y);
      std::copy(p.begin(), p.end(), data.begin() + size_t{y} * stride + size_t{x} * 4);
    }
  }
  return VideoFrame::new_bgra(width, height, stride, timestamp, std::move(data)).value();
}

// A frame of one colour.
inline VideoFrame solid_frame(uint32_t width, uint32_t height, std::array<uint8_t, 4> bgra) {
  return make_frame(width, height, [bgra](uint32_t, uint32_t) { return bgra; });
}

// Deterministic varied pixels (a small LCG over x and y), so neighbouring samples differ.
inline VideoFrame noise_frame(uint32_t width, uint32_t height, uint32_t seed = 1,
                              uint32_t padding = 0) {
  return make_frame(
      width, height,
      [seed](uint32_t x, uint32_t y) {
        uint32_t s = (x * 73856093u) ^ (y * 19349663u) ^ (seed * 83492791u);
        s = s * 1664525u + 1013904223u;
        return std::array<uint8_t, 4>{static_cast<uint8_t>(s >> 8), static_cast<uint8_t>(s >> 16),
                                      static_cast<uint8_t>(s >> 24), static_cast<uint8_t>(s)};
      },
      padding);
}

// The level of mask pixel (x, y), checking that the mask is a gray frame.
inline uint8_t mask_level(const VideoFrame& mask, uint32_t x, uint32_t y) {
  EXPECT_EQ(mask.layout(), PixelLayout::Gray);
  return mask.data()[size_t{y} * mask.bytes_per_row() + x];
}

// The mask level written out step by step, as a slow reference for the vectorised code.
inline uint8_t reference_level(float v) {
  const float c = std::min(1.0f, std::max(0.0f, v));
  const float s = c * 255.0f;
  return static_cast<uint8_t>(std::clamp(std::roundf(s), 0.0f, 255.0f));
}

// Reference mask of an f32 alpha plane: one tap computation per pixel, no caching.
inline std::vector<uint8_t> reference_mask(const std::vector<float>& alpha, uint64_t h, uint64_t w,
                                           uint32_t width, uint32_t height) {
  std::vector<uint8_t> levels;
  for (uint32_t y = 0; y < height; ++y) {
    const SampleTap ty = bilinear_tap(h, height, y);
    for (uint32_t x = 0; x < width; ++x) {
      const SampleTap tx = bilinear_tap(w, width, x);
      const float a00 = alpha[ty.i0 * w + tx.i0], a01 = alpha[ty.i0 * w + tx.i1];
      const float a10 = alpha[ty.i1 * w + tx.i0], a11 = alpha[ty.i1 * w + tx.i1];
      const float top = (a01 - a00) * tx.frac + a00;
      const float bottom = (a11 - a10) * tx.frac + a10;
      levels.push_back(reference_level((bottom - top) * ty.frac + top));
    }
  }
  return levels;
}

inline std::vector<uint8_t> levels_of(const VideoFrame& mask) {
  std::vector<uint8_t> levels;
  for (uint32_t y = 0; y < mask.height(); ++y) {
    for (uint32_t x = 0; x < mask.width(); ++x) levels.push_back(mask_level(mask, x, y));
  }
  return levels;
}

}  // namespace alphacut::testing
