// The reader's colour conversion over the shapes real files have: every width from 2 to 66 and the
// common phone and web widths, even and odd heights, the usual sample formats, at the picture's own
// size and scaled. Each output pixel is checked against a plain YUV to RGB reference, every byte
// outside the pixels must be zero, and a pixel the scaler left unwritten would still hold the test
// build's marker (its alpha is not 255).
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

extern "C" {
#include <libavutil/frame.h>
#include <libavutil/pixdesc.h>
}

#include "base/large_blocks.h"
#include "platform/ffmpeg/ffmpeg_handles.h"
#include "platform/read/rgb_converter.h"

namespace alphacut::platform {
namespace {

// A triangle wave of the given half period: rises by one per step, then falls. Smooth enough that
// any interpolation of its samples stays within a level of the wave itself.
double wave(double position, double half_period) {
  const double phase = std::fmod(std::abs(position), 2 * half_period);
  return phase < half_period ? phase : 2 * half_period - phase;
}

// The picture's planes as functions of the position in luma pixels, in 8-bit levels.
double luma_at(double x, double y) {
  return 70 + wave(x, 64) + wave(y + 20, 64);
}
double cb_at(double x, double y) {
  return 60 + wave(x / 2 + y / 4, 128);
}
double cr_at(double x, double y) {
  return 190 - wave(y / 2 + x / 4 + 40, 128);
}

struct Format {
  AVPixelFormat pixels;
  bool full_range;
};

FrameHandle make_frame(const Format& format, int width, int height) {
  FrameHandle frame(av_frame_alloc());
  frame->format = format.pixels;
  frame->width = width;
  frame->height = height;
  EXPECT_GE(av_frame_get_buffer(frame.get(), 0), 0);
  const AVPixFmtDescriptor* desc = av_pix_fmt_desc_get(format.pixels);
  const int shift_x = desc->log2_chroma_w, shift_y = desc->log2_chroma_h;
  const bool wide = desc->comp[0].depth > 8;
  const double scale = wide ? 4 : 1;
  for (int plane = 0; plane < 3; ++plane) {
    const int w = plane == 0 ? width : AV_CEIL_RSHIFT(width, shift_x);
    const int h = plane == 0 ? height : AV_CEIL_RSHIFT(height, shift_y);
    for (int y = 0; y < h; ++y) {
      for (int x = 0; x < w; ++x) {
        // Chroma samples sit at the position of the first luma pixel they cover.
        const double lx = plane == 0 ? x : x << shift_x;
        const double ly = plane == 0 ? y : y << shift_y;
        double level = plane == 0 ? luma_at(lx, ly) : plane == 1 ? cb_at(lx, ly) : cr_at(lx, ly);
        if (format.full_range && plane == 0) level = (level - 16) * 255 / 219;
        const auto value = static_cast<int>(std::lround(level * scale));
        uint8_t* row = frame->data[plane] + ptrdiff_t{y} * frame->linesize[plane];
        if (wide) {
          reinterpret_cast<uint16_t*>(row)[x] = static_cast<uint16_t>(value);
        } else {
          row[x] = static_cast<uint8_t>(value);
        }
      }
    }
  }
  return frame;
}

struct Rgb {
  double r, g, b;
};

// BT.601 below 720 lines and BT.709 from there, as the converter treats untagged pictures.
Rgb reference(const Format& format, int source_height, double x, double y) {
  const bool bt709 = source_height >= 720;
  const double kr = bt709 ? 0.2126 : 0.299, kb = bt709 ? 0.0722 : 0.114, kg = 1 - kr - kb;
  double luma = luma_at(x, y);
  double cb = cb_at(x, y) - 128, cr = cr_at(x, y) - 128;
  if (format.full_range) {
    luma = (luma - 16) * 255 / 219;
  } else {
    luma = (luma - 16) * 255 / 219;
    cb *= 255.0 / 224;
    cr *= 255.0 / 224;
  }
  return {luma + 2 * (1 - kr) * cr,
          luma - 2 * kb * (1 - kb) / kg * cb - 2 * kr * (1 - kr) / kg * cr,
          luma + 2 * (1 - kb) * cb};
}

// Chroma siting and the scaler's filters move a level or two on these smooth planes; a wrong
// matrix, range or channel order moves tens.
constexpr double kTolerance = 6;

struct ConversionCase {
  const char* name;
  Format format;
  bool scaled;
};

void PrintTo(const ConversionCase& c, std::ostream* os) {
  *os << c.name << (c.scaled ? " scaled" : "");
}

std::vector<int> widths() {
  std::vector<int> all;
  for (int w = 2; w <= 66; ++w) all.push_back(w);
  for (int w : {360, 426, 568, 640, 854, 1080, 1366, 1920}) all.push_back(w);
  return all;
}

// Checks one converted picture; false after the first wrong byte (reported).
bool check_picture(const ConversionCase& c, int src_w, int src_h, const ConvertedPicture& out) {
  const RgbLayout& layout = out.layout;
  EXPECT_EQ(layout.stride % kLibraryLineAlign, 0u);
  EXPECT_EQ(out.bytes.size(), size_t{layout.stride} * layout.height + layout.trailing);
  EXPECT_GE(layout.trailing, kLibrarySpareBytes);
  const size_t row = size_t{layout.width} * 4;
  for (size_t y = 0; y < layout.height; ++y) {
    const uint8_t* line = out.bytes.data() + y * layout.stride;
    for (size_t x = 0; x < layout.width; ++x) {
      const uint8_t* px = line + x * 4;
      // The output pixel's centre on the source grid, as a half-pixel-centre scaler maps it.
      const double sx = std::clamp((x + 0.5) * src_w / layout.width - 0.5, 0.0, src_w - 1.0);
      const double sy = std::clamp((y + 0.5) * src_h / layout.height - 0.5, 0.0, src_h - 1.0);
      const Rgb want = reference(c.format, src_h, sx, sy);
      const double got[3] = {double(px[2]), double(px[1]), double(px[0])};
      const double expected[3] = {std::clamp(want.r, 0.0, 255.0), std::clamp(want.g, 0.0, 255.0),
                                  std::clamp(want.b, 0.0, 255.0)};
      bool near = px[3] == 255;
      for (int k = 0; k < 3; ++k) near = near && std::abs(got[k] - expected[k]) <= kTolerance;
      if (!near) {
        ADD_FAILURE() << "pixel (" << x << ", " << y << ") of " << layout.width << "x"
                      << layout.height << " is BGRA " << int(px[0]) << " " << int(px[1]) << " "
                      << int(px[2]) << " " << int(px[3]) << ", want about RGB " << expected[0]
                      << " " << expected[1] << " " << expected[2];
        return false;
      }
    }
    if (!std::all_of(line + row, line + layout.stride, [](uint8_t b) { return b == 0; })) {
      ADD_FAILURE() << "row " << y << " padding is not cleared";
      return false;
    }
  }
  const uint8_t* spare = out.bytes.data() + size_t{layout.stride} * layout.height;
  if (!std::all_of(spare, spare + layout.trailing, [](uint8_t b) { return b == 0; })) {
    ADD_FAILURE() << "spare bytes are not cleared";
    return false;
  }
  return true;
}

class RgbConversionTest : public ::testing::TestWithParam<ConversionCase> {};

TEST_P(RgbConversionTest, EveryPixelMatchesTheReferenceAtEveryShape) {
  ASSERT_TRUE(large_block_checks_enabled()) << "unwritten pixels would not show";
  silence_library_logging();
  const ConversionCase& c = GetParam();
  const AVPixFmtDescriptor* desc = av_pix_fmt_desc_get(c.format.pixels);
  RgbConverter converter;
  for (const int width : widths()) {
    // Odd heights where the format has whole chroma rows for them; few rows at the widest sizes.
    const int even = width > 66 ? 4 : 6;
    for (const int height : {even, even + 1}) {
      if (height % 2 != 0 && desc->log2_chroma_h > 0 && c.scaled) continue;
      const int out_w = c.scaled ? std::max(2, width * 3 / 4 / 2 * 2) : width;
      const int out_h = c.scaled ? std::max(2, height * 2 / 3) : height;
      SCOPED_TRACE(std::to_string(width) + "x" + std::to_string(height) + " to " +
                   std::to_string(out_w) + "x" + std::to_string(out_h));
      const FrameHandle frame = make_frame(c.format, width, height);
      ConvertedPicture out;
      ASSERT_EQ(converter.convert(*frame, out_w, out_h, &out), S_OK);
      if (!check_picture(c, width, height, out)) return;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Formats, RgbConversionTest,
    ::testing::Values(ConversionCase{"yuv420p", {AV_PIX_FMT_YUV420P, false}, false},
                      ConversionCase{"yuv420p", {AV_PIX_FMT_YUV420P, false}, true},
                      ConversionCase{"yuvj420p", {AV_PIX_FMT_YUVJ420P, true}, false},
                      ConversionCase{"yuvj420p", {AV_PIX_FMT_YUVJ420P, true}, true},
                      ConversionCase{"yuv422p", {AV_PIX_FMT_YUV422P, false}, false},
                      ConversionCase{"yuv422p", {AV_PIX_FMT_YUV422P, false}, true},
                      ConversionCase{"yuv444p", {AV_PIX_FMT_YUV444P, false}, false},
                      ConversionCase{"yuv444p", {AV_PIX_FMT_YUV444P, false}, true},
                      ConversionCase{"yuv420p10", {AV_PIX_FMT_YUV420P10LE, false}, false},
                      ConversionCase{"yuv420p10", {AV_PIX_FMT_YUV420P10LE, false}, true}),
    [](const auto& info) {
      return std::string(info.param.name) + (info.param.scaled ? "_scaled" : "_own_size");
    });

// Untagged pictures: BT.709 from 720 lines up, BT.601 below. Saturated chroma makes the two
// matrices tens of levels apart, so the reference's choice must be the converter's.
TEST(RgbConversionMatrix, UntaggedPicturesFollowTheirHeight) {
  const ConversionCase c{"yuv420p", {AV_PIX_FMT_YUV420P, false}, false};
  silence_library_logging();
  RgbConverter converter;
  for (const int height : {718, 720}) {
    SCOPED_TRACE(height);
    const FrameHandle frame = make_frame(c.format, 64, height);
    ConvertedPicture out;
    ASSERT_EQ(converter.convert(*frame, 64, height, &out), S_OK);
    EXPECT_TRUE(check_picture(c, 64, height, out));
  }
}

}  // namespace
}  // namespace alphacut::platform
