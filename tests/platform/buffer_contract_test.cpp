// The net under the libraries the sanitizers cannot see into: a frame buffer that a library call
// writes one byte past (here a plane copy given one byte too many) must end the test process at
// once or when the buffer is freed, never pass silently.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

extern "C" {
#include <libavutil/imgutils.h>
}

#include "base/large_blocks.h"
#include "frame/pixel_bytes.h"

namespace alphacut {
namespace {

void overrun_by_one_byte(size_t size) {
  PixelBytes frame(size);
  const std::vector<uint8_t> source(size + 1, 0x7F);
  const int length = static_cast<int>(size + 1);
  av_image_copy_plane(frame.data(), length, source.data(), length, length, 1);
}

struct OverrunCase {
  const char* name;
  size_t size;
};

class LibraryOverrunDeathTest : public ::testing::TestWithParam<OverrunCase> {};

TEST_P(LibraryOverrunDeathTest, AByteWrittenPastAFrameBufferIsCaught) {
  ASSERT_TRUE(large_block_checks_enabled());
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(overrun_by_one_byte(GetParam().size), "");
}

// A buffer whose end meets the guard page faults on the write itself; one a few bytes short of the
// alignment step is caught by the check of the bytes behind it when it is freed. Sizes above the
// large-block threshold are fenced in every build.
INSTANTIATE_TEST_SUITE_P(Sizes, LibraryOverrunDeathTest,
                         ::testing::Values(OverrunCase{"flush_small", 64 * 48 * 4},
                                           OverrunCase{"slack_small", 65 * 49 * 4},
                                           OverrunCase{"flush_frame", 1080 * 1920 * 4},
                                           OverrunCase{"slack_frame", 1080 * 1920 * 4 + 12}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace alphacut
