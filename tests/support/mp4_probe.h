// Reads back a written MP4 with ffprobe: stream description, packets and decoded frame types.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace alphacut::testing_support {

struct ProbedPacket {
  int64_t pts;       // 100-ns units
  int64_t duration;  // 100-ns units
  bool key;
};

struct ProbedVideo {
  std::map<std::string, std::string> stream;  // codec_name, width, color_range, ...
  std::vector<ProbedPacket> packets;
  std::vector<std::string> picture_types;  // of the decoded frames, in order
};

// The first video stream of `path`, or nothing when ffprobe cannot read the file as a whole.
std::optional<ProbedVideo> probe_mp4(const std::string& path);

}  // namespace alphacut::testing_support
