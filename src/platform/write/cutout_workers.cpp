#include "platform/write/cutout_workers.h"

#include <valgrind/memcheck.h>

#include <cstring>
#include <string>

extern "C" {
#include <libavutil/cpu.h>
#include <libavutil/imgutils.h>
}

#include "base/large_blocks.h"
#include "base/pipeline_topology.h"
#include "base/thread_setup.h"
#include "platform/api/picture_bytes.h"

namespace alphacut::platform {
namespace {

AVPixelFormat picture_format(const CutoutVideoSettings& video) {
  if (!video.alpha) return AV_PIX_FMT_YUV420P;
  return video.ten_bit_444 ? AV_PIX_FMT_YUVA444P10LE : AV_PIX_FMT_YUVA420P;
}

template <typename Target>
void tag_colour(Target& target, bool bt709) {
  target.color_range = AVCOL_RANGE_MPEG;
  target.colorspace = bt709 ? AVCOL_SPC_BT709 : AVCOL_SPC_SMPTE170M;
  target.color_primaries = bt709 ? AVCOL_PRI_BT709 : AVCOL_PRI_SMPTE170M;
  target.color_trc = AVCOL_TRC_BT709;  // the same curve as BT.601's, and a value both tags know
}

// x264's AVX-512 routines read memory x264 allocated and never wrote: a composite's bytes changed
// from run to run with what the heap held before (zeroing x264's own allocations alone made them
// stable). Its AVX2 routines give the same bytes its others do, so on a processor with AVX-512 it
// is held to those.
void keep_x264_off_avx512(const AVCodec& codec, AVDictionary** options) {
  if (std::strcmp(codec.name, "libx264") != 0 || (av_get_cpu_flags() & AV_CPU_FLAG_AVX512) == 0) {
    return;
  }
  const AVDictionaryEntry* given = av_dict_get(*options, "x264-params", nullptr, 0);
  const std::string params =
      given == nullptr ? "asm=AVX2" : std::string(given->value) + ":asm=AVX2";
  av_dict_set(options, "x264-params", params.c_str(), 0);
}

}  // namespace

HRESULT open_cutout_codec(const CutoutVideoSettings& video, uint32_t width, uint32_t height,
                          bool bt709, CodecContextHandle* out) {
  const AVCodec* codec = avcodec_find_encoder_by_name(video.encoder.c_str());
  if (codec == nullptr) return MF_E_TOPO_CODEC_NOT_FOUND;
  CodecContextHandle context(avcodec_alloc_context3(codec));
  if (!context) return E_OUTOFMEMORY;
  context->width = static_cast<int>(width);
  context->height = static_cast<int>(height);
  context->pix_fmt = picture_format(video);
  context->time_base = kHundredNsTimeBase;
  if (video.profile >= 0) context->profile = video.profile;
  context->thread_count = video.codec_threads;
  if (video.constant_quality) context->bit_rate = 0;  // the quality option decides
  if (video.keyframe_interval > 0) context->gop_size = video.keyframe_interval;
  tag_colour(*context, bt709);
  AVDictionary* options = nullptr;
  for (const auto& [key, value] : video.codec_options) {
    av_dict_set(&options, key.c_str(), value.c_str(), 0);
  }
  keep_x264_off_avx512(*codec, &options);
  // avcodec_open2 replaces the dictionary with the options it did not take. The codec's own
  // threads (frame threads, look-ahead) start there and work beside the model as the workers do,
  // so they are started by a thread set up as the workers are.
  int error = 0;
  // The workers and the codecs' own threads fill the cores the model leaves free, and yield when a
  // model thread wants one, as the mask's codec threads do.
  run_on_thread_set_up(kCutoutThread.name, kCutoutThread.priority,
                       [&] { error = avcodec_open2(context.get(), codec, &options); });
  const DictionaryHandle left(options);
  if (error < 0) return hresult_from_averror(error);
  *out = std::move(context);
  return S_OK;
}

PicturePool::PicturePool(AVPixelFormat format, uint32_t width, uint32_t height) {
  // Sizes are within the writer's bounds (16384 a side), so these sums cannot overflow.
  if (av_image_fill_linesizes(line_sizes_, format, static_cast<int>(width)) < 0) return;
  ptrdiff_t lines[4] = {};
  for (int p = 0; p < 4; ++p) {
    line_sizes_[p] = (line_sizes_[p] + static_cast<int>(kLibraryLineAlign) - 1) /
                     static_cast<int>(kLibraryLineAlign) * static_cast<int>(kLibraryLineAlign);
    lines[p] = line_sizes_[p];
  }
  size_t sizes[4] = {};
  if (av_image_fill_plane_sizes(sizes, format, static_cast<int>(height), lines) < 0) return;
  for (int p = 0; p < 4; ++p) {
    offsets_[p] = bytes_;
    bytes_ += sizes[p];
  }
  bytes_ += kLibrarySpareBytes;
  pool_ = av_buffer_pool_init2(bytes_, this, &PicturePool::allocate, nullptr);
}

PicturePool::~PicturePool() {
  // The pool itself goes once the last picture taken from it is back.
  av_buffer_pool_uninit(&pool_);
}

AVBufferRef* PicturePool::allocate(void* opaque, size_t size) {
  (void)opaque;
  void* block = allocate_large_block(size);
  if (block == nullptr) return nullptr;
  // Zeroed once, as FFmpeg's own frame pools are: fills write only the samples, and what lies
  // between them and each line's end, and past the last plane, stays zero for every reuse.
  std::memset(block, 0, size);
  // The block's size travels as the release's opaque value: the pool may outlive this object.
  AVBufferRef* buffer = av_buffer_create(static_cast<uint8_t*>(block), size, &PicturePool::release,
                                         reinterpret_cast<void*>(static_cast<uintptr_t>(size)), 0);
  if (buffer == nullptr) free_large_block(block, size);
  return buffer;
}

void PicturePool::release(void* opaque, uint8_t* data) {
  free_large_block(data, static_cast<size_t>(reinterpret_cast<uintptr_t>(opaque)));
}

HRESULT PicturePool::attach(AVFrame& frame) const {
  if (pool_ == nullptr) return E_OUTOFMEMORY;
  AVBufferRef* buffer = av_buffer_pool_get(pool_);
  if (buffer == nullptr) return E_OUTOFMEMORY;
  frame.buf[0] = buffer;
  for (int p = 0; p < 4; ++p) {
    frame.data[p] = line_sizes_[p] > 0 ? buffer->data + offsets_[p] : nullptr;
    frame.linesize[p] = line_sizes_[p];
  }
  frame.extended_data = frame.data;
  return S_OK;
}

CutoutWorkers::CutoutWorkers(const CutoutVideoSettings& video, uint32_t width, uint32_t height,
                             bool bt709, std::vector<CodecContextHandle> codecs)
    : format_(picture_format(video)),
      width_(width),
      height_(height),
      bt709_(bt709),
      pictures_(format_, width, height),
      codecs_(std::move(codecs)),
      queue_(kCutoutThread.name, video.workers, kCutoutThread.priority) {}

void CutoutWorkers::submit(PictureFill fill, int64_t time, std::optional<HRESULT> injected) {
  queue_.push([this, fill = std::move(fill), time, injected](size_t worker) mutable {
    if (injected) {
      fill = nullptr;
      return CutoutPicture{*injected, nullptr, nullptr};
    }
    return make(worker, fill, time);
  });
}

CutoutPicture CutoutWorkers::make(size_t worker, PictureFill& fill, int64_t time) {
  CutoutPicture done;
  FrameHandle frame(av_frame_alloc());
  if (!frame) {
    done.result = E_OUTOFMEMORY;
    return done;
  }
  frame->format = format_;
  frame->width = static_cast<int>(width_);
  frame->height = static_cast<int>(height_);
  if (const HRESULT hr = pictures_.attach(*frame); FAILED(hr)) {
    done.result = hr;
    return done;
  }
  PicturePlanes planes{};
  for (int p = 0; p < 4; ++p) {
    planes.data[p] = frame->data[p];
    planes.line_size[p] = frame->linesize[p];
  }
  fill(planes);
  fill = nullptr;  // lets go of the picture's source now
  // Encoders read whole lines and past the last plane: under memcheck, every byte they may read
  // must hold something written, or the output would depend on what the memory held before.
  VALGRIND_CHECK_MEM_IS_DEFINED(frame->buf[0]->data, frame->buf[0]->size);
  frame->pts = time;
  // The codec writes the picture's own tags into each frame header.
  tag_colour(*frame, bt709_);
  if (codecs_.empty()) {
    done.frame = std::move(frame);
    return done;
  }
  AVCodecContext* codec = codecs_[worker].get();
  int error = avcodec_send_frame(codec, frame.get());
  PacketHandle packet(av_packet_alloc());
  if (error >= 0 && !packet) error = AVERROR(ENOMEM);
  if (error >= 0) error = avcodec_receive_packet(codec, packet.get());
  if (error < 0) {
    done.result = hresult_from_averror(error);
    return done;
  }
  done.packet = std::move(packet);
  return done;
}

}  // namespace alphacut::platform
