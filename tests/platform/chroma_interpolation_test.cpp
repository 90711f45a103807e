// The reader's colour conversion against a plain reading of the picture: chroma read bilinearly at
// every pixel's centre from where the stream says its samples sit, the stream's own matrix and
// range. The chroma planes are noise, so chroma repeated over pairs of pixels, a sample position
// off by half a pixel, a wrong matrix or a wrong range all land tens of levels away.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

extern "C" {
#include <libavutil/frame.h>
#include <libavutil/pixdesc.h>
}

#include "platform/ffmpeg/ffmpeg_handles.h"
#include "platform/read/rgb_converter.h"

namespace alphacut::platform {
namespace {

struct Siting {
  AVChromaLocation location;
  double x, y;  // the first chroma sample's position, in luma pixels
};
constexpr Siting kLeft{AVCHROMA_LOC_LEFT, 0, 0.5};
constexpr Siting kCentre{AVCHROMA_LOC_CENTER, 0.5, 0.5};
constexpr Siting kTopLeft{AVCHROMA_LOC_TOPLEFT, 0, 0};
constexpr Siting kUntagged{AVCHROMA_LOC_UNSPECIFIED, 0, 0.5};  // read as left

struct Matrix {
  AVColorSpace space;
  double kr, kb;
};
constexpr Matrix kBt601{AVCOL_SPC_SMPTE170M, 0.299, 0.114};
constexpr Matrix kBt709{AVCOL_SPC_BT709, 0.2126, 0.0722};
constexpr Matrix kBt2020{AVCOL_SPC_BT2020_NCL, 0.2627, 0.0593};

struct ChromaCase {
  const char* name;
  AVPixelFormat format;
  Siting siting;
  Matrix matrix;
  AVColorRange range;
  double tolerance;  // levels; the own routine is exact but for its 20-bit coefficients
};

void PrintTo(const ChromaCase& c, std::ostream* os) {
  *os << c.name;
}

// Samples of one component, row by row, as stored.
struct Plane {
  int width = 0, height = 0;
  std::vector<int> samples;
  int at(int x, int y) const {
    return samples[size_t(std::clamp(y, 0, height - 1)) * width + std::clamp(x, 0, width - 1)];
  }
};

uint32_t next_random(uint32_t* state) {
  *state = *state * 1664525u + 1013904223u;
  return *state >> 8;
}

// Luma in a gentle ramp, chroma as noise over the whole legal range.
struct Picture {
  FrameHandle frame;
  Plane planes[3];
};

Picture make_picture(const ChromaCase& c, int width, int height) {
  Picture picture;
  picture.frame.reset(av_frame_alloc());
  AVFrame& frame = *picture.frame;
  frame.format = c.format;
  frame.width = width;
  frame.height = height;
  frame.chroma_location = c.siting.location;
  frame.colorspace = c.matrix.space;
  frame.color_range = c.range;
  EXPECT_GE(av_frame_get_buffer(&frame, 0), 0);
  // av_write_image_line ORs the samples into what is there.
  for (AVBufferRef* buffer : frame.buf) {
    if (buffer != nullptr) std::memset(buffer->data, 0, buffer->size);
  }
  const AVPixFmtDescriptor* desc = av_pix_fmt_desc_get(c.format);
  const int levels = 1 << (desc->comp[0].depth - 8);
  uint32_t state = 12345;
  const int components = desc->nb_components >= 3 ? 3 : 1;
  for (int i = 0; i < components; ++i) {
    Plane& plane = picture.planes[i];
    plane.width = i == 0 ? width : AV_CEIL_RSHIFT(width, desc->log2_chroma_w);
    plane.height = i == 0 ? height : AV_CEIL_RSHIFT(height, desc->log2_chroma_h);
    for (int y = 0; y < plane.height; ++y) {
      std::vector<uint16_t> line(size_t(plane.width));
      for (int x = 0; x < plane.width; ++x) {
        const int level = i == 0 ? 40 + (x * 7 + y * 5) % 170 : 16 + int(next_random(&state) % 225);
        line[size_t(x)] = static_cast<uint16_t>(level * levels + int(next_random(&state) % levels));
        plane.samples.push_back(line[size_t(x)]);
      }
      av_write_image_line(line.data(), frame.data, frame.linesize, desc, 0, y, i, plane.width);
    }
  }
  return picture;
}

// A chroma plane read bilinearly at the centre of luma pixel (x, y), edges repeated.
double chroma_at(const Plane& plane, const AVPixFmtDescriptor& desc, const Siting& siting, int x,
                 int y) {
  const double px = desc.log2_chroma_w ? (x - siting.x) / 2 : x;
  const double py = desc.log2_chroma_h ? (y - siting.y) / 2 : y;
  const int x0 = int(std::floor(px)), y0 = int(std::floor(py));
  const double fx = px - x0, fy = py - y0;
  const double top = plane.at(x0, y0) * (1 - fx) + plane.at(x0 + 1, y0) * fx;
  const double bottom = plane.at(x0, y0 + 1) * (1 - fx) + plane.at(x0 + 1, y0 + 1) * fx;
  return top * (1 - fy) + bottom * fy;
}

// The expected R, G, B levels of pixel (x, y), unrounded.
void expected_rgb(const ChromaCase& c, const Picture& p, int x, int y, double rgb[3]) {
  const AVPixFmtDescriptor& desc = *av_pix_fmt_desc_get(c.format);
  const int depth = desc.comp[0].depth;
  const double levels = std::ldexp(1.0, depth - 8), top = std::ldexp(1.0, depth) - 1;
  const bool full = c.range == AVCOL_RANGE_JPEG ||
                    (c.range == AVCOL_RANGE_UNSPECIFIED && c.format == AV_PIX_FMT_YUVJ420P);
  const double luma = p.planes[0].at(x, y);
  const double yn = full ? luma / top : (luma - 16 * levels) / (219 * levels);
  double pb = 0, pr = 0;
  if (p.planes[1].width > 0) {
    const double zero = 128 * levels, scale = full ? top : 224 * levels;
    pb = (chroma_at(p.planes[1], desc, c.siting, x, y) - zero) / scale;
    pr = (chroma_at(p.planes[2], desc, c.siting, x, y) - zero) / scale;
  }
  const double kr = c.matrix.kr, kb = c.matrix.kb, kg = 1 - kr - kb;
  rgb[0] = 255 * (yn + 2 * (1 - kr) * pr);
  rgb[1] = 255 * (yn - 2 * kb * (1 - kb) / kg * pb - 2 * kr * (1 - kr) / kg * pr);
  rgb[2] = 255 * (yn + 2 * (1 - kb) * pb);
}

// Checks every pixel; stops at the first one out of tolerance.
void expect_bilinear_reading(const ChromaCase& c, const Picture& p, const ConvertedPicture& out) {
  for (int y = 0; y < int(out.layout.height); ++y) {
    for (int x = 0; x < int(out.layout.width); ++x) {
      double want[3];
      expected_rgb(c, p, x, y, want);
      const uint8_t* px = out.bytes.data() + size_t(y) * out.layout.stride + size_t(x) * 4;
      const int got[3] = {px[2], px[1], px[0]};
      for (int k = 0; k < 3; ++k) {
        const double expected = std::clamp(want[k], 0.0, 255.0);
        if (std::abs(got[k] - expected) > c.tolerance || px[3] != 255) {
          FAIL() << "pixel (" << x << ", " << y << ") channel "
                 << "RGB"[k] << " is " << got[k] << " (alpha " << int(px[3]) << "), want "
                 << expected;
        }
      }
    }
  }
}

class ChromaInterpolationTest : public ::testing::TestWithParam<ChromaCase> {};

// Each size twice through one converter: the second conversion must give the same bytes.
TEST_P(ChromaInterpolationTest, PixelsFollowTheBilinearReadingAtTheStreamsSiting) {
  silence_library_logging();
  const ChromaCase& c = GetParam();
  RgbConverter converter;
  for (const auto& [width, height] : {std::pair{16, 16}, {15, 9}, {17, 6}, {2, 2}, {66, 5}}) {
    SCOPED_TRACE(std::to_string(width) + "x" + std::to_string(height));
    const Picture picture = make_picture(c, width, height);
    ConvertedPicture first, second;
    ASSERT_EQ(converter.convert(*picture.frame, width, height, &first), S_OK);
    ASSERT_EQ(converter.convert(*picture.frame, width, height, &second), S_OK);
    EXPECT_TRUE(first.bytes == second.bytes);
    expect_bilinear_reading(c, picture, first);
  }
}

constexpr AVColorRange kTv = AVCOL_RANGE_MPEG, kPc = AVCOL_RANGE_JPEG;
constexpr AVColorRange kNoRange = AVCOL_RANGE_UNSPECIFIED;

INSTANTIATE_TEST_SUITE_P(
    Formats, ChromaInterpolationTest,
    ::testing::Values(
        ChromaCase{"yuv420p_left", AV_PIX_FMT_YUV420P, kLeft, kBt709, kTv, 1},
        ChromaCase{"yuv420p_centre", AV_PIX_FMT_YUV420P, kCentre, kBt709, kTv, 1},
        ChromaCase{"yuv420p_topleft", AV_PIX_FMT_YUV420P, kTopLeft, kBt601, kTv, 1},
        ChromaCase{"yuv420p_untagged", AV_PIX_FMT_YUV420P, kUntagged, kBt601, kTv, 1},
        ChromaCase{"yuvj420p_bt709", AV_PIX_FMT_YUVJ420P, kLeft, kBt709, kNoRange, 1},
        ChromaCase{"yuvj420p_bt2020", AV_PIX_FMT_YUVJ420P, kCentre, kBt2020, kPc, 1},
        ChromaCase{"yuv422p_left", AV_PIX_FMT_YUV422P, kLeft, kBt709, kTv, 1},
        ChromaCase{"yuv422p_centre", AV_PIX_FMT_YUV422P, kCentre, kBt601, kPc, 1},
        ChromaCase{"yuv444p", AV_PIX_FMT_YUV444P, kLeft, kBt2020, kTv, 1},
        ChromaCase{"nv12_left", AV_PIX_FMT_NV12, kLeft, kBt709, kTv, 1},
        ChromaCase{"nv21_centre", AV_PIX_FMT_NV21, kCentre, kBt601, kTv, 1},
        ChromaCase{"yuyv422", AV_PIX_FMT_YUYV422, kCentre, kBt709, kTv, 1},
        ChromaCase{"yuv420p10_left", AV_PIX_FMT_YUV420P10LE, kLeft, kBt2020, kTv, 1},
        ChromaCase{"yuv420p10_centre", AV_PIX_FMT_YUV420P10LE, kCentre, kBt709, kPc, 1},
        ChromaCase{"yuv422p10", AV_PIX_FMT_YUV422P10LE, kLeft, kBt709, kTv, 1},
        ChromaCase{"yuv444p12", AV_PIX_FMT_YUV444P12LE, kLeft, kBt709, kTv, 1},
        ChromaCase{"p010_left", AV_PIX_FMT_P010LE, kLeft, kBt2020, kTv, 1},
        ChromaCase{"gray_tv", AV_PIX_FMT_GRAY8, kLeft, kBt601, kTv, 1},
        ChromaCase{"gray_untagged", AV_PIX_FMT_GRAY8, kLeft, kBt709, kNoRange, 1},
        ChromaCase{"gray_pc", AV_PIX_FMT_GRAY8, kLeft, kBt601, kPc, 1},
        ChromaCase{"gray10_tv", AV_PIX_FMT_GRAY10LE, kLeft, kBt601, kTv, 1},
        // Formats the scaler first copies into one the own routine reads (deeper than 12 bits,
        // big-endian): the copy keeps the chroma samples as they are.
        ChromaCase{"yuv420p16_left", AV_PIX_FMT_YUV420P16LE, kLeft, kBt709, kTv, 1},
        ChromaCase{"yuv422p16_centre", AV_PIX_FMT_YUV422P16LE, kCentre, kBt601, kTv, 1},
        ChromaCase{"yuv420p10be", AV_PIX_FMT_YUV420P10BE, kCentre, kBt709, kPc, 1},
        ChromaCase{"gray16_tv", AV_PIX_FMT_GRAY16LE, kLeft, kBt601, kTv, 1},
        ChromaCase{"gray16_pc", AV_PIX_FMT_GRAY16LE, kLeft, kBt601, kPc, 1},
        ChromaCase{"yuv444p16_pc", AV_PIX_FMT_YUV444P16LE, kLeft, kBt709, kPc, 1}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace alphacut::platform

namespace alphacut::platform {
namespace {

struct FlatCase {
  const char* name;
  ChromaCase format;
  int luma, cb, cr;  // 8-bit levels, scaled up for deeper formats
};

void PrintTo(const FlatCase& c, std::ostream* os) {
  *os << c.name;
}

class ScaledColourTest : public ::testing::TestWithParam<FlatCase> {};

// Pictures scaled on the way take the scaler; a flat picture must keep the colour its tags give it.
TEST_P(ScaledColourTest, FlatPictureKeepsItsTaggedColour) {
  silence_library_logging();
  const FlatCase& c = GetParam();
  FrameHandle frame(av_frame_alloc());
  frame->format = c.format.format;
  frame->width = 32;
  frame->height = 24;
  frame->colorspace = c.format.matrix.space;
  frame->color_range = c.format.range;
  ASSERT_GE(av_frame_get_buffer(frame.get(), 0), 0);
  const AVPixFmtDescriptor* desc = av_pix_fmt_desc_get(c.format.format);
  const int levels = 1 << (desc->comp[0].depth - 8);
  const int values[3] = {c.luma * levels, c.cb * levels, c.cr * levels};
  for (AVBufferRef* buffer : frame->buf) {
    if (buffer != nullptr) std::memset(buffer->data, 0, buffer->size);
  }
  Picture flat;
  for (int i = 0; i < (desc->nb_components >= 3 ? 3 : 1); ++i) {
    Plane& plane = flat.planes[i];
    plane.width = i == 0 ? 32 : AV_CEIL_RSHIFT(32, desc->log2_chroma_w);
    plane.height = i == 0 ? 24 : AV_CEIL_RSHIFT(24, desc->log2_chroma_h);
    plane.samples.assign(size_t(plane.width) * plane.height, values[i]);
    const std::vector<uint16_t> line(size_t(plane.width), uint16_t(values[i]));
    for (int y = 0; y < plane.height; ++y) {
      av_write_image_line(line.data(), frame->data, frame->linesize, desc, 0, y, i, plane.width);
    }
  }
  RgbConverter converter;
  ConvertedPicture out;
  ASSERT_EQ(converter.convert(*frame, 16, 12, &out), S_OK);
  expect_bilinear_reading(c.format, flat, out);
}

constexpr Siting kAny = kLeft;

INSTANTIATE_TEST_SUITE_P(
    Flat, ScaledColourTest,
    ::testing::Values(
        FlatCase{"gray_tv_black", {"", AV_PIX_FMT_GRAY8, kAny, kBt601, kTv, 2}, 16, 0, 0},
        FlatCase{"gray_tv_white", {"", AV_PIX_FMT_GRAY8, kAny, kBt601, kTv, 2}, 235, 0, 0},
        FlatCase{"gray_pc_dark", {"", AV_PIX_FMT_GRAY8, kAny, kBt601, kPc, 2}, 16, 0, 0},
        FlatCase{"gray10_tv", {"", AV_PIX_FMT_GRAY10LE, kAny, kBt601, kTv, 2}, 60, 0, 0},
        FlatCase{
            "yuvj420p_bt709", {"", AV_PIX_FMT_YUVJ420P, kAny, kBt709, kNoRange, 2}, 120, 70, 190},
        FlatCase{"yuv420p_bt2020", {"", AV_PIX_FMT_YUV420P, kAny, kBt2020, kTv, 2}, 120, 190, 70},
        FlatCase{
            "yuv422p10_bt709", {"", AV_PIX_FMT_YUV422P10LE, kAny, kBt709, kTv, 2}, 90, 60, 200}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace alphacut::platform
