// Scripted stages that log every call and destruction.
#include "stage_doubles.h"

namespace alphacut::testing {
namespace {

// Gives the timestamp's own two numbers, such as 3/25, rather than seconds, so log comparisons
// involve no rounding.
std::string time_text(std::optional<MediaTimestamp> t) {
  if (!t) return "none";
  return std::to_string(t->ticks()) + "/" + std::to_string(t->timescale());
}

// Destructors note whether DONE was already written, to show release comes after it.
std::string released(Scenario& s, const std::string& what) {
  // The suffix appears only while "DONE" is the last thing on the console. Anything printed after
  // it would make a later release look like an early one.
  return "~" + what + (s.console.str().ends_with("DONE\n") ? " after DONE" : "");
}

// Plays back the scenario's frames in order. Like the other doubles it holds only a reference, so
// the Scenario must outlive it: even the destructor writes to the log.
class FakeDecoder final : public VideoDecoder {
 public:
  explicit FakeDecoder(Scenario& s) : s_(s) {}
  ~FakeDecoder() override { s_.log(released(s_, "decoder")); }

  std::optional<MediaTimestamp> duration() const override {
    s_.log("duration");
    return s_.duration;
  }

  // Not logged, so asking for the size leaves no trace in the event order.
  std::optional<FrameSize> frame_size() const override { return s_.frame_size; }

  // Logged only; reading goes on where it was, as a decoder that cannot seek does.
  Status seek(MediaTimestamp position) override {
    s_.log("seek " + time_text(position));
    return {};
  }

  // The event is logged before note_decode() wakes a waiting engine, so the engine's own event for
  // its frame lands after this one. A scripted error counts as the last decode, just as the end of
  // the frames does.
  Result<std::optional<VideoFrame>> next_frame() override {
    s_.log("next_frame");
    const bool at_end = next_ >= s_.frames.size();
    const bool failing = !at_end && !s_.frames[next_].error.empty();
    s_.note_decode(at_end || failing);
    if (at_end) return std::optional<VideoFrame>();
    // Steps past a failing entry too, so another call would go on with the entry after it.
    const FrameStep& step = s_.frames[next_++];
    if (failing) return fail(make_error(step.error));
    auto time = AC_TRY(MediaTimestamp::create(step.ticks, step.timescale));
    // Two pixels by one row at four bytes each: a stride of 8 and exactly eight bytes of data.
    return std::optional<VideoFrame>(
        AC_TRY(VideoFrame::new_bgra(2, 1, 8, time, std::vector<uint8_t>{1, 2, 3, 4, 5, 6, 7, 8})));
  }

 private:
  Scenario& s_;
  size_t next_ = 0;
};

class FakeEncoder final : public VideoEncoder {
 public:
  explicit FakeEncoder(Scenario& s) : s_(s) {}
  ~FakeEncoder() override { s_.log(released(s_, "encoder")); }

  Status set_end_time(std::optional<MediaTimestamp> end_time) override {
    // Logged before the scripted error is looked at, so a failing call still shows up in the log.
    s_.log("set_end_time " + time_text(end_time));
    if (!s_.end_time_error.empty()) return fail(make_error(s_.end_time_error));
    return {};
  }
  Status mark_as_piece(std::string text) override {
    // Keeps only the text before the first semicolon, so "alphacut piece 1/2; frames 0-5 of 10"
    // logs as "alphacut piece 1/2". Without a semicolon the whole text is logged.
    s_.log("mark_as_piece " + text.substr(0, text.find(';')));
    return {};
  }

  Status write_frame(const VideoFrame& frame) override {
    s_.log("write_frame " + time_text(frame.timestamp()));
    // Incremented before the call, so the first write is number 1, as write_fail_at counts.
    return s_.scripted_write(++written_);
  }

  Status finalize() override {
    s_.log("finalize");
    if (!s_.finalize_error.empty()) return fail(make_error(s_.finalize_error));
    return {};
  }

 private:
  Scenario& s_;
  int written_ = 0;
};

// Stands in for both the cutout and the composite encoder. Of the scripted failures it honours
// only write_fail_at once created: end_time_error and finalize_error have no effect on it.
class FakeCutoutEncoder final : public CutoutEncoder {
 public:
  explicit FakeCutoutEncoder(Scenario& s) : s_(s) {}
  ~FakeCutoutEncoder() override { s_.log(released(s_, "cutout_encoder")); }

  std::vector<std::string> notes() const override { return s_.cutout_notes; }
  Status set_end_time(std::optional<MediaTimestamp> end_time) override {
    s_.log("set_end_time " + time_text(end_time));
    return {};
  }
  Status mark_as_piece(std::string text) override {
    s_.log("mark_as_piece " + text.substr(0, text.find(';')));
    return {};
  }
  Status trim_sound(MediaTimestamp first_frame, std::optional<MediaTimestamp> length) override {
    s_.log("trim_sound " + time_text(first_frame) + " " + time_text(length));
    return {};
  }
  Status write_cutout(CutoutFrame frame) override {
    // Adds the size to the time, for example "write_cutout 3/25 2x1".
    s_.log("write_cutout " + time_text(frame.timestamp) + " " + std::to_string(frame.width) + "x" +
           std::to_string(frame.height));
    return s_.scripted_write(++written_);
  }
  Status finalize() override {
    s_.log("finalize");
    return {};
  }

 private:
  Scenario& s_;
  int written_ = 0;
};

// Masks and cutouts share one frame counter, so process_fail_at counts calls of either kind
// together. Both calls first wait for the side work and only then log.
class FakeEngine final : public SegmentationEngine {
 public:
  explicit FakeEngine(Scenario& s) : s_(s) {}
  ~FakeEngine() override { s_.log(released(s_, "engine")); }

  Result<VideoFrame> process_frame(const VideoFrame& frame) override {
    // Must come before the log call: it lets the other thread's events for this round get in
    // first, which keeps the log in one order.
    wait_for_side_work();
    s_.log("process_frame " + time_text(frame.timestamp()));
    // The counter is at least 1 here, so a process_fail_at of 0 never matches.
    if (++processed_ == s_.process_fail_at) return fail(make_error(s_.frame_error));
    // With an offset of 2, a frame at 3/25 gets a mask at 5/25, which lets a test see which of the
    // two times the driver uses.
    auto time = AC_TRY(MediaTimestamp::create(frame.timestamp().ticks() + s_.mask_tick_offset,
                                              frame.timestamp().timescale()));
    // An all-255 picture of the frame's size with no row padding, so stride and buffer length
    // follow from the width and height alone.
    return VideoFrame::new_bgra(frame.width(), frame.height(), frame.width() * 4, time,
                                std::vector<uint8_t>(frame.width() * frame.height() * 4, 255));
  }

  void prefetch(const VideoFrame& next) override {
    s_.log("prefetch " + time_text(next.timestamp()));
  }
  bool prefetches() const override { return s_.engine_prefetches; }

  Result<CutoutFrame> process_cutout(const VideoFrame& frame) override {
    wait_for_side_work();
    s_.log("process_cutout " + time_text(frame.timestamp()));
    if (++processed_ == s_.process_fail_at) return fail(make_error(s_.frame_error));
    // Carries only size and time, which is all that the fake encoder logs; the pixel buffers stay
    // empty.
    return CutoutFrame{frame.width(), frame.height(), frame.timestamp(), {}, {}, nullptr};
  }

 private:
  // The first frame goes through alone; each later one is segmented while the next is decoded.
  void wait_for_side_work() {
    // Before the increment, processed_ is the index of the current frame counting from 0. A wait
    // that times out is logged rather than failed, so the run ends normally and the test sees the
    // extra event.
    if (s_.engine_waits_for_side_work && processed_ > 0 && !s_.wait_for_decode_after(processed_)) {
      s_.log("engine gave up waiting for the next decode");
    }
  }

  Scenario& s_;
  int processed_ = 0;
};

}  // namespace

// Starts from the innermost message and wraps outwards: {"a", "b", "c"} begins as "c", then gets
// "b" and "a" as context. The list must not be empty, since back() has nothing to return then.
Error make_error(const std::vector<std::string>& messages) {
  Error error(messages.back());
  for (auto it = messages.rbegin() + 1; it != messages.rend(); ++it) {
    error = std::move(error).with_context(*it);
  }
  return error;
}

// Takes the lock because the engine and the side work log from different threads.
void Scenario::log(std::string event) {
  std::lock_guard lock(mutex_);
  events.push_back(std::move(event));
}

void Scenario::note_decode(bool last) {
  {
    std::lock_guard lock(mutex_);
    ++decodes_;
    // Once set it stays set, so a later note cannot make the engine wait for decodes that will not
    // come.
    decoding_over_ = decoding_over_ || last;
  }
  // Notifies after the lock is released, so the woken thread can take it at once.
  changed_.notify_all();
}

Status Scenario::scripted_write(int count) {
  // Counts start at 1, so the default of 0 lets each write succeed.
  if (count != write_fail_at) return {};
  {
    std::lock_guard lock(mutex_);
    decoding_over_ = true;  // the driver decodes nothing after a failed write
  }
  // Without this an engine waiting for the next decode would sit out the full time limit.
  changed_.notify_all();
  return fail(make_error(frame_error));
}

bool Scenario::wait_for_decode_after(int index) {
  std::unique_lock lock(mutex_);
  // The condition is checked under the lock before sleeping, so a decode that has already happened
  // is not missed. Frame index + 1 is the decoder's call number index + 2: for index 1 the wait
  // ends at the third call.
  return changed_.wait_for(lock, std::chrono::seconds(5),
                           [&] { return decoding_over_ || decodes_ >= index + 2; });
}

// The callbacks capture this Scenario by pointer, so it must stay alive as long as the Stages are
// used. Each one logs its arguments before it looks at a scripted error, so a stage that fails to
// open is still in the log.
Stages Scenario::stages() {
  Stages stages;
  stages.detect_engine_kind = [this](const std::string& model) -> Result<EngineKind> {
    events.push_back("detect " + model);
    if (!detect_error.empty()) return fail(make_error(detect_error));
    return kind;
  };
  stages.open_decoder =
      [this](const std::string& input,
             std::optional<uint32_t> max_dimension) -> Result<std::unique_ptr<VideoDecoder>> {
    events.push_back("open " + input + " " +
                     (max_dimension ? std::to_string(*max_dimension) : std::string("none")));
    if (!open_error.empty()) return fail(make_error(open_error));
    // A successful result that holds no decoder, which is a different case from open_error; the
    // error wins if both are set.
    if (null_decoder) return std::unique_ptr<VideoDecoder>();
    return std::make_unique<FakeDecoder>(*this);
  };
  stages.create_encoder =
      [this](const std::string& output) -> Result<std::unique_ptr<VideoEncoder>> {
    events.push_back("create_encoder " + output);
    if (!encoder_error.empty()) return fail(make_error(encoder_error));
    return std::make_unique<FakeEncoder>(*this);
  };
  stages.create_engine =
      [this](EngineConfig config) -> Result<std::unique_ptr<SegmentationEngine>> {
    // A stream prints a ratio of 0.25 as "0.25", where std::to_string would give "0.250000".
    std::ostringstream text;
    text << "create_engine " << config.model_path << " ";
    if (config.downsample_ratio_auto) {
      text << "auto";
    } else {
      text << config.downsample_ratio;
    }
    if (config.foreground) text << " with foreground";
    if (config.frame_size)
      text << " for " << config.frame_size->width << "x" << config.frame_size->height;
    events.push_back(text.str());
    if (!engine_error.empty()) return fail(make_error(engine_error));
    return std::make_unique<FakeEngine>(*this);
  };
  stages.create_cutout_encoder =
      [this](const std::string& output,
             const std::string& input) -> Result<std::unique_ptr<CutoutEncoder>> {
    events.push_back("create_cutout_encoder " + output + " from " + input);
    if (!encoder_error.empty()) return fail(make_error(encoder_error));
    return std::make_unique<FakeCutoutEncoder>(*this);
  };
  stages.create_composite_encoder =
      [this](const std::string& output, const std::string& input,
             const BackgroundChoice& background) -> Result<std::unique_ptr<CutoutEncoder>> {
    // An image path takes precedence; only when it is empty is the colour logged, as in "0,255,0".
    events.push_back("create_composite_encoder " + output + " from " + input + " over " +
                     (background.image.empty() ? std::to_string(background.red) + "," +
                                                     std::to_string(background.green) + "," +
                                                     std::to_string(background.blue)
                                               : background.image));
    if (!encoder_error.empty()) return fail(make_error(encoder_error));
    return std::make_unique<FakeCutoutEncoder>(*this);
  };
  stages.frame_times = [this](const std::string& input) -> Result<FrameTimes> {
    log("count_frames " + input);
    // An absent count stands for a container that does not state its frames. A count of 0 is a
    // success with no times.
    if (!frame_count) return fail("the container states no video frames");
    // The scripted frames' times; past them, one tick apart.
    FrameTimes times;
    // The first frame's timescale is used for the whole list and ticks are copied unconverted, so
    // the scripted frames should share one timescale.
    times.timescale = frames.empty() ? 25 : frames.front().timescale;
    for (uint64_t i = 0; i < *frame_count; ++i) {
      // With scripted ticks 0 and 5 and a count of 4 the list is 0, 5, 6, 7. A count below the
      // number of scripted frames cuts the list short.
      times.ticks.push_back(i < frames.size() ? frames[i].ticks
                                              : (times.ticks.empty() ? 0 : times.ticks.back() + 1));
    }
    return times;
  };
  return stages;
}

}  // namespace alphacut::testing
