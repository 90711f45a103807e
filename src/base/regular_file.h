// Reading a file that must be a regular file: a path that names a named pipe, a device or a
// directory is refused before anything is read, and no read goes past the size the file had when
// it was opened, so a file that never ends (a link to /dev/zero, a growing file) cannot fill
// memory.
#pragma once

#include <cstdint>
#include <string>

#include "base/error.h"
#include "base/unique_fd.h"

namespace alphacut {

struct RegularFile {
  UniqueFd fd;
  uint64_t size = 0;  // when it was opened
};

// Opens `path` for reading without waiting for a named pipe's writer. Fails with `context` caused
// by the system's error when it cannot be opened, or caused by "the path names {kind}, not a
// regular file" (a directory, a named pipe, a character device, ...).
Result<RegularFile> open_regular_file(const std::string& path, const std::string& context);

// The bytes from the file's current offset up to the size it had when opened, fewer when it has
// shrunk since. Fails with `context` caused by the system's error, or by "the file holds {size}
// bytes, more than {limit}" when its size is above `limit`, before anything is read.
Result<std::string> read_to_opened_size(const RegularFile& file, uint64_t limit,
                                        const std::string& context);

// open_regular_file, then read_to_opened_size.
Result<std::string> read_regular_file(const std::string& path, uint64_t limit,
                                      const std::string& context);

}  // namespace alphacut
