// Shared pieces of the encoder tests: output paths under the fixture directory and mask frames.
#pragma once

#include <filesystem>
#include <string>

#include "frame/video_frame.h"

namespace alphacut::testing_support {

// A path in a fresh per-suite directory, with nothing at it yet.
inline std::string output_path(const std::string& name) {
  const std::filesystem::path dir = std::filesystem::path(ALPHACUT_FIXTURE_DIR) / "encoder";
  std::filesystem::create_directories(dir);
  const auto path = dir / name;
  std::filesystem::remove_all(path);
  return path.string();
}

// A tightly packed mask frame: every pixel grey at `level`, alpha 255.
inline VideoFrame mask_frame(int64_t ticks, int32_t timescale, uint8_t level = 128,
                             uint32_t width = 64, uint32_t height = 48) {
  std::vector<uint8_t> bytes(size_t{width} * height * 4, level);
  for (size_t i = 3; i < bytes.size(); i += 4) bytes[i] = 255;
  return VideoFrame::new_bgra(width, height, width * 4,
                              MediaTimestamp::create(ticks, timescale).value(), std::move(bytes))
      .value();
}

}  // namespace alphacut::testing_support
