// The temporary output every writer uses: an existing output stays as it was until commit, and no
// way out leaves the temporary file or touches a file another process put at one of its names.
#include "base/temporary_output.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace alphacut {
namespace {

namespace fs = std::filesystem;

class TemporaryOutputTest : public ::testing::Test {
 protected:
  void SetUp() override {
    folder_ = fs::temp_directory_path() /
              ("temporary_output_" + std::to_string(::getpid()) + "_" +
               ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(folder_);
    fs::create_directories(folder_);
    output_ = (folder_ / "out.mp4").string();
  }
  void TearDown() override { fs::remove_all(folder_); }

  static void write_file(const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
  }
  static std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
  }
  static void write_through(const TemporaryOutput& file, const std::string& text) {
    ASSERT_EQ(::write(file.fd(), text.data(), text.size()), static_cast<ssize_t>(text.size()));
  }
  // Every name in `folder` but `keep`.
  static std::vector<std::string> others(const fs::path& folder, const std::string& keep = "") {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) {
      if (entry.path().filename() != keep) names.push_back(entry.path().filename().string());
    }
    return names;
  }

  fs::path folder_;
  std::string output_;
};

TEST_F(TemporaryOutputTest, WritesBesideTheOutputAndReplacesItOnlyOnCommit) {
  write_file(output_, "earlier");
  auto file = TemporaryOutput::create(output_);
  ASSERT_TRUE(file) << file.error();
  EXPECT_EQ(fs::path(file->path()).parent_path(), folder_);
  EXPECT_TRUE(file->path().starts_with(output_ + ".partial-"));
  EXPECT_EQ(file->path().size(), output_.size() + std::string(".partial-").size() + 6);
  EXPECT_TRUE(::fcntl(file->fd(), F_GETFD) & FD_CLOEXEC);
  write_through(*file, "new bytes");
  EXPECT_EQ(read_file(output_), "earlier");

  ASSERT_TRUE(file->commit());
  EXPECT_EQ(read_file(output_), "new bytes");
  EXPECT_EQ(file->fd(), -1);
  EXPECT_TRUE(others(folder_, "out.mp4").empty());
}

TEST_F(TemporaryOutputTest, TakesTheModeOfAnyNewFile) {
  const mode_t mask = ::umask(027);
  auto file = TemporaryOutput::create(output_);
  ::umask(mask);
  ASSERT_TRUE(file);
  ASSERT_TRUE(file->commit());
  struct stat made {};
  ASSERT_EQ(::stat(output_.c_str(), &made), 0);
  EXPECT_EQ(made.st_mode & 0777, 0640u);
}

TEST_F(TemporaryOutputTest, WithoutCommitTheFileGoesAndTheOutputStays) {
  write_file(output_, "earlier");
  std::string path;
  {
    auto file = TemporaryOutput::create(output_);
    ASSERT_TRUE(file);
    path = file->path();
    write_through(*file, "half");
    EXPECT_TRUE(fs::exists(path));
  }
  EXPECT_FALSE(fs::exists(path));
  EXPECT_EQ(read_file(output_), "earlier");
  EXPECT_TRUE(others(folder_, "out.mp4").empty());
}

TEST_F(TemporaryOutputTest, BareNameIsCreatedInTheWorkingFolder) {
  const fs::path before = fs::current_path();
  fs::current_path(folder_);
  auto file = TemporaryOutput::create("bare.mov");
  const bool committed = file && file->commit().has_value();
  fs::current_path(before);
  EXPECT_TRUE(committed);
  EXPECT_TRUE(fs::exists(folder_ / "bare.mov"));
}

// Another process removed the temporary file, or put its own at the name: nothing of this run
// takes the output's name, and the other file is left alone.
TEST_F(TemporaryOutputTest, ANameNoLongerOursIsNeverRenamedNorRemoved) {
  for (const bool replaced : {false, true}) {
    SCOPED_TRACE(replaced ? "replaced" : "removed");
    write_file(output_, "earlier");
    auto file = TemporaryOutput::create(output_);
    ASSERT_TRUE(file);
    write_through(*file, "ours");
    ASSERT_EQ(::unlink(file->path().c_str()), 0);
    if (replaced) write_file(file->path(), "theirs");
    const auto committed = file->commit();
    ASSERT_FALSE(committed);
    EXPECT_EQ(committed.error().step, TemporaryOutput::CommitError::Step::Ownership);
    EXPECT_EQ(read_file(output_), "earlier");
    EXPECT_EQ(fs::exists(file->path()), replaced);
    if (replaced) {
      EXPECT_EQ(read_file(file->path()), "theirs");
    }
    if (replaced) fs::remove(file->path());
  }
}

TEST_F(TemporaryOutputTest, ASymbolicLinkAtTheNameIsNotFollowed) {
  auto file = TemporaryOutput::create(output_);
  ASSERT_TRUE(file);
  const std::string moved = (folder_ / "moved").string();
  ASSERT_EQ(::rename(file->path().c_str(), moved.c_str()), 0);
  ASSERT_EQ(::symlink(moved.c_str(), file->path().c_str()), 0);
  EXPECT_FALSE(file->commit());
  EXPECT_TRUE(fs::is_symlink(file->path()));
  EXPECT_TRUE(fs::exists(moved));
  EXPECT_FALSE(fs::exists(output_));
}

// The folder moved away mid-run: the rename by the path as typed fails, and the complete file is
// removed from the folder where it now is.
TEST_F(TemporaryOutputTest, AFolderMovedAwayFailsTheRenameAndLeavesNothingBehind) {
  const fs::path inner = folder_ / "inner";
  fs::create_directories(inner);
  const std::string output = (inner / "out.mov").string();
  auto file = TemporaryOutput::create(output);
  ASSERT_TRUE(file);
  write_through(*file, "complete");
  const fs::path moved = folder_ / "moved";
  fs::rename(inner, moved);
  const auto committed = file->commit();
  ASSERT_FALSE(committed);
  EXPECT_EQ(committed.error().step, TemporaryOutput::CommitError::Step::Rename);
  EXPECT_EQ(committed.error().error, ENOENT);
  EXPECT_TRUE(others(moved).empty());
  EXPECT_FALSE(fs::exists(inner));
}

TEST_F(TemporaryOutputTest, AMissingOrUnusableFolderFailsAtCreation) {
  write_file((folder_ / "file").string(), "");
  const struct {
    std::string output;
    int error;
  } cases[] = {
      {(folder_ / "absent" / "out.mp4").string(), ENOENT},
      {(folder_ / "file" / "out.mp4").string(), ENOTDIR},
      {(folder_ / "dir/").string(), EISDIR},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.output);
    const auto file = TemporaryOutput::create(c.output);
    ASSERT_FALSE(file);
    EXPECT_EQ(file.error(), c.error);
    const auto folder = check_output_folder(c.output);
    ASSERT_FALSE(folder);
    EXPECT_EQ(folder.error(), c.error);
  }
  EXPECT_TRUE(check_output_folder(output_));
  EXPECT_EQ(others(folder_), std::vector<std::string>{"file"});
}

// A run killed outright can leave its temporary file; a later run over the same output is not
// disturbed by it, and leaves it alone (it may be another live run's).
TEST_F(TemporaryOutputTest, DebrisOfAKilledRunDoesNotStopALaterOne) {
  const std::string debris = output_ + ".partial-AbC123";
  write_file(debris, "killed run");
  auto file = TemporaryOutput::create(output_);
  ASSERT_TRUE(file);
  write_through(*file, "later run");
  ASSERT_TRUE(file->commit());
  EXPECT_EQ(read_file(output_), "later run");
  EXPECT_EQ(read_file(debris), "killed run");
}

}  // namespace
}  // namespace alphacut
