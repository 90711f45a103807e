// Test doubles of the three stages and of the clock: every call and every destruction goes into
// one shared event log, so tests can check order as well as arguments.
//
// After the first frame, the driver runs the engine on one thread while another writes the previous
// frame and decodes the next. To keep the log in one order, the engine's double logs such a frame
// only once that side work is done (it waits for it, up to a few seconds); a driver that does not
// overlap the two leaves a "gave up waiting" event in the log.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "console/progress.h"
#include "stages/stages.h"

namespace alphacut::testing {

// One scripted result of next_frame: a frame at ticks/timescale, or an error chain.
struct FrameStep {
  int64_t ticks = 0;
  int32_t timescale = 1;
  std::vector<std::string> error = {};  // non-empty: next_frame fails with this chain
};

// Builds an error whose chain is `messages`, outermost first.
Error make_error(const std::vector<std::string>& messages);

// Everything a scenario can script, and the log it leaves.
struct Scenario {
  EngineKind kind = EngineKind::Onnx;
  std::optional<MediaTimestamp> duration;
  std::vector<FrameStep> frames;
  std::vector<std::string> detect_error, open_error, encoder_error, end_time_error, engine_error,
      finalize_error;
  int process_fail_at = 0;  // 1-based frame whose process_frame fails; 0 never
  int write_fail_at = 0;    // 1-based frame whose write_frame fails; 0 never
  std::vector<std::string> frame_error = {"frame step failed"};
  int64_t mask_tick_offset = 0;  // the engine's masks differ in time from their frames
  bool null_decoder = false;
  std::optional<FrameSize> frame_size;    // what the decoder announces at open
  std::vector<std::string> cutout_notes;  // what the cutout encoder says before the first frame
  std::optional<uint64_t> frame_count;  // how many frame times the container states; absent: fails
  // The engine holds each frame after the first until the next decode (see above). Runs that put
  // frames through the engine before the frame loop (a warm-up) turn it off: their log is then in
  // order per kind of event only.
  bool engine_waits_for_side_work = true;
  // The engine asks to hear of each frame one call ahead (SegmentationEngine::prefetch); it logs
  // each prefetch.
  bool engine_prefetches = false;

  std::vector<std::string> events;  // read once the run has returned
  std::ostringstream console;

  Stages stages();

  // For the doubles, from any thread.
  void log(std::string event);
  void note_decode(bool last);  // a next_frame call returned; `last`: it ended or failed
  // The result of the encoder's `count`-th write (1-based): the scripted failure at write_fail_at.
  Status scripted_write(int count);
  // Waits until the decoder has been asked for frame `index` + 1 (counting from 0), or can no
  // longer be; false after the time limit.
  bool wait_for_decode_after(int index);

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int decodes_ = 0;
  bool decoding_over_ = false;
};

// A clock that moves forward by `step` on every reading.
class SteppingClock final : public Clock {
 public:
  explicit SteppingClock(std::chrono::milliseconds step) : step_(step) {}
  ClockReading now() override {
    const ClockReading reading = now_;
    now_ += step_;
    return reading;
  }

 private:
  ClockReading now_ = ClockReading{} + std::chrono::hours(1);
  std::chrono::milliseconds step_;
};

}  // namespace alphacut::testing
