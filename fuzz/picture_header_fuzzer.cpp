// Feeds arbitrary bytes as the start of a background picture to the header reader, and as a TIFF
// block to the orientation reader: neither may read outside the bytes, and what they return must
// be one of the allowed values (a size of two non-zero sides, an orientation from 1 to 8).
#include <cstddef>
#include <cstdint>
#include <span>

#include "fuzz_support.h"
#include "platform/write/picture_header.h"

namespace {

void check(bool condition, const char* what) {
  alphacut::fuzz::require(condition, "picture header out of range", what);
}

bool valid(alphacut::platform::PictureOrientation orientation) {
  const int value = static_cast<int>(orientation);
  return value >= 1 && value <= 8;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::span<const uint8_t> bytes(data, size);
  if (const auto header = alphacut::platform::read_picture_header(bytes)) {
    check(header->width > 0 && header->height > 0, "empty side");
    check(valid(header->orientation), "orientation");
  }
  check(valid(alphacut::platform::exif_orientation(bytes)), "TIFF orientation");
  return 0;
}
