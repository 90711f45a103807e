/*
 * Finds the first video track of an MP4-style file by descending through its nested boxes, and
 * turns that track's header and sample table into timing hints or a sorted list of frame times.
 * The open file's position is the state the helpers share: reading a box header leaves it at the
 * payload, a handler may then move it, and the sibling walk seeks to the box's absolute end before
 * going on. Facts gather in one TrackState per track, which is kept when its handler type says
 * video. The hint path stops there, while the frame path seeks back to the remembered table
 * offsets and reads the tables a second time.
 */
#include "decoder/container_timing.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>

#include "base/checked.h"
#include "base/text.h"

namespace alphacut {
namespace {

using BoxType = std::array<uint8_t, 4>;

// Taking an array of exactly five characters makes the compiler reject any literal that is not
// four letters plus the terminator.
constexpr BoxType box_type(const char (&name)[5]) {
  return {static_cast<uint8_t>(name[0]), static_cast<uint8_t>(name[1]),
          static_cast<uint8_t>(name[2]), static_cast<uint8_t>(name[3])};
}

constexpr BoxType kMoov = box_type("moov");
constexpr BoxType kTrak = box_type("trak");
constexpr BoxType kTkhd = box_type("tkhd");
constexpr BoxType kMdia = box_type("mdia");
constexpr BoxType kHdlr = box_type("hdlr");
constexpr BoxType kMdhd = box_type("mdhd");
constexpr BoxType kMinf = box_type("minf");
constexpr BoxType kStbl = box_type("stbl");
constexpr BoxType kStts = box_type("stts");
constexpr BoxType kCtts = box_type("ctts");
constexpr BoxType kMvex = box_type("mvex");
constexpr BoxType kUuid = box_type("uuid");
// This is a handler type found inside an hdlr payload, not the type of a box, though both are
// four-character codes.
constexpr BoxType kVide = box_type("vide");

// 1.0 and -1.0 in 16.16 fixed point: 65536 and -65536. The second is written as its bit pattern
// and cast, to match how matrix values are cast from the file.
constexpr int32_t kOne = 0x00010000;
constexpr int32_t kMinusOne = static_cast<int32_t>(0xFFFF0000u);

// stts entries are read this many at a time, never all at once from the declared count.
constexpr size_t kSttsChunkEntries = 512;

// Reads a big-endian value; bytes 00 00 02 58 give 600. Each byte is widened to unsigned before
// the shift, since a byte of 0x80 or more moved up 24 bits would not fit a signed int.
uint32_t be32(const uint8_t* p) {
  return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | uint32_t{p[3]};
}

uint64_t be64(const uint8_t* p) {
  return uint64_t{be32(p)} << 32 | be32(p + 4);
}

Error invalid_box_size() {
  return Error("invalid MP4 box size while reading timestamps");
}

// Whether a walker goes on with the next sibling or stops the whole walk.
enum class Flow { Continue, Stop };

// What one "trak" has told so far.
struct TrackState {
  // Stays empty until an hdlr box is read, and an empty handler compares unequal to "vide", so a
  // track without one is passed over.
  std::optional<BoxType> handler;
  std::optional<VideoRotation> rotation;
  std::optional<uint32_t> timescale;
  std::optional<uint64_t> mdhd_duration;
  // Sum of sample_count times delta over the stts entries, in media timescale ticks. It stands in
  // for the duration when mdhd gives none.
  uint64_t stts_total = 0;
  uint64_t stts_samples = 0;
  // True only when the last stts read came to a non-zero total, so a table whose deltas are all
  // zero counts as no table.
  bool has_stts = false;
  // Where the sample table's time boxes' payloads begin, for reading every frame's time.
  std::optional<uint64_t> stts_at;
  std::optional<uint64_t> ctts_at;
};

// Walks the boxes of a container that ends at `end`: `handle` sees each box, then the walk seeks
// past it (failing with `skip_message`) unless the handler stopped the walk.
template <typename Handler>
Result<Flow> walk_children(BoxFile& file, uint64_t end, const char* skip_message,
                           Handler&& handle) {
  // The file must be at the start of a child box on entry. The loop always ends, because
  // read_box_header rejects a size smaller than the header and so each round moves forward.
  // Running out of boxes gives Continue, which lets an enclosing walk proceed to its own next
  // sibling.
  for (;;) {
    const std::optional<Mp4BoxHeader> box = AC_TRY(read_box_header(file, end));
    if (!box) return Flow::Continue;
    const Flow flow = AC_TRY(handle(*box));
    // Stopping skips the seek, so the file stays where the handler left it. find_moov's callers
    // depend on this to start reading at the moov payload.
    if (flow == Flow::Stop) return Flow::Stop;
    // The seek is absolute, so a handler may read none, part or all of the payload without
    // upsetting the walk.
    AC_TRY_CONTEXT(file.seek_to(box->end), skip_message);
  }
}

// Payload start and the bytes it has before the box ends.
struct Payload {
  uint64_t start;
  uint64_t avail;
};

// Must be called straight after the box header was read, while the position is still the payload
// start; bytes consumed earlier would shift every offset the callers compute from it.
Result<Payload> payload_of(BoxFile& file, const Mp4BoxHeader& box, const std::string& name) {
  const uint64_t start =
      AC_TRY_CONTEXT(file.position(), "failed to read MP4 " + name + " position");
  return Payload{start, box.end > start ? box.end - start : 0};
}

// Takes the display matrix and ignores the other fields. Unlike a strange matrix, an empty box, a
// version above 1 or a box too short for the matrix is an error.
Status read_tkhd(BoxFile& file, const Mp4BoxHeader& box, TrackState& track) {
  const Payload payload = AC_TRY(payload_of(file, box, "tkhd"));
  if (payload.avail == 0) return fail("MP4 tkhd box was empty");
  uint8_t version = 0;
  AC_TRY_CONTEXT(file.read_exact({&version, 1}), "failed to read MP4 tkhd version");
  if (version > 1) return fail("unsupported MP4 tkhd version " + std::to_string(version));
  // Version 1 stores the creation time, modification time and duration in 8 bytes instead of 4,
  // which moves the matrix 12 bytes on. The payload must therefore hold at least 76 bytes in
  // version 0 and 88 in version 1.
  const uint64_t matrix_offset = version == 0 ? 40 : 52;
  if (payload.avail < matrix_offset + 36) {
    return fail("MP4 tkhd box was too short for display matrix");
  }
  AC_TRY_CONTEXT(file.seek_to(payload.start + matrix_offset),
                 "failed to seek to MP4 tkhd display matrix");
  std::array<uint8_t, 36> matrix{};
  AC_TRY_CONTEXT(file.read_exact(matrix), "failed to read MP4 tkhd display matrix");
  // The matrix is nine 32-bit values stored row by row, three to a row. Byte offsets 0, 4, 12 and
  // 16 pick the upper-left two by two part; offset 8 is the third column and is left out, as is
  // the translation in the last row.
  auto rotation = rotation_from_matrix(
      static_cast<int32_t>(be32(&matrix[0])), static_cast<int32_t>(be32(&matrix[4])),
      static_cast<int32_t>(be32(&matrix[12])), static_cast<int32_t>(be32(&matrix[16])));
  // A matrix that is no right angle is only a missing hint, not a broken file.
  track.rotation.reset();
  // The value is copied out before the result is moved into drop_hint_error on the next line; the
  // order matters.
  if (rotation) track.rotation = *rotation;
  drop_hint_error(std::move(rotation));
  return {};
}

Status read_hdlr(BoxFile& file, const Mp4BoxHeader& box, TrackState& track) {
  const Payload payload = AC_TRY(payload_of(file, box, "hdlr"));
  std::array<uint8_t, 16> bytes{};
  // Reads no more than the box holds, so a short box cannot pull in bytes of its sibling. Its
  // length is judged after the read, which means an I/O failure is reported ahead of a box that is
  // too short.
  const size_t count = static_cast<size_t>(std::min<uint64_t>(payload.avail, bytes.size()));
  AC_TRY_CONTEXT(file.read_exact(std::span(bytes).first(count)), "failed to read MP4 hdlr payload");
  if (payload.avail < 12) return fail("MP4 hdlr box was too short for handler type");
  // The handler type follows 4 bytes of version and flags and 4 further bytes, hence offsets 8 to
  // 11.
  track.handler = BoxType{bytes[8], bytes[9], bytes[10], bytes[11]};
  return {};
}

// Sets the timescale and, when the box states one, the duration. Both are cleared first, so a
// later mdhd replaces an earlier one entirely instead of mixing with it.
Status read_mdhd(BoxFile& file, const Mp4BoxHeader& box, TrackState& track) {
  const Payload payload = AC_TRY(payload_of(file, box, "mdhd"));
  std::array<uint8_t, 32> bytes{};
  const size_t count = static_cast<size_t>(std::min<uint64_t>(payload.avail, bytes.size()));
  AC_TRY_CONTEXT(file.read_exact(std::span(bytes).first(count)), "failed to read MP4 mdhd payload");
  if (payload.avail == 0) return fail("MP4 mdhd box was empty");
  track.timescale.reset();
  track.mdhd_duration.reset();
  const uint8_t version = bytes[0];
  // An unknown version leaves both values absent but is not an error, so the rest of the track is
  // still read.
  if (version > 1) return {};
  // Two times of 4 or 8 bytes precede the timescale after the 4 bytes of version and flags: 4 + 2
  // * 4 = 12, or 4 + 2 * 8 = 20. The version 1 duration then ends at byte 32, the size of the
  // buffer.
  const size_t timescale_at = version == 0 ? 12 : 20;
  const size_t duration_at = timescale_at + 4;
  const size_t duration_width = version == 0 ? 4 : 8;
  if (count < timescale_at + 4) return fail("MP4 mdhd box was too short for timescale");
  const uint32_t timescale = be32(&bytes[timescale_at]);
  // A zero timescale cannot measure time, so it is treated as absent, and this happens before the
  // duration's length is checked.
  if (timescale == 0) return {};
  if (count < duration_at + duration_width) {
    return fail("MP4 mdhd box was too short for duration");
  }
  track.timescale = timescale;
  const uint64_t duration = version == 0 ? be32(&bytes[duration_at]) : be64(&bytes[duration_at]);
  // All ones is the format's mark for an unknown duration. That and zero both leave mdhd_duration
  // empty, which lets timing_from_track fall back to the stts total.
  const uint64_t unknown = version == 0 ? UINT32_MAX : UINT64_MAX;
  if (duration != 0 && duration != unknown) track.mdhd_duration = duration;
  return {};
}

// Adds up the table without storing it. Entries (100, 1001) and (1, 2002) give 101 samples and 100
// * 1001 + 2002 = 102102 ticks.
Status read_stts(BoxFile& file, const Mp4BoxHeader& box, TrackState& track) {
  const Payload payload = AC_TRY(payload_of(file, box, "stts"));
  if (payload.avail < 8) return fail("MP4 stts box was too short");
  std::array<uint8_t, 8> header{};
  AC_TRY_CONTEXT(file.read_exact(header), "failed to read MP4 stts header");
  const uint32_t entries = be32(&header[4]);
  // The product is taken in 64 bits because a large declared count times 8 would wrap in 32. The
  // subtraction cannot wrap, as at least 8 bytes were required above.
  if (payload.avail - 8 < uint64_t{entries} * 8) {
    return fail("MP4 stts box was too short for entries");
  }
  std::array<uint8_t, kSttsChunkEntries * 8> chunk{};
  uint64_t total = 0;
  uint64_t samples = 0;  // at most 2^32 entries of 2^32 samples: cannot overflow
  for (uint32_t left = entries; left > 0;) {
    // A table of 600 entries is read as 512 and then 88, so memory use does not depend on the
    // count the file declares.
    const size_t count = std::min<size_t>(left, kSttsChunkEntries);
    AC_TRY_CONTEXT(file.read_exact(std::span(chunk).first(count * 8)),
                   "failed to read MP4 stts entry");
    for (size_t i = 0; i < count; ++i) {
      samples += be32(&chunk[i * 8]);  // sample_count
      // One product of two 32-bit values fits 64 bits, but the running sum may not, so only the
      // addition is checked.
      const uint64_t span = uint64_t{be32(&chunk[i * 8])} * be32(&chunk[i * 8 + 4]);
      const auto sum = checked_add(total, span);
      if (!sum) return fail("MP4 stts duration overflowed");
      total = *sum;
    }
    left -= static_cast<uint32_t>(count);
  }
  // The results are stored after the whole table was read, so a failure part way leaves no partial
  // sums in the track.
  track.stts_total = total;
  track.stts_samples = samples;
  track.has_stts = total != 0;
  return {};
}

// Keeps going after each match, since stts and ctts may come in either order. Only the start of
// ctts is noted here; its entries are read later, by read_frame_times.
Result<Flow> walk_stbl(BoxFile& file, const Mp4BoxHeader& stbl, TrackState& track) {
  return walk_children(file, stbl.end, "failed to skip MP4 sample table child box",
                       [&](const Mp4BoxHeader& box) -> Result<Flow> {
                         if (box.box_type == kStts) {
                           // payload_of does not move the file, so read_stts can ask for the same
                           // payload again.
                           track.stts_at = AC_TRY(payload_of(file, box, "stts")).start;
                           AC_TRY(read_stts(file, box, track));
                         }
                         if (box.box_type == kCtts) {
                           track.ctts_at = AC_TRY(payload_of(file, box, "ctts")).start;
                         }
                         return Flow::Continue;
                       });
}

Result<Flow> walk_minf(BoxFile& file, const Mp4BoxHeader& minf, TrackState& track) {
  return walk_children(file, minf.end, "failed to skip MP4 media information child box",
                       [&](const Mp4BoxHeader& box) -> Result<Flow> {
                         if (box.box_type != kStbl) return Flow::Continue;
                         // Without this, a sample table lacking stts would pass for one that has
                         // it because of an earlier table's result.
                         track.has_stts = false;
                         return walk_stbl(file, box, track);
                       });
}

Result<Flow> walk_mdia(BoxFile& file, const Mp4BoxHeader& mdia, TrackState& track) {
  return walk_children(file, mdia.end, "failed to skip MP4 media child box",
                       [&](const Mp4BoxHeader& box) -> Result<Flow> {
                         if (box.box_type == kHdlr) AC_TRY(read_hdlr(file, box, track));
                         if (box.box_type == kMdhd) AC_TRY(read_mdhd(file, box, track));
                         if (box.box_type == kMinf) {
                           track.has_stts = false;
                           return walk_minf(file, box, track);
                         }
                         return Flow::Continue;
                       });
}

// Gathers one track's facts whatever its kind, because the handler type may only turn up after
// other boxes were read. The caller decides whether to keep the result.
Result<TrackState> walk_trak(BoxFile& file, const Mp4BoxHeader& trak) {
  TrackState track;
  AC_TRY(walk_children(file, trak.end, "failed to skip MP4 track child box",
                       [&](const Mp4BoxHeader& box) -> Result<Flow> {
                         if (box.box_type == kTkhd) AC_TRY(read_tkhd(file, box, track));
                         if (box.box_type == kMdia) {
                           // A media box starts the media facts afresh; the header's rotation
                           // stays.
                           const std::optional<VideoRotation> rotation = track.rotation;
                           // Clears the handler, timescale, durations and table offsets together,
                           // so that facts of two media boxes never mix. Rotation is put back
                           // because tkhd is a sibling of mdia and may already have been read.
                           track = TrackState{};
                           track.rotation = rotation;
                           return walk_mdia(file, box, track);
                         }
                         return Flow::Continue;
                       }));
  return track;
}

// Without a timescale only the rotation is returned, since tick counts mean nothing alone.
// Otherwise the mdhd duration is preferred to the stts total: 102102 ticks at timescale 30000 is
// about 3.4 seconds.
ContainerTiming timing_from_track(const TrackState& track) {
  ContainerTiming timing;
  timing.timescale = track.timescale;
  timing.rotation = track.rotation;
  if (!track.timescale) return timing;
  std::optional<uint64_t> duration = track.mdhd_duration;
  if (!duration && track.has_stts) duration = track.stts_total;
  // Values beyond the signed range turn negative in these casts and fail the test below, so the
  // duration is left absent. The timescale set above is kept even then.
  const auto ticks = static_cast<int64_t>(duration.value_or(0));
  const auto timescale = static_cast<int32_t>(*track.timescale);
  if (ticks > 0 && timescale >= 0) {
    auto stamp = MediaTimestamp::create(ticks, timescale);
    if (stamp) timing.duration = *stamp;
    drop_hint_error(std::move(stamp));
  }
  return timing;
}

// Expects the file at the moov payload. Tracks are read in file order up to the first video one,
// so an error in an earlier track, even an audio one, ends the search with that error, while
// tracks after the match are not looked at.
Result<std::optional<TrackState>> find_video_track(BoxFile& file, const Mp4BoxHeader& moov) {
  std::optional<TrackState> found;
  AC_TRY(walk_children(file, moov.end, "failed to skip MP4 track box",
                       [&](const Mp4BoxHeader& box) -> Result<Flow> {
                         if (box.box_type != kTrak) return Flow::Continue;
                         const TrackState track = AC_TRY(walk_trak(file, box));
                         if (track.handler != kVide) return Flow::Continue;
                         found = track;
                         return Flow::Stop;
                       }));
  return found;
}

// Whether the movie box announces movie fragments (an mvex box), where a fragmented file lists
// its frames instead of the sample table.
Result<bool> announces_fragments(BoxFile& file, uint64_t payload_at, const Mp4BoxHeader& moov) {
  // The track search has already moved the file into or past the tracks, so the walk over moov's
  // children has to start again from the remembered payload offset.
  AC_TRY_CONTEXT(file.seek_to(payload_at), "failed to seek to the MP4 moov box");
  const Flow flow = AC_TRY(walk_children(
      file, moov.end, "failed to skip MP4 movie box", [](const Mp4BoxHeader& box) -> Result<Flow> {
        return box.box_type == kMvex ? Flow::Stop : Flow::Continue;
      }));
  // Stop can only come from the handler meeting mvex, so it doubles as the answer.
  return flow == Flow::Stop;
}

Result<ContainerTiming> walk_moov(BoxFile& file, const Mp4BoxHeader& moov) {
  ContainerTiming timing;
  const std::optional<TrackState> track = AC_TRY(find_video_track(file, moov));
  if (track) timing = timing_from_track(*track);
  return timing;
}

}  // namespace

// Retries when a signal interrupts the open; any other failure is returned at once. The descriptor
// goes straight into a UniqueFd, so later error paths need no close of their own.
Result<BoxFile> BoxFile::open(const std::string& path) {
  for (;;) {
    // Non-blocking so that a FIFO cannot stall the open; regular files ignore the flag.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd >= 0) return BoxFile(UniqueFd(fd));
    if (errno != EINTR) return fail(os_error(errno));
  }
}

Result<uint64_t> BoxFile::length() const {
  struct stat info {};
  if (::fstat(fd_.get(), &info) != 0) return fail(os_error(errno));
  return static_cast<uint64_t>(std::max<off_t>(info.st_size, 0));
}

Result<uint64_t> BoxFile::position() const {
  // A seek of zero bytes from the current position reports the offset without changing it. It
  // fails on things that cannot seek, such as a pipe.
  const off_t at = ::lseek(fd_.get(), 0, SEEK_CUR);
  if (at < 0) return fail(os_error(errno));
  return static_cast<uint64_t>(at);
}

// One read may return fewer bytes than asked for, so the loop goes on from `done` until the span
// is full. An empty span succeeds without touching the file, which the readers rely on when a
// payload has no bytes.
Status BoxFile::read_exact(std::span<uint8_t> out) {
  size_t done = 0;
  while (done < out.size()) {
    const ssize_t got = ::read(fd_.get(), out.data() + done, out.size() - done);
    if (got < 0) {
      if (errno == EINTR) continue;
      return fail(os_error(errno));
    }
    if (got == 0) {
      return fail("unexpected end of file after " + std::to_string(done) + " of " +
                  std::to_string(out.size()) + " bytes");
    }
    done += static_cast<size_t>(got);
  }
  return {};
}

Status BoxFile::seek_to(uint64_t offset) {
  // Such an offset would become negative as off_t. An offset beyond the end of the file is
  // accepted here and shows up as an early end at the next read.
  if (offset > static_cast<uint64_t>(INT64_MAX)) return fail(os_error(EOVERFLOW));
  if (::lseek(fd_.get(), static_cast<off_t>(offset), SEEK_SET) < 0) {
    return fail(os_error(errno));
  }
  return {};
}

Status BoxFile::skip(uint64_t delta) {
  if (delta > static_cast<uint64_t>(INT64_MAX)) return fail(os_error(EOVERFLOW));
  if (::lseek(fd_.get(), static_cast<off_t>(delta), SEEK_CUR) < 0) {
    return fail(os_error(errno));
  }
  return {};
}

// Handles the three ways a size is stored. A plain box at offset 100 with size 32 has its payload
// at 108 and ends at 132; the stored size includes the header. On success the file is left at the
// payload, past any 64-bit size or uuid type.
Result<std::optional<Mp4BoxHeader>> read_box_header(BoxFile& file, uint64_t limit) {
  const uint64_t start = AC_TRY_CONTEXT(file.position(), "failed to read MP4 box position");
  const auto after_header = checked_add<uint64_t>(start, 8);
  if (!after_header || *after_header > limit) return std::optional<Mp4BoxHeader>();
  std::array<uint8_t, 8> bytes{};
  AC_TRY_CONTEXT(file.read_exact(bytes), "failed to read MP4 box header");
  const uint32_t size = be32(&bytes[0]);
  Mp4BoxHeader header;
  std::copy_n(bytes.begin() + 4, 4, header.box_type.begin());
  uint64_t box_size = size;
  uint64_t header_length = 8;
  if (size == 0) {
    // Size 0 means the box runs to the end of its container. The subtraction cannot wrap, as the
    // header was just shown to fit before `limit`.
    box_size = limit - start;
  } else if (size == 1) {
    // Size 1 announces that the real size follows as 64 bits, making the header 16 bytes long.
    std::array<uint8_t, 8> large{};
    AC_TRY_CONTEXT(file.read_exact(large), "failed to read MP4 largesize box header");
    box_size = be64(large.data());
    header_length = 16;
  }
  // A uuid box carries a 16-byte extended type after its size fields. Counting it as header makes
  // the payload start behind it and raises the smallest valid size to 24, or 32 with a 64-bit
  // size.
  if (header.box_type == kUuid) {
    AC_TRY_CONTEXT(file.skip(16), "failed to skip MP4 uuid extended type");
    header_length += 16;
  }
  const auto end = checked_add(start, box_size);
  // Tested once the full header length is known. Requiring the end to lie within `limit` keeps a
  // child inside its parent, and requiring the size to cover the header guarantees the walk
  // advances.
  if (!end || *end > limit || box_size < header_length) return fail(invalid_box_size());
  header.end = *end;
  return std::optional<Mp4BoxHeader>(header);
}

// Compares whole 16.16 values, so scaling, mirroring or a rounding difference of one unit is
// rejected. For example, (0, 65536, -65536, 0) is Rotate90, while (0, 65535, -65536, 0) is an
// error.
Result<VideoRotation> rotation_from_matrix(int32_t a, int32_t b, int32_t c, int32_t d) {
  if (a == kOne && b == 0 && c == 0 && d == kOne) return VideoRotation::None;
  if (a == 0 && b == kOne && c == kMinusOne && d == 0) return VideoRotation::Rotate90;
  if (a == kMinusOne && b == 0 && c == 0 && d == kMinusOne) return VideoRotation::Rotate180;
  if (a == 0 && b == kMinusOne && c == kOne && d == 0) return VideoRotation::Rotate270;
  return fail("unsupported MP4 display matrix [" + std::to_string(a) + ", " + std::to_string(b) +
              "; " + std::to_string(c) + ", " + std::to_string(d) +
              "]; expected a right-angle rotation");
}

namespace {

// The file's first movie box, if it has one.
Result<std::optional<Mp4BoxHeader>> find_moov(BoxFile& file, const std::string& path) {
  // The file length serves as the end of the outermost container, so top-level boxes go through
  // the same walk and bounds check as nested ones.
  const uint64_t length = AC_TRY_CONTEXT(file.length(), "failed to stat " + display_text(path));
  std::optional<Mp4BoxHeader> moov;
  AC_TRY(walk_children(file, length, "failed to skip MP4 box",
                       [&](const Mp4BoxHeader& box) -> Result<Flow> {
                         if (box.box_type != kMoov) return Flow::Continue;
                         moov = box;
                         return Flow::Stop;
                       }));
  return moov;
}

Result<BoxFile> open_box_file(const std::string& path) {
  return AC_TRY_CONTEXT(BoxFile::open(path),
                        "failed to open " + display_text(path) + " for MP4 timestamp inspection");
}

}  // namespace

// A file without a moov box is not an error here and gives empty timing, whereas read_frame_times
// fails for it. walk_moov can start at once because find_moov leaves the file at the moov payload.
Result<ContainerTiming> read_container_timing(const std::string& path) {
  BoxFile file = AC_TRY(open_box_file(path));
  const std::optional<Mp4BoxHeader> moov = AC_TRY(find_moov(file, path));
  return moov ? walk_moov(file, *moov) : ContainerTiming{};
}

namespace {

// Reads `entries` 8-byte entries from the file's position, a chunk at a time, handing each
// entry's two 32-bit fields to `take`.
template <typename Take>
Status read_entries(BoxFile& file, uint32_t entries, const char* what, Take&& take) {
  // The file must already be at the first entry, where table_entries leaves it. An error from
  // `take` ends the reading at once and is passed on.
  std::array<uint8_t, kSttsChunkEntries * 8> chunk{};
  for (uint32_t left = entries; left > 0;) {
    const size_t count = std::min<size_t>(left, kSttsChunkEntries);
    AC_TRY_CONTEXT(file.read_exact(std::span(chunk).first(count * 8)), what);
    for (size_t i = 0; i < count; ++i) AC_TRY(take(be32(&chunk[i * 8]), be32(&chunk[i * 8 + 4])));
    left -= static_cast<uint32_t>(count);
  }
  return {};
}

// The entry count of a full box's table, after its version and flags.
Result<uint32_t> table_entries(BoxFile& file, uint64_t payload_at, uint8_t* version) {
  // Seeks to an absolute offset, so the tables can be read in any order. The 8 header bytes are
  // the version, three bytes of flags and the entry count.
  AC_TRY_CONTEXT(file.seek_to(payload_at), "failed to seek to an MP4 sample table");
  std::array<uint8_t, 8> header{};
  AC_TRY_CONTEXT(file.read_exact(header), "failed to read an MP4 sample table header");
  *version = header[0];
  return be32(&header[4]);
}

// Decoding times from the stts box: one per sample, each the sum of the deltas before it.
Status read_decoding_times(BoxFile& file, uint64_t stts_at, std::vector<int64_t>& times) {
  // Entries (3, 100) and (1, 50) give 0, 100, 200 and 300, with 350 as the time a next sample
  // would have. It adds one element per declared sample, so the caller must limit the sample count
  // beforehand.
  uint8_t version = 0;
  const uint32_t entries = AC_TRY(table_entries(file, stts_at, &version));
  int64_t time = 0;
  return read_entries(file, entries, "failed to read MP4 stts entry",
                      [&](uint32_t count, uint32_t delta) -> Status {
                        for (uint32_t i = 0; i < count; ++i) {
                          times.push_back(time);
                          // Tested before the addition because signed overflow is undefined. The
                          // time after the last sample is checked too.
                          if (time > INT64_MAX - int64_t{delta}) {
                            return fail("MP4 stts duration overflowed");
                          }
                          time += delta;
                        }
                        return {};
                      });
}

// Adds the ctts box's composition offsets (signed, as readers take them in either version) to
// the samples they cover; samples past the table keep offset zero.
Status add_composition_offsets(BoxFile& file, uint64_t ctts_at, std::vector<int64_t>& times) {
  uint8_t version = 0;
  const uint32_t entries = AC_TRY(table_entries(file, ctts_at, &version));
  // Lives outside the callback so that each entry carries on at the sample where the one before it
  // ended.
  size_t sample = 0;
  return read_entries(file, entries, "failed to read MP4 ctts entry",
                      [&](uint32_t count, uint32_t offset) -> Status {
                        // Going through int32_t turns 0xFFFFFF9C into -100 instead of a shift of
                        // about 4.29 billion ticks.
                        const auto shift = static_cast<int64_t>(static_cast<int32_t>(offset));
                        // The second condition stops a run that declares more samples than stts
                        // did from writing past the vector.
                        for (uint32_t i = 0; i < count && sample < times.size(); ++i, ++sample) {
                          times[sample] += shift;  // times below 2^63 - 2^31: cannot wrap
                        }
                        return {};
                      });
}

}  // namespace

// Unlike the hint path, it fails whenever the list could not be complete or usable. The track is
// validated first, then decoding times are read, composition offsets added and the result sorted.
Result<FrameTimes> read_frame_times(const std::string& path) {
  BoxFile file = AC_TRY(open_box_file(path));
  const std::optional<Mp4BoxHeader> moov = AC_TRY(find_moov(file, path));
  std::optional<TrackState> track;
  if (!moov) return fail("the container has no movie box (moov), which lists the frames");
  // Has to be taken before find_video_track moves the file; announces_fragments needs it to walk
  // moov again.
  const uint64_t moov_payload = AC_TRY_CONTEXT(file.position(), "failed to read the MP4 moov box");
  track = AC_TRY(find_video_track(file, *moov));
  if (!track || !track->has_stts || !track->stts_at || track->stts_samples == 0) {
    // Asked only when a video track exists, to tell a fragmented file from one that simply lists
    // no frames.
    if (track && AC_TRY(announces_fragments(file, moov_payload, *moov))) {
      return fail(
          "the container is fragmented: its frames are listed in movie fragments, not in the "
          "sample table a piece is found by");
    }
    return fail("the container states no video frames");
  }
  // FrameTimes holds the timescale as a signed 32-bit value, so a larger one would turn negative
  // in the cast below.
  if (!track->timescale || *track->timescale > INT32_MAX) {
    return fail("the container states no usable video timescale");
  }
  // Must come before the reserve: a single 8-byte stts entry can declare over four billion
  // samples. At the limit of 2^24 frames the vector takes 128 MiB.
  if (track->stts_samples > kMaxTableFrames) {
    return fail("the container states " + std::to_string(track->stts_samples) +
                " video frames, more than " + std::to_string(kMaxTableFrames) + " can be split");
  }
  FrameTimes times;
  times.timescale = static_cast<int32_t>(*track->timescale);
  times.ticks.reserve(static_cast<size_t>(track->stts_samples));
  AC_TRY(read_decoding_times(file, *track->stts_at, times.ticks));
  // Decoding times stay below 2^63 - 2^32 so that an offset cannot wrap them.
  if (!times.ticks.empty() && times.ticks.back() > INT64_MAX - (int64_t{1} << 32)) {
    return fail("MP4 stts duration overflowed");
  }
  if (track->ctts_at) AC_TRY(add_composition_offsets(file, *track->ctts_at, times.ticks));
  // Offsets can put frames out of order: decoding times 0, 100, 200 with offsets 100, 200, 0
  // become 100, 300, 200, and sorting gives the display order 100, 200, 300.
  std::ranges::sort(times.ticks);
  return times;
}

}  // namespace alphacut
