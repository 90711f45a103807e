// Checks and preparation of the output path before the encoder starts.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"

namespace alphacut {

// Accepts an ".mp4" extension in any letter case; refuses ".mov" and everything else.
Status check_output_extension(const std::string& output);

// Fails when `output` names the same file as one of `inputs` (same device and inode, so any
// spelling, hard link or symbolic link counts). Paths that do not exist are never the same.
Status refuse_output_replacing_input(const std::string& output,
                                     const std::vector<std::string>& inputs);

// Fails when a directory sits at `output` (not a symbolic link to one), which a finished output
// could never replace: found before the run, not after it. Anything else there is replaced only
// once the run has succeeded.
Status refuse_directory_output(const std::string& output);

}  // namespace alphacut
