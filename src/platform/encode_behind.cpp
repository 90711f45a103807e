/*
 * Feeds pictures to a codec, inline or through a job queue that one worker empties, and collects
 * the packets in a second queue. In both modes encode() does the codec work and locks just to
 * append a packet. A failure on the worker is stored and returned by later submit(), drain() and
 * ready() calls.
 */
#include "platform/encode_behind.h"

#include "base/thread_setup.h"

namespace alphacut::platform {

EncodeBehind::EncodeBehind(CodecContextHandle codec, bool threaded, size_t depth)
    : codec_(std::move(codec)), threaded_(threaded), depth_(depth) {
  if (threaded_) {
    worker_ = std::jthread([this] {
      set_up_this_thread("ac-encode", ThreadPriority::Background);
      run();
    });
  }
}

EncodeBehind::~EncodeBehind() {
  if (!worker_.joinable()) return;
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  work_.notify_all();
  worker_.join();
}

HRESULT EncodeBehind::submit(FrameHandle frame) {
  if (!threaded_) return encode(frame.get());
  {
    std::unique_lock lock(mutex_);
    room_.wait(lock, [this] { return FAILED(failure_) || jobs_.size() < depth_; });
    if (FAILED(failure_)) return failure_;
    jobs_.push_back({std::move(frame)});
  }
  work_.notify_one();
  return S_OK;
}

HRESULT EncodeBehind::drain() {
  if (!threaded_) return encode(nullptr);
  {
    std::lock_guard lock(mutex_);
    if (FAILED(failure_)) return failure_;
    // Does not wait for room, so the queue can hold depth_ + 1 jobs.
    jobs_.push_back({});
  }
  work_.notify_one();
  return S_OK;
}

HRESULT EncodeBehind::ready(bool wait, size_t* count) {
  std::unique_lock lock(mutex_);
  // Both tests are needed: the last job leaves jobs_ before its packets exist.
  if (wait) idle_.wait(lock, [this] { return FAILED(failure_) || (jobs_.empty() && !busy_); });
  *count = packets_.size();
  return failure_;
}

const AVPacket& EncodeBehind::front() {
  std::lock_guard lock(mutex_);
  return *packets_.front();  // the deque keeps it in place while the worker appends
}

void EncodeBehind::pop() {
  std::lock_guard lock(mutex_);
  packets_.pop_front();
}

size_t EncodeBehind::waiting() {
  std::lock_guard lock(mutex_);
  return jobs_.size();
}

// Sends one picture (or the end of the stream) and queues every packet that is then ready.
HRESULT EncodeBehind::encode(AVFrame* frame) {
  const int sent = avcodec_send_frame(codec_.get(), frame);
  if (sent < 0) return hresult_from_averror(sent);
  // One picture may yield no packet or several. EAGAIN means the codec wants more input; EOF ends
  // a drain.
  for (;;) {
    PacketHandle packet(av_packet_alloc());
    if (!packet) return E_OUTOFMEMORY;
    const int error = avcodec_receive_packet(codec_.get(), packet.get());
    if (error == AVERROR(EAGAIN) || error == AVERROR_EOF) return S_OK;
    if (error < 0) return hresult_from_averror(error);
    std::lock_guard lock(mutex_);
    packets_.push_back(std::move(packet));
  }
}

void EncodeBehind::run() {
  for (;;) {
    Job job;
    {
      std::unique_lock lock(mutex_);
      work_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
      if (stopping_) return;
      job = std::move(jobs_.front());
      jobs_.pop_front();
      busy_ = true;
    }
    room_.notify_one();
    // Must run unlocked: encode() takes the same mutex for each packet and would deadlock.
    const HRESULT hr = encode(job.frame.get());
    {
      std::lock_guard lock(mutex_);
      busy_ = false;
      // The first failure stands; what was queued behind it is never encoded.
      if (FAILED(hr) && SUCCEEDED(failure_)) {
        failure_ = hr;
        jobs_.clear();
      }
    }
    // After a failure every blocked submit() has to wake and return it.
    room_.notify_all();
    idle_.notify_all();
  }
}

}  // namespace alphacut::platform
