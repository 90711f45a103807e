#include "platform/write/background_image.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "base/unique_fd.h"
#include "platform/ffmpeg/ffmpeg_handles.h"
#include "platform/sound/audio_scan.h"
#include "platform/write/picture_header.h"

extern "C" {
#include <libavutil/pixdesc.h>
}

namespace alphacut::platform {
namespace {

// The largest side taken: a picture beyond it is not a background anyone means.
constexpr int kMaxSide = 16384;
// Enough of a file for its header: a JPEG's Exif and other segments before its size take at most
// a few hundred kilobytes.
constexpr size_t kHeaderBytes = size_t{1} << 20;

// Still pictures follow JFIF: BT.601 coefficients whatever the size, full range unless tagged.
int matrix_for(const AVFrame& frame) {
  return frame.colorspace == AVCOL_SPC_BT709 ? SWS_CS_ITU709 : SWS_CS_ITU601;
}

// Samples are copied out of FFmpeg's frame into planes the caller owns; the scaler writes into
// frames of FFmpeg's own allocator (aligned rows, spare bytes after the planes).
FrameHandle planar_frame(int width, int height, HRESULT* hr) {
  FrameHandle frame(av_frame_alloc());
  if (!frame) {
    *hr = E_OUTOFMEMORY;
    return nullptr;
  }
  frame->format = AV_PIX_FMT_GBRP;
  frame->width = width;
  frame->height = height;
  if (const int error = av_frame_get_buffer(frame.get(), 64); error < 0) {
    *hr = hresult_from_averror(error);
    return nullptr;
  }
  *hr = S_OK;
  return frame;
}

HRESULT scale(const AVFrame& source, int x, int y, int width, int height, AVFrame* target,
              bool from_rgb) {
  const AVPixFmtDescriptor* layout = av_pix_fmt_desc_get(static_cast<AVPixelFormat>(source.format));
  if (layout == nullptr) return MF_E_INVALID_FILE_FORMAT;
  // A crop of a planar picture: each plane's start moved by the crop's offset.
  const uint8_t* planes[4] = {};
  int strides[4] = {};
  for (int p = 0; p < 4 && source.data[p] != nullptr; ++p) {
    const bool chroma = p == 1 || p == 2;
    const int px = chroma ? x >> layout->log2_chroma_w : x;
    const int py = chroma ? y >> layout->log2_chroma_h : y;
    planes[p] = source.data[p] + ptrdiff_t{py} * source.linesize[p] + px;
    strides[p] = source.linesize[p];
  }
  ScaleContextHandle scaler(sws_getContext(width, height, static_cast<AVPixelFormat>(source.format),
                                           target->width, target->height, AV_PIX_FMT_GBRP,
                                           SWS_BICUBIC | SWS_ACCURATE_RND | SWS_FULL_CHR_H_INT,
                                           nullptr, nullptr, nullptr));
  if (!scaler) return MF_E_INVALIDMEDIATYPE;
  if (!from_rgb) {
    const bool full = source.color_range != AVCOL_RANGE_MPEG;
    const int* matrix = sws_getCoefficients(matrix_for(source));
    const int* rgb = sws_getCoefficients(SWS_CS_DEFAULT);
    sws_setColorspaceDetails(scaler.get(), matrix, full ? 1 : 0, rgb, 1, 0, 1 << 16, 1 << 16);
  }
  const int lines =
      sws_scale(scaler.get(), planes, strides, 0, height, target->data, target->linesize);
  return lines == target->height ? S_OK : E_FAIL;
}

class Image final : public BackgroundImage {
 public:
  explicit Image(FrameHandle rgb) : rgb_(std::move(rgb)) {}
  uint32_t width() const override { return static_cast<uint32_t>(rgb_->width); }
  uint32_t height() const override { return static_cast<uint32_t>(rgb_->height); }
  HRESULT cover(uint32_t width, uint32_t height, RgbPlanes* out) const override;

 private:
  FrameHandle rgb_;  // GBRP at the picture's own size
};

HRESULT Image::cover(uint32_t width, uint32_t height, RgbPlanes* out) const {
  if (out == nullptr) return E_POINTER;
  if (width == 0 || height == 0 || width > kMaxSide || height > kMaxSide) return E_INVALIDARG;
  // The largest part of the picture with the frame's aspect ratio, centred.
  const int64_t w = rgb_->width, h = rgb_->height;
  int64_t crop_w = w, crop_h = h;
  if (w * height > h * width) {
    crop_w = std::max<int64_t>(1, (h * width + height / 2) / height);
  } else {
    crop_h = std::max<int64_t>(1, (w * height + width / 2) / width);
  }
  HRESULT hr = S_OK;
  FrameHandle scaled = planar_frame(static_cast<int>(width), static_cast<int>(height), &hr);
  if (!scaled) return hr;
  hr = scale(*rgb_, static_cast<int>((w - crop_w) / 2), static_cast<int>((h - crop_h) / 2),
             static_cast<int>(crop_w), static_cast<int>(crop_h), scaled.get(), true);
  if (FAILED(hr)) return hr;
  out->width = width;
  out->height = height;
  std::vector<uint8_t>* planes[3] = {&out->green, &out->blue, &out->red};  // GBRP's order
  for (int p = 0; p < 3; ++p) {
    planes[p]->resize(size_t{width} * height);
    for (uint32_t y = 0; y < height; ++y) {
      std::memcpy(planes[p]->data() + size_t{y} * width,
                  scaled->data[p] + ptrdiff_t{y} * scaled->linesize[p], width);
    }
  }
  return S_OK;
}

HRESULT first_picture(AVFormatContext& input, FrameHandle* out) {
  const AVCodec* codec = nullptr;
  const int index = av_find_best_stream(&input, AVMEDIA_TYPE_VIDEO, -1, -1, &codec, 0);
  if (index < 0 || codec == nullptr) return MF_E_INVALID_FILE_FORMAT;
  CodecContextHandle decoder(avcodec_alloc_context3(codec));
  if (!decoder) return E_OUTOFMEMORY;
  if (avcodec_parameters_to_context(decoder.get(), input.streams[index]->codecpar) < 0 ||
      avcodec_open2(decoder.get(), codec, nullptr) < 0) {
    return MF_E_INVALID_FILE_FORMAT;
  }
  PacketHandle packet(av_packet_alloc());
  FrameHandle frame(av_frame_alloc());
  if (!packet || !frame) return E_OUTOFMEMORY;
  bool ended = false;
  while (true) {
    const int received = avcodec_receive_frame(decoder.get(), frame.get());
    if (received >= 0) break;
    if (received != AVERROR(EAGAIN) || ended) return MF_E_INVALID_FILE_FORMAT;
    const int read = av_read_frame(&input, packet.get());
    if (read == AVERROR_EOF) {
      ended = true;
      avcodec_send_packet(decoder.get(), nullptr);
      continue;
    }
    if (read < 0) return hresult_from_averror(read);
    if (packet->stream_index == index && avcodec_send_packet(decoder.get(), packet.get()) < 0 &&
        !ended) {
      av_packet_unref(packet.get());
      return MF_E_INVALID_FILE_FORMAT;
    }
    av_packet_unref(packet.get());
  }
  if (frame->width <= 0 || frame->height <= 0 || frame->width > kMaxSide ||
      frame->height > kMaxSide) {
    return MF_E_INVALID_FILE_FORMAT;
  }
  *out = std::move(frame);
  return S_OK;
}

// Where showing a picture by `orientation` takes each pixel from: the stored picture's sample for
// the shown (0, 0), and the steps through it for one shown column and one shown row.
struct Walk {
  ptrdiff_t start, column, row;
};

Walk walk_for(PictureOrientation orientation, ptrdiff_t width, ptrdiff_t height, ptrdiff_t line) {
  const ptrdiff_t last_column = width - 1, last_row = (height - 1) * line;
  switch (orientation) {
    case PictureOrientation::Upright:
      break;
    case PictureOrientation::Mirrored:
      return {last_column, -1, line};
    case PictureOrientation::UpsideDown:
      return {last_row + last_column, -1, -line};
    case PictureOrientation::Flipped:
      return {last_row, 1, -line};
    case PictureOrientation::Transposed:
      return {0, line, 1};
    case PictureOrientation::TurnedClockwise:
      return {last_row, -line, 1};
    case PictureOrientation::Transversed:
      return {last_row + last_column, -line, -1};
    case PictureOrientation::TurnedCounterClockwise:
      return {last_column, line, -1};
  }
  return {0, 1, line};
}

// The GBRP picture `stored` as it is to be shown.
FrameHandle upright(const AVFrame& stored, PictureOrientation orientation, HRESULT* hr) {
  const bool swap = swaps_sides(orientation);
  const int width = swap ? stored.height : stored.width;
  const int height = swap ? stored.width : stored.height;
  FrameHandle shown = planar_frame(width, height, hr);
  if (!shown) return nullptr;
  for (int p = 0; p < 3; ++p) {
    const Walk walk = walk_for(orientation, stored.width, stored.height, stored.linesize[p]);
    for (int y = 0; y < height; ++y) {
      const uint8_t* from = stored.data[p] + walk.start + ptrdiff_t{y} * walk.row;
      uint8_t* to = shown->data[p] + ptrdiff_t{y} * shown->linesize[p];
      for (int x = 0; x < width; ++x) to[x] = from[ptrdiff_t{x} * walk.column];
    }
  }
  return shown;
}

// The first bytes of the file at `path`, read as the system reads them: a directory, or a pipe
// that cannot be read twice, fails with the system's own error, kept in `refusal`.
HRESULT read_head(const std::string& path, std::vector<uint8_t>* head, BackgroundRefusal* refusal) {
  const auto refuse = [&](int error) {
    refusal->system_error = error;
    return hresult_from_errno(error);
  };
  // Not blocking: opening a pipe with no writer would wait.
  UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (!file) return hresult_from_errno(errno);  // as the decoder's own open reports it
  // The decoder opens the path again and seeks in it.
  if (::lseek(file.get(), 0, SEEK_CUR) < 0) return refuse(errno);
  head->resize(kHeaderBytes);
  size_t filled = 0;
  while (filled < head->size()) {
    const ssize_t got = ::read(file.get(), head->data() + filled, head->size() - filled);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0 && errno == EAGAIN) break;
    if (got < 0) return refuse(errno);
    if (got == 0) break;
    filled += static_cast<size_t>(got);
  }
  head->resize(filled);
  return S_OK;
}

}  // namespace

HRESULT read_background_image(const std::string& path, std::unique_ptr<BackgroundImage>* out,
                              BackgroundRefusal* refusal) {
  if (out == nullptr) return E_POINTER;
  BackgroundRefusal unused;
  if (refusal == nullptr) refusal = &unused;
  *refusal = {};
  std::vector<uint8_t> head;
  if (HRESULT hr = read_head(path, &head, refusal); FAILED(hr)) return hr;
  const std::optional<PictureHeader> header = read_picture_header(head);
  head = {};
  if (header && uint64_t{header->width} * header->height > kMaxBackgroundPixels) {
    refusal->width = header->width;
    refusal->height = header->height;
    return MF_E_INVALIDMEDIATYPE;
  }
  silence_library_logging();
  int error = 0;
  FormatContextHandle input = open_media_input(path, &error);
  if (!input) {
    // A system error (no such file, no permission) keeps its own code; anything FFmpeg itself
    // finds wrong with the bytes means they are not a picture it reads.
    const HRESULT hr = hresult_from_averror(error);
    return error < 0 && hr != E_FAIL ? hr : MF_E_INVALID_FILE_FORMAT;
  }
  FrameHandle picture;
  if (HRESULT hr = first_picture(*input, &picture); FAILED(hr)) return hr;
  HRESULT hr = S_OK;
  FrameHandle rgb = planar_frame(picture->width, picture->height, &hr);
  if (!rgb) return hr;
  const bool from_rgb = (av_pix_fmt_desc_get(static_cast<AVPixelFormat>(picture->format))->flags &
                         AV_PIX_FMT_FLAG_RGB) != 0;
  hr = scale(*picture, 0, 0, picture->width, picture->height, rgb.get(), from_rgb);
  if (FAILED(hr)) return hr;
  picture.reset();
  if (header && header->orientation != PictureOrientation::Upright) {
    rgb = upright(*rgb, header->orientation, &hr);
    if (!rgb) return hr;
  }
  *out = std::make_unique<Image>(std::move(rgb));
  return S_OK;
}

}  // namespace alphacut::platform
