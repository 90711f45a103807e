// The stage implementations the process wires into the run driver.
#pragma once

#include <string>

#include "cli/args.h"
#include "stages/stages.h"

namespace alphacut {

// The decoder, encoder, model detection and engine factory of this build. The encoder refuses to
// replace the run's input video or model file (whatever the spelling), so a run can never destroy
// the files it reads.
Stages default_stages(const Args& args);

}  // namespace alphacut
