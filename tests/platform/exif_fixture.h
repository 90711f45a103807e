// Byte builders for pictures with an EXIF orientation: the TIFF block, a JPEG's APP1 Exif segment
// put after its start-of-image marker, and a PNG's eXIf chunk put after its IHDR.
#pragma once

#include <cstdint>
#include <string>

namespace alphacut::platform::exif_fixture {

inline std::string big_endian_bytes(uint32_t value, int size) {
  std::string out;
  for (int i = size - 1; i >= 0; --i) out.push_back(static_cast<char>(value >> (8 * i) & 0xFF));
  return out;
}

inline std::string little_endian_bytes(uint32_t value, int size) {
  std::string out;
  for (int i = 0; i < size; ++i) out.push_back(static_cast<char>(value >> (8 * i) & 0xFF));
  return out;
}

// A TIFF block whose first IFD holds an unrelated tag and then Orientation (0x0112, SHORT, one
// value) set to `orientation`.
inline std::string exif_tiff(uint32_t orientation, bool big_endian = true) {
  const auto n = [&](uint32_t value, int size) {
    return big_endian ? big_endian_bytes(value, size) : little_endian_bytes(value, size);
  };
  std::string tiff = big_endian ? "MM" : "II";
  tiff += n(42, 2) + n(8, 4);                                           // magic, IFD0 offset
  tiff += n(2, 2);                                                      // entries
  tiff += n(0x010F, 2) + n(2, 2) + n(4, 4) + std::string("ab\0\0", 4);  // Make, ASCII "ab"
  tiff += n(0x0112, 2) + n(3, 2) + n(1, 4) + n(orientation, 2) + n(0, 2);
  tiff += n(0, 4);  // no next IFD
  return tiff;
}

// `jpeg` with an APP1 Exif segment holding `tiff` right after its start-of-image marker.
inline std::string jpeg_with_exif(const std::string& jpeg, const std::string& tiff) {
  const std::string body = std::string("Exif\0\0", 6) + tiff;
  return jpeg.substr(0, 2) + "\xFF\xE1" +
         big_endian_bytes(static_cast<uint32_t>(body.size() + 2), 2) + body + jpeg.substr(2);
}

inline uint32_t png_crc(const std::string& bytes) {
  uint32_t crc = 0xFFFFFFFF;
  for (const char c : bytes) {
    crc ^= static_cast<uint8_t>(c);
    for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320 & (0 - (crc & 1)));
  }
  return crc ^ 0xFFFFFFFF;
}

inline std::string png_chunk(const std::string& type, const std::string& data) {
  return big_endian_bytes(static_cast<uint32_t>(data.size()), 4) + type + data +
         big_endian_bytes(png_crc(type + data), 4);
}

// `png` with an eXIf chunk holding `tiff` after its IHDR chunk (signature 8 bytes, IHDR 25).
inline std::string png_with_exif(const std::string& png, const std::string& tiff) {
  return png.substr(0, 33) + png_chunk("eXIf", tiff) + png.substr(33);
}

}  // namespace alphacut::platform::exif_fixture
