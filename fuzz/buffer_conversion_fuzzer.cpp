// Drives the decoded-buffer conversion with sizes, strides and buffers drawn from the input, and
// checks the fast resize and flip against plain per-byte versions of the same rules. Frame sizes
// are capped so that no run allocates more than a few kilobytes of output.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/checked.h"
#include "decoder/buffer_conversion.h"
#include "frame/sample_map.h"
#include "fuzz_support.h"

namespace {

using namespace alphacut;

// Drawn sides are taken modulo this plus one, so they run from 0 to 64 with empty frames included,
// and the largest BGRA output is 64 * 64 * 4 = 16384 bytes.
constexpr uint32_t kMaxSide = 64;

void check(bool condition, const char* what) {
  alphacut::fuzz::require(condition, "buffer conversion check failed", what);
}

// Reads fixed-size fields off the front of the input; missing bytes read as zero.
class Fields {
 public:
  Fields(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  uint32_t u32() {
    uint32_t value = 0;
    // The first byte drawn ends up highest: 00 00 01 02 reads as 258.
    for (int i = 0; i < 4; ++i) value = value << 8 | byte();
    return value;
  }
  uint8_t byte() { return pos_ < size_ ? data_[pos_++] : 0; }
  // Whatever the fixed fields left over, viewed in place, so the fuzzer's data must outlive the
  // span; empty when the input ran out early.
  std::span<const uint8_t> rest() const {
    return pos_ < size_ ? std::span(data_ + pos_, size_ - pos_) : std::span<const uint8_t>();
  }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t pos_ = 0;
};

// The resize exactly as written: every byte read formed with checked arithmetic, in order.
Result<VideoFrame> reference_resize(std::span<const uint8_t> src, uint32_t ws, uint32_t hs,
                                    uint32_t stride, uint32_t wd, uint32_t hd,
                                    MediaTimestamp timestamp) {
  std::vector<uint8_t> out(size_t{wd} * 4 * hd);
  const auto cols = bilinear_sample_map(ws, wd, 0, wd);
  const auto rows = bilinear_sample_map(hs, hd, 0, hd);
  // A nullopt from one checked step carries through to the next, so a wrap anywhere in y * stride
  // + x * 4 + c ends in the overflow error, while a sum that fits but passes the buffer gets the
  // bounds error.
  auto read = [&](uint64_t y, uint64_t x, uint64_t c) -> Result<float> {
    const auto row = checked_mul<uint64_t>(y, stride);
    const auto pixel = row ? checked_add<uint64_t>(*row, x * 4) : std::nullopt;
    const auto offset = pixel ? checked_add<uint64_t>(*pixel, c) : std::nullopt;
    if (!offset) return fail("resized frame source offset overflowed");
    if (*offset >= src.size()) return fail("resized frame source offset was out of bounds");
    return static_cast<float>(src[*offset]);
  };
  for (uint32_t y = 0; y < hd; ++y) {
    for (uint32_t x = 0; x < wd; ++x) {
      for (uint64_t c = 0; c < 4; ++c) {
        // The order of these four reads matters: the first one to fail decides the error message,
        // and check_same compares messages.
        const float p00 = AC_TRY(read(rows[y].i0, cols[x].i0, c));
        const float p01 = AC_TRY(read(rows[y].i0, cols[x].i1, c));
        const float p10 = AC_TRY(read(rows[y].i1, cols[x].i0, c));
        const float p11 = AC_TRY(read(rows[y].i1, cols[x].i1, c));
        const float top = (p01 - p00) * cols[x].frac + p00;
        const float bottom = (p11 - p10) * cols[x].frac + p10;
        // Blends across, then down, and rounds once at the end. With 10 and 20 above, 30 and 40
        // below, a column fraction of 0.5 and a row fraction of 0.25, top is 15, bottom is 35 and
        // the result is 20.
        const float v = std::roundf((bottom - top) * rows[y].frac + top);
        out[(size_t{y} * wd + x) * 4 + c] = static_cast<uint8_t>(v < 0 ? 0 : v > 255 ? 255 : v);
      }
    }
  }
  return VideoFrame::new_bgra(wd, hd, wd * 4, timestamp, std::move(out));
}

// Rule 4c of the stride inference as a plain walk over the candidates.
std::optional<uint32_t> reference_search(uint32_t length, uint32_t height, uint32_t stride) {
  const uint32_t max = length / (height == 0 ? 1 : height);
  // The 64-bit counter cannot wrap when max is near the 32-bit limit. The stride must not be 0, as
  // it is the first divisor. For length 1000, height 9 and stride 88, max is 111; 88, 92 and 96
  // leave remainders and 100 is returned.
  for (uint64_t c = stride; c <= max; c += 4) {
    if (length % c == 0 && length / c >= height) return static_cast<uint32_t>(c);
  }
  return std::nullopt;
}

// Both sides must fail with the same message or succeed with equal bytes; failing alike counts as
// agreement.
void check_same(const Result<VideoFrame>& frame, const Result<VideoFrame>& expected) {
  check(frame.has_value() == expected.has_value(), "fast and reference disagree on failure");
  if (!frame) {
    check(frame.error().message() == expected.error().message(), "different error");
    return;
  }
  check(std::ranges::equal(frame->data(), expected->data()), "different pixels");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Fields in(data, size);
  const uint32_t raw_width = in.u32();
  const uint32_t raw_height = in.u32();
  const uint32_t raw_max = in.u32();
  const int32_t pitch = static_cast<int32_t>(in.u32());
  const uint32_t media_stride = in.u32();
  const uint32_t raw_length = in.u32();
  // Each bit steers one choice below: 1 passes a maximum side, 2 and 8 set the row orders, 4 draws
  // the small stride, 16 asks for a resize, 32 and 64 pick the rotation, and 128 allows any width
  // for the inference. The whole byte also serves as the timestamp's ticks.
  const uint8_t flags = in.byte();
  const uint32_t width = in.byte() % (kMaxSide + 1);
  const uint32_t height = in.byte() % (kMaxSide + 1);
  const uint32_t target_width = in.byte() % (kMaxSide + 1);
  const uint32_t target_height = in.byte() % (kMaxSide + 1);
  const std::span<const uint8_t> buffer = in.rest();
  const auto timestamp = MediaTimestamp::create(flags, 25).value();

  const ResizeRequest request =
      resize_request(raw_width, raw_height, flags & 1 ? std::optional(raw_max) : std::nullopt);
  if (request.resize) {
    check(request.width >= 2 && request.height >= 2, "resize side below 2");
    check(request.width % 2 == 0 && request.height % 2 == 0, "resize side odd");
  }

  const auto pitched = layout_from_pitch(pitch, raw_width);
  // Divides the stride instead of multiplying the width, because raw_width * 4 can wrap in 32
  // bits.
  if (pitched) check(pitched->row_stride / 4 >= raw_width, "pitch stride below the row");

  const BufferLayout media{media_stride, (flags & 2) != 0};
  // Mostly plausible widths, sometimes any 32-bit value.
  const uint32_t infer_width = flags & 128 ? raw_width : raw_width % 4096 + 1;
  const auto inferred = infer_buffer_layout(infer_width, raw_height, media, raw_length);
  if (inferred) {
    check(inferred->top_down == media.top_down, "row order changed");
    // The product is taken in 64 bits so that it cannot wrap. Only a buffer longer than its rows
    // need has to be a whole number of strides.
    if (uint64_t{raw_height} * inferred->row_stride < raw_length) {
      check(raw_length % inferred->row_stride == 0, "stride does not divide the length");
    }
    const uint32_t stride = std::max(media_stride, infer_width * 4);
    // The walk is compared only where it should decide the answer: the starting stride does not
    // divide the length, and length / height is not itself a usable stride. The bound on
    // raw_length keeps it under 65536 steps. If the walk finds nothing, its nullopt equals no
    // stride, so a successful inference fails the check.
    if (raw_length % stride != 0 && stride % 4 == 0 && raw_length / 4 < (1u << 16) &&
        uint64_t{raw_height} * stride < raw_length &&
        !(raw_height != 0 && raw_length % raw_height == 0 && (raw_length / raw_height) % 4 == 0 &&
          raw_length / raw_height >= stride)) {
      check(reference_search(raw_length, raw_height, stride) == inferred->row_stride,
            "stride search differs");
    }
  }

  // The real conversion on the real buffer, with small frames.
  const uint32_t small_stride = flags & 4 ? media_stride % 1024 : width * 4;
  const BufferLayout layout{small_stride, (flags & 8) != 0};
  const ResizeRequest software{(flags & 16) != 0, target_width, target_height};
  const auto rotation = static_cast<VideoRotation>((flags >> 5) & 3);
  auto frame = convert_decoded_buffer(buffer, layout, width, height, software, rotation, timestamp);
  if (frame) {
    const bool swaps = rotation == VideoRotation::Rotate90 || rotation == VideoRotation::Rotate270;
    // The expected size applies the resize before the rotation: a 40x20 frame resized to 10x6 and
    // turned by 90 degrees must come out 6x10.
    const uint32_t w = software.resize ? target_width : width;
    const uint32_t h = software.resize ? target_height : height;
    check(frame->width() == (swaps ? h : w) && frame->height() == (swaps ? w : h), "frame size");
    check(frame->timestamp() == timestamp, "timestamp changed");
  }

  // Runs whatever the conversion above returned and whether or not it resized, so short buffers,
  // zero sides and narrow strides also compare the two error paths.
  check_same(
      resize_bilinear(buffer, width, height, small_stride, target_width, target_height, timestamp),
      reference_resize(buffer, width, height, small_stride, target_width, target_height,
                       timestamp));
  return 0;
}
