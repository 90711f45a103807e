/*
 * Owns a uniquely named directory for the life of one object: create makes it, piece_path names
 * files inside it, and the destructor deletes the tree. A move empties the source's path, so just
 * one object deletes it.
 */
#include "lanes/lane_folder.h"

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <system_error>
#include <utility>
#include <vector>

namespace alphacut {

std::expected<LaneFolder, int> LaneFolder::create(const std::string& output) {
  std::string name = output + kLaneFolderSuffix + "XXXXXX";
  // mkdtemp overwrites the six X's in place, so it needs a writable, null-terminated buffer.
  std::vector<char> buffer(name.begin(), name.end());
  buffer.push_back('\0');
  if (::mkdtemp(buffer.data()) == nullptr) return std::unexpected(errno);
  return LaneFolder(std::string(buffer.data()));
}

LaneFolder::LaneFolder(LaneFolder&& other) noexcept : path_(std::exchange(other.path_, {})) {}

LaneFolder::~LaneFolder() {
  if (path_.empty()) return;
  // Only what the lanes wrote is in it: the pieces and their writers' temporary files.
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

std::string LaneFolder::piece_path(uint32_t lane, const std::string& extension) const {
  return path_ + "/lane-" + std::to_string(lane) + "." + extension;
}

}  // namespace alphacut
