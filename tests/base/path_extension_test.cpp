// The shared extension rule. The driver's table (tests/driver) goes through every message; this one
// pins what the decoder and the encoder rely on, which the rule of std::filesystem would answer
// differently.
#include "base/path_extension.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace alphacut {
namespace {

TEST(PathExtension, OneRuleForEveryCaller) {
  const std::optional<std::string> none;
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {"clip.MP4", "mp4"},
      {"out.mp4/", "mp4"},  // trailing separators are ignored
      {"dir\\clip.M4V", "m4v"},
      {"dir.mp4\\clip", none},  // a backslash separates components too
      {".mov", none},
      {"..", none},
      {"clip.", ""},
      {"clip.mo\xff", none},
  };
  for (const auto& [path, extension] : cases) {
    EXPECT_EQ(path_extension(path), extension) << path;
  }
}

}  // namespace
}  // namespace alphacut
