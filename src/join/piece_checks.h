// What the join believes of a piece before copying it: the note read strictly, then every claim
// checked against the piece's own video stream and against the other pieces. Piece files come
// from anywhere, so every failure names the piece it is about.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"
#include "platform/write/piece_files.h"
#include "split/piece_note.h"

namespace alphacut {

struct Piece {
  std::string path;
  PieceNote note;
  platform::PieceSummary summary;
};

// Reads the piece file at `path` and checks it alone (check_piece_streams). Fails with the
// system's cause when the file cannot be opened (missing, a directory, a loop of links) or is
// empty, with the container's problem when it cannot be read to its end, and when it carries no
// note, a malformed note, or one its streams contradict.
Result<Piece> read_piece(const std::string& path);

// The note against the piece's own video stream: pictures of the kind of output the note names,
// starting with a key frame, in increasing time, as many as its frames (the last piece, which reads
// to the input's end, may hold more).
Status check_piece_streams(const Piece& piece);

// Sorts `pieces` by number and checks that they are every piece of one run exactly once, each
// holding the frames its number gives in the split its first and last piece span (the input's
// first frame to its count, unless the pieces are of a part), each meeting the next in frames and
// in time.
Status check_piece_set(std::vector<Piece>& pieces);

// As check_piece_set, for the lanes of one piece of a split run, numbered as pieces among
// themselves: they span the piece's frames, not the input's.
Status check_lane_set(std::vector<Piece>& pieces);

}  // namespace alphacut
