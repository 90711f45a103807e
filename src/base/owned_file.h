// The one rule every output follows: a run writes only into a file it created itself, and reports
// success only while that file is still the one its path names.
#pragma once

#include <expected>
#include <string>

#include "base/unique_fd.h"

namespace alphacut {

// Creates `path` as a new, empty file open for writing (mode 0666 less the umask). Fails with the
// errno when anything is already there, a file, a directory or a symbolic link, dangling or not
// (EEXIST): no other writer can be writing into the file this returns.
std::expected<UniqueFd, int> create_new_file(const std::string& path);

// Whether `path` still names the file open as `fd`: the same device and inode, with a symbolic
// link at the path not followed. False when nothing is there; the errno of any other failed query.
std::expected<bool, int> path_names_file(const std::string& path, int fd);

}  // namespace alphacut
