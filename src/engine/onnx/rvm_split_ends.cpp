/*
 * Computes the two full-size ends of the split model on the CPU. The head scales a BGRA frame down
 * to planar RGB floats at the network's working resolution. The tail scales the network's
 * coefficients A and b up to the frame's size, applies them to the frame's own pixels as a guide,
 * clamps, and writes a gray mask or the four planes of a cutout. Sizes and rows are checked first,
 * then taps and a sample table are built once and read by all row bands, while the tail's row
 * caches and buffers belong to one band.
 */
#include "engine/onnx/rvm_split_ends.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cfloat>
#include <cmath>
#include <cstring>
#include <type_traits>

#include "base/checked.h"
#include "base/half_float.h"
#include "base/row_bands.h"
#include "base/vector_clones.h"
#include "engine/onnx/half_rounding.h"
#include "engine/onnx/rvm_levels.h"

namespace alphacut {
namespace {

// The runtime's bilinear taps along one axis: for each output index the two source indices and
// their weights (w1 for i1, w2 for i2; both one half where the two indices coincide).
struct LinearTaps {
  std::vector<uint32_t> i1;
  std::vector<uint32_t> i2;
  std::vector<float> w1;
  std::vector<float> w2;
};

float original_coordinate(float x, float scale, uint64_t out_length, ResizeCoordinates mode) {
  if (mode == ResizeCoordinates::PytorchHalfPixel && out_length <= 1) return 0.0f;
  return (x + 0.5f) / scale - 0.5f;
}

// Going from 4 samples to 8 at scale 2, x = 3 lands on 1.25 and takes 0.75 of sample 1 and 0.25 of
// sample 2. x = 7 lands on 3.25, is clamped to 3 and takes sample 3 twice by halves. `in_length`
// must be at least 1, since in_length - 1 is unsigned.
LinearTaps linear_taps(uint64_t in_length, uint64_t out_length, float scale,
                       ResizeCoordinates mode) {
  LinearTaps taps;
  const float last = static_cast<float>(in_length - 1);
  for (uint64_t x = 0; x < out_length; ++x) {
    float in = scale == 1.0f ? static_cast<float>(x)
                             : original_coordinate(static_cast<float>(x), scale, out_length, mode);
    in = std::max(0.0f, std::min(in, last));
    // The coordinate is not negative here, so the cast rounds down. The bound still matters for
    // long axes: above 2^24 `last` may round up as a float, and the index would pass the end.
    const auto i1 = std::min(static_cast<uint32_t>(in), static_cast<uint32_t>(in_length - 1));
    const auto i2 = std::min(i1 + 1, static_cast<uint32_t>(in_length - 1));
    float w1 = std::fabs(in - static_cast<float>(i2));  // weight of i1: distance to i2
    float w2 = std::fabs(in - static_cast<float>(i1));
    // On the last sample both distances are 0, which would turn the edge black; two halves keep
    // the weights' sum at 1.
    if (i1 == i2) w1 = w2 = 0.5f;
    taps.i1.push_back(i1);
    taps.i2.push_back(i2);
    taps.w1.push_back(w1);
    taps.w2.push_back(w2);
  }
  return taps;
}

// byte / 255 as the image tensor holds it, widened to float.
std::array<float, 256> sample_table(bool half) {
  std::array<float, 256> table{};
  for (int b = 0; b < 256; ++b) {
    const float q = static_cast<float>(b) / 255.0f;
    // A half-precision model sees its image rounded to half, so the engine's own arithmetic must
    // start from the same rounded values.
    table[static_cast<size_t>(b)] = half ? round_to_half(q) : q;
  }
  return table;
}

// ---- head ----

Status head_image(const VideoFrame& frame, const HeadSize& size, ResizeCoordinates mode,
                  bool half_samples, std::vector<float>& image) {
  const auto pixels_per_plane = checked_mul<size_t>(size.height, size.width);
  const auto total = pixels_per_plane ? checked_mul<size_t>(*pixels_per_plane, 3) : std::nullopt;
  if (!total) return fail("RVM working resolution image size overflowed");
  const size_t plane = *pixels_per_plane;
  // The caller's vector is resized rather than replaced, so one kept from frame to frame can reuse
  // its storage.
  image.resize(*total);
  const LinearTaps cols = linear_taps(frame.width(), size.width, size.scale_x, mode);
  const LinearTaps rows = linear_taps(frame.height(), size.height, size.scale_y, mode);
  // Asks for the last pixel of the source rows the taps name, so that a bad row is returned as an
  // error here; the bands below read through raw pointers and have no way to report one.
  for (uint32_t y : rows.i1) AC_TRY(frame.pixel_offset(frame.width() - 1, y));
  for (uint32_t y : rows.i2) AC_TRY(frame.pixel_offset(frame.width() - 1, y));
  const std::array<float, 256> table = sample_table(half_samples);
  const uint8_t* pixels = frame.data().data();
  const size_t stride = frame.bytes_per_row();
  float* out = image.data();
  // Bands write separate rows of `out` and only read the taps and the table, so they need no
  // locking.
  for_each_row_band(size.height, kMinRowsPerBand, [&](size_t begin, size_t end) {
    for (size_t y = begin; y < end; ++y) {
      const uint8_t* top = pixels + rows.i1[y] * stride;
      const uint8_t* bottom = pixels + rows.i2[y] * stride;
      // The runtime's names and order of operations: dy2 weighs the first row, dy1 the second.
      const float dy1 = rows.w2[y];
      const float dy2 = rows.w1[y];
      for (size_t x = 0; x < size.width; ++x) {
        const size_t x1 = size_t{cols.i1[x]} * 4;
        const size_t x2 = size_t{cols.i2[x]} * 4;
        const float dx1 = cols.w2[x];
        const float dx2 = cols.w1[x];
        for (size_t c = 0; c < 3; ++c) {
          const size_t byte = 2 - c;  // R, G, B from B, G, R, A
          // The output is planar: all of red, then green, then blue. The products and sums keep
          // this order because float addition depends on it, and another order could change the
          // last bits.
          out[c * plane + y * size.width + x] =
              dx2 * dy2 * table[top[x1 + byte]] + dx1 * dy2 * table[top[x2 + byte]] +
              dx2 * dy1 * table[bottom[x1 + byte]] + dx1 * dy1 * table[bottom[x2 + byte]];
        }
      }
    }
  });
  return {};
}

// ---- tail ----

// One coefficient channel upsampled horizontally, two source rows cached: neighbouring output
// rows mostly need the same pair.
class ExpandedRows {
 public:
  // Keeps the plane and the taps by pointer and reference, so both must outlive this object.
  ExpandedRows(const float* plane, uint64_t width, const LinearTaps& cols)
      : plane_(plane), width_(width), cols_(cols) {
    for (auto& slot : slots_) slot.values.resize(cols.i1.size());
  }

  // Returns row `index` at the output's width, expanding it on a miss. The pointer survives one
  // further miss but not two, which is enough for a caller that fetches an upper and a lower row
  // and uses them together.
  const float* row(uint32_t index) {
    for (auto& slot : slots_) {
      if (slot.valid && slot.index == index) return slot.values.data();
    }
    Slot& slot = slots_[next_];
    // Alternating replaces the older row. Going down the frame from the pair (1, 2) to (2, 3), row
    // 2 is found and row 3 overwrites row 1.
    next_ ^= 1;
    expand(plane_ + index * width_, cols_, slot.values.data());
    slot.index = index;
    slot.valid = true;
    return slot.values.data();
  }

 private:
  static void expand(const float* __restrict source, const LinearTaps& cols,
                     float* __restrict out) {
    const size_t n = cols.i1.size();
    for (size_t x = 0; x < n; ++x) {
      out[x] = cols.w1[x] * source[cols.i1[x]] + cols.w2[x] * source[cols.i2[x]];
    }
  }

  struct Slot {
    std::vector<float> values;
    uint32_t index = 0;
    // Keeps an unused slot, whose index is 0, from being taken for an expanded row 0.
    bool valid = false;
  };
  const float* plane_;
  uint64_t width_;
  const LinearTaps& cols_;
  Slot slots_[2];
  int next_ = 0;
};

// The guide of one frame row: R, G, B as the image tensor holds them, and their mean.
AC_VECTOR_CLONES void guide_row(const uint8_t* __restrict px, size_t width,
                                const float* __restrict table, float* __restrict red,
                                float* __restrict green, float* __restrict blue,
                                float* __restrict mean) {
  for (size_t x = 0; x < width; ++x) {
    blue[x] = table[px[4 * x]];
    green[x] = table[px[4 * x + 1]];
    red[x] = table[px[4 * x + 2]];
    // Red and green are added before blue, as in mean_row; the two must agree for a mask and a
    // cutout to get the same alpha.
    mean[x] = (red[x] + green[x] + blue[x]) / 3.0f;
  }
}

// The mean alone, for a mask: the same sums in the same order.
AC_VECTOR_CLONES void mean_row(const uint8_t* __restrict px, size_t width,
                               const float* __restrict table, float* __restrict mean) {
  for (size_t x = 0; x < width; ++x) {
    mean[x] = (table[px[4 * x + 2]] + table[px[4 * x + 1]] + table[px[4 * x]]) / 3.0f;
  }
}

// One output channel of a row: clamp(A * guide + b [+ guide]) with A and b blended vertically,
// in single precision as the runtime computes the tail (also for f16 models, whose outputs it then
// rounds to half before their clamp; rounding is monotonic and the bounds are halves, so the order
// of the two does not matter). The colour channels add the guide, the residual's base.
struct ChannelRow {
  // Upper (1) and lower (2) source rows of A and b, already expanded to the frame's width.
  const float* a1;
  const float* a2;
  const float* b1;
  const float* b2;
  // The weights go crosswise: ady2 and bdy2 belong to the upper rows, ady1 and bdy1 to the lower
  // ones.
  float ady1, ady2, bdy1, bdy2;
  // Red, green or blue for a colour channel, the mean of the three for the alpha.
  const float* guide;
  float low, high;
};

// Returns false when a value before the clamp is not finite. Branch-free so that it vectorises.
template <bool kResidual>
inline bool apply_row(const ChannelRow& r, float* __restrict out, size_t width) {
  const float* __restrict a1 = r.a1;
  const float* __restrict a2 = r.a2;
  const float* __restrict b1 = r.b1;
  const float* __restrict b2 = r.b2;
  const float* __restrict guide = r.guide;
  const float ady1 = r.ady1, ady2 = r.ady2, bdy1 = r.bdy1, bdy2 = r.bdy2;
  const float low = r.low, high = r.high;
  uint32_t non_finite = 0;
  for (size_t x = 0; x < width; ++x) {
    // With a1 = 2, a2 = 4, ady2 = 0.75 and ady1 = 0.25, a is 2.5. A guide of 0.5 and b = -0.5 then
    // give v = 0.75, or 1.25 with the residual.
    const float a = ady2 * a1[x] + ady1 * a2[x];
    const float b = bdy2 * b1[x] + bdy1 * b2[x];
    float v = a * guide[x] + b;
    if constexpr (kResidual) v = v + guide[x];
    // Written as a negated comparison so that NaN, which fails every comparison, is caught along
    // with the infinities. It has to come before the clamp, which would turn NaN into `low` and
    // hide it.
    non_finite |= static_cast<uint32_t>(!(std::fabs(v) <= FLT_MAX));
    v = v > low ? v : low;
    out[x] = v < high ? v : high;
  }
  return non_finite == 0;
}

AC_VECTOR_CLONES bool alpha_row(const ChannelRow& r, float* __restrict out, size_t width) {
  return apply_row<false>(r, out, width);
}

AC_VECTOR_CLONES bool colour_row(const ChannelRow& r, float* __restrict out, size_t width) {
  return apply_row<true>(r, out, width);
}

AC_VECTOR_CLONES void round_row_to_half(float* __restrict values, size_t width) {
  for (size_t x = 0; x < width; ++x) values[x] = round_to_half(values[x]);
}

AC_VECTOR_CLONES void gray_row(const float* __restrict alpha, uint8_t* __restrict out,
                               size_t width) {
  for (size_t x = 0; x < width; ++x) out[x] = static_cast<uint8_t>(mask_level_of(alpha[x]));
}

AC_VECTOR_CLONES void half_row(const float* __restrict in, uint16_t* __restrict out, size_t width) {
  for (size_t x = 0; x < width; ++x) out[x] = float_to_half(in[x]);
}

AC_VECTOR_CLONES void fraction_row(const float* __restrict in, uint16_t* __restrict out,
                                   size_t width) {
  for (size_t x = 0; x < width; ++x) out[x] = fraction16(in[x]);
}

// Everything one tail pass needs, built once per frame.
struct TailPass {
  // The coefficients, the rule and the frame are referenced, not copied, and must outlive the
  // pass.
  const Coefficients& c;
  const TailRule& rule;
  const VideoFrame& frame;
  // A and b have the same size but may follow different coordinate rules, so they get separate
  // taps.
  LinearTaps a_cols, a_rows, b_cols, b_rows;
  std::array<float, 256> table;

  TailPass(const Coefficients& coefficients, const TailRule& r, const VideoFrame& f)
      : c(coefficients), rule(r), frame(f), table(sample_table(r.half)) {
    const uint32_t width = f.width();
    const uint32_t height = f.height();
    // Sizes given, the runtime's scale is the ratio of the lengths in single precision.
    const float sx = static_cast<float>(width) / static_cast<float>(c.width);
    const float sy = static_cast<float>(height) / static_cast<float>(c.height);
    // Coefficients 480 wide under a frame 1920 wide give a scale of 4. The coefficients must have
    // passed check_coefficients, as an empty side would divide by zero above.
    a_cols = linear_taps(c.width, width, sx, r.a_coordinates);
    a_rows = linear_taps(c.height, height, sy, r.a_coordinates);
    b_cols = linear_taps(c.width, width, sx, r.b_coordinates);
    b_rows = linear_taps(c.height, height, sy, r.b_coordinates);
  }

  // Channels lie one after another, colours at 0 to 2 and the alpha at 3: with 10 rows of 20
  // values, channel 3 starts at value 600.
  const float* plane(const float* base, int channel) const {
    return base + static_cast<size_t>(channel) * c.height * c.width;
  }

  // Runs emit(y, values, channel) for rows [begin, end) of every channel in `channels`; false
  // when an alpha value was not finite.
  template <typename Emit>
  bool band(size_t begin, size_t end, std::initializer_list<int> channels, Emit emit) const {
    const size_t width = frame.width();
    // Caches and buffers are local to the call, so several threads can run bands of one pass at
    // the same time.
    std::vector<ExpandedRows> a_cache;
    std::vector<ExpandedRows> b_cache;
    for (int ch : channels) {
      a_cache.emplace_back(plane(c.a, ch), c.width, a_cols);
      b_cache.emplace_back(plane(c.b, ch), c.width, b_cols);
    }
    bool colours = false;
    for (int ch : channels) colours = colours || ch < 3;
    // Holds four rows: red, green, blue and the mean. A channel's number picks its guide, so the
    // alpha, channel 3, finds the mean at the same place whether or not the colours were filled
    // in.
    std::vector<float> guide(4 * width);
    std::vector<float> values(width);
    bool finite = true;
    for (size_t y = begin; y < end; ++y) {
      const uint8_t* px = frame.data().data() + y * frame.bytes_per_row();
      if (colours) {
        guide_row(px, width, table.data(), guide.data(), guide.data() + width,
                  guide.data() + 2 * width, guide.data() + 3 * width);
      } else {
        mean_row(px, width, table.data(), guide.data() + 3 * width);
      }
      size_t k = 0;
      for (int ch : channels) {
        ExpandedRows& ea = a_cache[k];
        ExpandedRows& eb = b_cache[k];
        ++k;
        const float* a1 = ea.row(a_rows.i1[y]);
        const float* a2 = ea.row(a_rows.i2[y]);
        const float* b1 = eb.row(b_rows.i1[y]);
        const float* b2 = eb.row(b_rows.i2[y]);
        const bool alpha = ch == 3;
        const ChannelRow r{a1,
                           a2,
                           b1,
                           b2,
                           a_rows.w2[y],
                           a_rows.w1[y],
                           b_rows.w2[y],
                           b_rows.w1[y],
                           guide.data() + static_cast<size_t>(ch) * width,
                           alpha ? rule.alpha_low : rule.foreground_low,
                           alpha ? rule.alpha_high : rule.foreground_high};
        const bool ok =
            alpha ? alpha_row(r, values.data(), width) : colour_row(r, values.data(), width);
        // Rounds after the clamp, so values handed on carry the precision that the half-precision
        // model's own output would have.
        if (rule.half) round_row_to_half(values.data(), width);
        // Only the alpha is checked, as the whole graph's output checks are.
        if (alpha) finite &= ok;
        // `values` is overwritten by the next channel, so `emit` has to use or copy the row before
        // it returns.
        emit(y, values.data(), ch);
      }
    }
    return finite;
  }
};

Status check_rows(const VideoFrame& frame) {
  // Checks all rows up front because band() computes its row pointers directly from the stride.
  for (uint32_t y = 0; y < frame.height(); ++y) AC_TRY(frame.pixel_offset(frame.width() - 1, y));
  return {};
}

Status check_coefficients(const Coefficients& c) {
  // The taps hold source indices in 32 bits; keeping both sides below 2^30 makes them fit.
  if (c.a == nullptr || c.b == nullptr || c.height == 0 || c.width == 0 ||
      c.height >= (uint64_t{1} << 30) || c.width >= (uint64_t{1} << 30)) {
    return fail("RVM refiner coefficients are empty");
  }
  return {};
}

Result<VideoFrame> mask_pass(const Coefficients& c, const TailRule& rule, const VideoFrame& frame) {
  AC_TRY(check_rows(frame));
  AC_TRY(check_coefficients(c));
  const uint32_t width = frame.width();
  const uint32_t height = frame.height();
  if (width >= (uint32_t{1} << 30)) return fail("mask row width overflowed");
  // Mask rows are packed without padding, one byte per pixel.
  const uint32_t stride = width;
  const auto size = checked_mul<size_t>(stride, height);
  if (!size) return fail("mask size overflowed");
  PixelBytes pixels(*size);  // every byte is written below
  const TailPass pass(c, rule, frame);
  // Bands can only clear this flag, so their order does not matter. Relaxed access is enough
  // because the flag passes on no other data and is read after the loop over the bands.
  std::atomic<bool> finite{true};
  for_each_row_band(height, kMinRowsPerBand, [&](size_t begin, size_t end) {
    const bool ok = pass.band(begin, end, {3}, [&](size_t y, const float* alpha, int) {
      gray_row(alpha, pixels.data() + y * stride, width);
    });
    if (!ok) finite.store(false, std::memory_order_relaxed);
  });
  // A single bad alpha value fails the whole frame, and the pixels already written are dropped
  // with it.
  if (!finite.load(std::memory_order_relaxed)) {
    return fail("RVM alpha output contained a non-finite value");
  }
  return VideoFrame::new_gray(width, height, stride, frame.timestamp(), std::move(pixels));
}

// Writes red, green, blue and alpha as four packed planes in one block, in the element type `kind`
// asks for.
Status cutout_pass(const Coefficients& c, const TailRule& rule, const VideoFrame& frame,
                   PlaneElement kind, PixelBytes& planes) {
  AC_TRY(check_rows(frame));
  AC_TRY(check_coefficients(c));
  const size_t plane = size_t{frame.width()} * frame.height();
  const size_t element = kind == PlaneElement::F32 ? sizeof(float) : sizeof(uint16_t);
  // A 1920 x 1080 frame has 2,073,600 pixels, so its four planes take 33,177,600 bytes as F32 and
  // half of that as F16 or U16.
  const auto bytes = checked_mul<size_t>(plane, 4 * element);
  if (!bytes) return fail("RVM cutout planes size overflowed");
  planes.resize(*bytes);
  uint8_t* out = planes.data();
  const size_t width = frame.width();
  const TailPass pass(c, rule, frame);
  std::atomic<bool> finite{true};
  for_each_row_band(frame.height(), kMinRowsPerBand, [&](size_t begin, size_t end) {
    const bool ok = pass.band(begin, end, {0, 1, 2, 3}, [&](size_t y, const float* v, int ch) {
      // The offset is counted in elements, then turned into bytes: in a 4 x 3 frame of 2-byte
      // elements, row 2 of channel 3 starts at (3 * 12 + 2 * 4) * 2 = 88.
      uint8_t* row = out + (static_cast<size_t>(ch) * plane + y * width) * element;
      if (kind == PlaneElement::U16) {
        fraction_row(v, reinterpret_cast<uint16_t*>(row), width);
      } else if (kind == PlaneElement::F16) {
        half_row(v, reinterpret_cast<uint16_t*>(row), width);
      } else {
        std::memcpy(row, v, width * sizeof(float));
      }
    });
    if (!ok) finite.store(false, std::memory_order_relaxed);
  });
  if (!finite.load(std::memory_order_relaxed)) {
    return fail("RVM alpha output contained a non-finite value");
  }
  return {};
}

}  // namespace

Status fill_head_image(const VideoFrame& frame, const HeadSize& size, ResizeCoordinates coordinates,
                       bool half_samples, std::vector<float>& image) {
  return head_image(frame, size, coordinates, half_samples, image);
}

Result<VideoFrame> tail_mask(const Coefficients& c, const TailRule& rule, const VideoFrame& frame) {
  return mask_pass(c, rule, frame);
}

// `planes` is resized and overwritten in place. After a non-finite alpha it already holds written
// rows, so its contents count only when the status is a success.
Status tail_cutout(const Coefficients& c, const TailRule& rule, const VideoFrame& frame,
                   PlaneElement element, PixelBytes& planes) {
  return cutout_pass(c, rule, frame, element, planes);
}

}  // namespace alphacut
