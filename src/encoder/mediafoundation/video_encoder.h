// The mask video writer: NV12 frames compressed by the platform's H.264 encoder transform and
// stored by its sink writer in an MP4 file, each sample with its frame's own time.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "stages.h"

namespace alphacut {

// Creates the encoder for `output`, which must end in ".mp4" (any letter case). Deletes any
// existing file at `output` and starts COM and the media platform for the new object; the file
// itself is created with the first frame.
Result<std::unique_ptr<VideoEncoder>> create_video_encoder(const std::string& output);

// As create_video_encoder, after first refusing an `output` that is the same file as one of
// `inputs` (same device and inode, however spelled or linked), before anything is deleted.
Result<std::unique_ptr<VideoEncoder>> create_video_encoder_keeping(
    const std::string& output, const std::vector<std::string>& inputs);

}  // namespace alphacut
