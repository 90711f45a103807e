/*
 * Checks timestamps, the construction of BGRA and gray frames, pixel addressing, rotation and
 * buffer ownership. Frames are built from a size, a stride and bytes, and a bad combination comes
 * back as an error whose exact text is compared, which also fixes the order of the checks. Valid
 * frames are then addressed through pixel_offset or handed over to rotate, whose quarter and half
 * turns give tightly packed rows. Timestamps pass through a turn unchanged, and an adopted buffer
 * stays alive until the frame that holds it is consumed.
 */
#include "frame/video_frame.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

namespace alphacut {
namespace {

// The scale must be positive: create returns an error otherwise, and value() is taken here without
// a check.
MediaTimestamp ts(int64_t ticks = 0, int32_t scale = 1) {
  return MediaTimestamp::create(ticks, scale).value();
}

std::vector<uint8_t> pixels(std::initializer_list<uint8_t> ids) {
  // Each id becomes one pixel whose four bytes are id, id+1, id+2, id+3.
  std::vector<uint8_t> out;
  // Ids at least 4 apart give pixels that share no byte value, so a test sees both a misplaced
  // pixel and bytes swapped within one. Sums above 255 wrap.
  for (uint8_t id : ids) {
    for (uint8_t c = 0; c < 4; ++c) out.push_back(static_cast<uint8_t>(id + c));
  }
  return out;
}

// Only the timescale is restricted; negative ticks are valid times.
TEST(MediaTimestamp, RefusesNonPositiveTimescale) {
  EXPECT_EQ(MediaTimestamp::create(0, 0).error().message(),
            "media timestamp timescale must be positive, got 0");
  EXPECT_EQ(MediaTimestamp::create(0, -1).error().message(),
            "media timestamp timescale must be positive, got -1");
  EXPECT_EQ(MediaTimestamp::create(-5, 1)->ticks(), -5);
}

// The one conversion to another clock, each rounding on both sides of zero and on a half.
TEST(MediaTimestamp, ConvertsToAnotherClockAsTheRoundingSays) {
  struct Case {
    MediaTimestamp time;
    int64_t units;
    // The results need more than 64 bits: INT64_MAX seconds in units of a nanosecond takes about
    // 93.
    __int128 down, nearest, toward_zero;
  };
  const Case cases[] = {
      {ts(1, 3), 10'000'000, 3333333, 3333333, 3333333},
      {ts(2, 3), 10'000'000, 6666666, 6666667, 6666666},
      {ts(-2, 3), 10'000'000, -6666667, -6666667, -6666666},
      {ts(1, 20'000'000), 10'000'000, 0, 1, 0},      // half a unit: away from zero
      {ts(-3, 20'000'000), 10'000'000, -2, -2, -1},  // minus one and a half units
      {ts(3003, 30000), 1'000'000'000, 100100000, 100100000, 100100000},  // exact
      // Beyond 64 bits: the result is exact.
      {ts(INT64_MAX, 1), 1'000'000'000, __int128{INT64_MAX} * 1'000'000'000,
       __int128{INT64_MAX} * 1'000'000'000, __int128{INT64_MAX} * 1'000'000'000},
  };
  for (const Case& c : cases) {
    const std::string name = std::to_string(c.time.ticks()) + "/" +
                             std::to_string(c.time.timescale()) + " in " + std::to_string(c.units);
    // The comparison sits inside EXPECT_TRUE, so no 128-bit value has to be printed; on failure
    // the name gives the time and the units instead.
    EXPECT_TRUE(c.time.in_units(c.units, Rounding::Down) == c.down) << name;
    EXPECT_TRUE(c.time.in_units(c.units, Rounding::Nearest) == c.nearest) << name;
    EXPECT_TRUE(c.time.in_units(c.units, Rounding::TowardZero) == c.toward_zero) << name;
  }
}

// Used for BGRA and gray frames alike; length is the size in bytes of the buffer handed over, and
// message the whole error text.
struct BadFrameCase {
  uint32_t width, height, stride;
  size_t length;
  std::string message;
};

// Several cases break more than one rule, and the message shows which check comes first: 0x2 also
// has an empty buffer, and the width of 2^30 also has a stride of 0. That width fails because 2^30
// * 4 is 2^32, one more than 32 bits hold. The length needed is stride times height, so the last
// row's padding counts too: 12 * 2 = 24, and 20 bytes are refused.
TEST(VideoFrameNewBgra, ChecksRunInOrder) {
  const BadFrameCase cases[] = {
      {0, 2, 1, 0, "video frame dimensions must be non-zero, got 0x2"},
      {3, 0, 12, 0, "video frame dimensions must be non-zero, got 3x0"},
      {1u << 30, 1, 0, 0, "video frame row width overflowed"},
      {2, 1, 7, 8, "BGRA bytes_per_row must be at least width * 4; got 7, need 8"},
      {1, 1, 4, 3, "BGRA frame buffer is too short; got 3 bytes, need at least 4"},
      {2, 2, 12, 20, "BGRA frame buffer is too short; got 20 bytes, need at least 24"},
  };
  for (const auto& c : cases) {
    auto frame =
        VideoFrame::new_bgra(c.width, c.height, c.stride, ts(), std::vector<uint8_t>(c.length));
    ASSERT_FALSE(frame) << c.message;
    EXPECT_EQ(frame.error().message(), c.message);
    // The error stands alone, with no context wrapped around it.
    EXPECT_EQ(frame.error().chain().size(), 1u);
  }
}

// A buffer may be longer than stride times height, and its extra bytes stay visible through
// data(): 10 bytes here for a frame that needs 4.
TEST(VideoFrameNewBgra, KeepsLongerBufferAndLargestWidth) {
  auto frame = VideoFrame::new_bgra(1, 1, 4, ts(7, 30), std::vector<uint8_t>(10));
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame->data().size(), 10u);
  EXPECT_EQ(frame->timestamp(), ts(7, 30));
  // 2^30 - 1 passes the row-width test; the stride test decides next.
  EXPECT_EQ(VideoFrame::new_bgra((1u << 30) - 1, 1, 0, ts(), PixelBytes{}).error().message(),
            "BGRA bytes_per_row must be at least width * 4; got 0, need 4294967292");
}

// Pixel (1, 1) lies at 1 * 12 + 1 * 4 = 16. Pixel (2, 0) would be byte 8, which is inside the
// buffer but in the row's padding, so the bounds test must use the width and not the stride.
TEST(VideoFramePixelOffset, BoundsAndPadding) {
  auto frame = VideoFrame::new_bgra(2, 2, 12, ts(), std::vector<uint8_t>(24)).value();
  EXPECT_EQ(frame.pixel_offset(1, 1).value(), 16u);
  EXPECT_EQ(frame.pixel_offset(2, 0).error().message(),
            "pixel coordinate (2, 0) is outside frame bounds 2x2");
  EXPECT_EQ(frame.pixel_offset(0, 2).error().message(),
            "pixel coordinate (0, 2) is outside frame bounds 2x2");
}

// The turns are clockwise: a quarter turn of a b / c d gives c a / d b.
TEST(VideoFrameRotate, TurnsTwoByTwo) {
  // a b / c d
  struct Case {
    VideoRotation rotation;
    std::vector<uint8_t> expected;
  } cases[] = {
      {VideoRotation::Rotate90, pixels({30, 0, 40, 10})},
      {VideoRotation::Rotate180, pixels({40, 30, 10, 0})},
      {VideoRotation::Rotate270, pixels({10, 40, 0, 30})},
  };
  for (const auto& c : cases) {
    auto frame = VideoFrame::new_bgra(2, 2, 8, ts(3, 25), pixels({0, 10, 30, 40})).value();
    auto turned = VideoFrame::rotate(std::move(frame), c.rotation).value();
    EXPECT_EQ(std::vector<uint8_t>(turned.data().begin(), turned.data().end()), c.expected);
    EXPECT_EQ(turned.timestamp(), ts(3, 25));
  }
}

// Every turn of frames with odd sizes and padded rows, over many row bands, against the turn
// written pixel by pixel.
TEST(VideoFrameRotate, MatchesPerPixelReference) {
  struct Case {
    uint32_t width, height, padding;
  };
  const Case cases[] = {{1, 1, 0}, {1, 37, 4}, {37, 1, 0}, {131, 77, 12}, {64, 200, 0}};
  for (const Case& c : cases) {
    const uint32_t stride = c.width * 4 + c.padding;
    std::vector<uint8_t> data(size_t{stride} * c.height);
    // Without the i / 251 term the bytes would repeat every 256, which is exactly the stride of
    // the 64-pixel-wide case: all its rows would be equal and a mixed-up row would go unseen.
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 7 + i / 251);
    for (const auto rotation :
         {VideoRotation::Rotate90, VideoRotation::Rotate180, VideoRotation::Rotate270}) {
      const auto frame = VideoFrame::new_bgra(c.width, c.height, stride, ts(), data).value();
      const bool swaps = rotation != VideoRotation::Rotate180;
      const uint32_t w = swaps ? c.height : c.width, h = swaps ? c.width : c.height;
      std::vector<uint8_t> expected;
      for (uint32_t y = 0; y < h; ++y) {
        for (uint32_t x = 0; x < w; ++x) {
          // (sx, sy) is the source pixel that lands on output pixel (x, y). For 131x77, output (0,
          // 0) reads (0, 76), the bottom left, after a quarter turn, and (130, 0), the top right,
          // after three.
          const uint32_t sx = rotation == VideoRotation::Rotate90    ? y
                              : rotation == VideoRotation::Rotate180 ? c.width - 1 - x
                                                                     : c.width - 1 - y;
          const uint32_t sy = rotation == VideoRotation::Rotate90    ? c.height - 1 - x
                              : rotation == VideoRotation::Rotate180 ? c.height - 1 - y
                                                                     : x;
          // The offset allows for the source's padded stride, while expected grows without gaps,
          // so it matches only a result with packed rows.
          const size_t o = frame.pixel_offset(sx, sy).value();
          expected.insert(expected.end(), data.begin() + o, data.begin() + o + 4);
        }
      }
      // rotate consumes its frame, so it gets a second one built from the same bytes; the first
      // stays usable for offsets.
      auto turned =
          VideoFrame::rotate(VideoFrame::new_bgra(c.width, c.height, stride, ts(), data).value(),
                             rotation)
              .value();
      EXPECT_EQ(turned.width(), w);
      EXPECT_EQ(turned.bytes_per_row(), w * 4);
      EXPECT_TRUE(
          std::equal(expected.begin(), expected.end(), turned.data().begin(), turned.data().end()))
          << c.width << "x" << c.height << " turn " << static_cast<int>(rotation);
    }
  }
}

TEST(VideoFrameRotate, PaddedQuarterTurnCompactsAndRoundTrips) {
  std::vector<uint8_t> data(64);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i);
  auto original = VideoFrame::new_bgra(4, 2, 32, ts(), data).value();
  auto same =
      VideoFrame::rotate(VideoFrame::new_bgra(4, 2, 32, ts(), data).value(), VideoRotation::None)
          .value();
  // No turn means no copying into packed rows: the stride of 32 survives, although a row needs
  // only 16 bytes.
  EXPECT_EQ(same.bytes_per_row(), 32u);
  auto turned = VideoFrame::rotate(std::move(original), VideoRotation::Rotate90).value();
  EXPECT_EQ(turned.width(), 2u);
  EXPECT_EQ(turned.height(), 4u);
  EXPECT_EQ(turned.bytes_per_row(), 8u);
  auto back = VideoFrame::rotate(std::move(turned), VideoRotation::Rotate270).value();
  ASSERT_EQ(back.bytes_per_row(), 16u);
  // Two turns adding up to 360 degrees restore the pixels but not the padding: row 1 starts at
  // byte 16 in the result and at byte 32 in the source.
  for (uint32_t y = 0; y < 2; ++y) {
    for (size_t i = 0; i < 16; ++i) EXPECT_EQ(back.data()[y * 16 + i], data[y * 32 + i]);
  }
}

// A gray frame (one byte per pixel) runs the same checks with a row of `width` bytes, addresses
// single bytes and turns as a BGRA frame does.
TEST(VideoFrameGray, ChecksAddressesAndTurnsOneBytePixels) {
  // The width limit is the same as for BGRA: 2^30 is refused although a gray row of that width
  // would fit in 32 bits.
  const BadFrameCase cases[] = {
      {0, 2, 1, 0, "video frame dimensions must be non-zero, got 0x2"},
      {1u << 30, 1, 0, 0, "video frame row width overflowed"},
      {3, 1, 2, 3, "gray bytes_per_row must be at least width; got 2, need 3"},
      {2, 2, 3, 5, "gray frame buffer is too short; got 5 bytes, need at least 6"},
  };
  for (const auto& c : cases) {
    auto frame = VideoFrame::new_gray(c.width, c.height, c.stride, ts(), PixelBytes(c.length));
    ASSERT_FALSE(frame) << c.message;
    EXPECT_EQ(frame.error().message(), c.message);
  }
  // 3 x 2 with a padded stride of 4: rows a b c . / d e f .
  const PixelBytes bytes = {'a', 'b', 'c', '.', 'd', 'e', 'f', '.'};
  const VideoFrame gray = VideoFrame::new_gray(3, 2, 4, ts(7), bytes).value();
  EXPECT_EQ(gray.layout(), PixelLayout::Gray);
  // 1 * 4 + 2 = 6, the byte 'f'. Column 3 would hit the padding byte '.', so it is refused.
  EXPECT_EQ(gray.pixel_offset(2, 1).value(), 6u);
  EXPECT_FALSE(gray.pixel_offset(3, 0));
  const VideoFrame turned = VideoFrame::rotate(VideoFrame::new_gray(3, 2, 4, ts(7), bytes).value(),
                                               VideoRotation::Rotate90)
                                .value();
  EXPECT_EQ(turned.layout(), PixelLayout::Gray);
  EXPECT_EQ(turned.width(), 2u);
  EXPECT_EQ(turned.bytes_per_row(), 2u);
  const std::string rows(turned.data().begin(), turned.data().end());
  // The two literals join into one string, and their break is not a row break: the turned frame is
  // two pixels wide, with rows da, eb and fc.
  EXPECT_EQ(rows,
            "dae"
            "bfc");
}

// An adopted buffer is read in place and its owner lives exactly as long as the frame (moves
// included); the checks are new_bgra's.
TEST(VideoFrameAdopt, ReadsInPlaceAndKeepsItsOwnerAlive) {
  auto owner = std::make_shared<std::vector<uint8_t>>(pixels({1, 5, 9, 13}));
  // A weak pointer does not prolong the buffer's life, so it can tell when the last owner lets go.
  const std::weak_ptr<std::vector<uint8_t>> watch = owner;
  const std::span<const uint8_t> bytes(*owner);
  // The two refused calls get a copy of owner, so the buffer outlives their failure. The accepted
  // call below moves it in, which leaves the frame as the only holder.
  EXPECT_EQ(VideoFrame::adopt_bgra(2, 2, 7, ts(), bytes, owner).error().message(),
            "BGRA bytes_per_row must be at least width * 4; got 7, need 8");
  EXPECT_EQ(VideoFrame::adopt_bgra(2, 3, 8, ts(), bytes, owner).error().message(),
            "BGRA frame buffer is too short; got 16 bytes, need at least 24");
  auto frame = VideoFrame::adopt_bgra(2, 2, 8, ts(), bytes, std::move(owner));
  ASSERT_TRUE(frame) << frame.error().message();
  EXPECT_EQ(frame->data().data(), bytes.data());
  VideoFrame moved = std::move(*frame);
  // Replacing the result with an error destroys the moved-from frame. The buffer must survive
  // this, since its ownership went along to moved.
  frame = fail("gone");
  EXPECT_FALSE(watch.expired());
  // Offset 1 * 8 + 1 * 4 = 12 is the first byte of the fourth pixel, whose id is 13.
  EXPECT_EQ(moved.data()[moved.pixel_offset(1, 1).value()], 13);
  // Consuming the frame frees the adopted buffer, so bytes must not be read after this line.
  const VideoFrame turned = VideoFrame::rotate(std::move(moved), VideoRotation::Rotate180).value();
  EXPECT_TRUE(watch.expired());  // the turned frame owns a copy
  EXPECT_EQ(turned.data()[0], 13);
}

// The angle is first brought into 0 to 359, so -90 becomes 270 and 450 becomes 90. The error
// quotes the reduced angle: -45 is reported as 315.
TEST(VideoRotationFromDegrees, ReducesEuclidean) {
  EXPECT_EQ(rotation_from_degrees(-90).value(), VideoRotation::Rotate270);
  EXPECT_EQ(rotation_from_degrees(360).value(), VideoRotation::None);
  EXPECT_EQ(rotation_from_degrees(450).value(), VideoRotation::Rotate90);
  EXPECT_EQ(rotation_from_degrees(45).error().message(),
            "unsupported video display rotation 45 degrees; expected 0, 90, 180, or 270");
  EXPECT_EQ(rotation_from_degrees(-45).error().message(),
            "unsupported video display rotation 315 degrees; expected 0, 90, 180, or 270");
}

}  // namespace
}  // namespace alphacut
