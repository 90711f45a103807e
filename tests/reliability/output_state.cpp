/*
 * Marks an output path with known bytes before a run, then classifies what is there by existence,
 * exact content and an MP4 probe, in that order.
 */
#include "output_state.h"

#include <filesystem>
#include <fstream>
#include <sstream>

#include "mp4_probe.h"

namespace alphacut::reliability {

void place_previous_output(const std::string& path) {
  // The temporary stream closes at the end of this statement, so the bytes are written out before
  // the run starts.
  std::ofstream(path, std::ios::binary | std::ios::trunc) << kPreviousOutput;
}

OutputState output_state(const std::string& path) {
  if (!std::filesystem::exists(path)) return OutputState::None;
  std::ifstream in(path, std::ios::binary);
  std::ostringstream bytes;
  bytes << in.rdbuf();
  // Must precede the probe: the marker text is no MP4 and would otherwise count as Partial.
  if (bytes.str() == kPreviousOutput) return OutputState::Untouched;
  return testing_support::probe_mp4(path) ? OutputState::Complete : OutputState::Partial;
}

const char* to_string(OutputState state) {
  switch (state) {
    case OutputState::None:
      return "none";
    case OutputState::Untouched:
      return "untouched";
    case OutputState::Partial:
      return "partial";
    case OutputState::Complete:
      return "complete";
  }
  return "?";
}

}  // namespace alphacut::reliability
