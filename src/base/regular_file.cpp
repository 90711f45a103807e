/*
 * Opens a path only if it names a regular file and reads it into a string bounded by the size
 * recorded at opening. The type is tested twice, by path before the open and on the descriptor
 * after it; the descriptor and that size then travel together in a RegularFile to the read loop.
 * Failures carry the caller's context.
 */
#include "base/regular_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/text.h"

namespace alphacut {
namespace {

std::string_view kind_of(mode_t mode) {
  if (S_ISDIR(mode)) return "a directory";
  if (S_ISFIFO(mode)) return "a named pipe";
  if (S_ISCHR(mode)) return "a character device";
  if (S_ISBLK(mode)) return "a block device";
  if (S_ISSOCK(mode)) return "a socket";
  return "something";
}

std::unexpected<Error> not_regular(mode_t mode, const std::string& context) {
  return fail(Error("the path names " + std::string(kind_of(mode)) + ", not a regular file")
                  .with_context(context));
}

std::unexpected<Error> system_error(int code, const std::string& context) {
  return fail(os_error(code).with_context(context));
}

}  // namespace

Result<RegularFile> open_regular_file(const std::string& path, const std::string& context) {
  // Looked at before opening too: opening a device may already do something.
  struct stat entry {};
  // A failed stat is not reported here: the open below meets the path again and supplies the
  // errno.
  if (::stat(path.c_str(), &entry) == 0 && !S_ISREG(entry.st_mode)) {
    return not_regular(entry.st_mode, context);
  }
  // Non-blocking: opening a named pipe put at the path meanwhile must not wait for a writer.
  RegularFile file;
  file.fd = UniqueFd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (!file.fd) return system_error(errno, context);
  if (::fstat(file.fd.get(), &entry) != 0) return system_error(errno, context);
  // The file opened is what counts: the path may have been replaced since it was looked at.
  if (!S_ISREG(entry.st_mode)) return not_regular(entry.st_mode, context);
  file.size = entry.st_size > 0 ? static_cast<uint64_t>(entry.st_size) : 0;
  return file;
}

Result<std::string> read_to_opened_size(const RegularFile& file, uint64_t limit,
                                        const std::string& context) {
  // Tested before the buffer is allocated, so `limit` also bounds the memory taken; a size equal
  // to `limit` passes.
  if (file.size > limit) {
    return fail(Error("the file holds " + std::to_string(file.size) + " bytes, more than " +
                      std::to_string(limit))
                    .with_context(context));
  }
  std::string bytes(static_cast<size_t>(file.size), '\0');
  size_t filled = 0;
  // One read may return fewer bytes than asked for, so the loop goes on at `filled` until the
  // recorded size is reached.
  while (filled < bytes.size()) {
    const ssize_t got = ::read(file.fd.get(), bytes.data() + filled, bytes.size() - filled);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return system_error(errno, context);
    // End of file before the recorded size means the file shrank: with size 10 and reads of 6 then
    // 0, the resize below cuts the string to 6 bytes.
    if (got == 0) break;
    filled += static_cast<size_t>(got);
  }
  bytes.resize(filled);
  return bytes;
}

Result<std::string> read_regular_file(const std::string& path, uint64_t limit,
                                      const std::string& context) {
  const RegularFile file = AC_TRY(open_regular_file(path, context));
  return read_to_opened_size(file, limit, context);
}

}  // namespace alphacut
