// Inside the encoder transform: the codec, fed either on the caller's thread or, for pictures large
// enough to be worth it, on a worker of its own so that the caller goes on while a picture encodes.
// Packets come out in the order the pictures went in either way. At most `depth` pictures wait for
// the worker; a further submit waits for room, so memory stays flat.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <thread>

#include "platform/ffmpeg_handles.h"
#include "platform/hresult.h"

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
  const AVPacket& front();
  void pop();
  // Pictures handed in that the worker has not taken up yet (for tests).
  size_t waiting();

 private:
  struct Job {
    FrameHandle frame;  // null: drain
  };
  HRESULT encode(AVFrame* frame);
  void run();

  CodecContextHandle codec_;
  const bool threaded_;
  const size_t depth_;

  std::mutex mutex_;
  std::condition_variable work_;  // a job was queued, or the worker should stop
  std::condition_variable room_;  // a job was taken
  std::condition_variable idle_;  // the worker finished a job
  std::deque<Job> jobs_;
  bool busy_ = false;  // the worker holds a job outside the lock
  bool stopping_ = false;
  HRESULT failure_ = S_OK;
  std::deque<PacketHandle> packets_;
  std::jthread worker_;  // last, so that it is started after the state it uses
};

}  // namespace alphacut::platform
