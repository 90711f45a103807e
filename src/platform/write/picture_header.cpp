#include "platform/write/picture_header.h"

#include <algorithm>
#include <cstring>
#include <string_view>

namespace alphacut::platform {
namespace {

using Bytes = std::span<const uint8_t>;

// The `length` bytes at `at`, or an empty span when they are not all there.
std::optional<Bytes> slice(Bytes bytes, uint64_t at, uint64_t length) {
  if (at > bytes.size() || length > bytes.size() - at) return std::nullopt;
  return bytes.subspan(static_cast<size_t>(at), static_cast<size_t>(length));
}

uint32_t big_endian(Bytes b) {
  uint32_t value = 0;
  for (const uint8_t byte : b) value = value << 8 | byte;
  return value;
}

uint32_t little_endian(Bytes b) {
  uint32_t value = 0;
  for (size_t i = b.size(); i > 0; --i) value = value << 8 | b[i - 1];
  return value;
}

bool starts_with(Bytes bytes, std::string_view prefix) {
  return bytes.size() >= prefix.size() &&
         std::memcmp(bytes.data(), prefix.data(), prefix.size()) == 0;
}

constexpr std::string_view kPngSignature("\x89PNG\r\n\x1a\n", 8);
constexpr uint16_t kOrientationTag = 0x0112;
constexpr uint16_t kShortType = 3;

std::optional<PictureHeader> png_header(Bytes bytes) {
  PictureHeader header;
  bool sized = false;
  for (uint64_t at = kPngSignature.size();;) {
    const auto length = slice(bytes, at, 4);    // chunk data length
    const auto type = slice(bytes, at + 4, 4);  // chunk type
    if (!length || !type) break;
    const uint64_t size = big_endian(*length);
    const auto data = slice(bytes, at + 8, size);
    if (!sized) {
      // IHDR comes first: width (4), height (4), then five one-byte fields.
      if (!starts_with(*type, "IHDR") || size != 13 || !data) return std::nullopt;
      header.width = big_endian(data->first(4));
      header.height = big_endian(data->subspan(4, 4));
      sized = true;
    } else if (starts_with(*type, "eXIf")) {
      if (data) header.orientation = exif_orientation(*data);
      break;
    } else if (starts_with(*type, "IEND")) {
      break;
    }
    at += 12 + size;  // length, type, data and CRC
  }
  if (!sized || header.width == 0 || header.height == 0) return std::nullopt;
  return header;
}

// Start-of-frame markers: C0 to CF but for DHT (C4), JPG (C8) and DAC (CC).
bool is_start_of_frame(uint8_t marker) {
  return marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC;
}

std::optional<PictureHeader> jpeg_header(Bytes bytes) {
  PictureHeader header;
  bool oriented = false;
  for (uint64_t at = 2; at < bytes.size();) {
    if (bytes[at] != 0xFF) return std::nullopt;
    while (at < bytes.size() && bytes[at] == 0xFF) ++at;  // fill bytes
    if (at >= bytes.size()) break;
    const uint8_t marker = bytes[at++];
    if ((marker >= 0xD0 && marker <= 0xD7) || marker == 0x01) continue;  // no length
    if (marker == 0xD9 || marker == 0xDA) break;  // end of image, start of scan: no size seen
    const auto length = slice(bytes, at, 2);      // segment length, itself included
    if (!length || big_endian(*length) < 2) break;
    const auto segment = slice(bytes, at + 2, big_endian(*length) - 2);
    if (!segment) break;
    if (is_start_of_frame(marker)) {
      // Precision (1), height (2), width (2). A height of 0 is given later (DNL): not known here.
      if (segment->size() < 5) break;
      header.height = big_endian(segment->subspan(1, 2));
      header.width = big_endian(segment->subspan(3, 2));
      if (header.width == 0 || header.height == 0) break;
      return header;
    }
    constexpr std::string_view kExif("Exif\0\0", 6);
    if (marker == 0xE1 && !oriented && starts_with(*segment, kExif)) {
      header.orientation = exif_orientation(segment->subspan(kExif.size()));
      oriented = true;
    }
    at += big_endian(*length);
  }
  return std::nullopt;
}

}  // namespace

PictureOrientation exif_orientation(Bytes tiff) {
  constexpr PictureOrientation kNone = PictureOrientation::Upright;
  const bool big = starts_with(tiff, "MM");
  if (!big && !starts_with(tiff, "II")) return kNone;
  const auto number = [&](uint64_t at, uint64_t size) -> std::optional<uint32_t> {
    const auto field = slice(tiff, at, size);
    if (!field) return std::nullopt;
    return big ? big_endian(*field) : little_endian(*field);
  };
  const auto magic = number(2, 2);      // 42
  const auto first_ifd = number(4, 4);  // offset of IFD0 from the byte-order mark
  if (magic != 42u || !first_ifd) return kNone;
  const auto entries = number(*first_ifd, 2);
  if (!entries) return kNone;
  for (uint64_t i = 0; i < *entries; ++i) {
    const uint64_t entry = uint64_t{*first_ifd} + 2 + 12 * i;
    const auto tag = number(entry, 2);  // tag, type (2), count (4), value (4)
    if (!tag) return kNone;
    if (*tag != kOrientationTag) continue;
    const auto type = number(entry + 2, 2);
    const auto count = number(entry + 4, 4);
    const auto value = number(entry + 8, 2);  // a SHORT sits at the start of the value field
    if (type != kShortType || count != 1u || !value || *value < 1 || *value > 8) return kNone;
    return static_cast<PictureOrientation>(*value);
  }
  return kNone;
}

std::optional<PictureHeader> read_picture_header(Bytes bytes) {
  if (starts_with(bytes, kPngSignature)) return png_header(bytes);
  if (bytes.size() >= 2 && bytes[0] == 0xFF && bytes[1] == 0xD8) return jpeg_header(bytes);
  return std::nullopt;
}

}  // namespace alphacut::platform
