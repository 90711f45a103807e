// The private folder beside the output that a run in lanes writes its pieces into.
#pragma once

#include <expected>
#include <string>

namespace alphacut {

// The folder's names are "{output}.lanes-" and six letters or digits.
inline constexpr const char* kLaneFolderSuffix = ".lanes-";

class LaneFolder {
 public:
  // Creates a new folder (mode 0700) beside `output`. Fails with the errno.
  static std::expected<LaneFolder, int> create(const std::string& output);

  LaneFolder(LaneFolder&& other) noexcept;
  LaneFolder& operator=(LaneFolder&&) = delete;
  LaneFolder(const LaneFolder&) = delete;
  LaneFolder& operator=(const LaneFolder&) = delete;
  // Removes the files in the folder and the folder, on every way out.
  ~LaneFolder();

  const std::string& path() const { return path_; }
  // The path of lane `lane`'s (1-based) piece, with the output's extension.
  std::string piece_path(uint32_t lane, const std::string& extension) const;

 private:
  explicit LaneFolder(std::string path) : path_(std::move(path)) {}
  std::string path_;  // empty once moved from
};

}  // namespace alphacut
