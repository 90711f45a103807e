// What a still picture's first bytes say before it is decoded: its size, and how it is to be turned
// upright (EXIF orientation, from a JPEG's APP1 Exif segment or a PNG's eXIf chunk). Untrusted
// bytes: every read is bounds-checked, and what cannot be read is left unknown.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

namespace alphacut::platform {

// EXIF orientation: how the stored rows and columns are to be shown.
enum class PictureOrientation : uint8_t {
  Upright = 1,
  Mirrored = 2,                // columns reversed
  UpsideDown = 3,              // turned half a turn
  Flipped = 4,                 // rows reversed
  Transposed = 5,              // rows become columns
  TurnedClockwise = 6,         // to be turned a quarter turn clockwise
  Transversed = 7,             // rows become columns, both reversed
  TurnedCounterClockwise = 8,  // to be turned a quarter turn counter-clockwise
};

struct PictureHeader {
  uint32_t width = 0, height = 0;  // as stored
  PictureOrientation orientation = PictureOrientation::Upright;
};

// The header of the PNG or JPEG whose first bytes are `bytes` (any prefix of the file), its sides
// never 0. Empty when the bytes are neither or no size other than 0 is among them. A missing,
// malformed or out-of-range orientation is Upright; a PNG's eXIf chunk counts only within `bytes`.
std::optional<PictureHeader> read_picture_header(std::span<const uint8_t> bytes);

// The orientation value (1 to 8) in a TIFF-structured EXIF block (from its byte-order mark on);
// Upright when there is none or it cannot be read.
PictureOrientation exif_orientation(std::span<const uint8_t> tiff);

// True when showing the picture swaps its width and height.
inline bool swaps_sides(PictureOrientation orientation) {
  return static_cast<int>(orientation) >= 5;
}

}  // namespace alphacut::platform
