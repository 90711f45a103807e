/*
 * Checks how a decoded BGRA buffer becomes a VideoFrame: a target size is chosen, stride and row
 * order are worked out from pitch and length, and the rows are then adopted, flipped, scaled or
 * turned. The earlier tests pin results worked out by hand from small byte patterns. The later
 * ones feed seeded random pixels to resize_bilinear and convert_decoded_buffer and compare the
 * outcome with reference_resize, which does the same arithmetic one byte at a time. That
 * comparison is exact, so a change to the resize has to keep the order of the float operations and
 * the rounding.
 */
#include "decoder/buffer_conversion.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <numeric>
#include <optional>
#include <random>
#include <string>
#include <variant>
#include <vector>

#include "base/checked.h"
#include "frame/sample_map.h"

namespace alphacut {
namespace {

using Bytes = std::vector<uint8_t>;

MediaTimestamp stamp() {
  return MediaTimestamp::create(7, 25).value();
}

// Each byte equals its own offset, so a misplaced row or pixel shows up as a wrong number. The
// values wrap after 255, but the buffers built here stay at 64 bytes or less.
Bytes iota_bytes(size_t count) {
  Bytes bytes(count);
  std::iota(bytes.begin(), bytes.end(), uint8_t{0});
  return bytes;
}

// Copies what the frame holds, including row padding if the frame kept its source stride, so
// callers must compare against bytes of that same layout.
Bytes frame_bytes(const VideoFrame& frame) {
  return {frame.data().begin(), frame.data().end()};
}

TEST(ResizeRequest, LongerSideMeetsTheMaximumWithEvenSides) {
  struct Case {
    uint32_t width, height;
    std::optional<uint32_t> max;
    ResizeRequest expected;
  };
  // Both sides are divided by longer side / maximum and then lowered to an even number. For
  // 1280x720 with maximum 1279 the ratio is about 1.00078: 1279 is odd and becomes 1278, and 720
  // becomes about 719.4, then 718. An empty expected request means no resize.
  const Case cases[] = {
      {1920, 1080, 512, {true, 512, 288}},
      {1080, 1920, 720, {true, 404, 720}},  // 405 rounded down to even
      {1920, 1080, 1000, {true, 1000, 562}},
      {2183, 1000, 938, {true, 936, 428}},  // 2183 / 2.3272922f is 937.99994
      {1280, 720, 1279, {true, 1278, 718}},
      {100, 3, 50, {true, 50, 2}},  // the short side is raised to 2
      {1920, 1080, 1920, {}},       // equal to the maximum: left alone
      {1920, 1080, 4000, {}},
      {1920, 1080, std::nullopt, {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(resize_request(c.width, c.height, c.max), c.expected)
        << c.width << "x" << c.height << " max " << c.max.value_or(0);
  }
}

TEST(LayoutFromPitch, SignGivesRowOrderAndMagnitudeIsWidened) {
  // A negative pitch means the rows are stored bottom-up, and its magnitude is the stride.
  EXPECT_EQ(layout_from_pitch(-7680, 1920).value(), (BufferLayout{7680, false}));
  // 1920 pixels need 7680 bytes, so a pitch of 4000 cannot hold a visible row and is raised to
  // that. A larger pitch such as 7696 is kept as padding.
  EXPECT_EQ(layout_from_pitch(4000, 1920).value(), (BufferLayout{7680, true}));
  EXPECT_EQ(layout_from_pitch(7696, 1920).value(), (BufferLayout{7696, true}));
  // INT32_MIN has no positive counterpart in 32 bits, so it must be refused rather than negated.
  EXPECT_EQ(layout_from_pitch(INT32_MIN, 1920).error().message(),
            "Media Foundation returned an invalid BGRA stride");
  // 0x40000000 pixels of 4 bytes make exactly 2^32, one more than a 32-bit row width can hold.
  EXPECT_EQ(layout_from_pitch(16, 0x40000000).error().message(),
            "Media Foundation BGRA row width overflowed");
}

TEST(InferBufferLayout, FindsTheStrideThatExplainsTheLength) {
  struct Case {
    uint32_t width, height, stride, length, expected;
  };
  // The reported stride stands if the length is a whole number of such rows or is too short for
  // the frame; otherwise the length decides. 7696 * 1080 is not a multiple of 7680, but split over
  // 1080 rows it gives 7696. For 2x2 with 36 bytes, two rows would be 18 bytes each, not whole
  // pixels, so three rows of 12 are taken.
  const Case cases[] = {
      {1920, 1080, 7680, 7680 * 1080, 7680},
      {1920, 1080, 7680, 7680 * 1080 - 1, 7680},  // short buffers are refused later
      {1920, 1080, 7680, 7680 * 1088, 7680},      // extra rows of the same stride
      {1920, 1080, 7696, 7696 * 1080, 7696},      // media type stride already right
      {1920, 1080, 7680, 7696 * 1080, 7696},      // padded rows
      {6, 1, 24, 36, 36},
      {2, 2, 8, 36, 12},  // found by the search: 3 rows of 12
      {2, 2, 0, 16, 8},   // stride widened to the visible row
  };
  // The row order must come through unchanged, since the length says nothing about it.
  for (const bool top_down : {true, false}) {
    for (const Case& c : cases) {
      const auto layout = infer_buffer_layout(c.width, c.height, {c.stride, top_down}, c.length);
      ASSERT_TRUE(layout) << layout.error().message();
      EXPECT_EQ(*layout, (BufferLayout{c.expected, top_down}))
          << c.width << "x" << c.height << " stride " << c.stride << " length " << c.length;
    }
  }
}

TEST(InferBufferLayout, RefusesWhatNoStrideExplains) {
  // 60 bytes in two rows would be 30 each, which is not a whole number of 4-byte pixels, and three
  // rows would be 20 each, less than the 24 visible bytes. No stride fits, so the result is an
  // error instead of a guess.
  EXPECT_EQ(infer_buffer_layout(6, 2, {24, true}, 60).error().message(),
            "Media Foundation returned an ambiguous padded BGRA buffer; visible frame is 6x2, "
            "reported stride is 24, buffer length is 60");
  EXPECT_EQ(infer_buffer_layout(0x40000000, 1, {0, true}, 8).error().message(),
            "Media Foundation BGRA row width overflowed");
  EXPECT_EQ(infer_buffer_layout(0, 2, {0, true}, 8).error().message(),
            "video frame dimensions must be non-zero, got 0x2");
}

TEST(ConvertDecodedBuffer, RefusesABufferShorterThanItsRows) {
  // One byte less than two rows of 16.
  const Bytes buffer(16 * 2 - 1);
  const auto frame =
      convert_decoded_buffer(buffer, {16, true}, 4, 2, {}, VideoRotation::None, stamp());
  ASSERT_FALSE(frame);
  EXPECT_EQ(frame.error().message(),
            "Media Foundation returned a frame buffer that is too short; got 31 bytes, need 32");
  EXPECT_TRUE(check_buffer_length(32, {16, false}, 2));
  // The needed size must be computed in more than 32 bits: 0xFFFFFFFF * 2 would wrap to
  // 0xFFFFFFFE, which is below the given length and would let the buffer pass.
  EXPECT_FALSE(check_buffer_length(0xFFFFFFFF, {0xFFFFFFFF, true}, 2));
}

TEST(ConvertDecodedBuffer, TopDownKeepsItsPaddingAndIgnoresTrailingBytes) {
  // Two rows of 8 visible and 4 padding bytes, plus 5 bytes that belong to no row. The frame keeps
  // the 24 row bytes at stride 12 and drops the 5.
  const Bytes buffer = iota_bytes(12 * 2 + 5);
  const auto frame =
      convert_decoded_buffer(buffer, {12, true}, 2, 2, {}, VideoRotation::None, stamp());
  ASSERT_TRUE(frame) << frame.error().message();
  EXPECT_EQ(frame->bytes_per_row(), 12u);
  EXPECT_EQ(frame_bytes(*frame), iota_bytes(24));
  EXPECT_EQ(frame->timestamp(), stamp());
}

// With an owner, top-down rows at their size are read in place and the owner lives as long as the
// frame; rows that must be flipped, scaled or turned are still copied into the frame's own memory.
TEST(ConvertDecodedBuffer, AdoptsTopDownRowsOnlyWhenTheyNeedNoWork) {
  const struct {
    const char* label;
    bool top_down;
    ResizeRequest resize;
    VideoRotation rotation;
    bool adopted;
  } cases[] = {
      {"top-down", true, {}, VideoRotation::None, true},
      {"bottom-up", false, {}, VideoRotation::None, false},
      {"scaled", true, {true, 2, 2}, VideoRotation::None, false},
      {"turned", true, {}, VideoRotation::Rotate90, false},
  };
  for (const auto& c : cases) {
    auto owner = std::make_shared<Bytes>(iota_bytes(16 * 4));
    // A weak pointer sees when the buffer is freed without keeping it alive itself.
    const std::weak_ptr<Bytes> watch = owner;
    // The view must be taken before the owner is moved into the call below, which leaves the local
    // pointer empty.
    const std::span<const uint8_t> bytes(*owner);
    auto frame = convert_decoded_buffer(bytes, {16, c.top_down}, 4, 4, c.resize, c.rotation,
                                        stamp(), std::move(owner));
    ASSERT_TRUE(frame) << c.label << ": " << frame.error().message();
    // Equal data pointers prove that nothing was copied.
    EXPECT_EQ(frame->data().data() == bytes.data(), c.adopted) << c.label;
    // The local owner was moved away, so only an adopting frame can still hold the buffer; in the
    // copying cases it must already be gone.
    EXPECT_EQ(watch.expired(), !c.adopted) << c.label;
    if (c.adopted) {
      EXPECT_EQ(frame_bytes(*frame), iota_bytes(16 * 4)) << c.label;
    }
    // Replacing the result with an error destroys the frame, which has to release the last
    // reference to the buffer.
    frame = fail("gone");
    EXPECT_TRUE(watch.expired()) << c.label;
  }
}

TEST(ConvertDecodedBuffer, BottomUpRowsAreFlippedAndCompacted) {
  // Stored rows: [row B][pad][row A][pad], 2 pixels wide, stride 12.
  const Bytes row_a = {1, 2, 3, 4, 5, 6, 7, 8};
  const Bytes row_b = {9, 10, 11, 12, 13, 14, 15, 16};
  Bytes buffer = row_b;
  // 0xEE occurs in neither row, so padding that leaked into the frame would be noticed.
  buffer.insert(buffer.end(), {0xEE, 0xEE, 0xEE, 0xEE});
  buffer.insert(buffer.end(), row_a.begin(), row_a.end());
  buffer.insert(buffer.end(), {0xEE, 0xEE, 0xEE, 0xEE});
  const auto frame =
      convert_decoded_buffer(buffer, {12, false}, 2, 2, {}, VideoRotation::None, stamp());
  ASSERT_TRUE(frame) << frame.error().message();
  // Flipping copies the rows, and the copy is packed to 2 * 4 bytes instead of keeping the stride
  // of 12.
  EXPECT_EQ(frame->bytes_per_row(), 8u);
  Bytes expected = row_a;
  expected.insert(expected.end(), row_b.begin(), row_b.end());
  EXPECT_EQ(frame_bytes(*frame), expected);
}

TEST(ConvertDecodedBuffer, ResizesBeforeRotating) {
  // 4x2 bottom-up, each pixel's four bytes equal; halved to 2x2, then turned a quarter.
  const Bytes stored = {50, 50, 50, 50, 70, 70, 70, 70, 90, 90, 90, 90, 110, 110, 110, 110,
                        10, 10, 10, 10, 30, 30, 30, 30, 50, 50, 50, 50, 70,  70,  70,  70};
  for (const bool top_down : {true, false}) {
    const auto frame = convert_decoded_buffer(stored, {16, top_down}, 4, 2, {true, 2, 2},
                                              VideoRotation::Rotate90, stamp());
    ASSERT_TRUE(frame) << frame.error().message();
    EXPECT_EQ(frame->width(), 2u);
    EXPECT_EQ(frame->height(), 2u);
    // Horizontal pairs average (60, 100 over 20, 60); the turn puts the bottom row left.
    const Bytes top = top_down ? Bytes{60, 100} : Bytes{20, 60};
    const Bytes bottom = top_down ? Bytes{20, 60} : Bytes{60, 100};
    // Read row by row after a clockwise quarter turn: the left column holds the old bottom row and
    // the right column the old top row. Top-down this gives 20, 60, 60, 100 and bottom-up 60, 20,
    // 100, 60.
    const Bytes expected_pixels = {bottom[0], top[0], bottom[1], top[1]};
    for (size_t i = 0; i < 4; ++i) {
      // The four bytes of a pixel are equal here, so checking the first of each is enough.
      EXPECT_EQ(frame->data()[i * 4], expected_pixels[i])
          << "pixel " << i << " top_down " << top_down;
    }
  }
}

TEST(ResizeBilinear, KeepsIdentityAndUniformSources) {
  const Bytes source = iota_bytes(16);
  const auto same = resize_bilinear(source, 2, 2, 8, 2, 2, stamp());
  ASSERT_TRUE(same);
  EXPECT_EQ(frame_bytes(*same), source);

  // Blending equal values must return that value whatever the weights are, so each target size
  // should hold nothing but 173. The sizes shrink both axes, shrink one while growing the other,
  // and grow both.
  const Bytes uniform(5 * 3 * 4, 173);
  for (const auto& [w, h] : {std::pair{1u, 1u}, {2u, 7u}, {9u, 4u}, {16u, 16u}}) {
    const auto frame = resize_bilinear(uniform, 5, 3, 20, w, h, stamp());
    ASSERT_TRUE(frame);
    EXPECT_EQ(frame_bytes(*frame), Bytes(size_t{w} * h * 4, 173)) << w << "x" << h;
  }
}

TEST(ResizeBilinear, HalvingAveragesPairsRoundingHalvesUp) {
  // One row of four pixels, channels 1, 2 | 4, 9 pairs per channel byte.
  const Bytes source = {1, 0, 10, 255, 2, 0, 13, 254, 4, 100, 0, 0, 9, 101, 255, 1};
  // The first pair averages 1.5, 0, 11.5 and 254.5, the second 6.5, 100.5, 127.5 and 0.5. Rounding
  // halves to even would turn 254.5, 6.5, 100.5 and 0.5 into 254, 6, 100 and 0, so those channels
  // pin the rounding rule.
  const auto frame = resize_bilinear(source, 4, 1, 16, 2, 1, stamp());
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame_bytes(*frame), (Bytes{2, 0, 12, 255, 7, 101, 128, 1}));
}

TEST(ResizeBilinear, LengthOneAxisRepeatsTheFirstRow) {
  const Bytes source = iota_bytes(2 * 2 * 4);  // rows 0..7 and 8..15
  // A target of one row takes row 0 unblended. Averaging the two rows would start with 4 instead
  // of 0.
  const auto frame = resize_bilinear(source, 2, 2, 8, 2, 1, stamp());
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame_bytes(*frame), iota_bytes(8));
}

TEST(ResizeBilinear, ReadsOutsideTheSourceAreRefused) {
  // The last byte of the second row is missing, and the 3x3 target reads that far.
  const Bytes source(2 * 8 - 1);
  const auto frame = resize_bilinear(source, 2, 2, 8, 3, 3, stamp());
  ASSERT_FALSE(frame);
  EXPECT_EQ(frame.error().message(), "resized frame source offset was out of bounds");
  EXPECT_EQ(resize_bilinear(source, 2, 2, 8, 0x40000000, 1, stamp()).error().message(),
            "resized row width overflowed");
}

TEST(CompactBottomUp, RefusesRowsOutsideTheBuffer) {
  // The third stored row lacks its last byte, and bottom-up it is the first row of the output.
  const Bytes source(8 * 3 - 1);
  EXPECT_EQ(compact_bottom_up(source, 2, 3, 8, stamp()).error().message(),
            "compacted source row was out of bounds");
  EXPECT_EQ(compact_bottom_up(source, 0x40000000, 1, 8, stamp()).error().message(),
            "compacted row width overflowed");
  // Here the 24 bytes are enough for three rows, so the zero width alone causes the error.
  EXPECT_EQ(compact_bottom_up(Bytes(24), 0, 3, 8, stamp()).error().message(),
            "video frame dimensions must be non-zero, got 0x3");
}

// The resize written out per byte as described: one tap computation per pixel, every offset checked
// and every read bounds checked, no caching. Returns the bytes or the first error message.
std::variant<Bytes, std::string> reference_resize(const Bytes& src, uint32_t src_w, uint32_t src_h,
                                                  uint32_t stride, uint32_t dst_w, uint32_t dst_h) {
  Bytes out;
  for (uint32_t y = 0; y < dst_h; ++y) {
    const SampleTap ty = bilinear_tap(src_h, dst_h, y);
    for (uint32_t x = 0; x < dst_w; ++x) {
      const SampleTap tx = bilinear_tap(src_w, dst_w, x);
      for (uint64_t c = 0; c < 4; ++c) {
        float p[2][2];
        for (int r = 0; r < 2; ++r) {
          for (int k = 0; k < 2; ++k) {
            // An empty optional from either checked step is passed along, so an overflow is
            // reported before the bounds are looked at.
            const auto row = checked_mul<uint64_t>(r ? ty.i1 : ty.i0, stride);
            const auto at = row ? checked_add<uint64_t>(*row, (k ? tx.i1 : tx.i0) * 4) : row;
            const auto offset = at ? checked_add<uint64_t>(*at, c) : at;
            if (!offset) return std::string("resized frame source offset overflowed");
            // Returning here drops the bytes gathered so far. The error is the first one met in
            // output order, which is what the tested resize has to report too.
            if (*offset >= src.size())
              return std::string("resized frame source offset was out of bounds");
            // The first index picks the upper or lower source row, the second the left or right
            // pixel.
            p[r][k] = src[*offset];
          }
        }
        // Blends along x in both rows, then along y between the two results. Another order or
        // another form of the same formula can differ in the last float bit and tip a half the
        // other way.
        const float top = (p[0][1] - p[0][0]) * tx.frac + p[0][0];
        const float bottom = (p[1][1] - p[1][0]) * tx.frac + p[1][0];
        const float v = (bottom - top) * ty.frac + top;
        // roundf takes halves away from zero, so 1.5 gives 2. The clamp comes before the cast
        // because converting a float outside the range of uint8_t is undefined.
        out.push_back(static_cast<uint8_t>(std::clamp(std::roundf(v), 0.0f, 255.0f)));
      }
    }
  }
  return out;
}

// The standard fixes the output sequence of mt19937, so a seed gives the same bytes on each
// platform and a failing case can be repeated.
Bytes random_bytes(size_t count, uint32_t seed) {
  std::mt19937 rng(seed);
  Bytes bytes(count);
  for (auto& b : bytes) b = static_cast<uint8_t>(rng());
  return bytes;
}

// Random frames of odd sizes and padded strides, scaled down, up and unevenly; some buffers cut
// short so that the bounds checks must fail exactly where the reference fails.
TEST(ResizeBilinear, MatchesPerByteReference) {
  struct Case {
    uint32_t src_w, src_h, padding, dst_w, dst_h;
    size_t cut;  // bytes removed from the end of the buffer
  };
  // In the 9x6 cases the stride is 40 and the full buffer 240 bytes. Cutting 17 leaves 223, which
  // ends inside the sixth pixel of the last row; cutting 44 leaves 196, which removes the last row
  // and the padding of the one before it.
  const Case cases[] = {
      {1920, 9, 64, 1280, 6, 0},
      {1921, 7, 12, 1279, 5, 0},
      {13, 11, 4, 7, 5, 0},
      {7, 5, 0, 13, 11, 0},
      {3, 2, 8, 1000, 3, 0},
      {1, 1, 0, 5, 3, 0},
      {640, 3, 0, 641, 4, 0},
      {5, 5, 20, 1, 1, 0},
      {9, 6, 4, 4, 4, 17},
      {9, 6, 4, 4, 4, 44},
      {2, 2, 0, 3, 3, 1},
      {17, 3, 0, 16, 2, 0},
      // Many row bands; the short buffer fails in a late band, yet with the first row's error.
      {160, 90, 8, 96, 150, 0},
      {64, 200, 4, 33, 97, 0},
      {40, 100, 0, 20, 80, 500},
  };
  for (const Case& c : cases) {
    const uint32_t stride = c.src_w * 4 + c.padding;
    Bytes source = random_bytes(size_t{stride} * c.src_h, c.src_w * 7 + c.dst_w);
    // Shrinking the vector drops bytes from the end only, so the earlier rows stay as generated.
    source.resize(source.size() - c.cut);
    const auto expected = reference_resize(source, c.src_w, c.src_h, stride, c.dst_w, c.dst_h);
    const auto frame = resize_bilinear(source, c.src_w, c.src_h, stride, c.dst_w, c.dst_h, stamp());
    const std::string label = std::to_string(c.src_w) + "x" + std::to_string(c.src_h) + " to " +
                              std::to_string(c.dst_w) + "x" + std::to_string(c.dst_h);
    // The reference decides whether a case must succeed or fail. A failing one must give the same
    // message and has no pixels to compare.
    if (const auto* message = std::get_if<std::string>(&expected)) {
      ASSERT_FALSE(frame) << label;
      EXPECT_EQ(frame.error().message(), *message) << label;
      continue;
    }
    ASSERT_TRUE(frame) << label << ": " << frame.error().message();
    EXPECT_EQ(frame->bytes_per_row(), c.dst_w * 4) << label;
    EXPECT_EQ(frame_bytes(*frame), std::get<Bytes>(expected)) << label;
  }
}

// Bottom-up buffers with padded rows, with and without the software resize, against the flip
// done by hand followed by the reference resize.
TEST(ConvertDecodedBuffer, BottomUpMatchesFlipThenReference) {
  struct Case {
    uint32_t width, height, padding, dst_w, dst_h;
  };
  const Case cases[] = {{1921, 5, 12, 1280, 3},
                        {7, 3, 4, 7, 3},
                        {5, 9, 0, 11, 4},
                        {37, 131, 8, 20, 70}};  // many row bands
  for (const Case& c : cases) {
    const uint32_t stride = c.width * 4 + c.padding;
    // The 9 extra bytes lie behind the last stored row and must not shift the flip.
    const Bytes stored = random_bytes(size_t{stride} * c.height + 9, c.width + c.height);
    Bytes flipped;
    for (uint32_t r = 0; r < c.height; ++r) {
      // Rows are counted from the front of the buffer. For 7x3 with stride 32 the first output row
      // starts at 64, although the buffer is 105 bytes long.
      const auto row = stored.begin() + ptrdiff_t{stride} * (c.height - 1 - r);
      flipped.insert(flipped.end(), row, row + ptrdiff_t{c.width} * 4);
    }
    const auto compact = convert_decoded_buffer(stored, {stride, false}, c.width, c.height, {},
                                                VideoRotation::None, stamp());
    ASSERT_TRUE(compact);
    EXPECT_EQ(frame_bytes(*compact), flipped);
    const auto resized =
        convert_decoded_buffer(stored, {stride, false}, c.width, c.height, {true, c.dst_w, c.dst_h},
                               VideoRotation::None, stamp());
    ASSERT_TRUE(resized);
    // The flipped rows carry no padding, so the reference gets width * 4 as its stride.
    EXPECT_EQ(frame_bytes(*resized),
              std::get<Bytes>(
                  reference_resize(flipped, c.width, c.height, c.width * 4, c.dst_w, c.dst_h)));
  }
}

}  // namespace
}  // namespace alphacut
