// Feeds arbitrary bytes as a piece file to the join's checks: reading the piece must never crash
// or hang, every refusal names the piece and gives a cause other than the unspecified error, and a
// piece it accepts holds what its note says. An
// accepted piece is then checked as a set of one, which may only pass for a run of one piece.
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "join/piece_checks.h"

namespace {

alphacut::fuzz::MemoryFile& scratch() {
  static alphacut::fuzz::MemoryFile file("join_piece_fuzzer");
  return file;
}

void check(bool condition, const char* what) {
  alphacut::fuzz::require(condition, "join piece check outcome not allowed", what);
}

bool names(const alphacut::Error& error, const std::string& path) {
  return error.message().find(path) != std::string::npos;
}

// A refusal gives a cause: the system's, the container's or the check's, never the catch-all.
bool says_why(const alphacut::Error& error) {
  for (const std::string& cause : error.chain()) {
    if (cause.find("(0x80004005)") != std::string::npos) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  scratch().assign(data, size);
  const std::string& path = scratch().path();
  auto piece = alphacut::read_piece(path);
  if (!piece) {
    check(names(piece.error(), path), "refusal names no piece");
    check(says_why(piece.error()), "refusal gives an unspecified cause");
    return 0;
  }
  const alphacut::PieceNote& note = piece->note;
  check(note.frames.first < note.frames.end && note.frames.end <= note.frame_count, "frames");
  check(piece->summary.pictures >= 0 &&
            static_cast<uint64_t>(piece->summary.pictures) >= note.frames.end - note.frames.first,
        "fewer pictures than the note's frames");
  std::vector<alphacut::Piece> set;
  set.push_back(std::move(*piece));
  const alphacut::Status whole = alphacut::check_piece_set(set);
  if (!whole) {
    check(!whole.error().message().empty(), "empty error message");
    return 0;
  }
  const alphacut::PieceNote& only = set.front().note;
  check(only.segment.count == 1, "a set of one accepted for a run of several pieces");
  check(only.settings.start_ns || only.frames.first == 0, "accepted not starting at frame 0");
  check(only.settings.duration_ns || only.frames.end == only.frame_count,
        "accepted not ending at the count");
  return 0;
}
