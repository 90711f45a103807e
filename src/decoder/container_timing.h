// Reads the first video track's media timescale, duration and display rotation straight from the
// boxes of an MP4/MOV/M4V file. Best effort: callers drop its errors and go on without hints.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>

#include "base/error.h"
#include "base/unique_fd.h"
#include "frame/frame_times.h"
#include "frame/media_timestamp.h"
#include "frame/video_rotation.h"

namespace alphacut {

// What the boxes say about the first video track; every field may be absent.
struct ContainerTiming {
  std::optional<MediaTimestamp> duration;  // ticks on the media timescale
  std::optional<uint32_t> timescale;       // from mdhd, non-zero when present
  std::optional<VideoRotation> rotation;   // from the track header's display matrix
};

// One box as the walker sees it; after reading it the file is at the payload start.
struct Mp4BoxHeader {
  uint64_t end = 0;  // absolute offset of the first byte after the box
  std::array<uint8_t, 4> box_type{};
};

// A file opened read-only for box reading, closed exactly once when destroyed. Read and seek
// failures carry the OS error; reads are exact and retried when interrupted.
class BoxFile {
 public:
  // Opens `path` read-only; the error is the OS error alone.
  static Result<BoxFile> open(const std::string& path);

  // Length from the file's metadata.
  Result<uint64_t> length() const;
  // Current position.
  Result<uint64_t> position() const;
  // Fills `out` completely, or fails (OS error, or the file ended early).
  Status read_exact(std::span<uint8_t> out);
  // Moves to an absolute offset.
  Status seek_to(uint64_t offset);
  // Moves `delta` bytes forward from the current position.
  Status skip(uint64_t delta);

 private:
  explicit BoxFile(UniqueFd fd) : fd_(std::move(fd)) {}
  UniqueFd fd_;
};

// Reads the header of the next box of a container that ends at `limit` (absolute). Returns
// nullopt when fewer than 8 bytes remain before `limit`; fails for a size that is below the header
// length or runs past `limit`.
Result<std::optional<Mp4BoxHeader>> read_box_header(BoxFile& file, uint64_t limit);

// The quarter turn a track header's display matrix describes (raw 16.16 values, compared
// exactly); fails for anything but the four right-angle rotations.
Result<VideoRotation> rotation_from_matrix(int32_t a, int32_t b, int32_t c, int32_t d);

// Opens `path`, walks its boxes up to the first "moov" and returns what its first track with
// handler "vide" says. A file without such a track gives all fields absent. The file is closed on
// every path.
Result<ContainerTiming> read_container_timing(const std::string& path);

// The first video track's frame times from its sample table (decoding times plus composition
// offsets, sorted), on its media timescale; edit lists are not applied, so only the distances
// between frames are meaningful. Fails when the file cannot be read, states no samples, or states
// more than `kMaxTableFrames`.
inline constexpr uint64_t kMaxTableFrames = uint64_t{1} << 24;
Result<FrameTimes> read_frame_times(const std::string& path);

}  // namespace alphacut
