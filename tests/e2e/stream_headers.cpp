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

// An EBML element's place in a WebM file's bytes.
struct Element {
  uint64_t id = 0;
  size_t start = 0, payload = 0, end = 0;
};

// A variable-length number at `at`: its value (with the length marker kept for IDs) and length.
std::optional<std::pair<uint64_t, size_t>> vint(std::string_view file, size_t at,
                                                bool keep_marker) {
  if (at >= file.size()) return std::nullopt;
  const auto first = static_cast<uint8_t>(file[at]);
  size_t length = 1;
  while (length <= 8 && (first & (0x80u >> (length - 1))) == 0) ++length;
  if (length > 8 || file.size() - at < length) return std::nullopt;
  uint64_t value = keep_marker ? first : first & (0xFFu >> length);
  for (size_t i = 1; i < length; ++i) value = value << 8 | static_cast<uint8_t>(file[at + i]);
  return std::pair{value, length};
}

// The elements directly inside [from, to); an unknown size (all ones) runs to `to`.
std::vector<Element> elements(std::string_view file, size_t from, size_t to) {
  std::vector<Element> found;
  while (from < to) {
    const auto id = vint(file, from, true);
    if (!id) break;
    const auto size = vint(file, from + id->second, false);
    if (!size) break;
    const size_t payload = from + id->second + size->second;
    const bool unknown = size->first == (uint64_t{1} << (7 * size->second)) - 1;
    if (payload > to || (!unknown && size->first > to - payload)) break;
    const size_t end = unknown ? to : payload + size->first;
    found.push_back({id->first, from, payload, end});
    from = end;
  }
  return found;
}

constexpr uint64_t kSegment = 0x18538067, kTracks = 0x1654AE6B, kTrackEntry = 0xAE,
                   kTrackType = 0x83, kTrackUid = 0x73C5;

// The video TrackEntry of a WebM file, its random TrackUID zeroed.
std::string webm_video_track(std::string_view file) {
  for (const Element& segment : elements(file, 0, file.size())) {
    if (segment.id != kSegment) continue;
    for (const Element& tracks : elements(file, segment.payload, segment.end)) {
      if (tracks.id != kTracks) continue;
      for (const Element& entry : elements(file, tracks.payload, tracks.end)) {
        if (entry.id != kTrackEntry) continue;
        std::string bytes(file.substr(entry.start, entry.end - entry.start));
        bool video = false;
        for (const Element& field : elements(file, entry.payload, entry.end)) {
          const size_t at = field.payload - entry.start, length = field.end - field.payload;
          if (field.id == kTrackType) video = length == 1 && file[field.payload] == 1;
          if (field.id == kTrackUid) bytes.replace(at, length, length, '\0');
        }
        if (video) return bytes;
      }
    }
  }
  return "";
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
  if (path.extension() == ".webm") return webm_video_track(file);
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
