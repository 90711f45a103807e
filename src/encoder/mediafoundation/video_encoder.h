// The mask video writer: NV12 frames compressed by the platform's H.264 encoder transform and
// stored by its sink writer in an MP4 file, each sample with its frame's own time.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "stages/stages.h"

namespace alphacut {

// Creates the encoder for `output`, which must end in ".mp4" (any letter case) and must not be a
// directory ("failed to remove existing output {output}"). Starts COM and the media platform for
// the new object; the file is written under a temporary name beside `output` from the first frame
// on and replaces any existing output only when finalize succeeds.
Result<std::unique_ptr<VideoEncoder>> create_video_encoder(const std::string& output);

// As create_video_encoder, after first refusing an `output` that is the same file as one of
// `inputs` (same device and inode, however spelled or linked).
Result<std::unique_ptr<VideoEncoder>> create_video_encoder_keeping(
    const std::string& output, const std::vector<std::string>& inputs);

// Fails when the folder of `output` is missing or cannot be written, with the error the first frame
// would otherwise meet when the file is created.
Status check_mask_output_folder(const std::string& output);

}  // namespace alphacut
