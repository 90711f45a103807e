// The bytes of a decoded or converted picture: large-block memory, not cleared when sized.
#pragma once

#include <vector>

#include "base/large_blocks.h"
#include "platform/hresult.h"

namespace alphacut::platform {

using PictureBytes = std::vector<BYTE, LargeBlockAllocator<BYTE>>;

}  // namespace alphacut::platform
