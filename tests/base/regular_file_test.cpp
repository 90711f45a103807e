// Reading a file that must be a regular file: what is not one is refused without waiting or
// reading, and a file is never read past the size it had when it was opened.
#include "base/regular_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace alphacut {
namespace {

namespace fs = std::filesystem;
using Chain = std::vector<std::string>;

class RegularFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    // A regression would block on the pipe or read /dev/zero for ever: end the test instead.
    ::alarm(60);
  }
  void TearDown() override {
    ::alarm(0);
    fs::remove_all(dir_);
  }

  std::string path(const std::string& name) const { return (dir_ / name).string(); }

  // A folder of each test's own: ctest runs the cases of this suite at once.
  fs::path dir_ = fs::path(ALPHACUT_FIXTURE_DIR) /
                  ("regular_file_" +
                   std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()) +
                   "_" + std::to_string(::getpid()));
};

TEST_F(RegularFileTest, RefusesWhatIsNotARegularFileBeforeReading) {
  fs::create_directories(path("folder.onnx"));
  ASSERT_EQ(::mkfifo(path("pipe.onnx").c_str(), 0600), 0);
  fs::create_symlink("/dev/zero", path("zero.onnx"));
  fs::create_symlink("pipe.onnx", path("link-to-pipe.onnx"));
  const std::pair<const char*, const char*> cases[] = {
      {"folder.onnx", "the path names a directory, not a regular file"},
      {"pipe.onnx", "the path names a named pipe, not a regular file"},
      {"link-to-pipe.onnx", "the path names a named pipe, not a regular file"},
      {"zero.onnx", "the path names a character device, not a regular file"},
  };
  for (const auto& [name, cause] : cases) {
    const auto read = read_regular_file(path(name), 1 << 20, "failed to read " + std::string(name));
    ASSERT_FALSE(read) << name;
    EXPECT_EQ(read.error().chain(), (Chain{"failed to read " + std::string(name), cause}));
  }
}

TEST_F(RegularFileTest, OrdinaryFailuresCarryTheSystemError) {
  EXPECT_EQ(read_regular_file(path("missing.onnx"), 1 << 20, "context").error().chain(),
            (Chain{"context", "No such file or directory (os error 2)"}));
  fs::create_symlink("nowhere.onnx", path("dangling.onnx"));
  EXPECT_EQ(read_regular_file(path("dangling.onnx"), 1 << 20, "context").error().chain(),
            (Chain{"context", "No such file or directory (os error 2)"}));
}

TEST_F(RegularFileTest, ReadsNoFurtherThanTheSizeWhenOpened) {
  std::ofstream(path("model.onnx"), std::ios::binary) << "0123456789";
  const auto file = open_regular_file(path("model.onnx"), "context");
  ASSERT_TRUE(file) << file.error().joined();
  EXPECT_EQ(file->size, 10u);
  // Grown after it was opened: the growth is not read.
  std::ofstream(path("model.onnx"), std::ios::binary | std::ios::app) << std::string(4096, 'x');
  const auto bytes = read_to_opened_size(*file, 1 << 20, "context");
  ASSERT_TRUE(bytes) << bytes.error().joined();
  EXPECT_EQ(*bytes, "0123456789");

  // Shrunk after it was opened: what is there.
  std::ofstream(path("short.onnx"), std::ios::binary) << "0123456789";
  const auto shrinking = open_regular_file(path("short.onnx"), "context");
  ASSERT_TRUE(shrinking);
  fs::resize_file(path("short.onnx"), 4);
  EXPECT_EQ(read_to_opened_size(*shrinking, 1 << 20, "context").value(), "0123");
}

TEST_F(RegularFileTest, RefusesAFileAboveTheLimitWithoutReadingIt) {
  std::ofstream(path("big.onnx"), std::ios::binary) << std::string(11, 'b');
  EXPECT_EQ(read_regular_file(path("big.onnx"), 10, "context").error().chain(),
            (Chain{"context", "the file holds 11 bytes, more than 10"}));
  EXPECT_EQ(read_regular_file(path("big.onnx"), 11, "context").value(), std::string(11, 'b'));
  std::ofstream(path("empty.onnx"), std::ios::binary).close();
  EXPECT_EQ(read_regular_file(path("empty.onnx"), 0, "context").value(), "");
}

}  // namespace
}  // namespace alphacut
