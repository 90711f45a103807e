// Inside the source reader: the video processor that turns decoded pictures into 32-bit RGB
// (bytes B, G, R, A) at the output size, with the stream's own colour matrix, range and chroma
// sample positions, chroma interpolated to every pixel.
#pragma once

#include <vector>

#include "platform/api/hresult.h"
#include "platform/api/picture_bytes.h"
#include "platform/ffmpeg/ffmpeg_handles.h"
#include "platform/read/yuv_to_bgra.h"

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
  // Converts (and scales, when the sizes differ) `frame` into a fresh `width` x `height` picture;
  // MF_E_INVALID_FORMAT for a picture format that cannot be read. The same frame always gives the
  // same bytes. Pictures at their own size in the common Y'CbCr and gray formats take the
  // converter's own routine (YuvToBgra); scaled pictures and other formats take FFmpeg's scaler,
  // set up for the same reading.
  HRESULT convert(const AVFrame& frame, DWORD width, DWORD height, ConvertedPicture* out);

  // Everything a scaler's set-up depends on. The scaler is kept while the stream keeps this
  // configuration and made anew when any of it changes: keyed by what it holds, never by the
  // context's address, which the allocator hands out again once a context is freed.
  struct ScalerSetup {
    int source_width = 0, source_height = 0, source_format = -1;
    int matrix = -1;
    bool full_range = false;
    int chroma_x = 0, chroma_y = 0;
    int destination_format = -1;
    int width = 0, height = 0;
    bool operator==(const ScalerSetup&) const = default;
  };

 private:
  // A scaler and the set-up it was made for.
  struct ScalerSlot {
    ScaleContextHandle context;
    ScalerSetup setup;
    // Makes the context anew unless it was made for `wanted`.
    HRESULT prepare(const ScalerSetup& wanted);
  };

  static ScalerSetup setup_for(const AVFrame& frame, const ColourCoding& coding,
                               int destination_format, int width, int height);
  // The scaler's conversion straight to BGRA at the layout's size.
  HRESULT scale(const AVFrame& frame, const ColourCoding& coding, const RgbLayout& layout,
                uint8_t* bytes);
  // `frame` copied into `readable`, a format of the same chroma layout that YuvToBgra reads.
  HRESULT repack(const AVFrame& frame, const ColourCoding& coding, AVPixelFormat readable,
                 FrameHandle* out);

  YuvToBgra own_;
  ScalerSlot to_bgra_;
  ScalerSlot repacker_;
};

}  // namespace alphacut::platform
