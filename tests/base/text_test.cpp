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

// No text from outside may start a console line or steer a terminal: control characters and line
// separators become visible escapes, and showing a shown text again changes nothing.
TEST(DisplayText, ShowsControlCharactersAsEscapes) {
  const std::pair<std::string, std::string> cases[] = {
      {"o\nDONE\n.mp4", "o\\nDONE\\n.mp4"},
      {"a\r\tb", "a\\r\\tb"},
      {std::string("a\0b", 3), "a\\u{0}b"},
      {"\x1b[2J\x1b]0;t\x07", "\\u{1B}[2J\\u{1B}]0;t\\u{7}"},
      {"\x1f\x7f", "\\u{1F}\\u{7F}"},
      {"\xC2\x80\xC2\x85\xC2\x9F\xC2\xA0", "\\u{80}\\u{85}\\u{9F}\xC2\xA0"},  // C1; NBSP kept
      {"a\xE2\x80\xA8"
       "b\xE2\x80\xA9",
       "a\\u{2028}b\\u{2029}"},
      {"\x9b"
       "2J",
       kFffd + std::string("2J")},                               // a lone C1 byte is not UTF-8
      {"C:\\clips\\new\\take.mp4", "C:\\clips\\new\\take.mp4"},  // backslashes kept
      {"~ !\"#$%&'()*+,-./:;<=>?@[]^_`{|}", "~ !\"#$%&'()*+,-./:;<=>?@[]^_`{|}"},
  };
  for (const auto& [in, out] : cases) {
    EXPECT_EQ(display_text(in), out) << in;
    EXPECT_EQ(display_text(out), out) << in;
    EXPECT_EQ(console_line(in), out + "\n") << in;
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
