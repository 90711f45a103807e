#include "platform/cutout_workers.h"

#include "base/thread_setup.h"

namespace alphacut::platform {
namespace {

// The workers and the codecs' own threads fill the cores the model leaves free, and yield when a
// model thread wants one, as the mask's codec threads do.
constexpr const char* kCutoutThreadName = "ac-cutout";
constexpr ThreadPriority kCutoutPriority = ThreadPriority::Background;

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
  // avcodec_open2 replaces the dictionary with the options it did not take. The codec's own
  // threads (frame threads, look-ahead) start there and work beside the model as the workers do,
  // so they are started by a thread set up as the workers are.
  int error = 0;
  run_on_thread_set_up(kCutoutThreadName, kCutoutPriority,
                       [&] { error = avcodec_open2(context.get(), codec, &options); });
  const DictionaryHandle left(options);
  if (error < 0) return hresult_from_averror(error);
  *out = std::move(context);
  return S_OK;
}

CutoutWorkers::CutoutWorkers(const CutoutVideoSettings& video, uint32_t width, uint32_t height,
                             bool bt709, std::vector<CodecContextHandle> codecs)
    : format_(picture_format(video)),
      width_(width),
      height_(height),
      bt709_(bt709),
      codecs_(std::move(codecs)),
      queue_(kCutoutThreadName, video.workers, kCutoutPriority) {}

void CutoutWorkers::submit(PictureFill fill, int64_t time, int64_t duration,
                           std::optional<HRESULT> injected) {
  queue_.push([this, fill = std::move(fill), time, duration, injected](size_t worker) mutable {
    if (injected) {
      fill = nullptr;
      return CutoutPicture{*injected, nullptr, nullptr, time, duration};
    }
    return make(worker, fill, time, duration);
  });
}

CutoutPicture CutoutWorkers::make(size_t worker, PictureFill& fill, int64_t time,
                                  int64_t duration) {
  CutoutPicture done;
  done.time = time;
  done.duration = duration;
  FrameHandle frame(av_frame_alloc());
  if (!frame) {
    done.result = E_OUTOFMEMORY;
    return done;
  }
  frame->format = format_;
  frame->width = static_cast<int>(width_);
  frame->height = static_cast<int>(height_);
  // FFmpeg's own allocator: 64-aligned rows and the spare bytes its vector code reads.
  if (const int error = av_frame_get_buffer(frame.get(), 64); error < 0) {
    done.result = hresult_from_averror(error);
    return done;
  }
  PicturePlanes planes{};
  for (int p = 0; p < 4; ++p) {
    planes.data[p] = frame->data[p];
    planes.line_size[p] = frame->linesize[p];
  }
  fill(planes);
  fill = nullptr;  // lets go of the picture's source now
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
