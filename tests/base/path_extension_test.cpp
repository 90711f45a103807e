// The shared extension rule. The driver's table (tests/run) goes through every message; this one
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

// Every caller asks the one table; what each extension allows is pinned here, once.
TEST(MediaExtension, TableSaysWhatEachExtensionAllows) {
  struct Case {
    const char* path;
    bool known, input, mask, cutout;
    MediaContainer container;
    bool matroska = false;  // an input only with --allow-matroska
  };
  const Case cases[] = {
      {"in.MP4", true, true, true, false, MediaContainer::Mp4},
      {"in.m4v", true, false, false, false, MediaContainer::Mp4},
      {"cut.Mov", true, true, false, true, MediaContainer::QuickTime},
      {"cut.webm", true, false, false, true, MediaContainer::WebM, true},
      {"in.MKV", true, false, false, false, MediaContainer::Matroska, true},
      {"in.mka", false, false, false, false, MediaContainer::Mp4},
      {"noextension", false, false, false, false, MediaContainer::Mp4},
      {".mp4", false, false, false, false, MediaContainer::Mp4},
      {".mkv", false, false, false, false, MediaContainer::Mp4},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(is_matroska_path(c.path), c.matroska) << c.path;
    const MediaExtension* row = media_extension(c.path);
    ASSERT_EQ(row != nullptr, c.known) << c.path;
    if (row == nullptr) continue;
    EXPECT_EQ(row->video_input, c.input) << c.path;
    EXPECT_EQ(row->mask_output, c.mask) << c.path;
    EXPECT_EQ(row->cutout_output, c.cutout) << c.path;
    EXPECT_EQ(row->container, c.container) << c.path;
  }
}

}  // namespace
}  // namespace alphacut
