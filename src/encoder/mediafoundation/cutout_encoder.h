// The cutout writer stage: holds each cutout frame back until the next one gives its duration (as
// the mask writer does), then hands it to the platform's cutout file writer, which scales, packs
// and encodes it behind the caller.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "stages.h"

namespace alphacut {

// Creates the writer for `output` (".mov": ProRes 4444 with alpha; ".webm": VP9 with alpha), with
// the sound of `input`. Refuses an `output` that is the same file as `input` or one of `kept`, or
// that is a directory. An existing file at `output` is replaced only when the new one is complete.
Result<std::unique_ptr<CutoutEncoder>> create_cutout_encoder(const std::string& output,
                                                             const std::string& input,
                                                             const std::vector<std::string>& kept);

}  // namespace alphacut
