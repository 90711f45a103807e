// The stage implementations the process wires into the run driver.
#pragma once

#include <string>

#include "stages.h"

namespace alphacut {

// The decoder, encoder, model detection and engine factory of this build. The encoder refuses to
// replace `input_path` itself (whatever the spelling), so a run can never destroy its own input.
Stages default_stages(const std::string& input_path);

}  // namespace alphacut
