/*
 * Feeds pictures to one encoder in submission order and gathers its packets, either on the calling
 * thread or as tasks on an ordered work queue. In the queued mode, results cross back only when
 * the caller collects them, so an encoding failure shows up in a later submit or ready. After
 * drain, ready has to wait to get the last packets.
 */
#include "platform/write/encode_behind.h"

#include "base/pipeline_topology.h"

namespace alphacut::platform {

EncodeBehind::EncodeBehind(CodecContextHandle codec, bool threaded, size_t depth)
    : codec_(std::move(codec)), depth_(depth) {
  if (threaded) {
    worker_ = std::make_unique<OrderedWorkQueue<Encoded>>(
        kEncodeBehindThread.name, kEncodeBehindThreads, kEncodeBehindThread.priority);
  }
}

EncodeBehind::~EncodeBehind() {
  // Queued tasks reach codec_ and failed_ through `this`, so the queue goes while both still
  // exist.
  worker_.reset();
}

// Sends one picture (or the end of the stream) and gathers every packet that is then ready.
EncodeBehind::Encoded EncodeBehind::encode(AVFrame* frame) {
  Encoded encoded;
  const int sent = avcodec_send_frame(codec_.get(), frame);
  if (sent < 0) {
    encoded.hr = hresult_from_averror(sent);
    return encoded;
  }
  // One picture may yield no packet or several; a null frame flushes the codec, and the loop then
  // runs to AVERROR_EOF.
  for (;;) {
    PacketHandle packet(av_packet_alloc());
    if (!packet) {
      encoded.hr = E_OUTOFMEMORY;
      return encoded;
    }
    const int error = avcodec_receive_packet(codec_.get(), packet.get());
    if (error == AVERROR(EAGAIN) || error == AVERROR_EOF) return encoded;
    if (error < 0) {
      encoded.hr = hresult_from_averror(error);
      return encoded;
    }
    encoded.packets.push_back(std::move(packet));
  }
}

void EncodeBehind::absorb(Encoded done) {
  if (FAILED(failure_)) return;  // nothing after the first failure counts
  for (PacketHandle& packet : done.packets) packets_.push_back(std::move(packet));
  failure_ = done.hr;
}

void EncodeBehind::collect(bool wait) {
  while (std::optional<Encoded> done = worker_->take(wait)) absorb(std::move(*done));
}

HRESULT EncodeBehind::hand_over(FrameHandle frame) {
  collect(false);
  // Room for `depth_` pictures behind the one being encoded.
  while (SUCCEEDED(failure_) && worker_->outstanding() > depth_) {
    // With depth_ 2, three outstanding pictures make the caller wait for the oldest; at two it
    // goes on, and the push makes three again.
    if (std::optional<Encoded> done = worker_->take(true)) absorb(std::move(*done));
  }
  if (FAILED(failure_)) return failure_;
  worker_->push([this, frame = std::move(frame)](size_t) {
    if (failed_.load()) return Encoded{};  // the caller sees the failure before this picture
    Encoded encoded = encode(frame.get());
    // failure_ changes only once the caller absorbs this result; this flag already keeps later
    // tasks off the codec.
    if (FAILED(encoded.hr)) failed_.store(true);
    return encoded;
  });
  return S_OK;
}

HRESULT EncodeBehind::submit(FrameHandle frame) {
  if (!worker_) {
    Encoded encoded = encode(frame.get());
    const HRESULT hr = encoded.hr;
    for (PacketHandle& packet : encoded.packets) packets_.push_back(std::move(packet));
    return hr;
  }
  return hand_over(std::move(frame));
}

HRESULT EncodeBehind::drain() {
  return submit(nullptr);
}

HRESULT EncodeBehind::ready(bool wait, size_t* count) {
  if (worker_) collect(wait);
  *count = packets_.size();
  // Without a queue, submit has already returned the failure itself.
  return worker_ ? failure_ : S_OK;
}

size_t EncodeBehind::waiting() {
  if (!worker_) return 0;
  const size_t outstanding = worker_->outstanding();
  // Leaves out the picture being encoded: 3 outstanding give 2, and 0 stays 0 instead of wrapping.
  return outstanding > 0 ? outstanding - 1 : 0;
}

}  // namespace alphacut::platform
