// The box reader on real files written by ffmpeg (made by tools/fixtures at test time).
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "decoder/container_timing.h"
#include "mp4_builder.h"

namespace alphacut {
namespace {

// ALPHACUT_FIXTURE_DIR has to be defined by the build as a string.
std::string fixture(const std::string& name) {
  return std::string(ALPHACUT_FIXTURE_DIR) + "/container/" + name;
}

// A file that cannot be opened gives an empty vector, so callers must check for that.
mp4::Bytes read_bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(ContainerFile, ReadsTimingWhereverMoovIs) {
  for (const char* name : {"moov_at_end.mp4", "moov_at_front.mp4"}) {
    SCOPED_TRACE(name);
    const auto timing = read_container_timing(fixture(name));
    ASSERT_TRUE(timing) << timing.error().joined();
    // 10 frames at 25 fps on ffmpeg's 12800 Hz media clock.
    EXPECT_EQ(timing->timescale, 12800u);
    ASSERT_TRUE(timing->duration);
    // 10 frames / 25 fps * 12800 = 5120, or 512 ticks a frame.
    EXPECT_EQ(timing->duration->ticks(), 5120);
    EXPECT_EQ(timing->duration->timescale(), 12800);
    EXPECT_EQ(timing->rotation, VideoRotation::None);
  }
}

TEST(ContainerFile, SkipsTheAudioTrackBeforeTheVideo) {
  const auto timing = read_container_timing(fixture("audio_first.mp4"));
  ASSERT_TRUE(timing) << timing.error().joined();
  EXPECT_EQ(timing->timescale, 15360u);
  ASSERT_TRUE(timing->duration);
  // Equal to the timescale, so the video lasts one second.
  EXPECT_EQ(timing->duration->ticks(), 15360);
}

// Writes a display matrix into the file's one tkhd box (the encoder leaves the identity there).
mp4::Bytes with_matrix(mp4::Bytes file, mp4::Matrix m) {
  const std::string_view tag = "tkhd";
  // Finds the first place where the four tag bytes occur, without walking the boxes.
  const auto at = std::search(file.begin(), file.end(), tag.begin(), tag.end());
  EXPECT_NE(at, file.end());
  const size_t payload = static_cast<size_t>(at - file.begin()) + 4;
  // The payload starts with the version. Version 1 stores its times and duration in 64 bits, which
  // moves the matrix 12 bytes back.
  const size_t matrix = payload + (file[payload] == 1 ? 52 : 40);
  // The matrix is stored as a, b, u, c, d and four more values, so a zero goes between b and c.
  // The last four keep their identity values.
  const mp4::Bytes values =
      mp4::cat({mp4::u32(m.a), mp4::u32(m.b), mp4::u32(0), mp4::u32(m.c), mp4::u32(m.d)});
  // Overwriting in place leaves the box sizes and file offsets valid.
  std::copy(values.begin(), values.end(), file.begin() + static_cast<ptrdiff_t>(matrix));
  return file;
}

TEST(ContainerFile, ReadsAPatchedDisplayMatrix) {
  const mp4::Bytes original = read_bytes(fixture("moov_at_front.mp4"));
  ASSERT_FALSE(original.empty());
  const std::pair<mp4::Matrix, VideoRotation> cases[] = {
      {mp4::kRotate90, VideoRotation::Rotate90}, {mp4::kRotate270, VideoRotation::Rotate270}};
  for (const auto& [matrix, rotation] : cases) {
    // The patch works on a copy, so each case starts from the unrotated original.
    const auto path = mp4::write_file("rotated.mp4", with_matrix(original, matrix));
    const auto timing = read_container_timing(path);
    ASSERT_TRUE(timing) << timing.error().joined();
    EXPECT_EQ(timing->rotation, rotation);
    EXPECT_EQ(timing->timescale, 12800u);
  }
}

}  // namespace
}  // namespace alphacut
