// The composite's background picture: decoded once from PNG or JPEG, turned upright by its EXIF
// orientation, scaled to cover a frame of any shape (aspect kept, centred, the overhang cut off)
// into R, G, B planes; a missing, damaged or oversized file, a directory or a pipe is refused with
// the system's code and cause. The pictures are made with ffmpeg at test time.
#include "platform/write/background_image.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "exif_fixture.h"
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

  std::unique_ptr<BackgroundImage> read(const std::string& path, HRESULT want = S_OK,
                                        BackgroundRefusal* refusal = nullptr) {
    std::unique_ptr<BackgroundImage> image;
    EXPECT_EQ(read_background_image(path, &image, refusal), want) << path;
    EXPECT_EQ(image != nullptr, want == S_OK) << path;
    return image;
  }

  std::string write(const std::string& name, const std::string& bytes) {
    std::ofstream(dir_ / name, std::ios::binary) << bytes;
    return (dir_ / name).string();
  }

  static std::string contents(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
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

enum class Corner : uint8_t { Red, Green, Blue, White };

// Which of the four colours a sample is nearest to.
Corner corner_colour(const RgbPlanes& planes, uint32_t x, uint32_t y) {
  const size_t i = size_t{y} * planes.width + x;
  const bool r = planes.red[i] > 128, g = planes.green[i] > 128, b = planes.blue[i] > 128;
  if (r && g && b) return Corner::White;
  if (g) return Corner::Green;
  return b ? Corner::Blue : Corner::Red;
}

struct OrientationCase {
  uint32_t value;
  Corner top_left, top_right, bottom_left, bottom_right;  // as shown
};

// A 64x32 picture of four quadrants, red green over blue white, with each EXIF orientation, as a
// JPEG (Exif segment) and as a PNG (eXIf chunk): shown upright, its sides swapped by 5 to 8.
TEST_F(BackgroundImageTest, EveryExifOrientationIsShownUpright) {
  using enum Corner;
  const OrientationCase cases[] = {
      {1, Red, Green, Blue, White}, {2, Green, Red, White, Blue}, {3, White, Blue, Green, Red},
      {4, Blue, White, Red, Green}, {5, Red, Blue, Green, White}, {6, Blue, Red, White, Green},
      {7, White, Green, Blue, Red}, {8, Green, White, Red, Blue},
  };
  const std::string quadrants =
      "nullsrc=size=64x32,format=rgb24,geq=r='255*(lt(X,32)*lt(Y,16)+gte(X,32)*gte(Y,16))':"
      "g='255*gte(X,32)':b='255*gte(Y,16)'";
  const std::string jpeg = contents(make("stored.jpg", quadrants, {"-q:v", "2"}));
  const std::string png = contents(make("stored.png", quadrants));
  for (const OrientationCase& c : cases) {
    const std::string tiff = exif_fixture::exif_tiff(c.value, c.value % 2 == 0);
    for (const std::string& path :
         {write("o" + std::to_string(c.value) + ".jpg", exif_fixture::jpeg_with_exif(jpeg, tiff)),
          write("o" + std::to_string(c.value) + ".png", exif_fixture::png_with_exif(png, tiff))}) {
      const auto image = read(path);
      ASSERT_TRUE(image) << path;
      const bool swapped = c.value >= 5;
      ASSERT_EQ(image->width(), swapped ? 32u : 64u) << path;
      ASSERT_EQ(image->height(), swapped ? 64u : 32u) << path;
      RgbPlanes planes;
      ASSERT_EQ(image->cover(image->width(), image->height(), &planes), S_OK);
      const uint32_t left = planes.width / 4, right = planes.width * 3 / 4;
      const uint32_t top = planes.height / 4, bottom = planes.height * 3 / 4;
      EXPECT_EQ(corner_colour(planes, left, top), c.top_left) << path;
      EXPECT_EQ(corner_colour(planes, right, top), c.top_right) << path;
      EXPECT_EQ(corner_colour(planes, left, bottom), c.bottom_left) << path;
      EXPECT_EQ(corner_colour(planes, right, bottom), c.bottom_right) << path;
    }
  }
}

// The size comes from the header, before anything is decoded: a header alone is enough to be
// refused, and one at the limit goes on to the decoder (which finds no picture data).
TEST_F(BackgroundImageTest, PicturesOverThePixelLimitAreRefusedFromTheirHeader) {
  const auto png_header = [](uint32_t width, uint32_t height) {
    const std::string ihdr = exif_fixture::big_endian_bytes(width, 4) +
                             exif_fixture::big_endian_bytes(height, 4) +
                             std::string("\x08\x02\x00\x00\x00", 5);
    return std::string("\x89PNG\r\n\x1a\n", 8) + exif_fixture::png_chunk("IHDR", ihdr);
  };
  const auto jpeg_header = [](uint32_t width, uint32_t height) {
    return std::string("\xFF\xD8\xFF\xC0\x00\x0B\x08", 7) +
           exif_fixture::big_endian_bytes(height, 2) + exif_fixture::big_endian_bytes(width, 2) +
           std::string("\x01\x01\x11\x00", 4);
  };
  const struct {
    std::string bytes;
    uint32_t width, height;
  } refused[] = {{png_header(10001, 10000), 10001, 10000},
                 {png_header(30000, 30000), 30000, 30000},
                 {jpeg_header(65535, 1526), 65535, 1526}};
  for (const auto& c : refused) {
    BackgroundRefusal refusal;
    read(write("huge", c.bytes), MF_E_INVALIDMEDIATYPE, &refusal);
    EXPECT_EQ(refusal.width, c.width);
    EXPECT_EQ(refusal.height, c.height);
    EXPECT_EQ(refusal.system_error, 0);
  }
  static_assert(kMaxBackgroundPixels == 100'000'000);
  BackgroundRefusal refusal;
  read(write("at_limit.png", png_header(10000, 10000)), MF_E_INVALID_FILE_FORMAT, &refusal);
  read(write("at_limit.jpg", jpeg_header(12500, 8000)), MF_E_INVALID_FILE_FORMAT, &refusal);
  EXPECT_EQ(refusal.width, 0u);
}

// A directory or a named pipe is refused with the error the system gives reading it, without
// waiting for a writer; a missing file keeps its code alone.
TEST_F(BackgroundImageTest, DirectoryAndPipeAreRefusedWithTheSystemsError) {
  fs::create_directory(dir_ / "folder.png");
  ASSERT_EQ(::mkfifo((dir_ / "pipe.jpg").c_str(), 0600), 0);
  const struct {
    const char* name;
    HRESULT code;
    int error;
  } cases[] = {{"folder.png", E_ACCESSDENIED, EISDIR},
               {"pipe.jpg", E_FAIL, ESPIPE},
               {"missing.png", HRESULT_FILE_NOT_FOUND, 0}};
  for (const auto& c : cases) {
    BackgroundRefusal refusal;
    read((dir_ / c.name).string(), c.code, &refusal);
    EXPECT_EQ(refusal.system_error, c.error) << c.name;
  }
}

}  // namespace
}  // namespace alphacut::platform
