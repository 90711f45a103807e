/*
 * Creates output files exclusively and later compares device and inode to tell whether a path
 * still leads to the open file, with errno values as errors.
 */
#include "base/owned_file.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>

namespace alphacut {

std::expected<UniqueFd, int> create_new_file(const std::string& path) {
  int fd = -1;
  do {
    fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return std::unexpected(errno);
  return UniqueFd(fd);
}

std::expected<bool, int> path_names_file(const std::string& path, int fd) {
  struct stat open_file {};
  if (::fstat(fd, &open_file) != 0) return std::unexpected(errno);
  struct stat named {};
  if (::lstat(path.c_str(), &named) != 0) {
    // ENOTDIR means a parent in the path is not a directory, so nothing can exist there.
    if (errno == ENOENT || errno == ENOTDIR) return false;
    return std::unexpected(errno);
  }
  return named.st_dev == open_file.st_dev && named.st_ino == open_file.st_ino;
}

}  // namespace alphacut
