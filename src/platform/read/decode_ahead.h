// Inside the source reader: decodes and converts the next pictures on a worker of its own (an
// ordered work queue) while the caller works on the current one. At most `max_depth` pictures wait,
// and no more than fit in `budget_bytes` (but always one), so memory stays flat however far the
// caller falls behind.
#pragma once

#include <cstddef>
#include <deque>
#include <memory>

#include "base/sequence_checker.h"
#include "base/work_queue.h"
#include "platform/read/rgb_converter.h"
#include "platform/read/stream_decoder.h"

namespace alphacut::platform {

// One position of the stream: a picture as top-down BGRA rows at the output size (in the
// converter's layout), or the failure or the end met there.
struct DecodedPicture {
  HRESULT hr = S_OK;  // the decoder's failure (conversion failures are in `bytes_hr`)
  bool end = false;
  int64_t time = 0;  // 100-ns units
  UINT32 width = 0;
  UINT32 height = 0;
  HRESULT bytes_hr = S_OK;
  ConvertedPicture converted;
  FrameHandle frame;  // the decoded picture, while it may need converting again

  bool terminal() const { return FAILED(hr) || end; }
};

class DecodeAhead {
 public:
  DecodeAhead(StreamDecoder& decoder, RgbConverter& converter, size_t max_depth,
              size_t budget_bytes);
  ~DecodeAhead();
  DecodeAhead(const DecodeAhead&) = delete;
  DecodeAhead& operator=(const DecodeAhead&) = delete;

  // Produces pictures at this size from now on. Pictures already asked of the worker are finished
  // first and, like those already waiting, converted again when their size differs, so nothing is
  // lost.
  void start(UINT32 width, UINT32 height);
  // The next position of the stream, waiting for the worker when nothing is ready. After the end or
  // a failure, that position is handed out again on every call. Only after start().
  DecodedPicture next();
  // Positions decoded or being decoded and not yet handed out (for tests).
  size_t waiting();

 private:
  // Asks the worker for more pictures until `depth_` are waiting or asked for.
  void top_up();
  // Moves a finished picture to the waiting ones; one after the stream's last position is dropped.
  void keep(DecodedPicture picture);
  DecodedPicture produce();
  void convert(DecodedPicture* picture);

  StreamDecoder& decoder_;
  RgbConverter& converter_;
  const size_t max_depth_;
  const size_t budget_bytes_;
  // Written only while no job runs.
  size_t depth_ = 1;
  UINT32 width_ = 0;
  UINT32 height_ = 0;

  bool ended_ = false;  // the worker met the end or a failure; only its jobs touch it
  // The decoder and the converter are the worker's while it lives: its one thread decodes.
  [[no_unique_address]] SequenceChecker worker_thread_;
  std::deque<DecodedPicture> waiting_;  // the caller's side: decoded, in stream order
  std::unique_ptr<OrderedWorkQueue<DecodedPicture>> worker_;  // last: joined before the rest goes
};

}  // namespace alphacut::platform
