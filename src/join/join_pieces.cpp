// The join: read every piece, check the set, write the file under a temporary name, rename.
#include "join/join_pieces.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "base/checked.h"
#include "base/path_extension.h"
#include "base/temporary_output.h"
#include "base/text.h"
#include "encoder/mediafoundation/cutout_setup.h"
#include "encoder/output_path.h"
#include "encoder/sample_timing.h"
#include "join/piece_checks.h"
#include "platform/api/platform_call.h"
#include "platform/write/piece_files.h"
#include "split/piece_note.h"

namespace alphacut {
namespace {

using platform::check_call;

// One line, whatever the texts from outside inside it hold.
void write_line(std::ostream& console, const std::string& text) {
  const std::string line = console_line(text);
  console.write(line.data(), static_cast<std::streamsize>(line.size()));
}

std::string shown(const std::string& path) {
  return display_text(path);
}

bool is_cutout(const Piece& piece) {
  return piece.note.settings.kind == OutputKind::Cutout;
}

bool is_composite(const Piece& piece) {
  return piece.note.settings.kind == OutputKind::Composite;
}

// The container rules the pieces' whole run writes its file by; none for masks.
std::optional<platform::CutoutFileRules> file_rules(const Piece& piece, const std::string& output) {
  if (is_composite(piece)) return cutout_file_rules(MediaContainer::Mp4);
  const std::optional<MediaContainer> container = cutout_container(output);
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

// The output's temporary file could not be created.
Error temporary_error(int error, const std::string& output) {
  return os_error(error).with_context("failed to create a temporary file beside " + shown(output));
}

// The pieces' input may be anywhere, under any name: a file at the output with its length and
// hash is taken for it.
Status refuse_output_holding_input(const std::string& output, const std::string& input) {
  struct stat existing {};
  if (::stat(output.c_str(), &existing) != 0 || !S_ISREG(existing.st_mode)) return {};
  if (identity_length(input) != static_cast<uint64_t>(existing.st_size)) return {};
  Result<std::string> identity = file_identity(output);
  if (!identity) {
    drop_hint_error(std::move(identity));  // unreadable: whatever it is, the join cannot tell
    return {};
  }
  if (*identity == input) {
    return fail("output " + shown(output) +
                " is the input the pieces were made from: the join would overwrite it");
  }
  return {};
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
  AC_TRY(refuse_output_replacing_input(args.output, paths));
  AC_TRY(refuse_output_holding_input(args.output, pieces.front().note.input));
  // Found before anything is written, as it would be when the file is created.
  if (const auto folder = check_output_folder(args.output); !folder) {
    return fail(temporary_error(folder.error(), args.output));
  }
  return {};
}

// The sound comes from the pieces' own input, and only cutouts carry sound.
Status check_sound_source(const JoinArgs& args, const Piece& first) {
  if (!args.audio_from) return {};
  if (!is_cutout(first) && !is_composite(first)) {
    return fail("--audio-from is for cutout and composite pieces: a mask video carries no sound");
  }
  if (first.note.settings.names_a_part() && !first.note.settings.sound) {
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

// Whether `path` is a regular file holding the input `identity` names (its length first, so that
// another file is seldom read through).
bool holds_input(const std::string& path, const std::string& identity) {
  struct stat existing {};
  if (::stat(path.c_str(), &existing) != 0 || !S_ISREG(existing.st_mode)) return false;
  if (identity_length(identity) != static_cast<uint64_t>(existing.st_size)) return false;
  Result<std::string> found = file_identity(path);
  if (!found) {
    drop_hint_error(std::move(found));  // unreadable: not a source the join can use
    return false;
  }
  return *found == identity;
}

// Without --audio-from, the sound of cutout and composite pieces comes from the first path a piece
// recorded that still holds their input; one INFO line says where it came from or why it was left
// out. Mask pieces carry no sound and say nothing.
std::optional<std::string> recorded_sound_source(const JoinArgs& args,
                                                 const std::vector<Piece>& pieces,
                                                 std::ostream& console) {
  const Piece& first = pieces.front();
  if (args.audio_from || (!is_cutout(first) && !is_composite(first))) return std::nullopt;
  constexpr std::string_view kAdd = "; --audio-from INPUT adds it";
  if (first.note.settings.names_a_part() && !first.note.settings.sound) {
    write_line(console,
               "INFO: The sound was left out: the pieces hold a part of the input and "
               "record no time for its sound");
    return std::nullopt;
  }
  std::vector<std::string> tried;
  for (const Piece& piece : pieces) {
    const std::optional<std::string>& path = piece.note.input_path;
    if (!path || std::ranges::find(tried, *path) != tried.end()) continue;
    tried.push_back(*path);
    if (holds_input(*path, first.note.input)) {
      write_line(console, "INFO: Taking the sound from the pieces' input \"" + shown(*path) + "\"");
      return *path;
    }
  }
  const std::string why =
      tried.empty()
          ? "the pieces do not record where their input was"
          : "\"" + shown(tried.front()) + "\" no longer holds the input the pieces were made from";
  write_line(console, "INFO: The sound was left out: " + why + std::string(kAdd));
  return std::nullopt;
}

// Gives the complete file the output's name.
Status commit(TemporaryOutput& temporary, const std::string& output) {
  const auto committed = temporary.commit();
  if (committed) return {};
  using Step = TemporaryOutput::CommitError::Step;
  switch (committed.error().step) {
    case Step::Close:
      return fail(
          os_error(committed.error().error).with_context("failed to complete the joined file"));
    case Step::Ownership:
      return fail("the joined file " + shown(temporary.path()) +
                  " was removed or replaced by another process while this run wrote it");
    case Step::Rename:
      break;
  }
  return fail(os_error(committed.error().error)
                  .with_context("failed to rename the joined file to " + shown(output)));
}

// The bit rate a whole run's encoder is set to, which its file states: a mask's by the stream's
// rule for its size; cutouts and composites are coded to a quality, not a rate.
int64_t declared_bit_rate(const Piece& piece) {
  if (is_cutout(piece) || is_composite(piece)) return 0;
  const auto& summary = piece.summary;
  if (summary.width <= 0 || summary.height <= 0) return 0;
  return average_bitrate(static_cast<uint32_t>(summary.width),
                         static_cast<uint32_t>(summary.height));
}

// The note of the piece whose lanes `pieces` are, sorted: theirs, numbered as the piece and holding
// all their frames.
std::string piece_note_of_lanes(const std::vector<Piece>& pieces, Segment piece) {
  PieceNote note = pieces.front().note;
  note.segment = piece;
  note.frames = {pieces.front().note.frames.first, pieces.back().note.frames.end};
  return piece_note_text(note);
}

Status write_joined(const std::vector<Piece>& pieces, const JoinArgs& args,
                    const std::optional<std::string>& sound_from, int fd, std::ostream& console,
                    const std::string& comment = {}) {
  std::unique_ptr<platform::PieceJoiner> joiner;
  // The file, and its sound, are written by the rules of a whole run of the pieces' kind.
  const std::optional<platform::CutoutFileRules> rules = file_rules(pieces.front(), args.output);
  const std::string* sound = sound_from && rules ? &*sound_from : nullptr;
  // Pieces of a part keep the part of the sound a run of the part keeps.
  std::optional<platform::SoundWindow> window;
  if (const std::optional<PartSound>& part = pieces.front().note.settings.sound) {
    window = AC_TRY(sound_window_from(part->from, part->length));
  }
  AC_TRY(check_call(
      platform::CreatePieceJoiner(fd, args.output, pieces.front().path, rules ? &*rules : nullptr,
                                  sound, window ? &*window : nullptr, &joiner,
                                  declared_bit_rate(pieces.front()), comment),
      "failed to create the joined file"));
  for (const std::string& note : joiner->Notes()) write_line(console, "INFO: " + note);
  for (const Piece& piece : pieces) {
    AC_TRY(check_call(joiner->Append(piece.path), "failed to copy piece " + shown(piece.path)));
  }
  return check_call(joiner->Finalize(), "failed to complete the joined file");
}

}  // namespace

Status join_pieces(const JoinArgs& args, std::ostream& console) {
  std::vector<Piece> pieces;
  for (const std::string& path : args.pieces) pieces.push_back(AC_TRY(read_piece(path)));
  AC_TRY(check_output(args, pieces));
  AC_TRY(check_piece_set(pieces));
  AC_TRY(check_sound_source(args, pieces.front()));
  write_line(console, "INFO: Joining " + std::to_string(pieces.size()) + " pieces into file \"" +
                          shown(args.output) + "\"");
  std::optional<std::string> sound_from = args.audio_from;
  if (!sound_from) sound_from = recorded_sound_source(args, pieces, console);

  auto temporary = TemporaryOutput::create(args.output);
  if (!temporary) return fail(temporary_error(temporary.error(), args.output));
  // Unless committed, the temporary file goes with it on every way out.
  AC_TRY(write_joined(pieces, args, sound_from, temporary->fd(), console));
  AC_TRY(commit(*temporary, args.output));
  write_line(console, "DONE");
  return {};
}

Status join_lanes_into_piece(const JoinArgs& args, Segment piece) {
  std::vector<Piece> lanes;
  for (const std::string& path : args.pieces) lanes.push_back(AC_TRY(read_piece(path)));
  AC_TRY(check_output(args, lanes));
  AC_TRY(check_lane_set(lanes));
  auto temporary = TemporaryOutput::create(args.output);
  if (!temporary) return fail(temporary_error(temporary.error(), args.output));
  // A piece carries no sound: that is the join's of the pieces to write.
  std::ostream quiet(nullptr);
  AC_TRY(write_joined(lanes, args, std::nullopt, temporary->fd(), quiet,
                      piece_note_of_lanes(lanes, piece)));
  return commit(*temporary, args.output);
}

}  // namespace alphacut
