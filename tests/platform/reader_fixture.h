// Shared helpers for tests that read the clips tools/fixtures/make_decoder_clips.sh makes.
#pragma once

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace alphacut::testing {

// Path of a clip made by the decoder_clips fixture.
inline std::string clip(const std::string& name) {
  return std::string(ALPHACUT_FIXTURE_DIR) + "/decoder/" + name;
}

inline std::vector<unsigned char> file_bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

}  // namespace alphacut::testing
