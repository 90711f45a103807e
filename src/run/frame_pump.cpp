#include "run/frame_pump.h"

#include <optional>
#include <type_traits>
#include <utility>

#include "base/interruption.h"
#include "base/pipeline_topology.h"
#include "base/row_bands.h"
#include "base/work_queue.h"

namespace alphacut {
namespace {

// The mask run: the engine's mask frames into the video encoder.
struct MaskPath {
  SegmentationEngine& engine;
  VideoEncoder& encoder;

  Result<VideoFrame> process(const VideoFrame& frame) { return engine.process_frame(frame); }
  Status write(VideoFrame& mask) { return encoder.write_frame(mask); }
};

// The cutout run: the engine's colour and alpha planes into the cutout writer.
struct CutoutPath {
  SegmentationEngine& engine;
  CutoutEncoder& encoder;

  Result<CutoutFrame> process(const VideoFrame& frame) { return engine.process_cutout(frame); }
  Status write(CutoutFrame& cutout) { return encoder.write_cutout(std::move(cutout)); }
};

// A frame the engine has finished, waiting to be written.
template <typename Output>
struct Finished {
  Output output;
  double seconds;  // the decoded frame's time, for the progress line
};

// What the side thread did while the model ran: the write of the previous frame, then (only when
// that succeeded) the decode of the next one.
using Decoded = Result<std::optional<VideoFrame>>;

struct SideWork {
  Status written;
  Decoded decoded = std::optional<VideoFrame>();
};

template <typename Path>
class Pump {
 public:
  using Output = std::remove_cvref_t<decltype(*std::declval<Path&>().process(
      std::declval<const VideoFrame&>()))>;

  Pump(Path path, VideoDecoder& decoder, FrameObserver& progress, Clock& clock,
       const std::atomic<bool>* stop)
      : path_(path), decoder_(decoder), progress_(progress), clock_(clock), stop_(stop) {}

  Result<uint64_t> run() {
    std::optional<VideoFrame> current = AC_TRY(decoder_.next_frame());
    if (!current) return written_;
    // The first frame goes through on this thread alone: stages that finish setting themselves up
    // on their first frame (the encoder creates its codec for the frame's size) do so on the thread
    // that created them, as the platform expects of the objects it hands out.
    {
      Finished<Output> first{AC_TRY(path_.process(*current)), current->timestamp().seconds()};
      AC_TRY(write(first));
    }
    current = AC_TRY(decoder_.next_frame());
    // An engine that starts on a frame early reads it one frame ahead: the frame after `current`,
    // or the decoder's failure, which stands until the frames before it are written.
    const bool ahead = path_.engine.prefetches();
    Decoded next = std::optional<VideoFrame>();
    if (ahead && current) next = decoder_.next_frame();

    std::optional<Finished<Output>> finished;
    while (current) {
      AC_TRY(check_not_interrupted());
      if (stop_ != nullptr && stop_->load()) return fail("stopped: another lane failed");
      const bool decode = !ahead || (next && *next);
      if (ahead && decode) path_.engine.prefetch(**next);
      side_thread_.push([&](size_t) {
        const InlineRowBands inline_bands;
        SideWork work;
        if (finished) work.written = path_.write(finished->output);
        if (work.written && decode) work.decoded = decoder_.next_frame();
        return work;
      });
      Result<Output> processed = path_.process(*current);
      SideWork side = std::move(*side_thread_.take(true));

      if (finished) {
        AC_TRY(std::move(side.written));
        report_written(finished->seconds);
      }
      finished.emplace(
          Finished<Output>{AC_TRY(std::move(processed)), current->timestamp().seconds()});
      Decoded after =
          ahead ? std::exchange(next, std::move(side.decoded)) : std::move(side.decoded);
      if (!after) {
        // In the plain loop this frame is written before the next decode fails.
        AC_TRY(write(*finished));
        return fail(std::move(after).error());
      }
      current = std::move(*after);
    }
    if (finished) AC_TRY(write(*finished));
    return written_;
  }

 private:
  Status write(Finished<Output>& frame) {
    AC_TRY(path_.write(frame.output));
    report_written(frame.seconds);
    return {};
  }

  void report_written(double seconds) {
    const ClockReading now = clock_.now();
    ++written_;
    progress_.on_frame(written_, seconds, now);
  }

  Path path_;
  VideoDecoder& decoder_;
  FrameObserver& progress_;
  Clock& clock_;
  const std::atomic<bool>* stop_;
  uint64_t written_ = 0;
  // Last, so that it is joined before the rest goes. Its work is mostly the decoder's and the
  // encoder's, and it yields to the model's threads as their workers do.
  OrderedWorkQueue<SideWork> side_thread_{kFrameSideThread.name, kFrameSideThreads,
                                          kFrameSideThread.priority};
};

}  // namespace

Result<uint64_t> pump_frames(const FrameStages& stages, FrameObserver& progress, Clock& clock) {
  if (stages.cutout) {
    return Pump(CutoutPath{stages.engine, *stages.cutout}, stages.decoder, progress, clock,
                stages.stop)
        .run();
  }
  return Pump(MaskPath{stages.engine, *stages.encoder}, stages.decoder, progress, clock,
              stages.stop)
      .run();
}

}  // namespace alphacut
