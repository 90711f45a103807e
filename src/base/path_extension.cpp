/*
 * Reduces a path to its lower-case extension and looks that up in kMediaExtensions, so the
 * container test rests on the same parse; existence is a separate query.
 */
#include "base/path_extension.h"

#include <sys/stat.h>

#include "base/text.h"

namespace alphacut {

std::optional<std::string> path_extension(std::string_view path) {
  while (!path.empty() && (path.back() == '/' || path.back() == '\\')) path.remove_suffix(1);
  const size_t separator = path.find_last_of("/\\");
  const std::string_view name =
      separator == std::string_view::npos ? path : path.substr(separator + 1);
  const size_t dot = name.rfind('.');
  // In ".." the last full stop is at 1, so dot == 0 misses it and it needs its own test; "..mp4"
  // also has it at 1 and yields "mp4".
  if (dot == std::string_view::npos || dot == 0 || name == "..") return std::nullopt;
  const std::string_view extension = name.substr(dot + 1);
  if (!is_valid_utf8(extension)) return std::nullopt;
  std::string lower(extension);
  for (char& c : lower) {
    // Done by hand for ASCII only, so the locale has no effect and multi-byte UTF-8 passes
    // unchanged.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return lower;
}

bool path_exists(const std::string& path) {
  if (path.find('\0') != std::string::npos) return false;
  struct stat info {};
  // stat follows links, so a dangling symbolic link counts as absent.
  return ::stat(path.c_str(), &info) == 0;
}

const MediaExtension* media_extension(std::string_view path) {
  const std::optional<std::string> extension = path_extension(path);
  if (!extension) return nullptr;
  for (const MediaExtension& row : kMediaExtensions) {
    if (row.extension == *extension) return &row;
  }
  return nullptr;
}

bool is_matroska_path(std::string_view path) {
  const MediaExtension* row = media_extension(path);
  return row != nullptr &&
         (row->container == MediaContainer::Matroska || row->container == MediaContainer::WebM);
}

}  // namespace alphacut
