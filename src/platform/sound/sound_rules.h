// The plain data the cutout file and its sound share: the container, which sound it takes, and the
// part of the input's sound it holds.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "base/path_extension.h"

namespace alphacut::platform {

// The file's rules besides the pictures: its container and which sound it takes.
struct CutoutFileRules {
  MediaContainer container =
      MediaContainer::QuickTime;          // QuickTime or WebM (cutout), MP4 (composite)
  std::vector<std::string> audio_codecs;  // codec names (FFmpeg's) of sound tracks it can hold
  std::string audio_rule;                 // why another codec is not copied, for the note
  // Another codec is encoded again with this encoder (FFmpeg's name) at this many bits per second
  // for each stereo pair; with no encoder it is left out.
  std::string audio_encoder;
  int64_t audio_bits_per_pair = 0;
  std::vector<std::pair<std::string, std::string>> file_options;  // the container's own options
};

// The part of the input's sound a file takes, on the input's clock in 100-ns units: the sound at
// `from` is written at the file's time zero, and nothing from `until` on is written.
struct SoundWindow {
  int64_t from = 0;
  int64_t until = INT64_MAX;
};

}  // namespace alphacut::platform
