// The cutout's rules, beside the mask encoder's: which container an output path names, which codec
// with which settings on how many workers, and which sound each container takes. Plain data for the
// platform's cutout writer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "base/error.h"
#include "frame/media_timestamp.h"
#include "platform/write/cutout_writer.h"

namespace alphacut {

// The container `output`'s extension names (".mov" or ".webm", any letter case); absent otherwise.
std::optional<MediaContainer> cutout_container(std::string_view output);

// The file's rules: for .mov the sound codecs a QuickTime movie takes without re-encoding, for
// .webm Opus and Vorbis, for .mp4 AAC, MP3, ALAC and Opus; any other sound encoded again as Opus
// (.webm) or AAC; a movie's clock of 100 ns so that an edit that places a late first picture is
// exact, and the colour tags in the track's own 'colr' box as well.
platform::CutoutFileRules cutout_file_rules(MediaContainer container);

// The number of workers a picture of this size gets.
size_t default_cutout_workers(MediaContainer container, uint32_t width, uint32_t height);

// How the pictures are encoded: ProRes 4444 for .mov, one codec per worker; VP9 with alpha for
// .webm at the fastest real-time setting and constant quality, one packet per picture, in order.
platform::CutoutVideoSettings cutout_video_settings(MediaContainer container, uint32_t width,
                                                    uint32_t height);

// How a composite's pictures are encoded: H.264 High, 8-bit 4:2:0 without alpha, at constant
// quality, with no B-pictures so that every packet comes out in picture order with its own time;
// the pictures blended on workers and encoded in order.
platform::CutoutVideoSettings composite_video_settings(uint32_t width, uint32_t height);

// The part of the input's sound a file takes, in the writer's 100-ns units: from `from`, and
// `length` long where given (else to the end). Fails when a time does not fit in 64 bits.
Result<platform::SoundWindow> sound_window_from(MediaTimestamp from,
                                                std::optional<MediaTimestamp> length);

}  // namespace alphacut
