#include "platform/write/cutout_writer.h"

#include <algorithm>
#include <deque>
#include <optional>

#include "base/interruption.h"
#include "base/picture_hold.h"
#include "base/pipeline_topology.h"
#include "base/temporary_output.h"
#include "platform/faults/fault_points.h"
#include "platform/ffmpeg/descriptor_output.h"
#include "platform/sound/audio_copy.h"
#include "platform/write/cutout_workers.h"
#include "platform/write/encode_behind.h"

namespace alphacut::platform {
namespace {

// The largest side either codec takes.
constexpr uint32_t kMaxSide = 16384;

class Writer final : public CutoutWriter {
 public:
  Writer(std::string output, CutoutFileRules rules, AudioCopy audio)
      : output_(std::move(output)), rules_(std::move(rules)), audio_(std::move(audio)) {}
  ~Writer() override;

  const std::vector<std::string>& notes() const override { return audio_.notes(); }
  MediaContainer container() const override { return rules_.container; }
  HRESULT make_piece(const std::string& comment) override {
    if (context_ || finished_) return MF_E_INVALIDREQUEST;
    comment_ = comment;
    audio_ = AudioCopy();
    return S_OK;
  }
  HRESULT trim_sound(const SoundWindow& window) override;
  HRESULT begin_writing(uint32_t width, uint32_t height, bool bt709,
                        const CutoutVideoSettings& video) override;
  HRESULT write_picture(PictureFill fill, int64_t time, int64_t duration) override {
    return queue_picture(std::move(fill), time, duration);
  }
  HRESULT start_picture(PictureFill fill, int64_t time) override {
    return queue_picture(std::move(fill), time, std::nullopt);
  }
  HRESULT set_last_duration(int64_t duration) override;
  HRESULT finalize() override;

 private:
  HRESULT open_file();
  HRESULT start_video(uint32_t width, uint32_t height, bool bt709,
                      const CutoutVideoSettings& video);
  HRESULT write_header();
  HRESULT queue_picture(PictureFill fill, int64_t time, std::optional<int64_t> duration);
  HRESULT write_done(CutoutPicture done);
  HRESULT take_in_order_packets(bool wait);
  HRESULT write_encoded();
  HRESULT mux_video(PacketHandle packet, int64_t time, int64_t duration);
  HRESULT write_ready(bool all);
  HRESULT close_file();

  std::string output_;
  std::string comment_;  // the file's comment tag, when it is a piece
  CutoutFileRules rules_;
  AudioCopy audio_;
  std::optional<TemporaryOutput> temporary_;  // outlives the I/O over its descriptor
  std::unique_ptr<DescriptorOutput> file_;    // outlives the context, which writes through it
  OutputContextHandle context_;
  AVStream* video_ = nullptr;
  std::unique_ptr<EncodeBehind> in_order_;  // the codec of pictures that depend on each other
  PictureStamps stamps_;              // of the pictures queued and not yet in the file, in order
  std::deque<PacketHandle> encoded_;  // their packets, waiting for the muxer, in order
  std::unique_ptr<CutoutWorkers> workers_;
  HRESULT failure_ = S_OK;  // the first failure; every later call returns it
  bool finished_ = false;
};

Writer::~Writer() {
  workers_.reset();  // joins the workers first: they may still fill or encode a picture
  in_order_.reset();
  context_.reset();
  file_.reset();
  temporary_.reset();  // a file that was not finalized never takes the output's name
}

HRESULT Writer::open_file() {
  auto temporary = TemporaryOutput::create(output_);
  if (!temporary) return hresult_from_errno(temporary.error());
  temporary_.emplace(std::move(*temporary));
  silence_library_logging();
  AVFormatContext* raw = nullptr;
  const int error =
      avformat_alloc_output_context2(&raw, nullptr, muxer_name(rules_.container), nullptr);
  if (error < 0 || raw == nullptr) return hresult_from_averror(error);
  context_.reset(raw);
  if (HRESULT hr = DescriptorOutput::open(temporary_->fd(), &file_); FAILED(hr)) return hr;
  context_->pb = file_->io();
  context_->flags |= AVFMT_FLAG_CUSTOM_IO;
  return S_OK;
}

HRESULT Writer::start_video(uint32_t width, uint32_t height, bool bt709,
                            const CutoutVideoSettings& video) {
  CodecContextHandle first;
  HRESULT hr = open_cutout_codec(video, width, height, bt709, &first);
  if (FAILED(hr)) return hr;
  video_ = avformat_new_stream(context_.get(), nullptr);
  if (video_ == nullptr) return E_OUTOFMEMORY;
  const int error = avcodec_parameters_from_context(video_->codecpar, first.get());
  if (error < 0) return hresult_from_averror(error);
  video_->time_base = kHundredNsTimeBase;
  // Players show the alpha plane of a WebM track only where the track says it has one.
  if (rules_.container == MediaContainer::WebM) {
    av_dict_set(&video_->metadata, "alpha_mode", "1", 0);
  }
  std::vector<CodecContextHandle> codecs;
  if (video.encode_in_order) {
    in_order_ = std::make_unique<EncodeBehind>(std::move(first), true, kCutoutInOrderPictures);
  } else {
    codecs.push_back(std::move(first));
    while (codecs.size() < std::max<size_t>(video.workers, 1)) {
      CodecContextHandle next;
      if (hr = open_cutout_codec(video, width, height, bt709, &next); FAILED(hr)) return hr;
      codecs.push_back(std::move(next));
    }
  }
  workers_ = std::make_unique<CutoutWorkers>(video, width, height, bt709, std::move(codecs));
  return S_OK;
}

HRESULT Writer::write_header() {
  // Pictures keep their own times. Opus starts before zero by its pre-skip, which WebM stores as
  // the track's codec delay; the default shift would instead move every track, pictures too.
  if (rules_.container == MediaContainer::WebM) {
    context_->avoid_negative_ts = AVFMT_AVOID_NEG_TS_DISABLED;
  }
  if (!comment_.empty() && av_dict_set(&context_->metadata, "comment", comment_.c_str(), 0) < 0) {
    return E_OUTOFMEMORY;
  }
  AVDictionary* options = nullptr;
  for (const auto& [key, value] : rules_.file_options) {
    av_dict_set(&options, key.c_str(), value.c_str(), 0);
  }
  // avformat_write_header replaces the dictionary with the options it did not take.
  const int error = avformat_write_header(context_.get(), &options);
  const DictionaryHandle left(options);
  return error < 0 ? hresult_from_averror(error) : S_OK;
}

HRESULT Writer::trim_sound(const SoundWindow& window) {
  if (context_ || finished_) return MF_E_INVALIDREQUEST;
  audio_.trim(window);
  return S_OK;
}

HRESULT Writer::begin_writing(uint32_t width, uint32_t height, bool bt709,
                              const CutoutVideoSettings& video) {
  AC_PLATFORM_FAULT("CutoutWriter::begin_writing");
  if (context_ || finished_) return MF_E_INVALIDREQUEST;
  if (width == 0 || height == 0 || width > kMaxSide || height > kMaxSide) {
    return MF_E_INVALIDMEDIATYPE;
  }
  if (HRESULT hr = open_file(); FAILED(hr)) return hr;
  if (HRESULT hr = start_video(width, height, bt709, video); FAILED(hr)) return hr;
  if (HRESULT hr = audio_.add_streams(context_.get()); FAILED(hr)) return hr;
  return write_header();
}

HRESULT Writer::mux_video(PacketHandle packet, int64_t time, int64_t duration) {
  // The sound due before this picture goes first, so the muxer never holds much of either.
  if (HRESULT hr = audio_.write_until(context_.get(), &time); FAILED(hr)) return hr;
  packet->stream_index = video_->index;
  packet->pts = packet->dts = time;
  packet->duration = duration;
  av_packet_rescale_ts(packet.get(), kHundredNsTimeBase, video_->time_base);
  const int error = av_interleaved_write_frame(context_.get(), packet.get());
  return error < 0 ? hresult_from_averror(error) : S_OK;
}

// Each packet takes the stamp of the oldest picture not yet written: every codec here gives one
// packet per picture, in order. The last picture's packet may wait for its duration.
HRESULT Writer::write_encoded() {
  while (!encoded_.empty()) {
    if (stamps_.empty()) return MF_E_UNEXPECTED;
    if (!stamps_.front_ready()) return S_OK;
    const PictureStamps::Stamp stamp = stamps_.take_front();
    PacketHandle packet = std::move(encoded_.front());
    encoded_.pop_front();
    if (HRESULT hr = mux_video(std::move(packet), stamp.time, *stamp.duration); FAILED(hr)) {
      return hr;
    }
  }
  return S_OK;
}

HRESULT Writer::take_in_order_packets(bool wait) {
  size_t count = 0;
  if (HRESULT hr = in_order_->ready(wait, &count); FAILED(hr)) return hr;
  for (; count > 0; --count) {
    PacketHandle packet(av_packet_clone(&in_order_->front()));
    in_order_->pop();
    if (!packet) return E_OUTOFMEMORY;
    encoded_.push_back(std::move(packet));
  }
  return write_encoded();
}

HRESULT Writer::write_done(CutoutPicture done) {
  if (FAILED(done.result)) return done.result;
  if (!in_order_) {
    encoded_.push_back(std::move(done.packet));
    return write_encoded();
  }
  if (HRESULT hr = in_order_->submit(std::move(done.frame)); FAILED(hr)) return hr;
  return take_in_order_packets(false);
}

// Writes the finished pictures in order. While more pictures are out than the workers can hold,
// or with `all`, waits for the oldest.
HRESULT Writer::write_ready(bool all) {
  for (;;) {
    const size_t out = workers_->outstanding();
    if (out == 0) return S_OK;
    std::optional<CutoutPicture> done = workers_->take(all || out > workers_->count());
    if (!done) return S_OK;
    if (HRESULT hr = write_done(std::move(*done)); FAILED(hr)) return hr;
  }
}

HRESULT Writer::queue_picture(PictureFill fill, int64_t time, std::optional<int64_t> duration) {
  AC_PLATFORM_FAULT("CutoutWriter::write_picture");
  if (FAILED(failure_)) return failure_;
  if (!context_ || !workers_ || finished_ || !fill) return MF_E_INVALIDREQUEST;
  if (stamps_.last_waits()) return MF_E_INVALIDREQUEST;
  if (duration && *duration < 1) return E_INVALIDARG;
  stamps_.push(time, duration);
  // Asked here, on the caller's thread, and met on the worker, as a codec failure would be.
  workers_->submit(std::move(fill), time, faults::failure("CutoutWriter::encode_picture"));
  failure_ = write_ready(false);
  return failure_;
}

HRESULT Writer::set_last_duration(int64_t duration) {
  if (FAILED(failure_)) return failure_;
  if (!context_ || finished_ || !stamps_.last_waits()) return MF_E_INVALIDREQUEST;
  if (duration < 1) return E_INVALIDARG;
  stamps_.set_last_duration(duration);
  failure_ = write_encoded();
  return failure_;
}

HRESULT Writer::close_file() {
  AC_PLATFORM_FAULT("CutoutWriter::write_trailer");
  const int error = av_write_trailer(context_.get());
  const HRESULT flushed = file_->close();
  if (error < 0) return hresult_from_averror(error);
  return flushed;
}

HRESULT Writer::finalize() {
  AC_PLATFORM_FAULT("CutoutWriter::finalize");
  if (FAILED(failure_)) return failure_;
  if (!context_ || !workers_ || finished_) return MF_E_INVALIDREQUEST;
  if (stamps_.last_waits()) return MF_E_INVALIDREQUEST;
  if (failure_ = write_ready(true); FAILED(failure_)) return failure_;
  workers_.reset();
  if (in_order_) {
    if (failure_ = in_order_->drain(); FAILED(failure_)) return failure_;
    if (failure_ = take_in_order_packets(true); FAILED(failure_)) return failure_;
  }
  if (!stamps_.empty() || !encoded_.empty()) return failure_ = MF_E_UNEXPECTED;
  if (failure_ = audio_.write_until(context_.get(), nullptr); FAILED(failure_)) return failure_;
  // The muxer cannot be resumed after its trailer, whatever happens; on a failure from here on the
  // temporary file goes with the writer.
  if (failure_ = close_file(); FAILED(failure_)) return failure_;
  if (auto injected = faults::failure("CutoutWriter::rename_output")) return failure_ = *injected;
  // Only the file written takes the output's name, never one put in its place meanwhile.
  if (const HRESULT hr = commit_output(*temporary_); FAILED(hr)) return failure_ = hr;
  finished_ = true;
  return S_OK;
}

}  // namespace

HRESULT create_cutout_writer(const std::string& output, const std::string& input,
                             CutoutFileRules rules, std::unique_ptr<CutoutWriter>* writer) {
  if (writer == nullptr) return E_POINTER;
  AC_PLATFORM_FAULT("create_cutout_writer");
  AudioCopy audio = AudioCopy::open(input, rules);
  // The sound's pre-pass reads the whole input and stops early when asked to: its notes are void.
  if (interruption_signal() != 0) return E_ABORT;
  *writer = std::make_unique<Writer>(output, std::move(rules), std::move(audio));
  return S_OK;
}

}  // namespace alphacut::platform
