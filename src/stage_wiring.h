// The stage implementations the process wires into the run driver.
#pragma once

#include "stages.h"

namespace alphacut {

// The decoder, encoder, model detection and engine factory of this build.
Stages default_stages();

}  // namespace alphacut
