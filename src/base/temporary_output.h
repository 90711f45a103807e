// The one way every output file is written: under a temporary name of its own beside the output,
// only through the descriptor that created it, and given the output's name in one rename once it is
// complete. Until then an existing output stays as it was; a run that fails or stops leaves no
// file behind, and never removes or renames a file another process put at any of these names.
#pragma once

#include <sys/types.h>

#include <expected>
#include <string>

#include "base/unique_fd.h"

namespace alphacut {

// The temporary names are "{output}.partial-" and six letters or digits.
inline constexpr const char* kTemporarySuffix = ".partial-";

class TemporaryOutput {
 public:
  // Why commit failed, with the errno of the failed call (0 for Ownership).
  struct CommitError {
    enum class Step { Close, Ownership, Rename } step;
    int error;
  };

  // Creates a new, empty file (O_EXCL, O_CLOEXEC; mode 0666 less the umask) under a temporary name
  // in the folder of `output`, as typed. Fails with the errno: ENOENT or ENOTDIR for a missing
  // folder, EACCES or EROFS for one that cannot be written, EISDIR for a path ending in a slash.
  static std::expected<TemporaryOutput, int> create(const std::string& output);

  TemporaryOutput(TemporaryOutput&& other) noexcept = default;
  TemporaryOutput& operator=(TemporaryOutput&& other) noexcept;
  TemporaryOutput(const TemporaryOutput&) = delete;
  TemporaryOutput& operator=(const TemporaryOutput&) = delete;
  // Without a successful commit: the file goes (see abandon).
  ~TemporaryOutput() { abandon(); }

  // The descriptor every byte of the file is written through; -1 once committed or abandoned.
  int fd() const { return file_.get(); }
  // The temporary name, as a path beside the output.
  const std::string& path() const { return path_; }

  // Completes the file: closes it (reporting a delayed write error), checks that the temporary name
  // still names this file (looked up in the folder it was created in, a symbolic link not
  // followed), and renames it over the output by the path as typed (so a folder moved away since
  // makes the rename fail). On any failure the file is abandoned. Only once.
  std::expected<void, CommitError> commit();

  // Closes the file and removes the temporary name, if it still names this file, from the folder
  // it was created in (wherever that folder has been moved to). Nothing once committed.
  void abandon();

 private:
  TemporaryOutput() = default;
  bool name_is_ours() const;

  std::string output_;
  std::string path_;  // beside the output
  std::string name_;  // in folder_
  UniqueFd folder_;
  UniqueFd file_;
  dev_t device_ = 0;
  ino_t inode_ = 0;
  bool done_ = false;  // committed or abandoned
};

// Whether an output could be created at `output`: its folder exists and this process may create
// files in it. The errno otherwise, as TemporaryOutput::create would meet it.
std::expected<void, int> check_output_folder(const std::string& output);

}  // namespace alphacut
