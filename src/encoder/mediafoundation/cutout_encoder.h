// The cutout writer stage: holds each cutout frame back until the next one gives its duration (as
// the mask writer does), then hands it to the platform's cutout file writer, which scales, packs
// (or blends over a background, for a composite) and encodes it behind the caller.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "frame/background.h"
#include "stages/stages.h"

namespace alphacut {

// Creates the writer for `output` (".mov": ProRes 4444 with alpha; ".webm": VP9 with alpha), with
// the sound of `input`. Refuses an `output` that is the same file as `input` or one of `kept`, or
// that is a directory. An existing file at `output` is replaced only when the new one is complete.
Result<std::unique_ptr<CutoutEncoder>> create_cutout_encoder(const std::string& output,
                                                             const std::string& input,
                                                             const std::vector<std::string>& kept);

// Creates the writer of a composite for `output` (".mp4": H.264 High): each frame's colour laid
// over `background` by its alpha, with the sound of `input`. A background picture is read and
// decoded here, so a missing or unreadable one fails before the first frame ("failed to read
// background image {path}", then the system's message). Refuses the same outputs as the cutout
// writer, and one that is the background picture.
Result<std::unique_ptr<CutoutEncoder>> create_composite_encoder(
    const std::string& output, const std::string& input, const std::vector<std::string>& kept,
    const BackgroundChoice& background);

// Fails when the folder of `output` is missing or cannot be written, with the error the first frame
// would otherwise meet when the file is created (of a composite with `composite`).
Status check_cutout_output_folder(const std::string& output, bool composite);

}  // namespace alphacut
