// The frame table of a Matroska or WebM file, which states no sample table: every video block's
// time, read by demuxing alone (nothing is decoded).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/api/hresult.h"

namespace alphacut::platform {

// The presentation times of the packets of the file's first video stream (attached pictures
// aside), ascending, in ticks of 1/`*timescale` second (the stream's time base: milliseconds in
// files written with the usual timestamp scale). Opens Matroska and WebM files only. Fails with
// HRESULT_FILE_NOT_FOUND or E_ACCESSDENIED, MF_E_UNSUPPORTED_BYTESTREAM_TYPE for any other file,
// MF_E_INVALIDSTREAMNUMBER without a video stream, MF_E_INVALIDMEDIATYPE for a time base that is
// not 1/N with N in 32 bits, and MF_E_INVALID_FILE_FORMAT for damaged data, a block without a time
// or more than `max_packets` blocks.
HRESULT ReadVideoPacketTimes(const std::string& path, uint64_t max_packets, int32_t* timescale,
                             std::vector<int64_t>* ticks);

}  // namespace alphacut::platform
