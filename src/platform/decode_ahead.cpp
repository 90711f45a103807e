/*
 * Decodes and converts pictures on a worker thread into a bounded queue that next() empties in
 * order. The worker decodes outside the lock, which guards the queue and the stop flag. Stopping
 * leaves the queue intact, so pictures already decoded survive a restart, even at another size.
 */
#include "platform/decode_ahead.h"

#include <algorithm>
#include <cstdint>

#include "base/thread_setup.h"

namespace alphacut::platform {

DecodeAhead::DecodeAhead(StreamDecoder& decoder, RgbConverter& converter, size_t max_depth,
                         size_t budget_bytes)
    : decoder_(decoder),
      converter_(converter),
      max_depth_(max_depth),
      budget_bytes_(budget_bytes) {}

DecodeAhead::~DecodeAhead() {
  stop();
}

// Waits for a picture in hand to be finished and queued, so none is lost.
void DecodeAhead::stop() {
  if (!worker_.joinable()) return;
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  space_.notify_all();
  worker_.join();
  // Left set, it would make the next worker exit at once.
  stopping_ = false;
}

void DecodeAhead::start(UINT32 width, UINT32 height) {
  stop();
  width_ = width;
  height_ = height;
  // The floor of 1 prevents a division by zero for an empty size. At 1920x1080 a picture takes
  // 8,294,400 bytes, so a budget of 100,000,000 gives a depth of 12, unless max_depth_ is lower.
  const uint64_t picture_bytes = std::max<uint64_t>(uint64_t{width} * height * 4, 1);
  depth_ = static_cast<size_t>(
      std::clamp<uint64_t>(budget_bytes_ / picture_bytes, 1, std::max<size_t>(max_depth_, 1)));
  // The worker is gone, so its converter is free to use here.
  for (DecodedPicture& picture : queue_) {
    if (!picture.terminal() && (picture.width != width || picture.height != height)) {
      convert(&picture);
    }
  }
  worker_ = std::jthread([this] {
    set_up_this_thread("ac-decode", ThreadPriority::Background);
    run();
  });
}

DecodedPicture DecodeAhead::next() {
  std::unique_lock lock(mutex_);
  ready_.wait(lock, [this] { return !queue_.empty(); });
  if (queue_.front().terminal()) {
    // A terminal entry stays queued, so later calls return the same result without waiting.
    const DecodedPicture& last = queue_.front();
    return {last.hr, last.end};
  }
  DecodedPicture picture = std::move(queue_.front());
  queue_.pop_front();
  lock.unlock();
  space_.notify_one();
  // The frame was kept so that start() could convert it again at another size.
  picture.frame.reset();
  return picture;
}

size_t DecodeAhead::waiting() {
  std::lock_guard lock(mutex_);
  return queue_.size();
}

void DecodeAhead::run() {
  for (;;) {
    {
      std::unique_lock lock(mutex_);
      space_.wait(lock, [this] { return stopping_ || queue_.size() < depth_; });
      // Nothing follows the end or a failure.
      if (stopping_ || (!queue_.empty() && queue_.back().terminal())) return;
    }
    DecodedPicture picture = produce();
    {
      std::lock_guard lock(mutex_);
      queue_.push_back(std::move(picture));
    }
    ready_.notify_one();
  }
}

DecodedPicture DecodeAhead::produce() {
  DecodedPicture picture;
  picture.frame.reset(av_frame_alloc());
  if (!picture.frame) {
    picture.hr = E_OUTOFMEMORY;
    return picture;
  }
  picture.hr = decoder_.decode_next(picture.frame.get(), &picture.time, &picture.end);
  if (picture.terminal()) {
    picture.frame.reset();
    return picture;
  }
  convert(&picture);
  return picture;
}

void DecodeAhead::convert(DecodedPicture* picture) {
  picture->width = width_;
  picture->height = height_;
  picture->bytes_hr = converter_.convert(*picture->frame, width_, height_, &picture->converted);
}

}  // namespace alphacut::platform
