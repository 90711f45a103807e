// Pieces of a split run: where each piece's frames begin and end, how many frames warm it, what it
// reads from the decoder, and the note it records.
#include "split/segment.h"

#include <gtest/gtest.h>

#include <deque>

#include "split/piece_note.h"

namespace alphacut {
namespace {

MediaTimestamp ts(int64_t ticks, int32_t timescale) {
  return MediaTimestamp::create(ticks, timescale).value();
}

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
    uint32_t count;
  } cases[] = {{20, 7}, {24, 7}, {7, 7}, {1, 1}, {1000003, 8}, {UINT64_MAX, 3}};
  for (const auto& c : cases) {
    uint64_t next = 0, smallest = UINT64_MAX, largest = 0;
    for (uint32_t k = 1; k <= c.count; ++k) {
      const SegmentFrames piece = segment_frames(Segment{k, c.count}, c.frames).value();
      EXPECT_EQ(piece.first, next) << c.frames << " in " << c.count << ", piece " << k;
      EXPECT_GT(piece.end, piece.first);
      smallest = std::min(smallest, piece.end - piece.first);
      largest = std::max(largest, piece.end - piece.first);
      next = piece.end;
    }
    EXPECT_EQ(next, c.frames);
    EXPECT_LE(largest - smallest, 1u);
  }
  EXPECT_EQ(segment_frames(Segment{1, 8}, 7).error().message(),
            "cannot split 7 frame(s) into 8 pieces");
}

// Frames at the given ticks of 1/timescale s.
FrameTimes frame_times(std::vector<int64_t> ticks, int32_t timescale = 25) {
  return FrameTimes{timescale, std::move(ticks)};
}

FrameTimes regular(int count, int32_t timescale = 25) {
  std::vector<int64_t> ticks;
  for (int i = 0; i < count; ++i) ticks.push_back(i);
  return frame_times(ticks, timescale);
}

constexpr int64_t kSecond = 1'000'000'000;

TEST(PlacePiece, WholeInputAndPartsSplitByIndexWarmedOnTheSecondBefore) {
  const struct Case {
    const char* name;
    FrameTimes times;
    Segment segment;
    std::optional<TimeRange> range;
    SegmentFrames frames;
    uint64_t warm_up_first;
    std::optional<uint64_t> origin;
    bool to_input_end;
  } cases[] = {
      {"first of the whole input: nothing to warm",
       regular(100),
       {1, 4},
       {},
       {0, 25},
       0,
       {},
       false},
      {"second: the 25 frames of the second before",
       regular(100),
       {2, 4},
       {},
       {25, 50},
       0,
       {},
       false},
      {"third: one second back, its edge included",
       regular(100),
       {3, 4},
       {},
       {50, 75},
       25,
       {},
       false},
      {"last reaches the input's end", regular(100), {4, 4}, {}, {75, 100}, 50, {}, true},
      // A part from 1 s for 2 s: frames 25..74 split in two, times counted from frame 25.
      {"part, first piece warmed as the part",
       regular(100),
       {1, 2},
       TimeRange{kSecond, 2 * kSecond},
       {25, 50},
       0,
       25,
       false},
      {"part, last piece ends with the part",
       regular(100),
       {2, 2},
       TimeRange{kSecond, 2 * kSecond},
       {50, 75},
       25,
       25,
       false},
      {"part to the end",
       regular(100),
       {3, 3},
       TimeRange{2 * kSecond, {}},
       {83, 100},
       58,
       50,
       true},
      // A start between frames: the part's warm-up runs from one second before the start itself.
      {"start between frames",
       regular(100),
       {1, 3},
       TimeRange{1'030'000'000, kSecond},
       {26, 34},
       1,
       26,
       false},
      // Irregular times, a clip not starting at zero, B-frame order already sorted by the table.
      {"irregular times",
       frame_times({1000, 1010, 1011, 1040, 1041, 1042, 1070, 1090}, 20),
       {2, 2},
       {},
       {4, 8},
       3,
       {},
       true},
      {"part of irregular times",
       frame_times({1000, 1010, 1011, 1040, 1041, 1042, 1070, 1090}, 20),
       {2, 2},
       TimeRange{kSecond / 2, 2 * kSecond},
       {3, 6},
       3,
       1,
       false},
  };
  for (const Case& c : cases) {
    const PieceSpan span = place_piece(c.segment, c.times, c.range).value();
    EXPECT_EQ(span.frames.first, c.frames.first) << c.name;
    EXPECT_EQ(span.frames.end, c.frames.end) << c.name;
    EXPECT_EQ(span.warm_up_first, c.warm_up_first) << c.name;
    EXPECT_EQ(span.origin, c.origin) << c.name;
    EXPECT_EQ(span.to_input_end, c.to_input_end) << c.name;
  }
}

TEST(PlacePiece, PiecesOfAPartMeetAndCoverIt) {
  const FrameTimes times = regular(250);
  for (const uint32_t count : {1u, 2u, 3u, 7u}) {
    uint64_t next = 37;  // 1.48 s: the first frame at or after it
    for (uint32_t k = 1; k <= count; ++k) {
      const PieceSpan span =
          place_piece({k, count}, times, TimeRange{1'480'000'000, 4'500'000'000}).value();
      EXPECT_EQ(span.frames.first, next) << k << "/" << count;
      EXPECT_EQ(span.origin, 37u);
      next = span.frames.end;
    }
    EXPECT_EQ(next, 150u) << count;  // 5.98 s: frames up to 149 (5.96 s)
  }
}

TEST(PlacePiece, FailsWithoutEnoughFramesInThePart) {
  const struct {
    std::optional<TimeRange> range;
    Segment segment;
    std::string message;
  } cases[] = {
      {{}, {1, 11}, "cannot split 10 frame(s) into 11 pieces"},
      {TimeRange{kSecond / 5, kSecond / 5}, {1, 6}, "cannot split 5 frame(s) into 6 pieces"},
      {TimeRange{10'000'000, 20'000'000},
       {1, 1},
       "no frame of the input falls between 0.01 and 0.03 seconds"},
      {TimeRange{kSecond / 2, {}}, {1, 1}, "--start 0.5 is past the input's last frame"},
  };
  for (const auto& c : cases) {
    const auto span = place_piece(c.segment, regular(10), c.range);
    ASSERT_FALSE(span) << c.message;
    EXPECT_EQ(span.error().message(), c.message);
  }
}

// A decoder of frames at 0, 1, 2, ... ticks of 1/25 s, ending after `count`.
class CountingDecoder final : public VideoDecoder {
 public:
  explicit CountingDecoder(int count) : count_(count) {}
  std::optional<MediaTimestamp> duration() const override { return ts(count_, 25); }
  Result<std::optional<VideoFrame>> next_frame() override {
    if (given_ == count_) return std::optional<VideoFrame>();
    return std::optional<VideoFrame>(
        VideoFrame::new_bgra(2, 2, 8, ts(given_++, 25), std::vector<uint8_t>(16)).value());
  }
  int given() const { return given_; }

 private:
  int count_;
  int given_ = 0;
};

// Frames at 0, 1, 2, ... ticks of 1/25 s with a key frame every 10; a seek moves to the key frame
// at or before the position, as the platform's reader does.
class SeekingDecoder final : public VideoDecoder {
 public:
  explicit SeekingDecoder(int count) : count_(count) {}
  std::optional<MediaTimestamp> duration() const override { return ts(count_, 25); }
  Result<std::optional<VideoFrame>> next_frame() override {
    if (next_ == count_) return std::optional<VideoFrame>();
    ++decoded_;
    return std::optional<VideoFrame>(
        VideoFrame::new_bgra(2, 2, 8, ts(next_++, 25), std::vector<uint8_t>(16)).value());
  }
  Status seek(MediaTimestamp position) override {
    const auto frame = static_cast<int>(position.ticks() * 25 / position.timescale());
    next_ = std::max(0, frame) / 10 * 10;
    return {};
  }
  int decoded() const { return decoded_; }

 private:
  int count_;
  int next_ = 0;
  int decoded_ = 0;
};

std::vector<int64_t> drain_warm_up(SegmentReader& reader) {
  std::vector<int64_t> ticks;
  while (auto frame = reader.next_warm_up_frame().value())
    ticks.push_back(frame->timestamp().ticks());
  return ticks;
}

// Reads warm-up frames until the reader fails; its message.
std::string drain_warm_up_until_error(SegmentReader& reader) {
  for (;;) {
    auto frame = reader.next_warm_up_frame();
    if (!frame) return frame.error().message();
    if (!*frame) return "no error";
  }
}

std::vector<int64_t> drain(VideoDecoder& reader) {
  std::vector<int64_t> ticks;
  while (auto frame = reader.next_frame().value()) ticks.push_back(frame->timestamp().ticks());
  return ticks;
}

PieceSpan span(SegmentFrames frames, uint64_t warm_up_first, bool to_input_end = false,
               std::optional<uint64_t> origin = std::nullopt) {
  return PieceSpan{frames, warm_up_first, origin, to_input_end};
}

TEST(SegmentReader, WarmsOnTheFramesJustBeforeThePieceThenGivesItsOwn) {
  CountingDecoder decoder(20);
  SegmentReader reader(decoder, span({10, 14}, 7), decoder.duration());
  EXPECT_EQ(drain_warm_up(reader), (std::vector<int64_t>{7, 8, 9}));
  EXPECT_EQ(drain(reader), (std::vector<int64_t>{10, 11, 12, 13}));
  EXPECT_EQ(reader.next_time(), ts(14, 25));  // one frame past the piece, and no further
  EXPECT_EQ(decoder.given(), 15);
}

// A piece of a part counts its times from the part's first frame, the next piece's first included.
TEST(SegmentReader, PieceOfAPartCountsFromThePartsFirstFrame) {
  CountingDecoder decoder(20);
  PieceSpan part = span({6, 9}, 3, false, 4);
  part.reading = TimeRange{160'000'000, {}};  // frame 4 on
  part.reading_origin = 4;
  SegmentReader reader(decoder, part, decoder.duration());
  // Frames 3, then 4 and 5 already counted from the part's first frame.
  EXPECT_EQ(drain_warm_up(reader), (std::vector<int64_t>{3, 0, 1}));
  EXPECT_EQ(drain(reader), (std::vector<int64_t>{2, 3, 4}));
  EXPECT_EQ(reader.next_time(), ts(5, 25));
  EXPECT_EQ(reader.input_start(), ts(0, 25));
  EXPECT_EQ(reader.origin_time(), ts(4, 25));
}

TEST(SegmentReader, LastPieceRunsToTheInputsEnd) {
  CountingDecoder decoder(22);  // two frames more than counted
  SegmentReader reader(decoder, span({15, 20}, 15, true), decoder.duration());
  EXPECT_EQ(drain(reader), (std::vector<int64_t>{15, 16, 17, 18, 19, 20, 21}));
  EXPECT_FALSE(reader.next_time());
}

TEST(SegmentReader, InputEndingBeforeThePieceFails) {
  CountingDecoder decoder(8);
  SegmentReader reader(decoder, span({10, 14}, 7), decoder.duration());
  EXPECT_EQ(reader.next_warm_up_frame().value()->timestamp(), ts(7, 25));
  const auto warm = reader.next_warm_up_frame();
  ASSERT_FALSE(warm);
  EXPECT_EQ(warm.error().message(),
            "input video ended after 8 frame(s), before the piece's first frame 11");
  // The same when the piece's reading starts near it: 60 frames where the table counted 100.
  CountingDecoder short_input(60);
  SegmentReader late(short_input, place_piece({4, 4}, regular(100), {}).value(),
                     short_input.duration());
  EXPECT_EQ(drain_warm_up_until_error(late),
            "input video ended after 60 frame(s), before the piece's first frame 76");
}

// A piece whose frames end before the last its note lists (the decoder's frames are not those the
// container's table counts) fails instead of writing fewer frames; so does a last piece.
TEST(SegmentReader, InputEndingWithinThePieceFails) {
  const struct {
    int decoded;
    bool to_input_end;
  } cases[] = {{12, false}, {13, false}, {12, true}};
  for (const auto& c : cases) {
    CountingDecoder decoder(c.decoded);
    SegmentReader reader(decoder, span({10, 14}, 10, c.to_input_end), decoder.duration());
    std::string message = "no error";
    for (;;) {
      auto frame = reader.next_frame();
      if (!frame) message = frame.error().message();
      if (!frame || !*frame) break;
    }
    EXPECT_EQ(message, "the input ended, as decoded, after " + std::to_string(c.decoded - 10) +
                           " of the piece's 4 frame(s) that its container lists")
        << c.decoded;
  }
}

// Each piece reads as a part of the clip would: from a seek near its warm-up, not from the start.
// Its frames are picked by their place after the seek, so they are those of a read from the start.
TEST(SegmentReader, SeeksToTheWarmUpAndPicksTheSameFrames) {
  const struct {
    const char* name;
    Segment segment;
    std::optional<TimeRange> range;
    int decoded;  // every frame after the key frame before the seek, and the first
  } cases[] = {
      // Frames 112-149 (from 4.48 s): a seek to 2.46 s, key frame 60.
      {"last of the whole input", {4, 4}, {}, 1 + 90},
      // Frames 75-111 (from 3 s) and frame 112 for the end: a seek to 0.98 s, key frame 20.
      {"third of the whole input", {3, 4}, {}, 1 + 93},
      // A part from 3 s for 1 s: frames 75-99; its second piece 87-99, counted from frame 75. As
      // the
      // part's own run: a seek to 1 s, key frame 20, read up to frame 100, the first after it.
      {"second of a part", {2, 2}, TimeRange{3 * kSecond, kSecond}, 1 + 81},
  };
  for (const auto& c : cases) {
    SeekingDecoder decoder(150);
    const FrameTimes times = regular(150);
    const PieceSpan span = place_piece(c.segment, times, c.range).value();
    SegmentReader reader(decoder, span, decoder.duration());
    const std::vector<int64_t> warm = drain_warm_up(reader);
    const std::vector<int64_t> own = drain(reader);
    // What a read from the start gives for the same piece.
    CountingDecoder plain(150);
    PieceSpan from_start = span;
    if (!c.range) {
      from_start.reading = TimeRange{};
      from_start.reading_origin = 0;
      from_start.reading_first = 0;
    }
    SegmentReader expected(plain, from_start, plain.duration());
    EXPECT_EQ(warm.size(), 25u) << c.name;  // one second at 25 frames per second
    EXPECT_EQ(warm.size(), drain_warm_up(expected).size()) << c.name;
    EXPECT_EQ(own, drain(expected)) << c.name;
    EXPECT_EQ(reader.next_time(), expected.next_time()) << c.name;
    EXPECT_EQ(decoder.decoded(), c.decoded) << c.name;
    EXPECT_FALSE(own.empty()) << c.name;
  }
}

TEST(PlacePiece, ReadsFromHalfwayBeforeItsFirstFrameOrFromTheStart) {
  const struct {
    const char* name;
    FrameTimes times;
    Segment segment;
    std::optional<TimeRange> range;
    int64_t reading_start_ns;
    uint64_t reading_first, reading_origin;
  } cases[] = {
      {"first piece", regular(100), {1, 4}, {}, 0, 0, 0},
      {"third piece: 1.98 s", regular(100), {3, 4}, {}, 1'980'000'000, 25, 50},
      {"a part: its own start",
       regular(100),
       {2, 2},
       TimeRange{kSecond, 2 * kSecond},
       kSecond,
       0,
       25},
      {"frames less than a millisecond apart: from the start",
       frame_times({0, 1, 2, 3}, 25000),
       {2, 2},
       {},
       0,
       0,
       0},
  };
  for (const auto& c : cases) {
    const PieceSpan span = place_piece(c.segment, c.times, c.range).value();
    EXPECT_EQ(span.reading.start_ns, c.reading_start_ns) << c.name;
    EXPECT_EQ(span.reading_first, c.reading_first) << c.name;
    EXPECT_EQ(span.reading_origin, c.reading_origin) << c.name;
  }
}

}  // namespace
}  // namespace alphacut
