// Inside the source reader: the video processor that turns decoded pictures into 32-bit RGB
// (bytes B, G, R, A) at the output size, with the stream's own colour matrix and range.
#pragma once

#include <vector>

#include "platform/ffmpeg_handles.h"
#include "platform/hresult.h"
#include "platform/picture_bytes.h"

namespace alphacut::platform {

// How a converted picture is stored: `height` rows of `stride` bytes (the visible `width` x 4 bytes
// first, then padding), top row first unless `bottom_up`, followed by `trailing` spare bytes.
struct RgbLayout {
  DWORD width = 0;
  DWORD height = 0;
  DWORD stride = 0;
  bool bottom_up = false;
  DWORD trailing = 0;
};

// The layout of a `width` x `height` picture with `padding` bytes after every row; E_INVALIDARG
// when the rows or the whole buffer would not fit the platform's 32-bit sizes.
HRESULT rgb_layout(DWORD width, DWORD height, DWORD padding, bool bottom_up, DWORD trailing,
                   RgbLayout* out);

// The layout the converter writes: rows padded to kLibraryLineAlign, top row first, spare bytes
// after the last row. E_INVALIDARG as for rgb_layout.
HRESULT converted_layout(DWORD width, DWORD height, RgbLayout* out);

// A picture as the converter wrote it, in converted_layout(). Every byte is defined: the pixels are
// the conversion's, the row padding and the spare bytes are zero.
struct ConvertedPicture {
  RgbLayout layout;
  PictureBytes bytes;  // layout.stride x layout.height + layout.trailing
};

class RgbConverter {
 public:
  // Converts (and scales, when the sizes differ) `frame` into a fresh `width` x `height` picture.
  HRESULT convert(const AVFrame& frame, DWORD width, DWORD height, ConvertedPicture* out);

 private:
  ScaleContextHandle context_;
  SwsContext* configured_ = nullptr;
  int matrix_ = -1;
  int full_range_ = -1;
};

}  // namespace alphacut::platform
