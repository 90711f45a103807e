#include "platform/rgb_converter.h"

#include <cstdint>
#include <cstring>

extern "C" {
#include <libavutil/pixdesc.h>
}

namespace alphacut::platform {
namespace {

// The matrix a frame's samples were coded with. Unlabelled streams follow the usual convention:
// BT.709 from 720 lines up, BT.601 below.
int matrix_for(const AVFrame& frame) {
  switch (frame.colorspace) {
    case AVCOL_SPC_BT709:
      return SWS_CS_ITU709;
    case AVCOL_SPC_BT2020_NCL:
    case AVCOL_SPC_BT2020_CL:
      return SWS_CS_BT2020;
    case AVCOL_SPC_SMPTE240M:
      return SWS_CS_SMPTE240M;
    case AVCOL_SPC_FCC:
      return SWS_CS_FCC;
    case AVCOL_SPC_BT470BG:
    case AVCOL_SPC_SMPTE170M:
      return SWS_CS_ITU601;
    default:
      return frame.height >= 720 ? SWS_CS_ITU709 : SWS_CS_ITU601;
  }
}

bool is_full_range(const AVFrame& frame) {
  if (frame.color_range == AVCOL_RANGE_JPEG) return true;
  if (frame.color_range == AVCOL_RANGE_MPEG) return false;
  switch (frame.format) {
    case AV_PIX_FMT_YUVJ420P:
    case AV_PIX_FMT_YUVJ422P:
    case AV_PIX_FMT_YUVJ444P:
    case AV_PIX_FMT_YUVJ440P:
      return true;
    default:
      return false;
  }
}

// The scaler's vector stores may run into a row's padding, or leave it alone: either way it holds
// nothing of the picture, and is cleared so that no byte of the buffer depends on which.
void clear_outside_pixels(const RgbLayout& layout, uint8_t* bytes) {
  const size_t row = size_t{layout.width} * 4;
  const size_t padding = layout.stride - row;
  if (padding > 0) {
    for (size_t y = 0; y < layout.height; ++y)
      std::memset(bytes + y * layout.stride + row, 0, padding);
  }
  std::memset(bytes + size_t{layout.stride} * layout.height, 0, layout.trailing);
}

}  // namespace

HRESULT rgb_layout(DWORD width, DWORD height, DWORD padding, bool bottom_up, DWORD trailing,
                   RgbLayout* out) {
  uint64_t stride = uint64_t{width} * 4 + padding;
  uint64_t length = stride * height + trailing;
  if (width == 0 || height == 0 || stride > INT32_MAX || length > UINT32_MAX) return E_INVALIDARG;
  *out = RgbLayout{width, height, static_cast<DWORD>(stride), bottom_up, trailing};
  return S_OK;
}

HRESULT converted_layout(DWORD width, DWORD height, RgbLayout* out) {
  const uint64_t row = uint64_t{width} * 4;
  const uint64_t aligned = (row + kLibraryLineAlign - 1) / kLibraryLineAlign * kLibraryLineAlign;
  if (aligned - row > UINT32_MAX) return E_INVALIDARG;
  return rgb_layout(width, height, static_cast<DWORD>(aligned - row), false, kLibrarySpareBytes,
                    out);
}

HRESULT RgbConverter::convert(const AVFrame& frame, DWORD width, DWORD height,
                              ConvertedPicture* out) {
  const auto format = static_cast<AVPixelFormat>(frame.format);
  if (frame.width <= 0 || frame.height <= 0 || sws_isSupportedInput(format) <= 0) {
    return MF_E_INVALID_FORMAT;
  }
  RgbLayout layout;
  if (FAILED(converted_layout(width, height, &layout))) return E_INVALIDARG;
  // Chroma is interpolated to every pixel, not repeated over pairs. The exact-rounding path is
  // left out: it costs about four times the CPU on the worker that shares the cores with the model,
  // for differences of one level (bench/README.md).
  const int flags = SWS_BILINEAR | SWS_FULL_CHR_H_INT;
  // sws_getCachedContext frees the context it replaces.
  SwsContext* next = sws_getCachedContext(context_.release(), frame.width, frame.height, format,
                                          static_cast<int>(width), static_cast<int>(height),
                                          AV_PIX_FMT_BGRA, flags, nullptr, nullptr, nullptr);
  context_.reset(next);
  if (!context_) return E_OUTOFMEMORY;

  const int matrix = matrix_for(frame);
  const int full_range = is_full_range(frame) ? 1 : 0;
  if (next != configured_ || matrix != matrix_ || full_range != full_range_) {
    const int* coefficients = sws_getCoefficients(matrix);
    if (sws_setColorspaceDetails(next, coefficients, full_range, coefficients, 1, 0, 1 << 16,
                                 1 << 16) < 0) {
      return MF_E_INVALID_FORMAT;
    }
    configured_ = next;
    matrix_ = matrix;
    full_range_ = full_range;
  }

  PictureBytes bytes(size_t{layout.stride} * layout.height + layout.trailing);
  uint8_t* destination[4] = {bytes.data(), nullptr, nullptr, nullptr};
  const int strides[4] = {static_cast<int>(layout.stride), 0, 0, 0};
  const int rows =
      sws_scale(next, frame.data, frame.linesize, 0, frame.height, destination, strides);
  if (rows != static_cast<int>(layout.height)) return MF_E_INVALID_FORMAT;
  clear_outside_pixels(layout, bytes.data());
  *out = ConvertedPicture{layout, std::move(bytes)};
  return S_OK;
}

}  // namespace alphacut::platform
