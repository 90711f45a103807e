#include "platform/read/rgb_converter.h"

#include <cstdint>
#include <cstring>

extern "C" {
#include <libavutil/opt.h>
#include <libavutil/pixdesc.h>
}

namespace alphacut::platform {
namespace {

// The matrix a frame's samples were coded with, as the scaler names it. Unlabelled streams follow
// the usual convention: BT.709 from 720 lines up, BT.601 below.
int coding_matrix(const AVFrame& frame) {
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

// The range follows the tag; an untagged stream is limited unless its pixel format is a
// full-range one (the decoders say so only through the format).
bool is_full_range(const AVFrame& frame) {
  if (frame.color_range == AVCOL_RANGE_JPEG) return true;
  if (frame.color_range == AVCOL_RANGE_MPEG) return false;
  switch (frame.format) {
    case AV_PIX_FMT_YUVJ420P:
    case AV_PIX_FMT_YUVJ422P:
    case AV_PIX_FMT_YUVJ444P:
    case AV_PIX_FMT_YUVJ440P:
    case AV_PIX_FMT_YUVJ411P:
      return true;
    default:
      return false;
  }
}

// Where the stream says its chroma samples sit. Untagged streams take the position H.264, HEVC and
// MPEG-2 define as their default and most content is made with: level with the first luma column,
// half-way between two luma rows (FFmpeg's "left"). Only the subsampled axes use it.
void chroma_siting(const AVFrame& frame, ColourCoding* coding) {
  switch (frame.chroma_location) {
    case AVCHROMA_LOC_CENTER:
      coding->chroma_x = 1, coding->chroma_y = 1;
      break;
    case AVCHROMA_LOC_TOPLEFT:
      coding->chroma_x = 0, coding->chroma_y = 0;
      break;
    case AVCHROMA_LOC_TOP:
      coding->chroma_x = 1, coding->chroma_y = 0;
      break;
    case AVCHROMA_LOC_BOTTOMLEFT:
      coding->chroma_x = 0, coding->chroma_y = 2;
      break;
    case AVCHROMA_LOC_BOTTOM:
      coding->chroma_x = 1, coding->chroma_y = 2;
      break;
    default:  // left, and untagged
      coding->chroma_x = 0, coding->chroma_y = 1;
      break;
  }
}

ColourCoding coding_for(const AVFrame& frame) {
  ColourCoding coding;
  switch (coding_matrix(frame)) {
    case SWS_CS_ITU709:
      coding.kr = 0.2126, coding.kb = 0.0722;
      break;
    case SWS_CS_BT2020:
      coding.kr = 0.2627, coding.kb = 0.0593;
      break;
    case SWS_CS_SMPTE240M:
      coding.kr = 0.212, coding.kb = 0.087;
      break;
    case SWS_CS_FCC:
      coding.kr = 0.30, coding.kb = 0.11;
      break;
    default:
      coding.kr = 0.299, coding.kb = 0.114;
      break;
  }
  coding.full_range = is_full_range(frame);
  chroma_siting(frame, &coding);
  return coding;
}

// A scaler for one stream configuration, set up completely before its first use. Chroma is
// filtered to every output pixel from the stream's sample positions. At the picture's own size the
// exact-rounding, bit-exact path keeps the scaler from its fast same-size routines, which repeat
// chroma over pairs of pixels whatever the flags ask; scaling never takes those routines, and
// there the exact path would cost several times the CPU for differences of a level.
HRESULT make_scaler(const RgbConverter::ScalerSetup& setup, ScaleContextHandle* out) {
  ScaleContextHandle context(sws_alloc_context());
  if (!context) return E_OUTOFMEMORY;
  const bool own_size = setup.width == setup.source_width && setup.height == setup.source_height;
  const int flags = SWS_BILINEAR | SWS_FULL_CHR_H_INT | SWS_FULL_CHR_H_INP |
                    (own_size ? SWS_ACCURATE_RND | SWS_BITEXACT : 0);
  const struct {
    const char* name;
    int64_t value;
  } options[] = {{"srcw", setup.source_width},
                 {"srch", setup.source_height},
                 {"src_format", setup.source_format},
                 {"dstw", setup.width},
                 {"dsth", setup.height},
                 {"dst_format", setup.destination_format},
                 {"sws_flags", flags},
                 // In 1/256 of a luma pixel.
                 {"src_h_chr_pos", setup.chroma_x * 128},
                 {"src_v_chr_pos", setup.chroma_y * 128}};
  for (const auto& option : options) {
    if (av_opt_set_int(context.get(), option.name, option.value, 0) < 0) {
      return MF_E_INVALID_FORMAT;
    }
  }
  if (sws_init_context(context.get(), nullptr, nullptr) < 0) return MF_E_INVALID_FORMAT;
  // Only a conversion to RGB applies a matrix; between Y'CbCr formats the samples keep their
  // meaning (both sides take the same range).
  const AVPixFmtDescriptor* desc =
      av_pix_fmt_desc_get(static_cast<AVPixelFormat>(setup.source_format));
  if (setup.destination_format == AV_PIX_FMT_BGRA &&
      (desc->flags & (AV_PIX_FMT_FLAG_RGB | AV_PIX_FMT_FLAG_PAL)) == 0) {
    const int* coefficients = sws_getCoefficients(setup.matrix);
    if (sws_setColorspaceDetails(context.get(), coefficients, setup.full_range ? 1 : 0,
                                 coefficients, 1, 0, 1 << 16, 1 << 16) < 0) {
      return MF_E_INVALID_FORMAT;
    }
  }
  *out = std::move(context);
  return S_OK;
}

// The format the own routine reads that holds a picture of `format` without resampling its chroma:
// same subsampling, little-endian, at most 12 bits; none for RGB formats and for chroma subsampled
// more than twice on an axis (those the scaler converts to BGRA directly).
AVPixelFormat readable_equivalent(AVPixelFormat format) {
  const AVPixFmtDescriptor* desc = av_pix_fmt_desc_get(format);
  if (desc == nullptr ||
      (desc->flags & (AV_PIX_FMT_FLAG_RGB | AV_PIX_FMT_FLAG_PAL | AV_PIX_FMT_FLAG_HWACCEL |
                      AV_PIX_FMT_FLAG_BITSTREAM | AV_PIX_FMT_FLAG_BAYER)) != 0 ||
      desc->log2_chroma_w > 1 || desc->log2_chroma_h > 1 || format == AV_PIX_FMT_XYZ12LE ||
      format == AV_PIX_FMT_XYZ12BE) {
    return AV_PIX_FMT_NONE;
  }
  const bool deep = desc->comp[0].depth > 8;
  const int colour = desc->nb_components - ((desc->flags & AV_PIX_FMT_FLAG_ALPHA) != 0 ? 1 : 0);
  if (colour == 1) return deep ? AV_PIX_FMT_GRAY12LE : AV_PIX_FMT_GRAY8;
  static constexpr AVPixelFormat kShallow[2][2] = {{AV_PIX_FMT_YUV444P, AV_PIX_FMT_YUV440P},
                                                   {AV_PIX_FMT_YUV422P, AV_PIX_FMT_YUV420P}};
  static constexpr AVPixelFormat kDeep[2][2] = {{AV_PIX_FMT_YUV444P12LE, AV_PIX_FMT_YUV440P12LE},
                                                {AV_PIX_FMT_YUV422P12LE, AV_PIX_FMT_YUV420P12LE}};
  return (deep ? kDeep : kShallow)[desc->log2_chroma_w][desc->log2_chroma_h];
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
  PictureBytes bytes(size_t{layout.stride} * layout.height + layout.trailing);
  const ColourCoding coding = coding_for(frame);
  const bool own_size =
      static_cast<DWORD>(frame.width) == width && static_cast<DWORD>(frame.height) == height;
  const AVPixelFormat readable = readable_equivalent(format);
  HRESULT hr = S_OK;
  if (own_size && yuv_to_bgra_reads(format)) {
    own_.convert(frame, coding, bytes.data(), layout.stride);
  } else if (own_size && readable != AV_PIX_FMT_NONE) {
    FrameHandle copy;
    hr = repack(frame, coding, readable, &copy);
    if (SUCCEEDED(hr)) own_.convert(*copy, coding, bytes.data(), layout.stride);
  } else {
    hr = scale(frame, coding, layout, bytes.data());
  }
  if (FAILED(hr)) return hr;
  clear_outside_pixels(layout, bytes.data());
  *out = ConvertedPicture{layout, std::move(bytes)};
  return S_OK;
}

HRESULT RgbConverter::ScalerSlot::prepare(const ScalerSetup& wanted) {
  if (context && wanted == setup) return S_OK;
  context.reset();
  if (HRESULT hr = make_scaler(wanted, &context); FAILED(hr)) return hr;
  setup = wanted;
  return S_OK;
}

RgbConverter::ScalerSetup RgbConverter::setup_for(const AVFrame& frame, const ColourCoding& coding,
                                                  int destination_format, int width, int height) {
  return ScalerSetup{frame.width,
                     frame.height,
                     frame.format,
                     coding_matrix(frame),
                     coding.full_range,
                     coding.chroma_x,
                     coding.chroma_y,
                     destination_format,
                     width,
                     height};
}

HRESULT RgbConverter::scale(const AVFrame& frame, const ColourCoding& coding,
                            const RgbLayout& layout, uint8_t* bytes) {
  const ScalerSetup setup =
      setup_for(frame, coding, AV_PIX_FMT_BGRA, static_cast<int>(layout.width),
                static_cast<int>(layout.height));
  if (HRESULT hr = to_bgra_.prepare(setup); FAILED(hr)) return hr;
  uint8_t* destination[4] = {bytes, nullptr, nullptr, nullptr};
  const int strides[4] = {static_cast<int>(layout.stride), 0, 0, 0};
  const int rows = sws_scale(to_bgra_.context.get(), frame.data, frame.linesize, 0, frame.height,
                             destination, strides);
  return rows == static_cast<int>(layout.height) ? S_OK : MF_E_INVALID_FORMAT;
}

HRESULT RgbConverter::repack(const AVFrame& frame, const ColourCoding& coding,
                             AVPixelFormat readable, FrameHandle* out) {
  const ScalerSetup setup = setup_for(frame, coding, readable, frame.width, frame.height);
  if (HRESULT hr = repacker_.prepare(setup); FAILED(hr)) return hr;
  FrameHandle copy(av_frame_alloc());
  if (!copy) return E_OUTOFMEMORY;
  copy->format = readable;
  copy->width = frame.width;
  copy->height = frame.height;
  if (av_frame_get_buffer(copy.get(), 0) < 0) return E_OUTOFMEMORY;
  const int rows = sws_scale(repacker_.context.get(), frame.data, frame.linesize, 0, frame.height,
                             copy->data, copy->linesize);
  if (rows != frame.height) return MF_E_INVALID_FORMAT;
  *out = std::move(copy);
  return S_OK;
}

}  // namespace alphacut::platform
