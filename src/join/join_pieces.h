// Joining the pieces of a split run: checks that they are every piece of one run, complete and
// meeting each other exactly, then copies their coded pictures into one file.
#pragma once

#include <ostream>

#include "base/error.h"
#include "join/join_command.h"

namespace alphacut {

// Joins `args.pieces` into `args.output`. Writes its INFO lines and DONE to `console`. The file is
// written under a temporary name beside the output and renamed when complete; on failure nothing
// is left at either name (an existing output stays as it was).
Status join_pieces(const JoinArgs& args, std::ostream& console);

// Joins the lanes of piece `piece` of a split run (pieces among themselves, 1/M to M/M of its
// frames) into that piece's own file at `args.output`, as its writer makes it: no sound, and its
// note, the lanes' with the piece's number and all their frames. Writes nothing to the console;
// on failure nothing is left, as with join_pieces.
Status join_lanes_into_piece(const JoinArgs& args, Segment piece);

}  // namespace alphacut
