/*
 * Keeps a bounded run of pictures ready ahead of the caller. top_up() pushes jobs that run
 * produce() on the worker, and next() gathers the results in stream order, hands out the front one
 * and asks for more. The jobs read the output size without a lock, so start() drains the worker
 * before changing it.
 */
#include "platform/read/decode_ahead.h"

#include <algorithm>
#include <cstdint>

#include "base/pipeline_topology.h"

namespace alphacut::platform {

DecodeAhead::DecodeAhead(StreamDecoder& decoder, RgbConverter& converter, size_t max_depth,
                         size_t budget_bytes)
    : decoder_(decoder),
      converter_(converter),
      max_depth_(max_depth),
      budget_bytes_(budget_bytes) {}

DecodeAhead::~DecodeAhead() {
  worker_.reset();
}

void DecodeAhead::start(UINT32 width, UINT32 height) {
  // Waits for each picture already asked for and keeps it, since the decoder has moved past those
  // positions and could not deliver them again.
  if (worker_) {
    while (std::optional<DecodedPicture> picture = worker_->take(true)) keep(std::move(*picture));
    worker_.reset();
    worker_thread_.unbind();  // the next worker's thread takes over
  }
  width_ = width;
  height_ = height;
  // Counts four bytes per pixel, and at least 1 so the division below is valid. At 1920x1080 a
  // picture takes 8294400 bytes, so a budget of 100000000 allows 12, subject to max_depth_.
  const uint64_t picture_bytes = std::max<uint64_t>(uint64_t{width} * height * 4, 1);
  depth_ = static_cast<size_t>(
      std::clamp<uint64_t>(budget_bytes_ / picture_bytes, 1, std::max<size_t>(max_depth_, 1)));
  // No job runs, so the converter is free to use here.
  for (DecodedPicture& picture : waiting_) {
    if (!picture.terminal() && (picture.width != width || picture.height != height)) {
      convert(&picture);
    }
  }
  worker_ = std::make_unique<OrderedWorkQueue<DecodedPicture>>(
      kDecodeAheadThread.name, kDecodeAheadThreads, kDecodeAheadThread.priority);
  top_up();
}

void DecodeAhead::keep(DecodedPicture picture) {
  // Nothing follows the end or a failure.
  if (!waiting_.empty() && waiting_.back().terminal()) return;
  waiting_.push_back(std::move(picture));
}

void DecodeAhead::top_up() {
  if (!waiting_.empty() && waiting_.back().terminal()) return;
  // Jobs in progress count too: with a depth of 4, one picture waiting and two outstanding, one
  // more job is pushed.
  while (waiting_.size() + worker_->outstanding() < depth_) {
    worker_->push([this](size_t) { return produce(); });
  }
}

DecodedPicture DecodeAhead::next() {
  if (waiting_.empty()) {
    if (std::optional<DecodedPicture> picture = worker_->take(true)) keep(std::move(*picture));
  }
  if (waiting_.front().terminal()) {
    // The terminal entry stays in the queue, so the next call finds it again. Only its status is
    // copied.
    const DecodedPicture& last = waiting_.front();
    return {last.hr, last.end};
  }
  DecodedPicture picture = std::move(waiting_.front());
  waiting_.pop_front();
  // Finished pictures join the waiting ones before more are asked for.
  while (std::optional<DecodedPicture> done = worker_->take(false)) keep(std::move(*done));
  top_up();
  // The frame is kept for converting again after a size change, which no longer concerns a picture
  // that leaves the queue.
  picture.frame.reset();
  return picture;
}

size_t DecodeAhead::waiting() {
  return waiting_.size() + (worker_ ? worker_->outstanding() : 0);
}

DecodedPicture DecodeAhead::produce() {
  worker_thread_.check("the read-ahead's decode");
  DecodedPicture picture;
  // Jobs pushed before the end was known still run, and must not call the decoder again.
  if (ended_) {
    picture.end = true;  // dropped by keep(): the first terminal position stands
    return picture;
  }
  picture.frame.reset(av_frame_alloc());
  if (!picture.frame) {
    picture.hr = E_OUTOFMEMORY;
    ended_ = true;
    return picture;
  }
  picture.hr = decoder_.decode_next(picture.frame.get(), &picture.time, &picture.end);
  if (picture.terminal()) {
    ended_ = true;
    picture.frame.reset();
    return picture;
  }
  convert(&picture);
  return picture;
}

void DecodeAhead::convert(DecodedPicture* picture) {
  picture->width = width_;
  picture->height = height_;
  // A conversion failure is recorded apart from `hr`, so terminal() stays false and the pictures
  // after it are still decoded.
  picture->bytes_hr = converter_.convert(*picture->frame, width_, height_, &picture->converted);
}

}  // namespace alphacut::platform
