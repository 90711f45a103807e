#include "stream_headers.h"

#include <cstdint>
#include <optional>
#include <sstream>
#include <string_view>

namespace alphacut::e2e {
namespace {

// A box's place in the file's bytes: from its header to its end, payload after the header.
struct Box {
  std::string_view type;
  size_t start = 0, payload = 0, end = 0;
};

uint64_t big_endian(std::string_view bytes, size_t at, size_t count) {
  uint64_t value = 0;
  for (size_t i = 0; i < count; ++i) value = value << 8 | static_cast<uint8_t>(bytes[at + i]);
  return value;
}

// The boxes directly inside [from, to); stops at the first box that does not fit.
std::vector<Box> children(std::string_view file, size_t from, size_t to) {
  std::vector<Box> boxes;
  while (to - from >= 8) {
    uint64_t size = big_endian(file, from, 4);
    size_t header = 8;
    if (size == 1 && to - from >= 16) {
      size = big_endian(file, from + 8, 8);
      header = 16;
    } else if (size == 0) {
      size = to - from;
    }
    if (size < header || size > to - from) break;
    boxes.push_back({file.substr(from + 4, 4), from, from + header, from + size});
    from += size;
  }
  return boxes;
}

std::optional<Box> child(std::string_view file, const Box& parent, std::string_view type) {
  for (const Box& box : children(file, parent.payload, parent.end))
    if (box.type == type) return box;
  return std::nullopt;
}

// The box at `path` below `parent`, one type per level.
std::optional<Box> descend(std::string_view file, Box parent,
                           std::initializer_list<std::string_view> path) {
  for (std::string_view type : path) {
    const auto next = child(file, parent, type);
    if (!next) return std::nullopt;
    parent = *next;
  }
  return parent;
}

// Zeroes the measured rates of the bit rate box (buffer size, maximum, average) inside `entry`.
void clear_measured_rates(std::string& entry) {
  const size_t at = entry.find("btrt");
  if (at == std::string::npos || at + 16 > entry.size()) return;
  const size_t maximum = at + 8, average = at + 12;
  if (entry.compare(maximum, 4, entry, average, 4) == 0) entry.replace(maximum, 4, 4, '\0');
  entry.replace(average, 4, 4, '\0');
}

}  // namespace

std::string stream_headers(const fs::path& path, const fs::path& scratch) {
  const Outcome o =
      run_process({"ffprobe", "-v", "error", "-select_streams", "v:0", "-show_streams",
                   "-show_data", "-of", "default=nw=1", path.string()},
                  scratch, scratch);
  if (o.exit_code != 0) return "";
  std::istringstream lines(o.out);
  std::string kept;
  for (std::string line; std::getline(lines, line);) {
    if (!line.starts_with("bit_rate=")) kept += line + "\n";
  }
  return kept;
}

std::string sample_description(const fs::path& path) {
  const std::string bytes = read_file(path);
  const std::string_view file = bytes;
  const Box whole{"", 0, 0, file.size()};
  const auto movie = child(file, whole, "moov");
  if (!movie) return "";
  for (const Box& track : children(file, movie->payload, movie->end)) {
    if (track.type != "trak") continue;
    const auto handler = descend(file, track, {"mdia", "hdlr"});
    // Version and flags, a predefined word, then the handler type.
    if (!handler || handler->end - handler->payload < 12 ||
        file.substr(handler->payload + 8, 4) != "vide") {
      continue;
    }
    const auto description = descend(file, track, {"mdia", "minf", "stbl", "stsd"});
    if (!description) return "";
    std::string entry(file.substr(description->start, description->end - description->start));
    clear_measured_rates(entry);
    return entry;
  }
  return "";
}

std::vector<std::string> picture_hashes(const fs::path& path, const fs::path& scratch) {
  std::vector<std::string> argv = {"ffmpeg", "-nostdin", "-v", "error"};
  if (path.extension() == ".webm") argv.insert(argv.end(), {"-c:v", "libvpx-vp9"});
  argv.insert(argv.end(), {"-i", path.string(), "-map", "0:v:0", "-fps_mode", "passthrough", "-f",
                           "framemd5", "-"});
  const Outcome o = run_process(argv, scratch, scratch);
  if (o.exit_code != 0) return {};
  // "stream, dts, pts, duration, size, hash": the last field, on every line but the comments.
  std::vector<std::string> hashes;
  std::istringstream lines(o.out);
  for (std::string line; std::getline(lines, line);) {
    if (line.empty() || line.starts_with("#")) continue;
    const size_t comma = line.rfind(',');
    const size_t hash = line.find_first_not_of(' ', comma + 1);
    if (comma == std::string::npos || hash == std::string::npos) return {};
    hashes.push_back(line.substr(hash));
  }
  return hashes;
}

}  // namespace alphacut::e2e
