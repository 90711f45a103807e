// The cutout writer's workers: each picture allocated, filled by the caller's function and, where
// pictures are independent, encoded on a codec of the worker's own, all on an ordered work queue so
// that finished pictures come back in submission order. Private to the cutout writer.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "base/work_queue.h"
#include "platform/ffmpeg/ffmpeg_handles.h"
#include "platform/write/cutout_writer.h"

namespace alphacut::platform {

// One picture back from a worker: the encoded packet (independent pictures) or the filled
// picture (for the in-order codec), or the failure met making it.
struct CutoutPicture {
  HRESULT result = S_OK;
  FrameHandle frame;
  PacketHandle packet;
};

// Opens one encoder by `video` for pictures of this size, on the platform's 100-ns clock.
HRESULT open_cutout_codec(const CutoutVideoSettings& video, uint32_t width, uint32_t height,
                          bool bt709, CodecContextHandle* out);

// Picture memory for the workers: pictures of one layout in large blocks (base/large_blocks.h)
// rather than the heap, kept for reuse while any is in flight, laid out by FFmpeg's contract (line
// sizes a multiple of kLibraryLineAlign, an aligned start, kLibrarySpareBytes after the last
// plane). Pictures made on the workers and freed on the encoding threads, between the model's
// per-run tensors, fragmented the heap the model reuses: a 1080p composite run's heap grew about
// 180 MB beyond the mask run's. Encoders read the padding too (x264's AVX-512 code reads each line
// to its end), so a picture starts zeroed: what it holds beyond the samples never depends on who
// had the memory before.
class PicturePool {
 public:
  PicturePool(AVPixelFormat format, uint32_t width, uint32_t height);
  ~PicturePool();
  PicturePool(const PicturePool&) = delete;
  PicturePool& operator=(const PicturePool&) = delete;
  // Gives `frame` (its format and size set) a picture from the pool; thread-safe.
  HRESULT attach(AVFrame& frame) const;

 private:
  static AVBufferRef* allocate(void* opaque, size_t size);
  static void release(void* opaque, uint8_t* data);

  int line_sizes_[4] = {};
  size_t offsets_[4] = {};
  size_t bytes_ = 0;
  AVBufferPool* pool_ = nullptr;
};

class CutoutWorkers {
 public:
  // `codecs`: one per worker for independent pictures, none when pictures are encoded in order.
  CutoutWorkers(const CutoutVideoSettings& video, uint32_t width, uint32_t height, bool bt709,
                std::vector<CodecContextHandle> codecs);

  size_t count() const { return queue_.threads(); }
  // Queues one picture. `injected` (from a test's fault plan, read on the caller's thread) is
  // reported by the worker instead of encoding the picture.
  void submit(PictureFill fill, int64_t time, std::optional<HRESULT> injected);
  // Pictures submitted and not yet taken.
  size_t outstanding() { return queue_.outstanding(); }
  // The oldest picture not yet taken; with `wait` once it is done, else only if it is.
  std::optional<CutoutPicture> take(bool wait) { return queue_.take(wait); }

 private:
  CutoutPicture make(size_t worker, PictureFill& fill, int64_t time);

  const AVPixelFormat format_;
  const uint32_t width_, height_;
  const bool bt709_;
  PicturePool pictures_;                    // before the queue: its threads use it
  std::vector<CodecContextHandle> codecs_;  // before the queue: its threads use them
  OrderedWorkQueue<CutoutPicture> queue_;
};

}  // namespace alphacut::platform
