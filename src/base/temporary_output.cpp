/*
 * Writes an output under a random temporary name and renames it into place on commit. create opens
 * the folder first and makes the file relative to that descriptor, recording its device and inode.
 * commit and abandon compare that identity with whatever the name refers to now before they rename
 * or unlink. done_ marks an object that has nothing left to clean up, so the destructor's abandon
 * does nothing after a commit.
 */
#include "base/temporary_output.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <random>
#include <utility>

namespace alphacut {
namespace {

// Attempts at a free temporary name before giving up with EEXIST.
constexpr int kNameAttempts = 100;
constexpr int kNameLetters = 6;

struct SplitPath {
  std::string folder;  // "." for a bare name
  std::string name;    // empty when the path ends in a slash
};

SplitPath split(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return {".", path};
  // The root keeps its slash: "/a.mp4" gives "/" and "a.mp4", while "out/" gives "out" and an
  // empty name, which callers refuse with EISDIR.
  return {slash == 0 ? "/" : path.substr(0, slash), path.substr(slash + 1)};
}

std::string random_letters(std::mt19937_64& random) {
  static constexpr char kLetters[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  // The bounds are inclusive and sizeof counts the terminating NUL: 63 - 2 = 61, the index of the
  // last of 62 characters.
  std::uniform_int_distribution<size_t> pick(0, sizeof(kLetters) - 2);
  std::string letters;
  for (int i = 0; i < kNameLetters; ++i) letters += kLetters[pick(random)];
  return letters;
}

std::expected<UniqueFd, int> open_folder(const std::string& folder) {
  int fd = -1;
  do {
    // O_PATH is enough for a descriptor that only anchors the *at calls, and needs no read
    // permission on the folder.
    fd = ::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return std::unexpected(errno);
  return UniqueFd(fd);
}

}  // namespace

std::expected<TemporaryOutput, int> TemporaryOutput::create(const std::string& output) {
  const SplitPath parts = split(output);
  if (parts.name.empty()) return std::unexpected(EISDIR);
  auto folder = open_folder(parts.folder);
  if (!folder) return std::unexpected(folder.error());
  TemporaryOutput made;
  made.folder_ = std::move(*folder);
  std::random_device seed;
  std::mt19937_64 random((static_cast<uint64_t>(seed()) << 32) ^ seed());
  for (int attempt = 0; attempt < kNameAttempts; ++attempt) {
    const std::string letters = random_letters(random);
    const std::string name = parts.name + kTemporarySuffix + letters;
    const int fd =
        ::openat(made.folder_.get(), name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0) {
      // Either error uses up one attempt and goes on with fresh letters; other errors end the
      // search at once.
      if (errno == EEXIST || errno == EINTR) continue;
      return std::unexpected(errno);
    }
    made.file_.reset(fd);
    struct stat created {};
    if (::fstat(fd, &created) != 0) {
      // errno is saved because unlinkat may overwrite it. The unlink is done here since name_ is
      // not set yet, so abandon could not find the file.
      const int error = errno;
      ::unlinkat(made.folder_.get(), name.c_str(), 0);
      return std::unexpected(error);
    }
    made.device_ = created.st_dev;
    made.inode_ = created.st_ino;
    made.output_ = output;
    made.path_ = output + kTemporarySuffix + letters;
    made.name_ = name;
    return made;
  }
  return std::unexpected(EEXIST);
}

TemporaryOutput& TemporaryOutput::operator=(TemporaryOutput&& other) noexcept {
  if (this != &other) {
    // The unfinished file this object still holds is removed before its fields are overwritten.
    abandon();
    output_ = std::move(other.output_);
    path_ = std::move(other.path_);
    name_ = std::move(other.name_);
    folder_ = std::move(other.folder_);
    file_ = std::move(other.file_);
    device_ = other.device_;
    inode_ = other.inode_;
    // Marks the source as done, so its destructor leaves the file to the new owner.
    done_ = std::exchange(other.done_, true);
  }
  return *this;
}

bool TemporaryOutput::name_is_ours() const {
  struct stat named {};
  return folder_ && ::fstatat(folder_.get(), name_.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 &&
         named.st_dev == device_ && named.st_ino == inode_;
}

std::expected<void, TemporaryOutput::CommitError> TemporaryOutput::commit() {
  if (done_ || !file_) return std::unexpected(CommitError{CommitError::Step::Ownership, 0});
  // close reports what the file system could not write after all; the file then never takes the
  // output's name.
  if (::close(file_.release()) != 0 && errno != EINTR) {
    const int error = errno;
    abandon();
    return std::unexpected(CommitError{CommitError::Step::Close, error});
  }
  if (!name_is_ours()) {
    abandon();
    return std::unexpected(CommitError{CommitError::Step::Ownership, 0});
  }
  if (::rename(path_.c_str(), output_.c_str()) != 0) {
    const int error = errno;
    abandon();
    return std::unexpected(CommitError{CommitError::Step::Rename, error});
  }
  // Set only after the rename succeeded; from here abandon returns at once.
  done_ = true;
  folder_.reset();
  return {};
}

void TemporaryOutput::abandon() {
  if (done_) return;
  done_ = true;
  file_.reset();
  // The recorded device and inode suffice for this check, so it works with the file already
  // closed.
  if (name_is_ours()) ::unlinkat(folder_.get(), name_.c_str(), 0);
  folder_.reset();
}

std::expected<void, int> check_output_folder(const std::string& output) {
  const SplitPath parts = split(output);
  if (parts.name.empty()) return std::unexpected(EISDIR);
  struct stat folder {};
  if (::stat(parts.folder.c_str(), &folder) != 0) return std::unexpected(errno);
  if (!S_ISDIR(folder.st_mode)) return std::unexpected(ENOTDIR);
  // Creating an entry takes both write and search permission on the folder; AT_EACCESS tests the
  // effective ids, which open uses too.
  if (::faccessat(AT_FDCWD, parts.folder.c_str(), W_OK | X_OK, AT_EACCESS) != 0) {
    return std::unexpected(errno);
  }
  return {};
}

}  // namespace alphacut
