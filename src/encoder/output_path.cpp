/*
 * Refuses an output path for its extension, for being the same file as an input, or for being a
 * directory, each check standing alone and returning an empty Status when it finds no objection.
 */
#include "encoder/output_path.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/path_extension.h"
#include "base/text.h"

namespace alphacut {

Status check_output_extension(const std::string& output) {
  const MediaExtension* row = media_extension(output);
  if (row != nullptr && row->mask_output) return {};
  // A recognised QuickTime extension gets its own message; an unknown one has a null row and falls
  // through to the general one.
  if (row != nullptr && row->container == MediaContainer::QuickTime)
    return fail("Windows video encoding currently supports .mp4 output only");
  return fail("unsupported output extension for Media Foundation encoder; use .mp4");
}

Status refuse_output_replacing_input(const std::string& output,
                                     const std::vector<std::string>& inputs) {
  struct stat target {};
  // An output that does not exist yet cannot be an input, so the inputs are not examined.
  if (::stat(output.c_str(), &target) != 0) return {};
  for (const std::string& input : inputs) {
    struct stat source {};
    if (::stat(input.c_str(), &source) == 0 && source.st_dev == target.st_dev &&
        source.st_ino == target.st_ino) {
      return fail("output " + display_text(output) + " is the same file as input " +
                  display_text(input));
    }
  }
  return {};
}

Status refuse_directory_output(const std::string& output) {
  struct stat existing {};
  // lstat examines a symbolic link itself, so a link to a directory passes.
  if (::lstat(output.c_str(), &existing) != 0 || !S_ISDIR(existing.st_mode)) return {};
  // The finished file could never take the directory's place: said before any work is done.
  return fail(
      os_error(EISDIR).with_context("failed to remove existing output " + display_text(output)));
}

}  // namespace alphacut
