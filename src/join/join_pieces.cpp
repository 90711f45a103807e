// The join: read every piece, check the set, write the file under a temporary name, rename.
#include "join/join_pieces.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "base/checked.h"
#include "base/path_extension.h"
#include "base/text.h"
#include "encoder/mediafoundation/cutout_setup.h"
#include "encoder/output_path.h"
#include "encoder/sample_timing.h"
#include "piece_note.h"
#include "platform/piece_files.h"
#include "platform/platform_call.h"

namespace alphacut {
namespace {

using platform::check_call;

struct Piece {
  std::string path;
  PieceNote note;
  platform::PieceSummary summary;
};

// One line, whatever the texts from outside inside it hold.
void write_line(std::ostream& console, const std::string& text) {
  const std::string line = console_line(text);
  console.write(line.data(), static_cast<std::streamsize>(line.size()));
}

std::string shown(const std::string& path) {
  return display_text(path);
}

std::string seconds_text(int64_t hundred_ns) {
  std::array<char, 32> text{};
  std::snprintf(text.data(), text.size(), "%.7f", static_cast<double>(hundred_ns) / 1e7);
  return text.data();
}

Result<Piece> read_piece(const std::string& path) {
  Piece piece{path, {}, {}};
  AC_TRY(check_call(platform::ReadPieceSummary(path, &piece.summary),
                    "failed to read piece " + shown(path)));
  piece.note = AC_TRY_CONTEXT(parse_piece_note(piece.summary.comment),
                              shown(path) + " is not a piece written with --segment");
  if (!piece.summary.starts_with_key || !piece.summary.times_increase) {
    return fail("piece " + shown(path) +
                " is damaged: its pictures do not start with a key "
                "frame or do not follow each other in time");
  }
  const uint64_t expected = piece.note.frames.end - piece.note.frames.first;
  const auto held = static_cast<uint64_t>(piece.summary.pictures);
  const bool last = piece.note.segment.index == piece.note.segment.count;
  // The last piece runs to the input's end, which may hold a frame more than its count said.
  if (held < expected || (!last && held != expected)) {
    return fail("piece " + shown(path) + " holds " + std::to_string(held) + " frame(s) where " +
                std::to_string(expected) + " were written: it is incomplete or damaged");
  }
  return piece;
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

// Each piece begins where the one before ends: in frames and in time.
Status check_contiguous(const std::vector<Piece>& pieces) {
  for (size_t i = 1; i < pieces.size(); ++i) {
    const Piece& before = pieces[i - 1];
    const Piece& after = pieces[i];
    if (before.note.frames.end != after.note.frames.first ||
        before.summary.end_time != after.summary.first_time) {
      return fail("pieces " + shown(before.path) + " and " + shown(after.path) +
                  " do not meet: the first ends at " + seconds_text(before.summary.end_time) +
                  " s, the second begins at " + seconds_text(after.summary.first_time) + " s");
    }
  }
  return {};
}

bool is_cutout(const Piece& piece) {
  return piece.note.options.starts_with("kind=cutout");
}

bool is_composite(const Piece& piece) {
  return piece.note.options.starts_with("kind=composite");
}

// The container rules the pieces' whole run writes its file by; none for masks.
std::optional<platform::CutoutFileRules> file_rules(const Piece& piece, const std::string& output) {
  if (is_composite(piece)) return cutout_file_rules(platform::CutoutContainer::Mp4);
  const std::optional<platform::CutoutContainer> container = cutout_container(output);
  if (!is_cutout(piece) || !container) return std::nullopt;
  return cutout_file_rules(*container);
}

// The extension the pieces' own container has, and what they are.
std::pair<std::string, std::string> pieces_container(const Piece& piece) {
  if (is_composite(piece)) return {"mp4", "a composite video"};
  if (!is_cutout(piece)) return {"mp4", "a mask video"};
  if (piece.summary.container.find("webm") != std::string::npos) return {"webm", "a WebM cutout"};
  return {"mov", "a QuickTime cutout"};
}

Status check_output(const JoinArgs& args, const std::vector<Piece>& pieces) {
  const auto [wanted, what] = pieces_container(pieces.front());
  const std::optional<std::string> extension = path_extension(args.output);
  if (!extension || *extension != wanted) {
    return fail("output path " + shown(args.output) + " must end in ." + wanted +
                ": the pieces are parts of " + what);
  }
  std::vector<std::string> paths;
  for (const Piece& piece : pieces) paths.push_back(piece.path);
  if (args.audio_from) paths.push_back(*args.audio_from);
  return refuse_output_replacing_input(args.output, paths);
}

// The sound comes from the pieces' own input, and only cutouts carry sound.
Status check_sound_source(const JoinArgs& args, const Piece& first) {
  if (!args.audio_from) return {};
  if (!is_cutout(first) && !is_composite(first)) {
    return fail("--audio-from is for cutout and composite pieces: a mask video carries no sound");
  }
  if (options_name_a_part(first.note.options) && !parse_part_sound(first.note.options)) {
    return fail(
        "--audio-from cannot place the sound: the pieces hold a part of the input and "
        "record no time for its sound");
  }
  const std::string identity = AC_TRY(file_identity(*args.audio_from));
  if (identity != first.note.input) {
    return fail("--audio-from " + shown(*args.audio_from) +
                " is not the input the pieces were made from");
  }
  return {};
}

// The sound's window in the input's 100-ns units, as a run of the part trims it.
Result<platform::SoundWindow> sound_window(const PartSound& part) {
  platform::SoundWindow window;
  window.from = AC_TRY(to_mf_time(part.from));
  if (part.length) {
    const std::optional<MfTime> until = checked_add(window.from, AC_TRY(to_mf_time(*part.length)));
    if (!until) return fail("end of the sound's part overflowed");
    window.until = *until;
  }
  return window;
}

// A new, empty file beside `output` with a name of its own.
Result<std::string> make_temporary(const std::string& output) {
  std::string name = output + ".partial-XXXXXX";
  const int fd = ::mkstemp(name.data());
  if (fd < 0) {
    return fail(
        os_error(errno).with_context("failed to create a temporary file beside " + shown(output)));
  }
  const mode_t mask = ::umask(0);
  ::umask(mask);
  const int changed = ::fchmod(fd, 0666 & ~mask);  // mkstemp makes the file private
  const int error = errno;
  ::close(fd);
  if (changed != 0) {
    ::unlink(name.c_str());
    return fail(
        os_error(error).with_context("failed to create a temporary file beside " + shown(output)));
  }
  return name;
}

Status write_joined(const std::vector<Piece>& pieces, const JoinArgs& args, const std::string& path,
                    std::ostream& console) {
  std::unique_ptr<platform::PieceJoiner> joiner;
  // The file, and its sound, are written by the rules of a whole run of the pieces' kind.
  const std::optional<platform::CutoutFileRules> rules = file_rules(pieces.front(), args.output);
  const std::string* sound = args.audio_from && rules ? &*args.audio_from : nullptr;
  // Pieces of a part keep the part of the sound a run of the part keeps.
  std::optional<platform::SoundWindow> window;
  if (const std::optional<PartSound> part = parse_part_sound(pieces.front().note.options)) {
    window = AC_TRY(sound_window(*part));
  }
  AC_TRY(check_call(
      platform::CreatePieceJoiner(path, args.output, pieces.front().path, rules ? &*rules : nullptr,
                                  sound, window ? &*window : nullptr, &joiner),
      "failed to create the joined file"));
  for (const std::string& note : joiner->Notes()) write_line(console, "INFO: " + note);
  for (const Piece& piece : pieces) {
    AC_TRY(check_call(joiner->Append(piece.path), "failed to copy piece " + shown(piece.path)));
  }
  return check_call(joiner->Finalize(), "failed to complete the joined file");
}

// Removes the temporary file unless it has been renamed.
class TemporaryFile {
 public:
  explicit TemporaryFile(std::string path) : path_(std::move(path)) {}
  TemporaryFile(const TemporaryFile&) = delete;
  TemporaryFile& operator=(const TemporaryFile&) = delete;
  ~TemporaryFile() {
    if (!path_.empty()) ::unlink(path_.c_str());
  }
  const std::string& path() const { return path_; }
  Status rename_to(const std::string& target) {
    if (::rename(path_.c_str(), target.c_str()) != 0) {
      return fail(
          os_error(errno).with_context("failed to rename the joined file to " + shown(target)));
    }
    path_.clear();
    return {};
  }

 private:
  std::string path_;
};

}  // namespace

Status join_pieces(const JoinArgs& args, std::ostream& console) {
  std::vector<Piece> pieces;
  for (const std::string& path : args.pieces) pieces.push_back(AC_TRY(read_piece(path)));
  AC_TRY(check_output(args, pieces));
  AC_TRY(check_one_run(pieces));
  AC_TRY(check_complete_set(pieces));
  AC_TRY(check_contiguous(pieces));
  AC_TRY(check_sound_source(args, pieces.front()));
  write_line(console, "INFO: Joining " + std::to_string(pieces.size()) + " pieces into file \"" +
                          shown(args.output) + "\"");

  TemporaryFile temporary(AC_TRY(make_temporary(args.output)));
  AC_TRY(write_joined(pieces, args, temporary.path(), console));
  AC_TRY(temporary.rename_to(args.output));
  write_line(console, "DONE");
  return {};
}

}  // namespace alphacut
