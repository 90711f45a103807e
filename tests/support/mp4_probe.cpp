/*
 * Runs ffprobe through the shell and turns its flat key=value text into a stream description,
 * packet times and decoded picture types. The lines are first gathered into maps by index and
 * converted only afterwards, because ticks need the stream's time base, wherever its line appears.
 * A command that cannot start or exits with a non-zero status yields nothing rather than a partial
 * result.
 */
#include "mp4_probe.h"

#include <cstdio>
#include <memory>
#include <sstream>

namespace alphacut::testing_support {
namespace {

struct PipeCloser {
  void operator()(FILE* pipe) const { pclose(pipe); }
};

std::optional<std::string> run(const std::string& command) {
  std::unique_ptr<FILE, PipeCloser> pipe(popen(command.c_str(), "r"));
  if (!pipe) return std::nullopt;
  std::string out;
  char chunk[4096];
  size_t n;
  while ((n = fread(chunk, 1, sizeof chunk, pipe.get())) > 0) out.append(chunk, n);
  // Closing by hand gives the exit status; release() comes first, or the deleter would close the
  // pipe a second time.
  if (pclose(pipe.release()) != 0) return std::nullopt;
  return out;
}

std::string unquote(std::string value) {
  if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
    return value.substr(1, value.size() - 2);
  }
  return value;
}

// Stream ticks to 100-ns units; the written time base is expected to make this exact.
int64_t to_units(int64_t ticks, int64_t num, int64_t den) {
  // The 128-bit product keeps large tick counts from overflowing before the division, which
  // truncates: 512 ticks of 1/12800 s give 400000 units.
  return static_cast<int64_t>((__int128{ticks} * num * 10'000'000) / den);
}

}  // namespace

std::optional<ProbedVideo> probe_mp4(const std::string& path) {
  const auto text =
      run("ffprobe -v error -select_streams v:0 -show_entries "
          "stream=codec_name,profile,width,height,pix_fmt,color_range,color_space,has_b_frames,"
          "time_base,duration_ts,nb_frames:packet=pts,duration,flags:frame=pict_type -of flat '" +
          path + "' 2>/dev/null");
  if (!text) return std::nullopt;
  ProbedVideo video;
  // Integer keys put packet 10 after packet 9, so walking the maps follows ffprobe's numbering;
  // gaps in the indices do no harm.
  std::map<int, std::map<std::string, std::string>> packets;
  std::map<int, std::string> frames;
  std::istringstream lines(*text);
  for (std::string line; std::getline(lines, line);) {
    const size_t eq = line.find('=');
    if (eq == std::string::npos) continue;
    const std::string key = line.substr(0, eq), value = unquote(line.substr(eq + 1));
    int index = 0;
    char field[64] = {};
    if (std::sscanf(key.c_str(), "streams.stream.0.%63s", field) == 1) {
      video.stream[field] = value;
    } else if (std::sscanf(key.c_str(), "packets_and_frames.packet.%d.%63s", &index, field) == 2) {
      packets[index][field] = value;
    } else if (std::sscanf(key.c_str(), "packets_and_frames.frame.%d.%63s", &index, field) == 2) {
      frames[index] = value;
    }
  }
  int64_t num = 1, den = 1;
  std::sscanf(video.stream["time_base"].c_str(), "%ld/%ld", &num, &den);
  for (auto& [index, fields] : packets) {
    video.packets.push_back({to_units(std::stoll(fields["pts"]), num, den),
                             to_units(std::stoll(fields["duration"]), num, den),
                             fields["flags"].find('K') != std::string::npos});
  }
  // FFmpeg's reader loses the last sample's duration behind the edit that places a stream
  // starting after zero; the stream's stored media duration still gives it exactly.
  if (!video.packets.empty() && video.packets.front().pts > 0 &&
      video.stream.count("duration_ts") != 0) {
    // Three packets at 400000, 800000 and 1200000 with 1200000 units of media: the last gets
    // 400000 + 1200000 - 1200000 = 400000.
    const int64_t media = to_units(std::stoll(video.stream["duration_ts"]), num, den);
    video.packets.back().duration = video.packets.front().pts + media - video.packets.back().pts;
  }
  for (auto& [index, type] : frames) video.picture_types.push_back(type);
  return video;
}

}  // namespace alphacut::testing_support
