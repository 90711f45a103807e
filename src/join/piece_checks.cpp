// The join's checks of each piece and of the set: nothing a note says is taken on trust.
#include "join/piece_checks.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <optional>

#include "base/path_extension.h"
#include "base/text.h"
#include "base/unique_fd.h"
#include "decoder/container_timing.h"
#include "platform/api/platform_call.h"
#include "split/segment.h"

namespace alphacut {
namespace {

using platform::FAILED;
using platform::HRESULT;

std::string shown(const std::string& path) {
  return display_text(path);
}

std::string seconds_text(int64_t hundred_ns) {
  std::array<char, 32> text{};
  std::snprintf(text.data(), text.size(), "%.7f", static_cast<double>(hundred_ns) / 1e7);
  return text.data();
}

std::string frames_text(const SegmentFrames& frames) {
  return std::to_string(frames.first) + "-" + std::to_string(frames.end);
}

std::string number_text(const Piece& piece) {
  return std::to_string(piece.note.segment.index) + "/" + std::to_string(piece.note.segment.count);
}

// Why the file cannot be a piece before any reader looks into it, in the system's words: missing,
// a loop of links, a directory, not a file, or empty.
Status check_openable(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!fd) return fail(os_error(errno));
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) return fail(os_error(errno));
  if (S_ISDIR(info.st_mode)) return fail(os_error(EISDIR));
  if (!S_ISREG(info.st_mode)) return fail("it is not a regular file");
  if (info.st_size == 0) return fail("the file is empty");
  return {};
}

// The platform's failure to read a piece, with the container's own problem as its cause where
// the box reader finds one in a file not named as WebM (a file cut short has no index, say).
Error unreadable(const std::string& path, HRESULT hr) {
  Error error = platform::call_error(hr, "failed to read piece " + shown(path));
  const MediaExtension* row = media_extension(path);
  if (row != nullptr && row->container == MediaContainer::WebM) return error;
  Result<FrameTimes> times = read_frame_times(path);
  if (times) return error;
  return Error("failed to read piece " + shown(path)).with_cause(std::move(times).error());
}

bool is_mp4_family(const std::string& container) {
  return container.starts_with("mov,mp4");
}

// Whether the piece's pictures are what a run of the note's kind writes: H.264 in an MP4 for masks
// and composites, ProRes in a QuickTime file or VP9 in WebM for cutouts.
bool coded_as_its_kind(const Piece& piece) {
  const platform::PieceSummary& s = piece.summary;
  switch (piece.note.settings.kind) {
    case OutputKind::Mask:
    case OutputKind::Composite:
      return s.codec == "h264" && is_mp4_family(s.container);
    case OutputKind::Cutout:
      return (s.codec == "prores" && is_mp4_family(s.container)) ||
             (s.codec == "vp9" && s.container.find("webm") != std::string::npos);
  }
  return false;
}

const char* kind_name(OutputKind kind) {
  switch (kind) {
    case OutputKind::Mask:
      return "mask";
    case OutputKind::Cutout:
      return "cutout";
    case OutputKind::Composite:
      return "composite";
  }
  return "mask";
}

// The first parameter two pieces' streams state differently, with both values.
std::optional<std::string> stream_difference(const std::vector<platform::StreamParameter>& a,
                                             const std::vector<platform::StreamParameter>& b) {
  for (size_t i = 0; i < a.size() && i < b.size(); ++i) {
    if (a[i] != b[i]) return a[i].name + " " + a[i].value + " and " + b[i].value;
  }
  if (a.size() != b.size()) return "different stream descriptions";
  return std::nullopt;
}

// The first difference between two pieces' origins, or nothing when they come from one run.
std::optional<std::string> origin_difference(const Piece& a, const Piece& b) {
  if (a.note.input != b.note.input) return "different input videos";
  if (a.note.model != b.note.model) return "different models";
  if (a.note.options != b.note.options) {
    return "different options (" + display_text(a.note.options) + " and " +
           display_text(b.note.options) + ")";
  }
  if (a.note.segment.count != b.note.segment.count || a.note.frame_count != b.note.frame_count) {
    return "splits into different numbers of pieces";
  }
  const auto& x = a.summary;
  const auto& y = b.summary;
  if (x.codec != y.codec || x.width != y.width || x.height != y.height ||
      x.codec_setup != y.codec_setup || x.container != y.container) {
    return "differently coded videos";
  }
  if (auto parameter = stream_difference(x.stream, y.stream)) {
    return "differently coded videos (" + display_text(*parameter) + ")";
  }
  return std::nullopt;
}

Status check_one_run(const std::vector<Piece>& pieces) {
  for (const Piece& piece : pieces) {
    if (auto difference = origin_difference(pieces.front(), piece)) {
      return fail("pieces " + shown(pieces.front().path) + " and " + shown(piece.path) +
                  " are not from one run: " + *difference);
    }
  }
  return {};
}

// Sorted by piece number, every number from 1 to N exactly once.
Status check_complete_set(std::vector<Piece>& pieces) {
  std::ranges::stable_sort(pieces, {}, [](const Piece& p) { return p.note.segment.index; });
  const uint32_t count = pieces.front().note.segment.count;
  uint32_t expected = 1;
  for (size_t i = 0; i < pieces.size(); ++i) {
    const uint32_t index = pieces[i].note.segment.index;
    if (index < expected) {
      return fail("piece " + std::to_string(index) + "/" + std::to_string(count) +
                  " is given twice: " + shown(pieces[i - 1].path) + " and " +
                  shown(pieces[i].path));
    }
    if (index > expected) break;
    ++expected;
  }
  if (expected <= count) {
    return fail("piece " + std::to_string(expected) + "/" + std::to_string(count) + " is missing");
  }
  return {};
}

// The split the pieces span starts at the input's first frame and ends at its count, unless they
// are pieces of a part that starts later or ends earlier.
Status check_span_ends(const std::vector<Piece>& pieces) {
  const Piece& first = pieces.front();
  const Piece& last = pieces.back();
  const PieceOptions& options = first.note.settings;
  if (!options.start_ns && first.note.frames.first != 0) {
    return fail("piece " + shown(first.path) + " is piece " + number_text(first) +
                " but starts at frame " + std::to_string(first.note.frames.first) +
                ", not at the input's first frame");
  }
  if (!options.duration_ns && last.note.frames.end != last.note.frame_count) {
    return fail("piece " + shown(last.path) + " is piece " + number_text(last) +
                " but ends at frame " + std::to_string(last.note.frames.end) +
                ", not at the end of the " + std::to_string(last.note.frame_count) +
                " frames counted");
  }
  return {};
}

// Each piece holds the frames its number gives in the split of the frames the set spans.
Status check_split(const std::vector<Piece>& pieces) {
  const uint64_t first = pieces.front().note.frames.first;
  const uint64_t end = pieces.back().note.frames.end;
  for (const Piece& piece : pieces) {
    if (end <= first) break;  // a set whose ends cross fails below, naming the pieces
    const Result<SegmentFrames> own = segment_frames(piece.note.segment, end - first);
    const SegmentFrames expected =
        own ? SegmentFrames{first + own->first, first + own->end} : SegmentFrames{};
    if (!own || expected.first != piece.note.frames.first ||
        expected.end != piece.note.frames.end) {
      return fail("piece " + shown(piece.path) + " holds frames " + frames_text(piece.note.frames) +
                  " where piece " + number_text(piece) + " of frames " + frames_text({first, end}) +
                  " holds " + (own ? frames_text(expected) : std::string("none")));
    }
  }
  return {};
}

// Each piece begins where the one before ends: in frames and in time.
Status check_contiguous(const std::vector<Piece>& pieces) {
  for (size_t i = 1; i < pieces.size(); ++i) {
    const Piece& before = pieces[i - 1];
    const Piece& after = pieces[i];
    const std::string both = "pieces " + shown(before.path) + " and " + shown(after.path);
    if (before.note.frames.end != after.note.frames.first) {
      return fail(both + " do not meet: the first ends at frame " +
                  std::to_string(before.note.frames.end) + ", the second begins at frame " +
                  std::to_string(after.note.frames.first));
    }
    if (before.summary.end_time != after.summary.first_time) {
      return fail(both + " do not meet: the first ends at " +
                  seconds_text(before.summary.end_time) + " s, the second begins at " +
                  seconds_text(after.summary.first_time) + " s");
    }
  }
  return {};
}

}  // namespace

Result<Piece> read_piece(const std::string& path) {
  AC_TRY_CONTEXT(check_openable(path), "failed to read piece " + shown(path));
  Piece piece{path, {}, {}};
  const HRESULT hr = platform::ReadPieceSummary(path, &piece.summary);
  if (FAILED(hr)) return fail(unreadable(path, hr));
  const std::string& comment = piece.summary.comment;
  if (!looks_like_piece_note(comment)) {
    return fail(Error("it carries no piece note")
                    .with_context(shown(path) + " is not a piece written with --segment"));
  }
  piece.note = AC_TRY_CONTEXT(parse_piece_note(comment),
                              "piece " + shown(path) + " carries a note that does not hold");
  AC_TRY(check_piece_streams(piece));
  return piece;
}

Status check_piece_streams(const Piece& piece) {
  const platform::PieceSummary& summary = piece.summary;
  if (!coded_as_its_kind(piece)) {
    return fail("piece " + shown(piece.path) + " holds " + display_text(summary.codec) +
                " pictures, which are not what a " + kind_name(piece.note.settings.kind) +
                " run writes");
  }
  if (!summary.starts_with_key || !summary.times_increase) {
    return fail("piece " + shown(piece.path) +
                " is damaged: its pictures do not start with a key "
                "frame or do not follow each other in time");
  }
  const uint64_t expected = piece.note.frames.end - piece.note.frames.first;
  const auto held = static_cast<uint64_t>(std::max<int64_t>(summary.pictures, 0));
  const bool last = piece.note.segment.index == piece.note.segment.count;
  // The last piece runs to the input's end, which may hold a frame more than its count said.
  if (held < expected || (!last && held != expected)) {
    return fail("piece " + shown(piece.path) + " holds " + std::to_string(held) +
                " frame(s) where " + std::to_string(expected) +
                " were written: it is incomplete or damaged");
  }
  return {};
}

namespace {

// `whole_input`: the set spans the input's frames (or the part's), not one piece's.
Status check_set(std::vector<Piece>& pieces, bool whole_input) {
  if (pieces.empty()) return fail("no piece to join");
  AC_TRY(check_one_run(pieces));
  AC_TRY(check_complete_set(pieces));
  if (whole_input) AC_TRY(check_span_ends(pieces));
  AC_TRY(check_contiguous(pieces));
  return check_split(pieces);
}

}  // namespace

Status check_piece_set(std::vector<Piece>& pieces) {
  return check_set(pieces, true);
}

Status check_lane_set(std::vector<Piece>& pieces) {
  return check_set(pieces, false);
}

}  // namespace alphacut
