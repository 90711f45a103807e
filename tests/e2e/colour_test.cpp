// Colour fidelity of whole runs: every picture format and matrix tag a camera, phone or editor
// writes, each clip run twice. The two masks must be the same bytes, and the mean model's mask must
// follow the picture as read with the stream's own tags: the decoded samples (read back with
// ffmpeg, no conversion), chroma read bilinearly, the tagged matrix and range.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "e2e_support.h"

namespace alphacut::e2e {
namespace {

enum class Layout { Yuv420, Yuv422, Yuv444, Gray, Gbr };

struct Matrix {
  double kr, kb;
};
constexpr Matrix kBt601{0.299, 0.114}, kBt709{0.2126, 0.0722}, kBt2020{0.2627, 0.0593};

struct ColourCase {
  std::string clip;  // colour_{clip}.mp4
  std::string pix_fmt;
  Layout layout;
  int depth;
  Matrix matrix;
  bool full_range;
  int width = 64, height = 48;
};

void PrintTo(const ColourCase& c, std::ostream* os) {
  *os << c.clip;
}

// The clip's decoded pictures: one vector of samples per plane per frame.
using Planes = std::vector<std::vector<int>>;

std::vector<Planes> decoded_pictures(const ColourCase& c, const fs::path& scratch) {
  const fs::path raw = scratch / "picture.raw";
  const Outcome o = run_process(
      {"ffmpeg", "-nostdin", "-v", "error", "-y", "-i", clip("colour_" + c.clip + ".mp4").string(),
       "-f", "rawvideo", "-pix_fmt", c.pix_fmt, raw.string()},
      scratch, scratch);
  if (o.exit_code != 0) return {};
  const std::string bytes = read_file(raw);
  const size_t luma = size_t(c.width) * c.height;
  const size_t chroma = c.layout == Layout::Yuv420   ? luma / 4
                        : c.layout == Layout::Yuv422 ? luma / 2
                        : c.layout == Layout::Gray   ? 0
                                                     : luma;
  const size_t sizes[3] = {luma, chroma, chroma};
  const size_t sample = c.depth > 8 ? 2 : 1;
  std::vector<Planes> pictures;
  size_t at = 0;
  while (at < bytes.size()) {
    Planes planes;
    for (const size_t n : sizes) {
      if (at + n * sample > bytes.size()) return pictures;
      std::vector<int> plane(n);
      for (size_t i = 0; i < n; ++i, at += sample) {
        const auto* p = reinterpret_cast<const unsigned char*>(bytes.data() + at);
        plane[i] = sample == 2 ? p[0] | p[1] << 8 : p[0];
      }
      planes.push_back(std::move(plane));
    }
    pictures.push_back(std::move(planes));
  }
  return pictures;
}

// Chroma at luma pixel (x, y), read bilinearly from samples sited level with the first luma column
// and (4:2:0) half-way between rows, the position these streams declare.
double chroma_at(const ColourCase& c, const std::vector<int>& plane, int x, int y) {
  const bool half_x = c.layout != Layout::Yuv444, half_y = c.layout == Layout::Yuv420;
  const int w = half_x ? c.width / 2 : c.width, h = half_y ? c.height / 2 : c.height;
  const double px = half_x ? x / 2.0 : x, py = half_y ? (y - 0.5) / 2 : y;
  const int x0 = int(std::floor(px)), y0 = int(std::floor(py));
  const double fx = px - x0, fy = py - y0;
  const auto at = [&](int i, int j) {
    return double(plane[size_t(std::clamp(j, 0, h - 1)) * w + std::clamp(i, 0, w - 1)]);
  };
  const double top = at(x0, y0) * (1 - fx) + at(x0 + 1, y0) * fx;
  return (top * (1 - fy) + (at(x0, y0 + 1) * (1 - fx) + at(x0 + 1, y0 + 1) * fx) * fy);
}

int byte_of(double level) {
  return int(std::floor(std::clamp(level, 0.0, 255.0) + 0.5));
}

// The mean model's mask level for pixel (x, y): the rounded mean of the pixel's R, G and B bytes.
int expected_mask(const ColourCase& c, const Planes& p, int x, int y) {
  const size_t i = size_t(y) * c.width + x;
  int rgb[3];
  if (c.layout == Layout::Gbr) {
    rgb[0] = p[2][i], rgb[1] = p[0][i], rgb[2] = p[1][i];
  } else {
    const double levels = std::ldexp(1.0, c.depth - 8), top = std::ldexp(1.0, c.depth) - 1;
    const double yn = c.full_range ? p[0][i] / top : (p[0][i] - 16 * levels) / (219 * levels);
    double pb = 0, pr = 0;
    if (c.layout != Layout::Gray) {
      const double zero = 128 * levels, scale = c.full_range ? top : 224 * levels;
      pb = (chroma_at(c, p[1], x, y) - zero) / scale;
      pr = (chroma_at(c, p[2], x, y) - zero) / scale;
    }
    const double kr = c.matrix.kr, kb = c.matrix.kb, kg = 1 - kr - kb;
    rgb[0] = byte_of(255 * (yn + 2 * (1 - kr) * pr));
    rgb[1] = byte_of(255 * (yn - 2 * kb * (1 - kb) / kg * pb - 2 * kr * (1 - kr) / kg * pr));
    rgb[2] = byte_of(255 * (yn + 2 * (1 - kb) * pb));
  }
  return (rgb[0] + rgb[1] + rgb[2] + 1) / 3;
}

class ColourTest : public RunTest, public ::testing::WithParamInterface<ColourCase> {};

// The mask's lossy coding and the rounding on the way move single pixels by a level (a mean error
// below 0.1 on these clips); a wrong matrix or range moves whole areas by several, and chroma
// repeated over pairs of pixels moves the mean error to about 1.
constexpr double kMeanTolerance = 0.5;
constexpr int kPixelTolerance = 3;

TEST_P(ColourTest, TwoRunsGiveTheSameMaskThatFollowsThePicture) {
  const ColourCase& c = GetParam();
  const std::string model_path = model("mean.onnx").string();
  const std::string input = clip("colour_" + c.clip + ".mp4").string();
  const Outcome first = run({input, "first.mp4", "--model-path", model_path});
  ASSERT_EQ(first.exit_code, 0) << first.err;
  const Outcome second = run({input, "second.mp4", "--model-path", model_path});
  ASSERT_EQ(second.exit_code, 0) << second.err;
  EXPECT_TRUE(read_file(dir_ / "first.mp4") == read_file(dir_ / "second.mp4"))
      << "two runs over the same clip wrote different masks";

  const std::vector<Planes> pictures = decoded_pictures(c, scratch_);
  const auto masks = luma_planes(dir_ / "first.mp4", c.width, c.height, scratch_);
  ASSERT_EQ(pictures.size(), 6u);
  ASSERT_EQ(masks.size(), pictures.size());
  for (size_t k = 0; k < masks.size(); ++k) {
    double total = 0;
    int worst = 0;
    for (int y = 0; y < c.height; ++y) {
      for (int x = 0; x < c.width; ++x) {
        const int want = luma_of_mask(expected_mask(c, pictures[k], x, y));
        const int error = std::abs(masks[k][size_t(y) * c.width + x] - want);
        total += error;
        worst = std::max(worst, error);
      }
    }
    const double mean = total / (c.width * c.height);
    EXPECT_LE(mean, kMeanTolerance) << "frame " << k << ": mean error " << mean;
    EXPECT_LE(worst, kPixelTolerance) << "frame " << k << ": worst error " << worst;
  }
}

std::vector<ColourCase> colour_cases() {
  struct Format {
    const char* name;
    Layout layout;
    int depth;
    bool full;
  };
  const Format formats[] = {
      {"yuv420p", Layout::Yuv420, 8, false},     {"yuvj420p", Layout::Yuv420, 8, true},
      {"yuv422p", Layout::Yuv422, 8, false},     {"yuvj422p", Layout::Yuv422, 8, true},
      {"yuv444p", Layout::Yuv444, 8, false},     {"yuvj444p", Layout::Yuv444, 8, true},
      {"yuv420p10le", Layout::Yuv420, 10, false}};
  const std::pair<const char*, Matrix> matrices[] = {
      {"bt601", kBt601}, {"bt709", kBt709}, {"bt2020", kBt2020}, {"untagged_bt601", kBt601}};
  std::vector<ColourCase> cases;
  for (const Format& f : formats) {
    for (const auto& [tag, matrix] : matrices) {
      cases.push_back({std::string(f.name) + "_" + tag, f.name, f.layout, f.depth, matrix, f.full});
    }
  }
  // From 720 lines up an untagged stream is BT.709.
  for (const Format& f : {formats[0], formats[1], formats[6]}) {
    cases.push_back({std::string(f.name) + "_untagged_bt709", f.name, f.layout, f.depth, kBt709,
                     f.full, 16, 720});
  }
  cases.push_back({"gray_tv", "gray", Layout::Gray, 8, kBt601, false});
  cases.push_back({"gray_pc", "gray", Layout::Gray, 8, kBt601, true});
  cases.push_back({"gray_untagged", "gray", Layout::Gray, 8, kBt601, false});
  cases.push_back({"gray10le_tv", "gray10le", Layout::Gray, 10, kBt601, false});
  cases.push_back({"gray10le_pc", "gray10le", Layout::Gray, 10, kBt601, true});
  cases.push_back({"rgb", "gbrp", Layout::Gbr, 8, kBt601, true});
  return cases;
}

INSTANTIATE_TEST_SUITE_P(Formats, ColourTest, ::testing::ValuesIn(colour_cases()),
                         [](const auto& info) { return param_name(info.param.clip); });

}  // namespace
}  // namespace alphacut::e2e
