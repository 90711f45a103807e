// The Media Foundation video decoder: a synchronous source reader over the input file, configured
// for 32-bit RGB output of the first video stream, turning every sample into an upright BGRA frame
// on the video's own clock.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "base/error.h"
#include "stages/stages.h"

namespace alphacut {

// Opens `input` (a path as typed) for decoding, scaled so that neither side exceeds
// `max_dimension` when one is given (never 0). Reads the container's timing hints, starts COM and
// the media platform for this object, and configures the reader; a failed open releases exactly
// what it had set up. The caller adds the context naming the input.
Result<std::unique_ptr<VideoDecoder>> open_video_decoder(const std::string& input,
                                                         std::optional<uint32_t> max_dimension);

}  // namespace alphacut
