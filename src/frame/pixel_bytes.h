// The byte buffer a frame owns. Frame-sized buffers are written whole by the loop that fills them,
// so they are allocated without first being zeroed (at 4K that zeroing alone was a pass over 33 MB
// per buffer on the thread the model waits for), and they come from the large-block cache, apart
// from the heap the model's tensors use.
#pragma once

#include <cstdint>
#include <vector>

#include "base/large_blocks.h"

namespace alphacut {

// Sized with resize() or the count constructor, its bytes are unspecified until written.
using PixelBytes = std::vector<uint8_t, LargeBlockAllocator<uint8_t>>;

}  // namespace alphacut
