// The timing scheme around a fake encoder: held-back frames, measured and last durations,
// rejected frames leaving the state alone, and output stamped in order from the queue.
#include "encoder/sample_timing.h"

#include <gtest/gtest.h>

namespace alphacut {
namespace {

// Drives FrameTimeline with small synthetic frames and checks what it hands to a fake encoder. A
// frame's duration is known only once its successor arrives, so accepting a frame submits the one
// held before it and then holds the new one; ending a run submits the last frame and drains the
// encoder. Times are converted to 100-ns units first, and durations are differences of the
// converted values. The queue shared by timeline and encoder carries each accepted sample's time
// and duration until output appears, so output is stamped by order alone.
MediaTimestamp at(int64_t ticks, int32_t timescale) {
  return MediaTimestamp::create(ticks, timescale).value();
}

// Builds an opaque white frame with tightly packed rows. The 2x2 default matches the size the
// fixture sets and satisfies the even-dimension rule.
VideoFrame frame_at(int64_t ticks, int32_t timescale, uint32_t width = 2, uint32_t height = 2) {
  std::vector<uint8_t> bytes(size_t{width} * height * 4, 255);
  return VideoFrame::new_bgra(width, height, width * 4, at(ticks, timescale), std::move(bytes))
      .value();
}

// Stands in for the H.264 encoder and the file: keeps `latency` samples inside before emitting.
class FakeEncoder : public SampleEncoder {
 public:
  // Number of accepted samples kept back from output until the end of the stream; zero emits each
  // one in the same collect call.
  size_t latency = 0;
  bool refuse_input = false;
  bool emit_extra = false;
  std::vector<QueuedSample> accepted;  // what reached the encoder
  std::vector<QueuedSample> written;   // what was stamped from the queue
  // Holds copies of the converted pictures, since the image buffer passed to encode is reused for
  // later frames.
  std::vector<std::vector<uint8_t>> images;

  Status check_ready() override { return {}; }
  Status encode(const Nv12Picture& nv12, MfTime pts, MfTime duration) override {
    // Refusing before anything is recorded keeps a refused sample out of both accepted and images.
    if (refuse_input) return fail("refused");
    accepted.push_back({pts, duration});
    images.emplace_back(nv12.image().begin(), nv12.image().end());
    return {};
  }
  Status collect(SampleQueue& queue, bool end_of_stream) override {
    const size_t held = end_of_stream ? 0 : latency;
    // Emits until only the held samples remain: with 5 accepted and a latency of 3, it stops at 2
    // written. Each emitted sample takes its times from the queue, so the timeline must have
    // queued the entry before collecting.
    while (accepted.size() > written.size() + held) {
      written.push_back(AC_TRY(queue.take_front()));
    }
    // With zero latency the loop above has already emptied the queue, so this models an encoder
    // that returns more samples than it was given.
    if (emit_extra) written.push_back(AC_TRY(queue.take_front()));
    return {};
  }
};

class Timeline : public testing::Test {
 protected:
  void SetUp() override { timeline.set_size(2, 2); }
  Status write(int64_t ticks, int32_t timescale) {
    return timeline.accept(frame_at(ticks, timescale), encoder);
  }
  // The order matters: the held frame must reach the encoder before the end-of-stream collect, or
  // it would be missing from the drained output.
  Status finish() {
    AC_TRY(timeline.submit_last(encoder));
    return encoder.collect(timeline.queue(), true);
  }
  FrameTimeline timeline;
  FakeEncoder encoder;
};

// Conversion multiplies seconds by 10,000,000. For example, 1001/30000 is 333666.67 units and
// becomes 333667, while -3/20000000 is -1.5 and becomes -2. At a timescale of 10,000,000 the ticks
// pass through unchanged, so both int64 limits must survive.
TEST(ToMfTime, RoundsHalvesAwayFromZeroAndRefusesOutOfRange) {
  struct Case {
    int64_t ticks;
    int32_t timescale;
    MfTime expected;
  };
  const Case cases[] = {
      {1, 3, 3333333},
      {2, 3, 6666667},
      {1, 20000000, 1},
      {-1, 20000000, -1},
      {-3, 20000000, -2},
      {1001, 30000, 333667},
      {3003, 30000, 1001000},
      {0, 1, 0},
      {INT64_MAX, 10000000, INT64_MAX},
      {INT64_MIN, 10000000, INT64_MIN},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.ticks << "/" << c.timescale);
    EXPECT_EQ(to_mf_time(at(c.ticks, c.timescale)).value(), c.expected);
  }
  // Both signs of 2^62 seconds overflow by far; INT64_MAX at timescale 9999999 exceeds the range
  // only slightly, which tests the boundary itself.
  for (const auto& [ticks, timescale] : {std::pair<int64_t, int32_t>{int64_t{1} << 62, 1},
                                         {-(int64_t{1} << 62), 1},
                                         {INT64_MAX, 9999999}}) {
    const auto time = to_mf_time(at(ticks, timescale));
    ASSERT_FALSE(time);
    EXPECT_EQ(time.error().message(), "media timestamp is outside Media Foundation range");
  }
}

TEST(StreamParameters, RateBitrateAndEvenSize) {
  // Accepted timescales become the numerator over 1000; the rest, zero and negative values
  // included, give 30/1. The value 7 shows that a small positive timescale alone does not cause
  // the fallback.
  const std::pair<int32_t, FrameRate> rates[] = {
      {24000, {24000, 1000}}, {25000, {25000, 1000}}, {90000, {90000, 1000}}, {30000, {30, 1}},
      {15000, {30, 1}},       {1000, {30, 1}},        {600, {30, 1}},         {10000000, {30, 1}},
      {90001, {30, 1}},       {7, {7, 1000}},         {0, {30, 1}},           {-5, {30, 1}},
  };
  for (const auto& [timescale, rate] : rates) {
    EXPECT_EQ(nominal_frame_rate(timescale), rate) << timescale;
  }
  // Four bits per pixel, held between 1,000,000 and 20,000,000: 1920x1080 gives 8,294,400
  // unchanged, 320x240 gives 307,200 and is raised, 3840x2160 gives 33,177,600 and is lowered.
  EXPECT_EQ(average_bitrate(1920, 1080), 1920u * 1080 * 4);
  EXPECT_EQ(average_bitrate(320, 240), 1'000'000u);
  EXPECT_EQ(average_bitrate(3840, 2160), 20'000'000u);
  // Here the product is exactly 2^32, which would wrap to 0 in 32-bit arithmetic and yield the
  // lower limit instead of the upper one.
  EXPECT_EQ(average_bitrate(1u << 15, 1u << 15), 20'000'000u);
  // Pixel count times four exceeds even 64 bits, and the result must still be the upper limit.
  EXPECT_EQ(average_bitrate(UINT32_MAX, UINT32_MAX), 20'000'000u);

  const auto params = stream_parameters(frame_at(0, 24000, 640, 480)).value();
  EXPECT_EQ(params.frame_rate, (FrameRate{24000, 1000}));
  EXPECT_EQ(params.average_bitrate, 640u * 480 * 4);
  // One odd axis at a time, so that neither check can hide behind the other.
  for (const auto& [w, h] : {std::pair{641u, 480u}, {640u, 481u}}) {
    const auto odd = stream_parameters(frame_at(0, 24000, w, h));
    ASSERT_FALSE(odd);
    EXPECT_EQ(odd.error().message(),
              "Media Foundation H.264 encoding requires even dimensions, got " + std::to_string(w) +
                  "x" + std::to_string(h));
  }
}

// The times round to 0, 333667 and 667333, with the end at 1001000. Subtracting rounded times
// makes the durations add up to exactly 1001000; rounding each duration separately would give
// 333667 three times and drift by one unit.
TEST_F(Timeline, DurationsAreDistancesBetweenRoundedTimesUpToTheEnd) {
  ASSERT_TRUE(timeline.set_end_time(at(3003, 30000)));
  for (int64_t ticks : {0, 1001, 2002}) ASSERT_TRUE(write(ticks, 30000));
  EXPECT_EQ(encoder.accepted.size(), 2u);  // the last frame is still held back
  ASSERT_TRUE(finish());
  EXPECT_EQ(encoder.written,
            (std::vector<QueuedSample>{{0, 333667}, {333667, 333666}, {667333, 333667}}));
}

TEST_F(Timeline, LastDurationFallsBackToThePreviousOneThenTheDefault) {
  struct Case {
    std::optional<int64_t> end_ticks;  // at 30000
    std::vector<int64_t> frames;
    MfTime last_duration;
  };
  const Case cases[] = {
      {std::nullopt, {0, 1001, 2002}, 333666},  // previous (middle) duration
      {2002, {0, 1001, 2002}, 333666},          // end time at the last PTS is ignored
      {1500, {0, 1001, 2002}, 333666},          // and so is one before it
      {std::nullopt, {0}, kFallbackFrameDuration},
      {3000, {0}, 1000000},
      {0, {0}, kFallbackFrameDuration},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message()
                 << c.frames.size() << " frames, end " << c.end_ticks.value_or(-1));
    // A new timeline per case keeps the previous duration of one case from serving as the fallback
    // of the next.
    FrameTimeline fresh;
    fresh.set_size(2, 2);
    FakeEncoder sink;
    // An end time is used only when it lies after the last frame: 3000/30000 gives a lone frame at
    // 0 a duration of 1000000, while an end of 0 leaves it with the default.
    ASSERT_TRUE(
        fresh.set_end_time(c.end_ticks ? std::optional(at(*c.end_ticks, 30000)) : std::nullopt));
    for (int64_t ticks : c.frames) ASSERT_TRUE(fresh.accept(frame_at(ticks, 30000), sink));
    ASSERT_TRUE(fresh.submit_last(sink));
    ASSERT_EQ(sink.accepted.size(), c.frames.size());
    EXPECT_EQ(sink.accepted.back().duration, c.last_duration);
  }
}

TEST_F(Timeline, NonIncreasingFramesAreRejectedWithTheStateUnchanged) {
  // Equal timestamps, and distinct ones that round to the same 100-ns unit.
  struct Case {
    int64_t first, second;  // at 100,000,000
    MfTime rounded;
  };
  // At this timescale a tick is a tenth of a unit: 5 ticks round to 1, while 1 and 2 ticks both
  // round to 0. The comparison must therefore use rounded times, or the second pair would give a
  // zero duration.
  for (const Case& c : {Case{5, 5, 1}, Case{1, 2, 0}}) {
    FrameTimeline fresh;
    fresh.set_size(2, 2);
    FakeEncoder sink;
    ASSERT_TRUE(fresh.accept(frame_at(c.first, 100000000), sink));
    const auto rejected = fresh.accept(frame_at(c.second, 100000000), sink);
    ASSERT_FALSE(rejected);
    const std::string pts = std::to_string(c.rounded);
    EXPECT_EQ(rejected.error().message(),
              "video frame timestamps must be strictly increasing; previous PTS was " + pts +
                  ", current PTS is " + pts);
    // The first frame is still held, and nothing was submitted or queued on its behalf.
    EXPECT_EQ(fresh.pending_pts(), c.rounded);
    EXPECT_TRUE(sink.accepted.empty());
    EXPECT_TRUE(fresh.queue().empty());
    EXPECT_FALSE(fresh.last_duration());
  }
  ASSERT_TRUE(write(20, 10));
  const auto backwards = write(10, 10);
  ASSERT_FALSE(backwards);
  EXPECT_EQ(backwards.error().message(),
            "video frame timestamps must be strictly increasing; previous PTS was 20000000, "
            "current PTS is 10000000");
  // The duration of 10000000 runs from 20000000 to 30000000, so the refused time in between left
  // no trace.
  ASSERT_TRUE(write(30, 10));  // the held frame survived the rejection
  EXPECT_EQ(encoder.accepted, (std::vector<QueuedSample>{{20000000, 10000000}}));
}

// Time zero has no special meaning, and negative times are not shifted. With no end time set, the
// last frame repeats the previous duration of 1000000.
TEST_F(Timeline, NegativeAndNonZeroStartTimesAreKept) {
  for (int64_t ticks : {-2, -1, 0, 1}) ASSERT_TRUE(write(ticks, 10));
  ASSERT_TRUE(finish());
  EXPECT_EQ(encoder.written,
            (std::vector<QueuedSample>{
                {-2000000, 1000000}, {-1000000, 1000000}, {0, 1000000}, {1000000, 1000000}}));
}

TEST_F(Timeline, SizeChangeIsRefusedAndEarlierFramesStayValid) {
  ASSERT_TRUE(write(0, 10));
  const auto changed = timeline.accept(frame_at(1, 10, 4, 2), encoder);
  ASSERT_FALSE(changed);
  EXPECT_EQ(changed.error().message(),
            "all encoded frames must have the same dimensions; encoder is 2x2, frame is 4x2");
  EXPECT_EQ(timeline.pending_pts(), 0);
  // Reuses the timestamp of the refused frame, which works only because the refusal did not
  // advance the held time.
  ASSERT_TRUE(write(1, 10));
  ASSERT_TRUE(finish());
  EXPECT_EQ(encoder.written.size(), 2u);
}

TEST_F(Timeline, DelayedOutputIsStampedInSubmissionOrder) {
  encoder.latency = 3;
  for (int64_t ticks = 0; ticks < 6; ++ticks) ASSERT_TRUE(write(100 + ticks * 2, 10));
  // Six writes submit five frames, as the sixth is still held by the timeline; with three kept
  // inside the encoder, two are out and three entries wait in the queue.
  EXPECT_EQ(encoder.written.size(), 2u);
  EXPECT_EQ(timeline.queue().size(), 3u);
  ASSERT_TRUE(finish());
  ASSERT_EQ(encoder.written.size(), 6u);
  for (size_t i = 0; i < 6; ++i) EXPECT_EQ(encoder.written[i].pts, MfTime(100 + 2 * i) * 1000000);
  EXPECT_TRUE(timeline.queue().empty());
}

TEST_F(Timeline, SubmissionFailuresConsumeTheFrameWithoutQueueEntry) {
  ASSERT_TRUE(write(0, 10));
  encoder.refuse_input = true;
  // This write submits frame 0, which is refused. The error returns before the new frame is held,
  // so both frames are gone.
  EXPECT_EQ(write(1, 10).error().message(), "refused");
  EXPECT_TRUE(timeline.queue().empty());
  EXPECT_FALSE(timeline.last_duration());
  EXPECT_FALSE(timeline.pending_pts());  // consumed; the failed write held nothing new
  EXPECT_EQ(timeline.submit_pending(5, encoder).error().message(),
            "encoder did not have a pending frame to write");

  encoder.refuse_input = false;
  // With nothing held, this write only stores its frame and submits nothing.
  ASSERT_TRUE(write(2, 10));
  // The duration is checked before the held frame is consumed, unlike an encoder refusal, so the
  // caller can retry with a valid duration.
  EXPECT_EQ(timeline.submit_pending(0, encoder).error().message(),
            "encoded frame duration must be positive, got 0");
  EXPECT_EQ(timeline.pending_pts(), 2000000);  // a refused duration leaves the frame held
  ASSERT_TRUE(timeline.submit_pending(5, encoder));
  EXPECT_EQ(encoder.accepted, (std::vector<QueuedSample>{{2000000, 5}}));
}

TEST_F(Timeline, AnUnrequestedSampleIsRefused) {
  encoder.emit_extra = true;
  // Succeeds although the extra sample is already enabled, because the first frame is only held
  // and no output is collected yet.
  ASSERT_TRUE(write(0, 10));
  const auto extra = write(1, 10);
  ASSERT_FALSE(extra);
  EXPECT_EQ(extra.error().message(),
            "Media Foundation H.264 encoder produced an unexpected sample");
}

// A failed conversion must leave the stored end time as it was, whereas passing no value clears
// it.
TEST_F(Timeline, EndTimeOutOfRangeKeepsTheOldValue) {
  ASSERT_TRUE(timeline.set_end_time(at(1, 1)));
  EXPECT_FALSE(timeline.set_end_time(at(int64_t{1} << 62, 1)));
  EXPECT_EQ(timeline.end_time(), 10000000);
  ASSERT_TRUE(timeline.set_end_time(std::nullopt));
  EXPECT_FALSE(timeline.end_time());
}

TEST_F(Timeline, HeldFrameIsCopiedAndConvertedAtItsOwnStride) {
  std::vector<uint8_t> bytes(2 * 12, 0);  // stride 12: black pixels, white padding
  // These are the last four bytes of each 12-byte row. Reading the rows as 8 bytes wide would
  // start the second one in white padding and raise its luma above 16.
  for (size_t i : {8, 9, 10, 11, 20, 21, 22, 23}) bytes[i] = 255;
  {
    auto padded = VideoFrame::new_bgra(2, 2, 12, at(0, 10), std::move(bytes)).value();
    ASSERT_TRUE(timeline.accept(padded, encoder));
  }  // the caller's frame is gone before the held copy is used
  ASSERT_TRUE(finish());
  ASSERT_EQ(encoder.images.size(), 1u);
  // Four luma bytes followed by one interleaved chroma pair; black is 16 in limited range and 128
  // is neutral chroma.
  EXPECT_EQ(encoder.images[0], (std::vector<uint8_t>{16, 16, 16, 16, 128, 128}));
}

// The held image's buffer is reused from frame to frame, also after a refused submission: every
// encoded image must still be its own frame's pixels.
TEST_F(Timeline, EachFrameIsEncodedFromItsOwnPixelsWhileBuffersAreReused) {
  const auto gray = [](int64_t ticks, uint8_t level) {
    std::vector<uint8_t> bytes(2 * 2 * 4, level);
    return VideoFrame::new_bgra(2, 2, 8, at(ticks, 10), std::move(bytes)).value();
  };
  // Luma of gray level g in BT.601 limited range.
  const auto luma = [](int g) { return uint8_t(((220 * g + 128) >> 8) + 16); };
  ASSERT_TRUE(timeline.accept(gray(0, 0), encoder));
  ASSERT_TRUE(timeline.accept(gray(1, 100), encoder));
  encoder.refuse_input = true;
  EXPECT_FALSE(timeline.accept(gray(2, 200), encoder));  // frame 1 refused, frame 2 not held
  encoder.refuse_input = false;
  ASSERT_TRUE(timeline.accept(gray(3, 250), encoder));
  // Submits level 250, the first frame held after the refusal; leftover pixels of level 100 or 200
  // in a reused buffer would show up in its image.
  ASSERT_TRUE(timeline.accept(gray(4, 50), encoder));
  ASSERT_TRUE(finish());
  const uint8_t expected[] = {luma(0), luma(250), luma(50)};
  ASSERT_EQ(encoder.images.size(), 3u);
  for (size_t i = 0; i < 3; ++i) {
    const uint8_t y = expected[i];
    EXPECT_EQ(encoder.images[i], (std::vector<uint8_t>{y, y, y, y, 128, 128})) << i;
  }
}

}  // namespace
}  // namespace alphacut
