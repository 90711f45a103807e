// Text helpers: lossy display of native bytes, float text, OS errors.
#include "base/text.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cmath>
#include <limits>
#include <string>

namespace alphacut {
namespace {

constexpr char kFffd[] = "\xEF\xBF\xBD";

TEST(DisplayText, KeepsWellFormedAndReplacesIllFormedBytes) {
  const std::string r = kFffd;
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"clip.mp4", "clip.mp4"},
      {"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x8E\xA5", "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x8E\xA5"},
      {std::string("a\0b", 3), std::string("a\0b", 3)},
      {"a\xFF"
       "b",
       "a" + r + "b"},
      {"\x80", r},                          // lone continuation byte
      {"\xC0\x80", r + r},                  // overlong encoding
      {"\xED\xA0\x80", r + r + r},          // encoded surrogate
      {"\xF4\x90\x80\x80", r + r + r + r},  // above U+10FFFF
      {"\xF5", r},
      {"\xC3"
       "x",
       r + "x"},            // sequence cut short by an ASCII byte
      {"\xEF\xBF\xBD", r},  // U+FFFD itself is well-formed
  };
  for (const auto& [in, out] : cases) {
    EXPECT_EQ(display_text(in), out) << in;
    EXPECT_EQ(is_valid_utf8(in), in == out) << in;
  }
}

TEST(ShortestFloatText, PositionalShortestRoundTrip) {
  const std::pair<float, const char*> cases[] = {
      {0.25f, "0.25"},
      {0.1f, "0.1"},
      {1.0f, "1"},
      {-2.5f, "-2.5"},
      {100.0f, "100"},
      {-0.0f, "-0"},
      {16777217.0f, "16777216"},
      {123.456f, "123.456"},
      {1.5e-5f, "0.000015"},
      {1e30f, "1000000000000000000000000000000"},
      {std::numeric_limits<float>::denorm_min(), "0.000000000000000000000000000000000000000000001"},
      {std::numeric_limits<float>::max(), "340282350000000000000000000000000000000"},
      {std::numeric_limits<float>::infinity(), "inf"},
      {-std::numeric_limits<float>::infinity(), "-inf"},
      {std::numeric_limits<float>::quiet_NaN(), "NaN"},
  };
  for (const auto& [value, text] : cases) EXPECT_EQ(shortest_float_text(value), text) << text;
}

TEST(OsError, SystemMessageAndCode) {
  const Error error = os_error(ENOENT);
  EXPECT_EQ(error.message(), "No such file or directory (os error 2)");
  EXPECT_EQ(error.chain().size(), 1u);
}

}  // namespace
}  // namespace alphacut
