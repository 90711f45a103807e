// What a file says about its video stream, read back for comparing two files that should describe
// the same stream: ffprobe's fields, the sample description's bytes and the decoded pictures.
#pragma once

#include <string>
#include <vector>

#include "e2e_support.h"

namespace alphacut::e2e {

// ffprobe's description of the first video stream ("key=value" lines, its codec private data as a
// hex dump, its tags), without the bit rate it measures from the coded data; empty when ffprobe
// cannot read the file.
std::string stream_headers(const fs::path& path, const fs::path& scratch);

// The bytes of the first video track's sample description box ("stsd") of an MP4 or QuickTime
// file, with the rates of its bit rate box that are measured from the coded data set to zero (the
// average, and the maximum where it is the average); of a WebM file (by its extension), the video
// track's entry with its random UID set to zero. Empty for a file without one.
std::string sample_description(const fs::path& path);

// One MD5 per decoded picture, in order, of every plane the file codes (alpha included: VP9 is
// read with libvpx). Empty when the file cannot be decoded.
std::vector<std::string> picture_hashes(const fs::path& path, const fs::path& scratch);

}  // namespace alphacut::e2e
