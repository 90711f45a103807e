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
// what it had set up. With `matroska` (--allow-matroska) a Matroska or WebM file is read too. The
// caller adds the context naming the input.
Result<std::unique_ptr<VideoDecoder>> open_video_decoder(const std::string& input,
                                                         std::optional<uint32_t> max_dimension,
                                                         bool matroska = false);

// The frame times of a Matroska or WebM input, for splitting it: every video block's time, read
// by demuxing without decoding, on the stream's clock (milliseconds as files are usually written).
// Fails, naming the platform's error, when the file cannot be read as such or holds more than
// kMaxTableFrames frames.
Result<FrameTimes> read_matroska_frame_times(const std::string& input);

}  // namespace alphacut
