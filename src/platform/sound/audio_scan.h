// The sound's pre-pass for a cutout file: the input read once from start to end, every packet of
// the candidate tracks decoded, so that a track that would fail halfway is left out before the
// first picture is written.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "platform/ffmpeg/ffmpeg_handles.h"

namespace alphacut::platform {

// `input` opened for reading with its stream information; null with `*error` set when it cannot be.
// Only the file protocol is used, whatever the path looks like.
FormatContextHandle open_media_input(const std::string& input, int* error);

// FFmpeg's text for an error number.
std::string media_error_text(int error);

// Reads the whole of `input` once and decodes every packet of `tracks` (stream indices); a track
// whose decoder does not open, whose packets fail to decode or carry no time, or every track when
// the file itself stops reading, is damaged. Returns the reason per damaged stream index.
std::map<int, std::string> damaged_tracks(AVFormatContext& input, const std::vector<int>& tracks);

}  // namespace alphacut::platform
