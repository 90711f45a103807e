#include "platform/write/h264_transform.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <memory>
#include <vector>

#include "base/picture_hold.h"
#include "base/pipeline_topology.h"
#include "platform/api/startup.h"
#include "platform/faults/fault_points.h"
#include "platform/ffmpeg/ffmpeg_handles.h"
#include "platform/write/encode_behind.h"
#include "platform/write/h264_stream.h"

extern "C" {
#include <libavutil/opt.h>
}

namespace alphacut::platform {
namespace {

using namespace h264_detail;

constexpr UINT32 kMaxBPictures = 16;
// Pictures from kMaskWorkerMinPixels up are encoded on a worker: there the encode costs
// milliseconds, while smaller ones take about as long as the hand-over and keep their output ready
// at once. kMaskEncodeBehindPictures may wait for the worker; a further ProcessInput waits for
// room. When the first picture's duration is off the nominal rate, the first pictures are held
// until their times show the real mean rate, which sets the codec's budget: one second of them, but
// no more than kMaskRateHoldPictures pictures or kMaskRateHoldBytes (base/pipeline_topology.h).
constexpr LONGLONG kRateSpan = kHundredNsPerSecond;

class H264Encoder : public IMFTransform {
 public:
  HRESULT set_codec_value(const GUID* api, VARIANT* value);

  HRESULT SetOutputType(DWORD stream, IMFMediaType* type, DWORD flags) override;
  HRESULT SetInputType(DWORD stream, IMFMediaType* type, DWORD flags) override;
  HRESULT GetOutputCurrentType(DWORD stream, ComPtr<IMFMediaType>* type) override;
  HRESULT GetOutputStreamInfo(DWORD stream, MFT_OUTPUT_STREAM_INFO* info) override;
  HRESULT ProcessMessage(MFT_MESSAGE_TYPE message, ULONG_PTR param) override;
  HRESULT ProcessInput(DWORD stream, IMFSample* sample, DWORD flags) override;
  HRESULT ProcessOutput(DWORD flags, DWORD count, MFT_OUTPUT_DATA_BUFFER* buffers,
                        DWORD* status) override;

 private:
  HRESULT open_codec();
  void restart_rate();
  HRESULT hold(FrameHandle frame, LONGLONG duration);
  HRESULT settle_rate();
  HRESULT drain();
  HRESULT deliver(const AVPacket& packet, ComPtr<IMFSample>* sample);
  // A test may make the transform allocate its own output samples.
  static bool provides_samples() {
    return faults::override_value("h264_encoder.provides_samples").value_or(0) != 0;
  }

  ComPtr<IMFMediaType> output_type_;
  StreamShape shape_;
  std::optional<UINT32> b_pictures_;
  bool low_latency_ = false;
  std::unique_ptr<EncodeBehind> codec_;
  bool drained_ = false;
  PictureStamps durations_;  // of the pictures handed in, found by time for the matching output

  // Until the real frame rate is known: the pictures held back, with their durations.
  struct HeldPicture {
    FrameHandle frame;
    LONGLONG duration;
  };
  std::vector<HeldPicture> held_;
  LONGLONG held_span_ = 0;
  size_t held_bytes_ = 0;
  bool rate_known_ = false;
  int64_t codec_bitrate_ = 0;  // what the codec is opened with
};

// The same transform with its codec settings interface.
class H264EncoderWithCodecApi final : public H264Encoder, public ICodecAPI {
 public:
  HRESULT SetValue(const GUID* api, VARIANT* value) override { return set_codec_value(api, value); }
};

HRESULT H264Encoder::set_codec_value(const GUID* api, VARIANT* value) {
  if (api == nullptr || value == nullptr) return E_POINTER;
  if (auto fault = faults::failure("ICodecAPI::SetValue", api)) return *fault;
  if (codec_) return MF_E_INVALIDREQUEST;  // settings take effect when the codec opens
  if (*api == CODECAPI_AVEncMPVDefaultBPictureCount) {
    if (value->vt != VT_UI4 || value->ulVal > kMaxBPictures) return E_INVALIDARG;
    b_pictures_ = value->ulVal;
    return S_OK;
  }
  if (*api == CODECAPI_AVLowLatencyMode) {
    if (value->vt != VT_BOOL) return E_INVALIDARG;
    low_latency_ = value->boolVal != VARIANT_FALSE;
    return S_OK;
  }
  return E_NOTIMPL;
}

HRESULT H264Encoder::SetOutputType(DWORD stream, IMFMediaType* type, DWORD flags) {
  AC_PLATFORM_FAULT("IMFTransform::SetOutputType");
  if (stream != 0) return MF_E_INVALIDSTREAMNUMBER;
  if (type == nullptr) return E_POINTER;
  if (codec_) return MF_E_INVALIDREQUEST;
  StreamShape shape;
  if (const HRESULT hr = read_output_type(type, &shape); FAILED(hr)) return hr;
  if (flags & MFT_SET_TYPE_TEST_ONLY) return S_OK;
  auto copy = make_object<IMFMediaType>();
  type->CopyAllItems(copy.get());
  output_type_ = std::move(copy);
  shape_ = shape;
  restart_rate();
  return S_OK;
}

HRESULT H264Encoder::SetInputType(DWORD stream, IMFMediaType* type, DWORD flags) {
  AC_PLATFORM_FAULT("IMFTransform::SetInputType");
  if (stream != 0) return MF_E_INVALIDSTREAMNUMBER;
  if (type == nullptr) return E_POINTER;
  if (!output_type_) return MF_E_TRANSFORM_TYPE_NOT_SET;
  if (codec_) return MF_E_INVALIDREQUEST;
  if (const HRESULT hr = check_input_type(type, shape_); FAILED(hr)) return hr;
  if (flags & MFT_SET_TYPE_TEST_ONLY) return S_OK;
  return open_codec();
}

HRESULT H264Encoder::open_codec() {
  const AVCodec* codec = avcodec_find_encoder_by_name("libx264");
  if (codec == nullptr) return MF_E_TOPO_CODEC_NOT_FOUND;
  CodecContextHandle context(avcodec_alloc_context3(codec));
  if (!context) return E_OUTOFMEMORY;
  context->width = static_cast<int>(shape_.width);
  context->height = static_cast<int>(shape_.height);
  context->pix_fmt = AV_PIX_FMT_NV12;
  context->time_base = kHundredNsTimeBase;
  context->framerate = shape_.frame_rate;
  context->bit_rate = codec_bitrate_;
  context->sample_aspect_ratio = AVRational{1, 1};
  // One thread: the encode already runs beside the model on a worker of its own, and slice
  // threads would wake on every core for each picture, taking far more CPU for the same output
  // (figures in bench/README.md, second round).
  context->thread_count = kMaskCodecThreads;
  // BT.601 limited range, written into the stream's VUI.
  context->color_range = AVCOL_RANGE_MPEG;
  context->colorspace = AVCOL_SPC_SMPTE170M;
  context->color_primaries = AVCOL_PRI_SMPTE170M;
  context->color_trc = AVCOL_TRC_SMPTE170M;
  if (b_pictures_) context->max_b_frames = static_cast<int>(*b_pictures_);
  if (low_latency_) {
    // Masks are gray shapes with soft edges. On busy moving mattes at the stream's bitrate,
    // ultrafast takes much less CPU than superfast for a fraction of a dB on average and a better
    // worst frame (figures in bench/README.md, third round); the encode shares the cores with the
    // model.
    av_opt_set(context->priv_data, "preset", "ultrafast", 0);
    // Zero latency: no look-ahead and no frame threads, so each input gives its output at once.
    av_opt_set(context->priv_data, "tune", "zerolatency", 0);
  } else {
    // Without low latency the encoder looks ahead and holds pictures back until it is drained.
    av_opt_set(context->priv_data, "preset", "superfast", 0);
  }
  const int error = avcodec_open2(context.get(), codec, nullptr);
  if (error < 0) {
    return error == AVERROR(EINVAL) ? MF_E_INVALIDMEDIATYPE : hresult_from_averror(error);
  }
  const int64_t pixels = int64_t{shape_.width} * shape_.height;
  const bool threaded =
      pixels >=
      faults::override_value("h264_encoder.worker_min_pixels").value_or(kMaskWorkerMinPixels);
  codec_.reset();  // the old codec's worker is joined before the new one starts
  codec_ = std::make_unique<EncodeBehind>(std::move(context), threaded, kMaskEncodeBehindPictures);
  drained_ = false;
  return S_OK;
}

HRESULT H264Encoder::GetOutputCurrentType(DWORD stream, ComPtr<IMFMediaType>* type) {
  AC_PLATFORM_FAULT("IMFTransform::GetOutputCurrentType");
  if (stream != 0) return MF_E_INVALIDSTREAMNUMBER;
  if (type == nullptr) return E_POINTER;
  if (!output_type_) return MF_E_TRANSFORM_TYPE_NOT_SET;
  if (faults::null_result("IMFTransform::GetOutputCurrentType")) {
    *type = nullptr;
    return S_OK;
  }
  auto current = make_object<IMFMediaType>();
  output_type_->CopyAllItems(current.get());
  current->SetUINT32(MF_MT_YUV_MATRIX, MFVideoTransferMatrix_BT601);
  current->SetUINT32(MF_MT_VIDEO_NOMINAL_RANGE, MFNominalRange_16_235);
  *type = std::move(current);
  return S_OK;
}

HRESULT H264Encoder::GetOutputStreamInfo(DWORD stream, MFT_OUTPUT_STREAM_INFO* info) {
  AC_PLATFORM_FAULT("IMFTransform::GetOutputStreamInfo");
  if (stream != 0) return MF_E_INVALIDSTREAMNUMBER;
  if (info == nullptr) return E_POINTER;
  if (!output_type_) return MF_E_TRANSFORM_TYPE_NOT_SET;
  const bool provides = provides_samples();
  info->dwFlags = MFT_OUTPUT_STREAM_WHOLE_SAMPLES | MFT_OUTPUT_STREAM_SINGLE_SAMPLE_PER_BUFFER |
                  (provides ? MFT_OUTPUT_STREAM_PROVIDES_SAMPLES : 0);
  info->cbSize = provides ? 0 : worst_case_output_size(shape_);
  info->cbAlignment = 0;
  return S_OK;
}

HRESULT H264Encoder::ProcessMessage(MFT_MESSAGE_TYPE message, ULONG_PTR /*param*/) {
  AC_PLATFORM_FAULT("IMFTransform::ProcessMessage");
  switch (message) {
    case MFT_MESSAGE_NOTIFY_BEGIN_STREAMING:
    case MFT_MESSAGE_NOTIFY_END_STREAMING:
    case MFT_MESSAGE_NOTIFY_END_OF_STREAM:
      return codec_ ? S_OK : MF_E_TRANSFORM_TYPE_NOT_SET;
    case MFT_MESSAGE_NOTIFY_START_OF_STREAM:
      if (!codec_) return MF_E_TRANSFORM_TYPE_NOT_SET;
      if (!drained_) return S_OK;
      restart_rate();  // a drained codec starts a new stream afresh
      return open_codec();
    case MFT_MESSAGE_COMMAND_DRAIN:
      return drain();
    case MFT_MESSAGE_COMMAND_FLUSH:
      if (!codec_) return MF_E_TRANSFORM_TYPE_NOT_SET;
      durations_.clear();
      restart_rate();
      return open_codec();  // drops whatever the codec still holds
  }
  return E_NOTIMPL;
}

void H264Encoder::restart_rate() {
  held_.clear();
  held_span_ = 0;
  held_bytes_ = 0;
  rate_known_ = false;
  codec_bitrate_ = shape_.bitrate;
}

HRESULT H264Encoder::hold(FrameHandle frame, LONGLONG duration) {
  held_.push_back({std::move(frame), duration});
  held_span_ += std::max<LONGLONG>(duration, 0);
  held_bytes_ += size_t{shape_.width} * shape_.height * 3 / 2;
  if (held_span_ < kRateSpan && held_.size() < kMaskRateHoldPictures &&
      held_bytes_ < kMaskRateHoldBytes) {
    return S_OK;
  }
  return settle_rate();
}

// Opens the codec anew when the real rate asks for another budget, then encodes what was held.
HRESULT H264Encoder::settle_rate() {
  rate_known_ = true;
  std::vector<LONGLONG> durations;
  for (const HeldPicture& picture : held_) durations.push_back(picture.duration);
  const int64_t bitrate = real_time_bitrate(shape_, durations);
  std::vector<HeldPicture> held = std::move(held_);
  held_.clear();
  if (bitrate != codec_bitrate_) {
    codec_bitrate_ = bitrate;
    if (const HRESULT hr = open_codec(); FAILED(hr)) return hr;
  }
  for (HeldPicture& picture : held) {
    if (const HRESULT hr = codec_->submit(std::move(picture.frame)); FAILED(hr)) return hr;
  }
  return S_OK;
}

HRESULT H264Encoder::drain() {
  if (!codec_) return MF_E_TRANSFORM_TYPE_NOT_SET;
  if (drained_) return S_OK;
  if (!rate_known_) {
    if (const HRESULT hr = settle_rate(); FAILED(hr)) return hr;
  }
  if (const HRESULT hr = codec_->drain(); FAILED(hr)) return hr;
  drained_ = true;
  return S_OK;
}

HRESULT H264Encoder::ProcessInput(DWORD stream, IMFSample* sample, DWORD /*flags*/) {
  AC_PLATFORM_FAULT("IMFTransform::ProcessInput");
  if (stream != 0) return MF_E_INVALIDSTREAMNUMBER;
  if (sample == nullptr) return E_POINTER;
  if (!codec_) return MF_E_TRANSFORM_TYPE_NOT_SET;
  if (drained_) return MF_E_NOTACCEPTING;
  LONGLONG time = 0, duration = 0;
  if (FAILED(sample->GetSampleTime(&time))) return MF_E_NO_SAMPLE_TIMESTAMP;
  if (FAILED(sample->GetSampleDuration(&duration))) duration = 0;
  ComPtr<IMFMediaBuffer> buffer;
  if (const HRESULT hr = sample->ConvertToContiguousBuffer(&buffer); FAILED(hr)) return hr;
  if (!buffer) return E_POINTER;
  FrameHandle frame;
  if (const HRESULT hr = nv12_frame_over(buffer, shape_, &frame); FAILED(hr)) return hr;
  frame->pts = time;
  // Pictures that come at the nominal rate are encoded at once; others wait until their mean
  // rate is known.
  if (!rate_known_ && held_.empty() &&
      real_time_bitrate(shape_, std::span(&duration, 1)) == codec_bitrate_) {
    rate_known_ = true;
  }
  if (!rate_known_) {
    durations_.push(time, duration);
    return hold(std::move(frame), duration);
  }
  if (const HRESULT hr = codec_->submit(std::move(frame)); FAILED(hr)) return hr;
  durations_.push(time, duration);
  return S_OK;
}

// Puts the packet's bytes into the offered sample, or into a new one when the transform allocates.
HRESULT H264Encoder::deliver(const AVPacket& packet, ComPtr<IMFSample>* sample) {
  const auto size = static_cast<DWORD>(packet.size);
  ComPtr<IMFMediaBuffer> buffer;
  if (provides_samples()) {
    if (*sample) return E_INVALIDARG;
    *sample = make_object<IMFSample>();
    buffer = make_object<MemoryBuffer>(size);
    if (const HRESULT hr = (*sample)->AddBuffer(buffer); FAILED(hr)) return hr;
  } else {
    if (!*sample) return E_INVALIDARG;
    if (const HRESULT hr = (*sample)->GetBufferByIndex(0, &buffer); FAILED(hr)) return hr;
    if (!buffer) return E_POINTER;
  }
  LockedBuffer locked;
  if (const HRESULT hr = locked.lock(buffer); FAILED(hr)) return hr;
  if (locked.max_length() < size) return MF_E_BUFFERTOOSMALL;
  std::memcpy(locked.data(), packet.data, size);
  return buffer->SetCurrentLength(size);
}

HRESULT H264Encoder::ProcessOutput(DWORD /*flags*/, DWORD count, MFT_OUTPUT_DATA_BUFFER* buffers,
                                   DWORD* status) {
  AC_PLATFORM_FAULT("IMFTransform::ProcessOutput");
  if (buffers == nullptr || status == nullptr) return E_POINTER;
  if (count != 1) return E_INVALIDARG;
  MFT_OUTPUT_DATA_BUFFER& out = buffers[0];
  if (out.dwStreamID != 0) return MF_E_INVALIDSTREAMNUMBER;
  *status = 0;
  out.dwStatus = 0;
  if (!codec_) return MF_E_TRANSFORM_TYPE_NOT_SET;
  // A test may make the transform sit on several samples before the first comes out.
  const auto hold = faults::override_value("h264_encoder.hold_frames").value_or(0);
  // After a drain every picture handed in comes out, so wait for the worker to get through them.
  size_t ready = 0;
  if (const HRESULT hr = codec_->ready(drained_, &ready); FAILED(hr)) return hr;
  if (ready == 0 || (!drained_ && static_cast<int64_t>(ready) <= hold)) {
    return MF_E_TRANSFORM_NEED_MORE_INPUT;
  }
  if (faults::null_result("IMFTransform::ProcessOutput")) {
    out.pSample = nullptr;
    return S_OK;
  }
  const AVPacket& packet = codec_->front();
  if (const HRESULT hr = deliver(packet, &out.pSample); FAILED(hr)) return hr;
  if (const HRESULT hr = out.pSample->SetSampleTime(packet.pts); FAILED(hr)) return hr;
  if (const std::optional<LONGLONG> duration = durations_.take_duration_at(packet.pts)) {
    if (const HRESULT hr = out.pSample->SetSampleDuration(*duration); FAILED(hr)) return hr;
  }
  if (packet.flags & AV_PKT_FLAG_KEY) out.pSample->SetUINT32(MFSampleExtension_CleanPoint, 1);
  codec_->pop();
  if (faults::override_value("h264_encoder.output_events").value_or(0) != 0) {
    out.pEvents = make_object<IMFCollection>();
  }
  return S_OK;
}

}  // namespace

HRESULT CoCreateInstance(REFGUID clsid, IUnknown* outer, DWORD context,
                         ComPtr<IMFTransform>* transform) {
  if (transform == nullptr) return E_POINTER;
  AC_PLATFORM_FAULT("CoCreateInstance");
  if (outer != nullptr) return CLASS_E_NOAGGREGATION;
  if (com_initialization_count() == 0) return CO_E_NOTINITIALIZED;
  if (!(clsid == CLSID_MSH264EncoderMFT) || (context & CLSCTX_INPROC_SERVER) == 0 ||
      avcodec_find_encoder_by_name("libx264") == nullptr) {
    return REGDB_E_CLASSNOTREG;
  }
  silence_library_logging();
  if (faults::null_result("CoCreateInstance")) {
    *transform = nullptr;
  } else if (faults::override_value("h264_encoder.without_codec_api").value_or(0) != 0) {
    *transform = make_object<H264Encoder>();
  } else {
    *transform = make_object<H264EncoderWithCodecApi>();
  }
  return S_OK;
}

}  // namespace alphacut::platform
