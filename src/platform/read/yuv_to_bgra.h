// Inside the source reader: the video processor's own conversion of decoded Y'CbCr and gray
// pictures into BGRA at the picture's size. Chroma is interpolated bilinearly from where the stream
// says its samples sit, and all arithmetic is in integers with one rounding, so the same picture
// always gives the same bytes, whatever the machine or the thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

extern "C" {
#include <libavutil/frame.h>
#include <libavutil/pixfmt.h>
}

namespace alphacut::platform {

// What the samples of a picture mean.
struct ColourCoding {
  double kr = 0.299;  // the matrix's luma weights of red and blue
  double kb = 0.114;
  bool full_range = false;
  // Where the first chroma sample sits, in half luma pixels right of and below the first luma
  // sample (0, 1 or 2); used only on an axis where chroma is subsampled.
  int chroma_x = 0;
  int chroma_y = 1;
};

// Whether YuvToBgra reads pictures of `format`: Y'CbCr (planar, semi-planar or packed) or gray,
// little-endian, 8 to 12 bits, chroma at full, half or no resolution on each axis.
bool yuv_to_bgra_reads(AVPixelFormat format);

class YuvToBgra {
 public:
  // Writes `frame` (of a format yuv_to_bgra_reads() accepts) as frame.width x frame.height BGRA
  // pixels, rows `stride` bytes apart, alpha 255. Only the pixels are written.
  //
  // Each output byte is floor(v + 1/2) clamped to 0..255, where v is the matrix applied in 20-bit
  // fixed point to the luma sample and to the bilinear reading of chroma at the pixel's centre
  // (weights in quarters on each subsampled axis, edges repeated).
  void convert(const AVFrame& frame, const ColourCoding& coding, uint8_t* out, size_t stride);

 private:
  std::vector<int32_t> luma_, chroma_rows_, cb_, cr_, cb_full_, cr_full_;
};

}  // namespace alphacut::platform
