// Sets up the H.264 encoder transform and the MP4 sink writer from the first frame's parameters.
#pragma once

#include <string>

#include "base/error.h"
#include "encoder/sample_timing.h"
#include "platform/write/h264_transform.h"
#include "platform/write/sink_writer.h"

namespace alphacut {

struct EncoderPipeline {
  platform::ComPtr<platform::IMFTransform> transform;
  platform::ComPtr<platform::IMFSinkWriter> sink_writer;
  platform::DWORD stream_index = 0;
  platform::DWORD output_buffer_size = 0;  // 0 when the transform provides its samples
  bool provides_samples = false;
};

// Builds both media types, creates and configures the transform, starts its stream, then creates
// the sink writer for `output` (which creates its temporary file beside it) and begins writing. On
// failure everything created so far is released, the temporary file too, and the error names the
// failed step.
Result<EncoderPipeline> set_up_pipeline(const StreamParameters& parameters,
                                        const std::string& output, const std::string& comment);

}  // namespace alphacut
