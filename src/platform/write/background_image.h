// A still picture (PNG or JPEG) decoded once and scaled to cover a frame, for the background of a
// composite. This interface has no counterpart in the media platform; it uses the layer's result
// codes but the project's own naming. Its FFmpeg types stay inside its source file.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/api/hresult.h"

namespace alphacut::platform {

// Three 8-bit planes, R, G and B, each `width` x `height` with rows one after another.
struct RgbPlanes {
  uint32_t width = 0, height = 0;
  std::vector<uint8_t> red, green, blue;
};

class BackgroundImage {
 public:
  virtual ~BackgroundImage() = default;
  // The upright picture's size.
  virtual uint32_t width() const = 0;
  virtual uint32_t height() const = 0;
  // The picture scaled to cover `width` x `height`: its aspect ratio kept, centred, the part that
  // overhangs cut off. Fails with E_INVALIDARG for an empty size.
  virtual HRESULT cover(uint32_t width, uint32_t height, RgbPlanes* out) const = 0;
};

// The most pixels a background picture may have as stored, checked from its header before it is
// decoded: 100 megapixels (10000x10000, or a 12240x8160 camera picture) decode in well under a
// second and take about 600 MB while they do.
inline constexpr uint64_t kMaxBackgroundPixels = 100'000'000;

// Why a picture was refused, where the result code alone does not say it.
struct BackgroundRefusal {
  int system_error = 0;            // the system's error number reading the path (a directory)
  uint32_t width = 0, height = 0;  // the picture's size, when it has over kMaxBackgroundPixels
};

// Reads the file at `path` and decodes its first picture, turned upright by its EXIF orientation
// (a JPEG's Exif segment, a PNG's eXIf chunk). Fails with the system's error when the file cannot
// be opened or read (`refusal` then has its number), with MF_E_INVALIDMEDIATYPE when its header
// gives more than kMaxBackgroundPixels (`refusal` then has its size), and with
// MF_E_INVALID_FILE_FORMAT when it holds no picture that decodes.
HRESULT read_background_image(const std::string& path, std::unique_ptr<BackgroundImage>* out,
                              BackgroundRefusal* refusal = nullptr);

}  // namespace alphacut::platform
