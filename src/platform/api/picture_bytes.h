// The bytes of a decoded or converted picture: large-block memory, not cleared when sized, and what
// the media libraries ask of memory they read or write.
#pragma once

#include <cstddef>
#include <vector>

#include "base/large_blocks.h"
#include "platform/api/hresult.h"

namespace alphacut::platform {

using PictureBytes = std::vector<BYTE, LargeBlockAllocator<BYTE>>;

// FFmpeg's buffer contract for memory its code reads or writes: every line size a multiple of the
// widest vector its routines use (they store whole vectors up to the line's aligned end), and spare
// bytes after the last plane (they also read or write whole vectors past it).
inline constexpr size_t kLibraryLineAlign = 64;
inline constexpr size_t kLibrarySpareBytes = 64;

}  // namespace alphacut::platform
