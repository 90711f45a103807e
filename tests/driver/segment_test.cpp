// Pieces of a split run: where each piece's frames begin and end, how many frames warm it, what it
// reads from the decoder, and the note it records.
#include "segment.h"

#include <gtest/gtest.h>

#include <deque>

#include "piece_note.h"

namespace alphacut {
namespace {

MediaTimestamp ts(int64_t ticks, int32_t timescale) {
  return MediaTimestamp::create(ticks, timescale).value();
}

// The accepted form is two plain decimal numbers with 1 <= k <= n and nothing around them: signs,
// spaces and a third part are refused. 4294967295 is the largest uint32_t, so 4294967296 must fail
// and not wrap to 0.
TEST(ParseSegment, AcceptsKOfNAndRefusesTheRest) {
  EXPECT_EQ(parse_segment("1/1").value(), (Segment{1, 1}));
  EXPECT_EQ(parse_segment("7/8").value(), (Segment{7, 8}));
  EXPECT_EQ(parse_segment("4294967295/4294967295").value(), (Segment{4294967295u, 4294967295u}));
  for (const char* bad : {"", "/", "3", "0/3", "4/3", "1/0", "-1/3", "+1/3", " 1/3", "1/3 ", "1//3",
                          "1/3/5", "a/3", "4294967296/4294967296", "1.0/3"}) {
    EXPECT_FALSE(parse_segment(bad)) << bad;
  }
}

TEST(SegmentFrames, ConsecutiveRunsCoveringEveryFrameWithinOneOfEachOther) {
  const struct {
    uint64_t frames;
    // {20, 7} leaves a remainder of 6, so the pieces hold 2 or 3 frames; {7, 7} gives one each.
    // UINT64_MAX in 3 would overflow 64 bits if the frame count were multiplied by k.
    uint32_t count;
  } cases[] = {{20, 7}, {24, 7}, {7, 7}, {1, 1}, {1000003, 8}, {UINT64_MAX, 3}};
  for (const auto& c : cases) {
    uint64_t next = 0, smallest = UINT64_MAX, largest = 0;
    for (uint32_t k = 1; k <= c.count; ++k) {
      const SegmentFrames piece = segment_frames(Segment{k, c.count}, c.frames).value();
      // Starting exactly where the last piece ended rules out both gaps and overlaps; the check
      // after the loop then proves that the tail is covered.
      EXPECT_EQ(piece.first, next) << c.frames << " in " << c.count << ", piece " << k;
      EXPECT_GT(piece.end, piece.first);
      smallest = std::min(smallest, piece.end - piece.first);
      largest = std::max(largest, piece.end - piece.first);
      next = piece.end;
    }
    EXPECT_EQ(next, c.frames);
    EXPECT_LE(largest - smallest, 1u);
  }
  // A piece may not be empty, so fewer frames than pieces is an error.
  EXPECT_EQ(segment_frames(Segment{1, 8}, 7).error().message(),
            "cannot split 7 frame(s) into 8 pieces");
}

TEST(WarmUpFrameCount, OneSecondAtTheAverageRateRoundedUp) {
  EXPECT_EQ(warm_up_frame_count(250, ts(10, 1)), 25u);
  EXPECT_EQ(warm_up_frame_count(15, ts(3, 1)), 5u);
  EXPECT_EQ(warm_up_frame_count(300, ts(10010, 1000)), 30u);  // 29.97 per second: 30
  // 12 frames in 0.48 s is 25 per second, but the result is capped at the 12 frames there are.
  EXPECT_EQ(warm_up_frame_count(12, ts(48, 100)), 12u);       // a clip shorter than a second
  // Without a duration there is no rate to work from, so no frame warms the piece.
  EXPECT_EQ(warm_up_frame_count(12, std::nullopt), 0u);
  // The rate here is far beyond 64 bits, so the result must settle on the frame count and not
  // wrap.
  EXPECT_EQ(warm_up_frame_count(UINT64_MAX, ts(1, INT32_MAX)), UINT64_MAX);
}

// A decoder of frames at 0, 1, 2, ... ticks of 1/25 s, ending after `count`.
class CountingDecoder final : public VideoDecoder {
 public:
  explicit CountingDecoder(int count) : count_(count) {}
  std::optional<MediaTimestamp> duration() const override { return ts(count_, 25); }
  Result<std::optional<VideoFrame>> next_frame() override {
    // The end is an empty optional, not an error, and further calls repeat it.
    if (given_ == count_) return std::optional<VideoFrame>();
    // given_ is both the next frame's tick and the number handed out, so a frame's timestamp in
    // ticks equals its index. The 16 bytes are 2 rows of 8.
    return std::optional<VideoFrame>(
        VideoFrame::new_bgra(2, 2, 8, ts(given_++, 25), std::vector<uint8_t>(16)).value());
  }
  // Shows how far a reader has pulled the input, including frames it dropped.
  int given() const { return given_; }

 private:
  int count_;
  int given_ = 0;
};

std::vector<int64_t> drain_warm_up(SegmentReader& reader) {
  std::vector<int64_t> ticks;
  while (auto frame = reader.next_warm_up_frame().value())
    ticks.push_back(frame->timestamp().ticks());
  return ticks;
}

// Takes the base class, so a SegmentReader is read here as any decoder would be and shows only
// what next_frame() gives.
std::vector<int64_t> drain(VideoDecoder& reader) {
  std::vector<int64_t> ticks;
  while (auto frame = reader.next_frame().value()) ticks.push_back(frame->timestamp().ticks());
  return ticks;
}

TEST(SegmentReader, WarmsOnTheFramesJustBeforeThePieceThenGivesItsOwn) {
  CountingDecoder decoder(20);
  // The range is half-open: frames 10 to 13, warmed by 3. The final false says that this is not
  // the last piece.
  SegmentReader reader(decoder, {10, 14}, 3, false);
  EXPECT_EQ(drain_warm_up(reader), (std::vector<int64_t>{7, 8, 9}));
  EXPECT_EQ(drain(reader), (std::vector<int64_t>{10, 11, 12, 13}));
  EXPECT_EQ(reader.next_time(), ts(14, 25));  // one frame past the piece, and no further
  // Frames 0 to 14 make 15: 0 to 6 are skipped, 7 to 9 warm up, 10 to 13 belong to the piece, and
  // 14 is read only for its time.
  EXPECT_EQ(decoder.given(), 15);
}

TEST(SegmentReader, WarmUpNeverReachesBeforeTheFirstFrame) {
  CountingDecoder decoder(20);
  // 25 warm-up frames are asked for but only 0 and 1 come before frame 2, so the start stops at 0
  // and doesn't go below it.
  SegmentReader reader(decoder, {2, 5}, 25, false);
  EXPECT_EQ(drain_warm_up(reader), (std::vector<int64_t>{0, 1}));
  EXPECT_EQ(drain(reader), (std::vector<int64_t>{2, 3, 4}));
}

TEST(SegmentReader, LastPieceRunsToTheInputsEnd) {
  CountingDecoder decoder(22);  // two frames more than counted
  // With the last flag true the end of 20 doesn't bind: frames 20 and 21, which the count missed,
  // still come out.
  SegmentReader reader(decoder, {15, 20}, 0, true);
  EXPECT_EQ(drain(reader), (std::vector<int64_t>{15, 16, 17, 18, 19, 20, 21}));
  // Nothing follows the last piece, so there is no next time to give.
  EXPECT_FALSE(reader.next_time());
}

TEST(SegmentReader, InputEndingBeforeThePieceFails) {
  CountingDecoder decoder(8);
  SegmentReader reader(decoder, {10, 14}, 3, false);
  // Warm-up starts at 10 - 3 = 7, the last of the 8 frames, so the first call succeeds and the
  // second meets the end. The message numbers frames from 1, so index 10 is called frame 11.
  EXPECT_EQ(reader.next_warm_up_frame().value()->timestamp(), ts(7, 25));
  const auto warm = reader.next_warm_up_frame();
  ASSERT_FALSE(warm);
  EXPECT_EQ(warm.error().message(),
            "input video ended after 8 frame(s), before the piece's first frame 11");
}

TEST(PieceNote, RoundTripsAndRefusesOtherText) {
  const PieceNote note{Segment{3, 8},
                       {30, 40},
                       80,
                       "1234:00ff00ff00ff00ff",
                       "99:0123456789abcdef",
                       "kind=mask,ratio=0.25,max-dimension=none"};
  // The frame range is written just as it is held, zero-based with an exclusive end.
  const std::string text = piece_note_text(note);
  EXPECT_EQ(text,
            "alphacut piece 3/8; frames 30-40 of 80; input 1234:00ff00ff00ff00ff; model "
            "99:0123456789abcdef; options kind=mask,ratio=0.25,max-dimension=none");
  const PieceNote read = parse_piece_note(text).value();
  EXPECT_EQ(read.segment, note.segment);
  EXPECT_EQ(read.frames.first, 30u);
  EXPECT_EQ(read.frames.end, 40u);
  EXPECT_EQ(read.frame_count, 80u);
  EXPECT_EQ(read.input, note.input);
  EXPECT_EQ(read.model, note.model);
  EXPECT_EQ(read.options, note.options);
  // The offsets 18 and 38 are the lengths of the prefixes being replaced, up to "3/8" and up to
  // "of 80". The rest of the note stays intact, so only the piece number above its count, or the
  // reversed range, can cause the refusal.
  for (const std::string& bad :
       {std::string(), std::string("Lavf59"), text.substr(0, text.size() / 2),
        "alphacut piece 9/8" + text.substr(18),
        "alphacut piece 3/8; frames 40-30 of 80" + text.substr(38)}) {
    EXPECT_FALSE(parse_piece_note(bad)) << bad;
  }
}

}  // namespace
}  // namespace alphacut
