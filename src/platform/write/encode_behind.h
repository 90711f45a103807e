// Inside the encoder transform: the codec, fed either on the caller's thread or, for pictures large
// enough to be worth it, on a worker of its own (an ordered work queue) so that the caller goes on
// while a picture encodes. Packets come out in the order the pictures went in either way. At most
// `depth` pictures wait behind the one being encoded; a further submit waits for room, so memory
// stays flat.
#pragma once

#include <atomic>
#include <cstddef>
#include <deque>
#include <memory>
#include <vector>

#include "base/work_queue.h"
#include "platform/api/hresult.h"
#include "platform/ffmpeg/ffmpeg_handles.h"

namespace alphacut::platform {

class EncodeBehind {
 public:
  EncodeBehind(CodecContextHandle codec, bool threaded, size_t depth);
  // Joins the worker; pictures it has not started are dropped with the codec.
  ~EncodeBehind();
  EncodeBehind(const EncodeBehind&) = delete;
  EncodeBehind& operator=(const EncodeBehind&) = delete;

  // Hands a picture to the codec. Fails with the codec's failure, also one met on the worker
  // since the previous call.
  HRESULT submit(FrameHandle frame);
  // Ends the stream: the codec gives out every packet it holds.
  HRESULT drain();
  // How many packets are ready; with `wait`, once every picture handed in so far is through.
  HRESULT ready(bool wait, size_t* count);
  // The oldest ready packet (only while ready() counts one); it stays until pop().
  const AVPacket& front() { return *packets_.front(); }
  void pop() { packets_.pop_front(); }
  // Pictures handed in that wait behind the one the worker encodes (for tests).
  size_t waiting();

 private:
  // What the worker made of one picture (or of the end of the stream).
  struct Encoded {
    HRESULT hr = S_OK;
    std::vector<PacketHandle> packets;
  };
  Encoded encode(AVFrame* frame);
  // Takes one picture's packets and result, unless an earlier picture failed.
  void absorb(Encoded done);
  // Moves the packets of finished pictures to the ready ones, in order; with `wait`, of every
  // picture handed in, else of those done. Keeps the first failure.
  void collect(bool wait);
  HRESULT hand_over(FrameHandle frame);

  CodecContextHandle codec_;
  const size_t depth_;
  HRESULT failure_ = S_OK;  // the first failure, in the order the pictures went in
  std::deque<PacketHandle> packets_;
  // Set by the worker at its first failure: what was queued behind it is never encoded.
  std::atomic<bool> failed_{false};
  std::unique_ptr<OrderedWorkQueue<Encoded>> worker_;  // last: joined before the codec goes
};

}  // namespace alphacut::platform
