// Error report layout for one, several and multi-line causes.
#include "console/error_report.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace alphacut {
namespace {

Error chain_of(const std::vector<std::string>& messages) {
  Error error(messages.back());
  for (auto it = messages.rbegin() + 1; it != messages.rend(); ++it) {
    error = std::move(error).with_context(*it);
  }
  return error;
}

TEST(ErrorReport, Layouts) {
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{"input video did not produce any frames"},
       "Error: input video did not produce any frames\n"},
      {{"failed to open video decoder for in.mp4", "no video track"},
       "Error: failed to open video decoder for in.mp4\n"
       "\n"
       "Caused by:\n"
       "    no video track\n"},
      {{"outer", "first", "second"}, "Error: outer\n\nCaused by:\n    0: first\n    1: second\n"},
      {{"outer", "one\ntwo\n\nthree"},
       "Error: outer\n\nCaused by:\n    one\n    two\n    \n    three\n"},
      {{"outer", "a\nb", "c"}, "Error: outer\n\nCaused by:\n    0: a\n       b\n    1: c\n"},
      // The outermost message continues under its own text.
      {{"two\nlines", "cause"}, "Error: two\n       lines\n\nCaused by:\n    cause\n"},
  };
  for (const auto& [messages, report] : cases) {
    EXPECT_EQ(format_error_report(chain_of(messages)), report) << messages.front();
  }
}

TEST(ErrorReport, IndexesAreRightAlignedInFiveColumns) {
  std::vector<std::string> messages = {"outer"};
  for (int i = 0; i < 12; ++i) messages.push_back("m" + std::to_string(i));
  const std::string report = format_error_report(chain_of(messages));
  EXPECT_NE(report.find("\n    9: m9\n   10: m10\n   11: m11\n"), std::string::npos) << report;
  EXPECT_TRUE(report.starts_with("Error: outer\n\nCaused by:\n    0: m0\n")) << report;
}

// Whatever a message holds, the report has only the lines it lays out: no other control character
// reaches the console, and bytes that are not UTF-8 are replaced, in every message of the chain.
TEST(ErrorReport, ShowsControlCharactersEscapedInEveryMessage) {
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{"a\rDONE\x1b[2J"}, "Error: a\\rDONE\\u{1B}[2J\n"},
      {{"outer\xff", "cause\tone\x7f"},
       "Error: outer\xEF\xBF\xBD\n\nCaused by:\n    cause\\tone\\u{7F}\n"},
      {{"outer", "a\xc2\x85", "b\n\x1b]0;title\x07"},
       "Error: outer\n\nCaused by:\n    0: a\\u{85}\n    1: b\n       \\u{1B}]0;title\\u{7}\n"},
  };
  for (const auto& [messages, report] : cases) {
    EXPECT_EQ(format_error_report(chain_of(messages)), report) << messages.front();
  }
}

}  // namespace
}  // namespace alphacut
