// The pipeline's threads and queues in one place: every thread the program starts, how many, at
// what priority, how deep each queue is and how many frames each part may hold. The classes that
// start the threads take their numbers from here; docs/architecture.md ("Threads") says why each
// number is what it is.
//
// One run of a clip (or of a piece of one):
//
//   main thread                          ac-frames (1, background)
//   frame 1: decode, segment, write      -
//   frame n: segment (the model run) ... write frame n-1, then decode frame n+1
//            |                                  |                        |
//            model intra-op threads             v                        v
//            (model_threads(): cores less       writer                   reader
//            one or two for the codecs)         mask: ac-encode (1)      ac-decode (1): up to
//                                               cutout/composite:        kDecodeAheadPictures
//                                               ac-cutout (workers) ->   (kDecodeAheadBytes)
//                                               ac-encode (in order)     decoded ahead
//
//   ac-bands (process-wide, normal priority): the row bands of whichever thread calls, the caller
//   taking bands too; the side thread runs its own bands alone (InlineRowBands).
//
// Who feeds whom: the reader's worker -> the decoder stage (main thread for frame 1, then the side
// thread) -> the engine (main thread only) -> the side thread -> the writer's workers. Frames pass
// between them through ordered work queues (base/work_queue.h), one call at a time per stage.
#pragma once

#include <cstddef>
#include <cstdint>

#include "base/thread_setup.h"

namespace alphacut {

// A kind of thread the program starts: its name (at most 15 characters, for the system's thread
// lists) and its priority.
struct ThreadRole {
  const char* name;
  ThreadPriority priority;
};

// ---- Shared by the whole process.

// The row bands (base/row_bands.*): one worker per CPU in the affinity beside the caller, up to
// this many threads in all; past it the pixel loops are bound by memory bandwidth.
inline constexpr ThreadRole kRowBandThread{"ac-bands", ThreadPriority::Normal};
inline constexpr size_t kRowBandMaxThreads = 16;

// The model runtime's intra-op threads (engine/onnx/physical_cores.*): one per physical core, less
// one from kCoresToLeaveOneFree cores up and two from kCoresToLeaveTwoFree up for frames larger
// than kOneSideCorePixels, left to the threads that decode and encode beside the model run. The
// runtime runs its operators in sequence (no inter-op threads) and only inside a model run.
inline constexpr uint32_t kCoresToLeaveOneFree = 4;
inline constexpr uint32_t kCoresToLeaveTwoFree = 8;
inline constexpr uint64_t kOneSideCorePixels = 2'100'000;  // 1920x1088 and below
// The network runs in two stages (the encoder a frame ahead on a thread of its own) from this many
// cores; below, one session on every core is faster (at two cores by a third, bench/README.md).
inline constexpr uint32_t kMinCoresForTwoStages = 4;

// ---- One set per run: a frame loop, a reader and a writer, with the engine's session. A run of
// several pieces at once has one such set per piece.

// The frame loop (run/frame_pump.*): one side thread. It holds kFrameLoopDecodedFrames decoded
// frames (the one the model runs and the next) and kFrameLoopFinishedFrames finished ones (waiting
// for the side thread to write them), besides what the reader and the writer hold.
inline constexpr ThreadRole kFrameSideThread{"ac-frames", ThreadPriority::Background};
inline constexpr size_t kFrameSideThreads = 1;
inline constexpr size_t kFrameLoopDecodedFrames = 2;
inline constexpr size_t kFrameLoopFinishedFrames = 1;

// The reader (platform/read/decode_ahead.*, source_reader.cpp): one worker decodes and converts up
// to kDecodeAheadPictures pictures ahead, no more than fit in kDecodeAheadBytes (but always one).
// Enough to cover a slow decode, few enough to keep memory flat: each frame keeps the caller many
// times longer than its decode takes, so where pictures are large one ahead is enough (a 4K picture
// is 33 MB, and the decoded picture stays with it). The codec itself runs on that worker alone.
inline constexpr ThreadRole kDecodeAheadThread{"ac-decode", ThreadPriority::Background};
inline constexpr size_t kDecodeAheadThreads = 1;
inline constexpr size_t kDecodeAheadPictures = 2;
inline constexpr size_t kDecodeAheadBytes = size_t{64} << 20;
inline constexpr int kDecoderCodecThreads = 1;

// The write-behind (platform/write/encode_behind.*): one worker per codec of pictures that depend
// on each other; up to that many pictures wait behind the one it encodes.
inline constexpr ThreadRole kEncodeBehindThread{"ac-encode", ThreadPriority::Background};
inline constexpr size_t kEncodeBehindThreads = 1;

// The mask's H.264 transform (platform/write/h264_transform.cpp): pictures from
// kMaskWorkerMinPixels up encode on the write-behind, smaller ones on the caller's thread; the
// codec runs on one thread. While the real frame rate is not known yet it holds the first pictures
// (up to kMaskRateHoldPictures, or kMaskRateHoldBytes).
inline constexpr size_t kMaskEncodeBehindPictures = 2;
inline constexpr int64_t kMaskWorkerMinPixels = 320 * 240;
inline constexpr int kMaskCodecThreads = 1;
inline constexpr size_t kMaskRateHoldPictures = 30;
inline constexpr size_t kMaskRateHoldBytes = size_t{64} << 20;

// The cutout and composite writer (platform/write/cutout_workers.*, cutout_writer.cpp): its
// workers fill pictures and, for independent pictures (ProRes), encode them on a codec each; the
// codecs of pictures that depend on each other (VP9, H.264) take them in order on a write-behind
// kCutoutInOrderPictures deep. At most workers + 1 pictures are out at once. Worker and codec
// thread counts by output (encoder/mediafoundation/cutout_setup.cpp), "large" being above 1080p:
inline constexpr ThreadRole kCutoutThread{"ac-cutout", ThreadPriority::Background};
inline constexpr size_t kCutoutInOrderPictures = 2;
inline constexpr size_t kProResWorkers = 2;
inline constexpr size_t kProResWorkersLarge = 3;
inline constexpr int kProResCodecThreads = 1;
inline constexpr size_t kVp9Workers = 1;
inline constexpr int kVp9CodecThreads = 1;
inline constexpr int kVp9CodecThreadsLarge = 4;
inline constexpr size_t kCompositeWorkers = 2;
inline constexpr size_t kCompositeWorkersLarge = 3;
inline constexpr int kCompositeCodecThreadsSmall = 1;  // below 640x360
inline constexpr int kCompositeCodecThreads = 2;
inline constexpr int kCompositeCodecThreadsLarge = 4;

}  // namespace alphacut
