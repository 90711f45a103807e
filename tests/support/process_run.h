// Test support: running a program as a process (no shell) and collecting its exit status and
// both output streams.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace alphacut::testing {

namespace fs = std::filesystem;

// The whole content of a file (empty when it cannot be read).
std::string read_file(const fs::path& path);

struct Outcome {
  int exit_code = -1;  // -1 when the process did not end normally
  std::string out, err;
};

// Runs `argv` (no shell) in `cwd` with standard input from /dev/null, collecting both output
// streams through files in `scratch`.
Outcome run_process(const std::vector<std::string>& argv, const fs::path& cwd,
                    const fs::path& scratch);

}  // namespace alphacut::testing
