// A run in lanes ("--jobs"): the frames cut into consecutive pieces that run at once in this
// process, each with its own reader, engine and writer, and joined into the output as the join
// joins the pieces of a split run.
#pragma once

#include <ostream>

#include "base/error.h"
#include "cli/args.h"
#include "console/progress.h"
#include "stages/stages.h"

namespace alphacut {

// The run of `args`: in lanes when "--jobs" resolves to more than one, otherwise run() itself. The
// console, the error report and the exit are a run's: the same INFO lines, one "INFO: Running N
// lanes" more, PROGRESS over the frames of all lanes, DONE once. A lane that fails stops the others
// and its error, naming the lane and its first frame's time, is the run's; nothing is left behind.
Status run_in_lanes(const Args& args, const Stages& stages, std::ostream& console_stream,
                    Clock& clock, bool console_is_terminal = false);

}  // namespace alphacut
