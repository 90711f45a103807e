// What a run left at its output path, as a user would find it: nothing, the file that was there
// before, a file that does not read back as a whole MP4, or a complete one.
#pragma once

#include <ostream>
#include <string>

namespace alphacut::reliability {

enum class OutputState { None, Untouched, Partial, Complete };

// The bytes put at an output path before a run, so that "untouched" can be told apart.
inline constexpr const char* kPreviousOutput = "previous output, not a video";

// Writes kPreviousOutput at `path`.
void place_previous_output(const std::string& path);

// Classifies `path` after a run that started from place_previous_output.
OutputState output_state(const std::string& path);

const char* to_string(OutputState state);
inline std::ostream& operator<<(std::ostream& os, OutputState state) {
  return os << to_string(state);
}

}  // namespace alphacut::reliability
