#include "platform/cutout_writer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "base/thread_setup.h"
#include "platform/encode_behind.h"
#include "platform/fault_points.h"
#include "platform/startup.h"

namespace alphacut::platform {
namespace {

constexpr AVRational kTimeBase{1, 10'000'000};
// ProRes 4444 in the encoder's profile numbering.
constexpr int kProRes4444 = 4;

std::string lower_extension(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  const size_t dot = path.rfind('.');
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return {};
  std::string extension = path.substr(dot + 1);
  for (char& c : extension) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return extension;
}

HRESULT hresult_from_errno(int error) {
  return hresult(0x80070000u | (static_cast<uint32_t>(error) & 0xffffu));
}

void tag_colour(AVCodecContext& codec, bool bt709) {
  codec.color_range = AVCOL_RANGE_MPEG;
  codec.colorspace = bt709 ? AVCOL_SPC_BT709 : AVCOL_SPC_SMPTE170M;
  codec.color_primaries = bt709 ? AVCOL_PRI_BT709 : AVCOL_PRI_SMPTE170M;
  codec.color_trc = AVCOL_TRC_BT709;  // the same curve as BT.601's, and a value both tags know
}

// One ProRes 4444 encoder with alpha, on one thread: the writer's workers are its parallelism.
HRESULT open_prores(const std::string& name, uint32_t width, uint32_t height, bool bt709,
                    CodecContextHandle* out) {
  const AVCodec* codec = avcodec_find_encoder_by_name(name.c_str());
  if (codec == nullptr) return MF_E_TOPO_CODEC_NOT_FOUND;
  CodecContextHandle context(avcodec_alloc_context3(codec));
  if (!context) return E_OUTOFMEMORY;
  context->width = static_cast<int>(width);
  context->height = static_cast<int>(height);
  context->pix_fmt = AV_PIX_FMT_YUVA444P10LE;
  context->time_base = kTimeBase;
  context->profile = kProRes4444;
  context->thread_count = 1;
  tag_colour(*context, bt709);
  const int error = avcodec_open2(context.get(), codec, nullptr);
  if (error < 0) return hresult_from_averror(error);
  *out = std::move(context);
  return S_OK;
}

// VP9 with alpha at the fastest real-time setting, constant quality, one packet per picture.
HRESULT open_vp9(uint32_t width, uint32_t height, bool bt709, CodecContextHandle* out) {
  const AVCodec* codec = avcodec_find_encoder_by_name("libvpx-vp9");
  if (codec == nullptr) return MF_E_TOPO_CODEC_NOT_FOUND;
  CodecContextHandle context(avcodec_alloc_context3(codec));
  if (!context) return E_OUTOFMEMORY;
  context->width = static_cast<int>(width);
  context->height = static_cast<int>(height);
  context->pix_fmt = AV_PIX_FMT_YUVA420P;
  context->time_base = kTimeBase;
  context->bit_rate = 0;
  context->gop_size = 120;
  // One thread keeps up at 1080p; above that, rows of tiles run on four.
  const bool large = uint64_t{width} * height > uint64_t{1920} * 1088;
  context->thread_count = large ? 4 : 1;
  tag_colour(*context, bt709);
  AVDictionary* options = nullptr;
  av_dict_set(&options, "deadline", "realtime", 0);
  av_dict_set(&options, "cpu-used", "8", 0);
  av_dict_set(&options, "lag-in-frames", "0", 0);
  av_dict_set(&options, "auto-alt-ref", "0", 0);
  av_dict_set(&options, "crf", "20", 0);
  if (large) av_dict_set(&options, "row-mt", "1", 0);
  // avcodec_open2 replaces the dictionary with the options it did not take.
  const int error = avcodec_open2(context.get(), codec, &options);
  const DictionaryHandle left(options);
  if (error < 0) return hresult_from_averror(error);
  *out = std::move(context);
  return S_OK;
}

class Writer final : public CutoutWriter {
 public:
  Writer(std::string output, CutoutContainer container, AudioCopy audio,
         CutoutWriterOptions options)
      : output_(std::move(output)),
        container_(container),
        audio_(std::move(audio)),
        options_(std::move(options)) {}
  ~Writer() override;

  const std::vector<std::string>& Notes() const override { return audio_.notes(); }
  CutoutContainer Container() const override { return container_; }
  HRESULT BeginWriting(uint32_t width, uint32_t height, bool bt709) override;
  HRESULT WritePicture(PictureFill fill, int64_t time, int64_t duration) override;
  HRESULT Finalize() override;

 private:
  struct Job {
    uint64_t sequence;
    PictureFill fill;
    int64_t time, duration;
  };
  struct Done {
    HRESULT result = S_OK;
    FrameHandle frame;    // VP9: the filled picture, encoded in order on the caller's side
    PacketHandle packet;  // ProRes: the encoded picture
    int64_t time = 0, duration = 0;
  };
  struct Stamp {
    int64_t time, duration;
  };

  HRESULT open_file();
  HRESULT start_codecs(uint32_t width, uint32_t height, bool bt709);
  void run_worker(size_t index);
  Done make_picture(Job& job, size_t worker);
  HRESULT write_done(Done done);
  HRESULT write_vp9_packets(bool wait);
  HRESULT mux_video(const AVPacket& encoded, int64_t time, int64_t duration);
  HRESULT write_ready(bool all);
  void stop_workers();

  std::string output_, temp_;
  CutoutContainer container_;
  AudioCopy audio_;
  CutoutWriterOptions options_;
  size_t worker_count_ = 1;
  uint32_t width_ = 0, height_ = 0;
  bool bt709_ = false;
  OutputContextHandle context_;
  AVStream* video_ = nullptr;
  std::vector<CodecContextHandle> prores_;  // one per worker
  std::unique_ptr<EncodeBehind> vp9_;
  std::deque<Stamp> vp9_stamps_;
  HRESULT failure_ = S_OK;  // the first failure; every later call returns it
  bool finished_ = false;

  std::mutex mutex_;
  std::condition_variable work_;
  std::condition_variable done_;
  std::deque<Job> jobs_;
  std::map<uint64_t, Done> finished_jobs_;
  uint64_t next_sequence_ = 0;
  uint64_t next_write_ = 0;
  bool stopping_ = false;
  std::vector<std::jthread> workers_;
};

Writer::~Writer() {
  stop_workers();
  vp9_.reset();
  context_.reset();
  // A file that was not finalized never takes the output's name.
  if (!finished_ && !temp_.empty()) ::unlink(temp_.c_str());
}

void Writer::stop_workers() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  work_.notify_all();
  workers_.clear();  // joins
}

HRESULT Writer::open_file() {
  // A private name beside the output, on the same file system, so the final rename is atomic.
  std::string name = output_ + ".partial-XXXXXX";
  const int fd = ::mkstemp(name.data());
  if (fd < 0) return hresult_from_errno(errno);
  temp_ = name;
  const mode_t mask = ::umask(0);
  ::umask(mask);
  const int changed = ::fchmod(fd, 0666 & ~mask);  // mkstemp makes the file private
  ::close(fd);
  if (changed != 0) return hresult_from_errno(errno);
  silence_library_logging();
  AVFormatContext* raw = nullptr;
  const char* format = container_ == CutoutContainer::Mov ? "mov" : "webm";
  int error = avformat_alloc_output_context2(&raw, nullptr, format, nullptr);
  if (error < 0 || raw == nullptr) return hresult_from_averror(error);
  context_.reset(raw);
  error = avio_open2(&context_->pb, ("file:" + temp_).c_str(), AVIO_FLAG_WRITE, nullptr, nullptr);
  return error < 0 ? hresult_from_averror(error) : S_OK;
}

HRESULT Writer::start_codecs(uint32_t width, uint32_t height, bool bt709) {
  CodecContextHandle first;
  const std::string& prores = options_.prores_encoder;
  HRESULT hr = container_ == CutoutContainer::Mov
                   ? open_prores(prores, width, height, bt709, &first)
                   : open_vp9(width, height, bt709, &first);
  if (FAILED(hr)) return hr;
  video_ = avformat_new_stream(context_.get(), nullptr);
  if (video_ == nullptr) return E_OUTOFMEMORY;
  const int error = avcodec_parameters_from_context(video_->codecpar, first.get());
  if (error < 0) return hresult_from_averror(error);
  video_->time_base = kTimeBase;
  if (container_ == CutoutContainer::WebM) {
    // Players show the alpha plane only where the track says it has one.
    av_dict_set(&video_->metadata, "alpha_mode", "1", 0);
    vp9_ = std::make_unique<EncodeBehind>(std::move(first), true, 2);
    return S_OK;
  }
  prores_.push_back(std::move(first));
  while (prores_.size() < worker_count_) {
    CodecContextHandle next;
    if (hr = open_prores(prores, width, height, bt709, &next); FAILED(hr)) return hr;
    prores_.push_back(std::move(next));
  }
  return S_OK;
}

HRESULT Writer::BeginWriting(uint32_t width, uint32_t height, bool bt709) {
  AC_PLATFORM_FAULT("CutoutWriter::BeginWriting");
  if (context_ || finished_) return MF_E_INVALIDREQUEST;
  if (width == 0 || height == 0 || width > 16384 || height > 16384) return MF_E_INVALIDMEDIATYPE;
  width_ = width;
  height_ = height;
  bt709_ = bt709;
  worker_count_ =
      options_.workers > 0 ? options_.workers : default_cutout_workers(container_, width, height);
  if (HRESULT hr = open_file(); FAILED(hr)) return hr;
  if (HRESULT hr = start_codecs(width, height, bt709); FAILED(hr)) return hr;
  if (HRESULT hr = audio_.add_streams(context_.get()); FAILED(hr)) return hr;
  // Pictures keep their own times. Opus starts before zero by its pre-skip, which WebM stores as
  // the track's codec delay; the default shift would instead move every track, pictures too.
  if (container_ == CutoutContainer::WebM)
    context_->avoid_negative_ts = AVFMT_AVOID_NEG_TS_DISABLED;
  AVDictionary* options = nullptr;
  if (container_ == CutoutContainer::Mov) {
    // The movie clock matches the media clock, so an edit that places a late first picture is
    // exact to 100 ns; the colour tags go into the track's own 'colr' box as well.
    av_dict_set(&options, "movie_timescale", "10000000", 0);
    av_dict_set(&options, "movflags", "+write_colr", 0);
  }
  const int error = avformat_write_header(context_.get(), &options);
  av_dict_free(&options);
  if (error < 0) return hresult_from_averror(error);
  for (size_t i = 0; i < worker_count_; ++i) {
    workers_.emplace_back([this, i] {
      name_this_thread("ac-cutout");
      run_worker(i);
    });
  }
  return S_OK;
}

Writer::Done Writer::make_picture(Job& job, size_t worker) {
  Done done;
  done.time = job.time;
  done.duration = job.duration;
  FrameHandle frame(av_frame_alloc());
  if (!frame) {
    done.result = E_OUTOFMEMORY;
    return done;
  }
  frame->format =
      container_ == CutoutContainer::Mov ? AV_PIX_FMT_YUVA444P10LE : AV_PIX_FMT_YUVA420P;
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
  job.fill(planes);
  job.fill = nullptr;  // lets go of the picture's source now
  frame->pts = job.time;
  // The codec writes the picture's own tags into each frame header.
  frame->color_range = AVCOL_RANGE_MPEG;
  frame->colorspace = bt709_ ? AVCOL_SPC_BT709 : AVCOL_SPC_SMPTE170M;
  frame->color_primaries = bt709_ ? AVCOL_PRI_BT709 : AVCOL_PRI_SMPTE170M;
  frame->color_trc = AVCOL_TRC_BT709;
  if (container_ == CutoutContainer::WebM) {
    done.frame = std::move(frame);
    return done;
  }
  AVCodecContext* codec = prores_[worker].get();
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

void Writer::run_worker(size_t index) {
  for (;;) {
    Job job;
    {
      std::unique_lock lock(mutex_);
      work_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
      if (stopping_) return;
      job = std::move(jobs_.front());
      jobs_.pop_front();
    }
    Done done = make_picture(job, index);
    {
      std::lock_guard lock(mutex_);
      finished_jobs_.emplace(job.sequence, std::move(done));
    }
    done_.notify_all();
  }
}

HRESULT Writer::mux_video(const AVPacket& encoded, int64_t time, int64_t duration) {
  // The sound due before this picture goes first, so the muxer never holds much of either.
  if (HRESULT hr = audio_.write_until(context_.get(), &time); FAILED(hr)) return hr;
  PacketHandle packet(av_packet_clone(&encoded));
  if (!packet) return E_OUTOFMEMORY;
  packet->stream_index = video_->index;
  packet->pts = packet->dts = time;
  packet->duration = duration;
  av_packet_rescale_ts(packet.get(), kTimeBase, video_->time_base);
  const int error = av_interleaved_write_frame(context_.get(), packet.get());
  return error < 0 ? hresult_from_averror(error) : S_OK;
}

HRESULT Writer::write_vp9_packets(bool wait) {
  size_t count = 0;
  if (HRESULT hr = vp9_->ready(wait, &count); FAILED(hr)) return hr;
  for (; count > 0; --count) {
    if (vp9_stamps_.empty()) return MF_E_UNEXPECTED;
    const Stamp stamp = vp9_stamps_.front();
    vp9_stamps_.pop_front();
    const HRESULT hr = mux_video(vp9_->front(), stamp.time, stamp.duration);
    vp9_->pop();
    if (FAILED(hr)) return hr;
  }
  return S_OK;
}

HRESULT Writer::write_done(Done done) {
  if (FAILED(done.result)) return done.result;
  if (container_ == CutoutContainer::Mov) {
    return mux_video(*done.packet, done.time, done.duration);
  }
  vp9_stamps_.push_back({done.time, done.duration});
  if (HRESULT hr = vp9_->submit(std::move(done.frame)); FAILED(hr)) return hr;
  return write_vp9_packets(false);
}

// Writes the finished pictures in order. While more pictures are out than the workers can hold,
// or with `all`, waits for the oldest.
HRESULT Writer::write_ready(bool all) {
  for (;;) {
    std::optional<Done> done;
    {
      std::unique_lock lock(mutex_);
      const uint64_t out = next_sequence_ - next_write_;
      if (out == 0) return S_OK;
      if (all || out > worker_count_) {
        done_.wait(lock, [this] { return finished_jobs_.contains(next_write_); });
      }
      auto found = finished_jobs_.find(next_write_);
      if (found == finished_jobs_.end()) return S_OK;
      done = std::move(found->second);
      finished_jobs_.erase(found);
      ++next_write_;
    }
    if (HRESULT hr = write_done(std::move(*done)); FAILED(hr)) return hr;
  }
}

HRESULT Writer::WritePicture(PictureFill fill, int64_t time, int64_t duration) {
  AC_PLATFORM_FAULT("CutoutWriter::WritePicture");
  if (FAILED(failure_)) return failure_;
  if (!context_ || finished_ || !fill) return MF_E_INVALIDREQUEST;
  if (duration < 1) return E_INVALIDARG;
  {
    std::lock_guard lock(mutex_);
    jobs_.push_back({next_sequence_++, std::move(fill), time, duration});
  }
  work_.notify_one();
  failure_ = write_ready(false);
  return failure_;
}

HRESULT Writer::Finalize() {
  AC_PLATFORM_FAULT("CutoutWriter::Finalize");
  if (FAILED(failure_)) return failure_;
  if (!context_ || finished_) return MF_E_INVALIDREQUEST;
  if (failure_ = write_ready(true); FAILED(failure_)) return failure_;
  stop_workers();
  if (vp9_) {
    if (failure_ = vp9_->drain(); FAILED(failure_)) return failure_;
    if (failure_ = write_vp9_packets(true); FAILED(failure_)) return failure_;
    if (!vp9_stamps_.empty()) return failure_ = MF_E_UNEXPECTED;
  }
  if (failure_ = audio_.write_until(context_.get(), nullptr); FAILED(failure_)) return failure_;
  finished_ = true;  // the muxer cannot be resumed after its trailer, whatever happens
  const int error = av_write_trailer(context_.get());
  const int closed = avio_closep(&context_->pb);
  if (error < 0 || closed < 0) {
    finished_ = false;  // the temporary file goes with the writer
    return failure_ = hresult_from_averror(error < 0 ? error : closed);
  }
  if (::rename(temp_.c_str(), output_.c_str()) != 0) {
    finished_ = false;
    return failure_ = hresult_from_errno(errno);
  }
  return S_OK;
}

}  // namespace

size_t default_cutout_workers(CutoutContainer container, uint32_t width, uint32_t height) {
  // Measured in bench/cutout (bench/README.md): packing and encoding a 1080p ProRes picture takes
  // 45 to 90 ms of one core, about the model's run, so two workers keep up with room to spare;
  // above 1080p the cost grows with the area and a third worker is needed. VP9 pictures are packed
  // in 3 to 6 ms; its encoder runs on a thread of its own.
  const uint64_t pixels = uint64_t{width} * height;
  if (container == CutoutContainer::WebM) return 1;
  return pixels > uint64_t{1920} * 1088 ? 3 : 2;
}

HRESULT CreateCutoutWriter(const std::string& output, const std::string& input,
                           CutoutWriterOptions options, std::unique_ptr<CutoutWriter>* writer) {
  if (writer == nullptr) return E_POINTER;
  AC_PLATFORM_FAULT("CreateCutoutWriter");
  const std::string extension = lower_extension(output);
  CutoutContainer container;
  if (extension == "mov") {
    container = CutoutContainer::Mov;
  } else if (extension == "webm") {
    container = CutoutContainer::WebM;
  } else {
    return MF_E_UNSUPPORTED_BYTESTREAM_TYPE;
  }
  *writer = std::make_unique<Writer>(output, container, AudioCopy::open(input, container),
                                     std::move(options));
  return S_OK;
}

}  // namespace alphacut::platform
