// The composite's background picture: decoded once from PNG or JPEG, scaled to cover a frame of
// any shape (aspect kept, centred, the overhang cut off) into R, G, B planes; a missing or damaged
// file is refused with the system's code. The pictures are made with ffmpeg at test time.
#include "platform/background_image.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "process_run.h"

namespace alphacut::platform {
namespace {

namespace fs = std::filesystem;

class BackgroundImageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("alphacut_background_" + std::to_string(::getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  // A picture made by ffmpeg from a lavfi source; its path.
  std::string make(const std::string& name, const std::string& source,
                   const std::vector<std::string>& extra = {}) {
    std::vector<std::string> argv = {"ffmpeg", "-nostdin", "-v",   "error",     "-y", "-f",
                                     "lavfi",  "-i",       source, "-frames:v", "1"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    argv.push_back((dir_ / name).string());
    const testing::Outcome o = testing::run_process(argv, dir_, dir_);
    EXPECT_EQ(o.exit_code, 0) << o.err;
    return (dir_ / name).string();
  }

  std::unique_ptr<BackgroundImage> read(const std::string& path, HRESULT want = S_OK) {
    std::unique_ptr<BackgroundImage> image;
    EXPECT_EQ(read_background_image(path, &image), want) << path;
    EXPECT_EQ(image != nullptr, want == S_OK) << path;
    return image;
  }

  fs::path dir_;
};

// Twice as wide as the frame and as tall: cover keeps the middle columns, unscaled.
TEST_F(BackgroundImageTest, WidePictureKeepsItsMiddleColumns) {
  const auto image =
      read(make("wide.png", "nullsrc=size=128x48,format=rgb24,geq=r='2*X':g='5*Y':b='255-2*X'"));
  ASSERT_TRUE(image);
  EXPECT_EQ(image->width(), 128u);
  EXPECT_EQ(image->height(), 48u);
  RgbPlanes planes;
  ASSERT_EQ(image->cover(64, 48, &planes), S_OK);
  ASSERT_EQ(planes.red.size(), 64u * 48u);
  for (uint32_t y = 0; y < 48; y += 7) {
    for (uint32_t x = 0; x < 64; x += 5) {
      const size_t i = size_t{y} * 64 + x;
      EXPECT_EQ(planes.red[i], 2 * (x + 32)) << x << "," << y;
      EXPECT_EQ(planes.green[i], 5 * y) << x << "," << y;
      EXPECT_EQ(planes.blue[i], 255 - 2 * (x + 32)) << x << "," << y;
    }
  }
}

struct CoverCase {
  const char* name;
  const char* source;  // a middle band of red over blue, sized so that cover keeps only the band
  uint32_t width, height;
};

// Tall and wide pictures over frames of other shapes, odd sizes among them, scaled up and down:
// only the middle band survives, in its own colour.
TEST_F(BackgroundImageTest, CoverCutsTheOverhangOfEveryShape) {
  const CoverCase cases[] = {
      // 48x128 over 64x48: scaled by 4/3, rows 46..82 kept; the band is rows 36..92.
      {"tall.png",
       "nullsrc=size=48x128,format=rgb24,geq=r='255*between(Y,36,92)':g=0:"
       "b='255*not(between(Y,36,92))'",
       64, 48},
      // 301x101 over 1366x768 (odd, scaled up about 7.6 times): columns 60..240 kept; the band
      // is 50..250.
      {"odd.png",
       "nullsrc=size=301x101,format=rgb24,geq=r='255*between(X,50,250)':g=0:"
       "b='255*not(between(X,50,250))'",
       1366, 768},
      // 1000x1000 over 33x17, scaled down: rows 242..757 kept; the band is 200..800.
      {"square.png",
       "nullsrc=size=1000x1000,format=rgb24,geq=r='255*between(Y,200,800)':g=0:"
       "b='255*not(between(Y,200,800))'",
       33, 17},
  };
  for (const CoverCase& c : cases) {
    const auto image = read(make(c.name, c.source));
    ASSERT_TRUE(image) << c.name;
    RgbPlanes planes;
    ASSERT_EQ(image->cover(c.width, c.height, &planes), S_OK) << c.name;
    ASSERT_EQ(planes.width, c.width);
    ASSERT_EQ(planes.height, c.height);
    size_t off = 0;
    for (size_t i = 0; i < planes.red.size(); ++i) {
      if (planes.red[i] < 250 || planes.blue[i] > 5 || planes.green[i] > 5) ++off;
    }
    EXPECT_EQ(off, 0u) << c.name;
  }
}

// A JPEG is full-range BT.601 Y'CbCr: a flat colour comes back within its coding loss. A PNG with
// an alpha channel gives its colour.
TEST_F(BackgroundImageTest, JpegAndPngWithAlphaGiveTheirColours) {
  const auto jpeg = read(make("flat.jpg", "color=c=0x3366CC:size=640x480", {"-q:v", "2"}));
  const auto rgba = read(make("alpha.png", "color=c=0x3366CC@0.5:size=20x20,format=rgba"));
  for (const BackgroundImage* image : {jpeg.get(), rgba.get()}) {
    ASSERT_TRUE(image);
    RgbPlanes planes;
    ASSERT_EQ(image->cover(64, 48, &planes), S_OK);
    EXPECT_NEAR(planes.red[1000], 0x33, 3);
    EXPECT_NEAR(planes.green[1000], 0x66, 3);
    EXPECT_NEAR(planes.blue[1000], 0xCC, 3);
  }
}

TEST_F(BackgroundImageTest, MissingDamagedAndEmptyAreRefused) {
  read((dir_ / "missing.png").string(), HRESULT_FILE_NOT_FOUND);
  {
    std::ofstream damaged(dir_ / "damaged.png");
    damaged << "\x89PNG\r\n\x1a\n not really";
  }
  read((dir_ / "damaged.png").string(), MF_E_INVALID_FILE_FORMAT);
  std::ofstream(dir_ / "empty.jpg").close();
  read((dir_ / "empty.jpg").string(), MF_E_INVALID_FILE_FORMAT);
  const auto image = read(make("small.png", "color=c=red:size=4x4"));
  ASSERT_TRUE(image);
  RgbPlanes planes;
  EXPECT_EQ(image->cover(0, 48, &planes), E_INVALIDARG);
  EXPECT_EQ(image->cover(64, 0, &planes), E_INVALIDARG);
}

}  // namespace
}  // namespace alphacut::platform
