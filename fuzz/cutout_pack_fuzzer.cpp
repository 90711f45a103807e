// Packs cutout frames of drawn shapes into both picture layouts with drawn line sizes, or blends
// them over a drawn background into a composite's 4:2:0 picture: the model's planes at any size
// (scaled to the frame), any float or half values (NaN and infinities too), the frame's width and
// height odd or even. Every sample must land inside its row, every code in its range, and the
// padding after each row and after each plane (and a composite's unused alpha plane) must stay as
// it was.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "encoder/composite_pack.h"
#include "encoder/cutout_pack.h"
#include "fuzz_support.h"

namespace {

using alphacut::CutoutLayout;
using Input = alphacut::fuzz::FuzzInput;

constexpr uint32_t kMaxSide = 96;
constexpr uint64_t kMaxModelSide = 40;
constexpr uint8_t kUntouched = 0xA5;
constexpr size_t kTail = 64;

void check(bool condition, const char* what) {
  alphacut::fuzz::require(condition, "cutout packing broke its contract", what);
}

struct Plane {
  std::vector<uint8_t> bytes;
  size_t row_bytes = 0;
  size_t line_size = 0;
  uint32_t rows = 0;
};

// Reads one sample of `plane` (row y, sample x) in the layout's width.
int sample(const Plane& plane, bool ten_bit, uint32_t y, size_t x) {
  const uint8_t* row = plane.bytes.data() + y * plane.line_size;
  if (!ten_bit) return row[x];
  return row[2 * x] | row[2 * x + 1] << 8;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Input in(data, size);
  const uint8_t shape = in.take<uint8_t>();
  const bool composite = shape & 4;  // 8-bit 4:2:0, no alpha plane written
  const bool ten_bit = (shape & 1) && !composite;
  const bool half = shape & 2;
  const CutoutLayout layout = ten_bit ? CutoutLayout::Yuva444P10 : CutoutLayout::Yuva420P;
  const uint32_t width = 1 + in.take<uint8_t>() % kMaxSide;
  const uint32_t height = 1 + in.take<uint8_t>() % kMaxSide;
  const uint64_t model_width = 1 + in.take<uint8_t>() % kMaxModelSide;
  const uint64_t model_height = 1 + in.take<uint8_t>() % kMaxModelSide;
  const size_t element = half ? 2 : 4;
  std::vector<uint8_t> fgr(3 * model_width * model_height * element);
  std::vector<uint8_t> pha(model_width * model_height * element);
  const auto element_kind = half ? alphacut::PlaneElement::F16 : alphacut::PlaneElement::F32;
  const alphacut::CutoutFrame frame{width,
                                    height,
                                    alphacut::MediaTimestamp::create(0, 30).value(),
                                    {fgr.data(), element_kind, 3, model_height, model_width},
                                    {pha.data(), element_kind, 1, model_height, model_width},
                                    nullptr};
  // Line sizes: exactly the row, or the row plus drawn padding.
  uint8_t paddings[4];
  for (uint8_t& padding : paddings) padding = in.take<uint8_t>() % 70;
  in.fill(fgr);
  in.fill(pha);
  check(alphacut::check_cutout_frame(frame).has_value(), "a well-formed frame was refused");

  Plane planes[4];
  alphacut::PlaneTarget target{};
  const size_t bytes_per_sample = ten_bit ? 2 : 1;
  for (int p = 0; p < 4; ++p) {
    const bool chroma = p == 1 || p == 2;
    const bool halved = chroma && !ten_bit;
    Plane& plane = planes[p];
    plane.rows = halved ? (frame.height + 1) / 2 : frame.height;
    plane.row_bytes = (halved ? (frame.width + 1) / 2 : frame.width) * bytes_per_sample;
    // The 10-bit layout's lines hold whole 16-bit words (its contract, and FFmpeg's frames).
    plane.line_size = plane.row_bytes + (ten_bit ? paddings[p] & ~1u : paddings[p]);
    plane.bytes.assign(plane.line_size * plane.rows + kTail, kUntouched);
    target.data[p] = plane.bytes.data();
    target.line_size[p] = static_cast<ptrdiff_t>(plane.line_size);
  }
  if (composite) {
    // A plain colour is one row that every line repeats; a picture has a row per line.
    const bool one_row = shape & 8;
    alphacut::CompositeBackdrop backdrop{width, height, one_row, {}, {}, {}};
    for (auto* plane : {&backdrop.red, &backdrop.green, &backdrop.blue}) {
      plane->resize(size_t{width} * (one_row ? 1 : height));
      in.fill(*plane);
    }
    alphacut::pack_composite(frame, backdrop, target);
  } else {
    alphacut::pack_cutout(frame, layout, target);
  }

  const int low[4] = {ten_bit ? 64 : 16, ten_bit ? 64 : 16, ten_bit ? 64 : 16, 0};
  const int high[4] = {ten_bit ? 940 : 235, ten_bit ? 960 : 240, ten_bit ? 960 : 240,
                       ten_bit ? 1023 : 255};
  for (int p = 0; p < 4; ++p) {
    const Plane& plane = planes[p];
    for (uint32_t y = 0; y < plane.rows; ++y) {
      for (size_t x = 0; x < plane.row_bytes / bytes_per_sample; ++x) {
        const int value = sample(plane, ten_bit, y, x);
        if (composite && p == 3) {
          check(value == kUntouched, "a composite wrote an alpha plane");
        } else {
          check(value >= low[p] && value <= high[p], "code out of range");
        }
      }
      const uint8_t* row = plane.bytes.data() + y * plane.line_size;
      for (size_t b = plane.row_bytes; b < plane.line_size; ++b) {
        check(row[b] == kUntouched, "padding after a row written");
      }
    }
    for (size_t b = plane.line_size * plane.rows; b < plane.bytes.size(); ++b) {
      check(plane.bytes[b] == kUntouched, "bytes after a plane written");
    }
  }
  return 0;
}
