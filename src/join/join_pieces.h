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

}  // namespace alphacut
