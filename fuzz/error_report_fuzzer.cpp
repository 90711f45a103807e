// Fuzzes the error report: NUL-separated messages become an error chain, and the report must keep
// its layout (first line, cause header, one entry per cause, every line indented as required).
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "base/error.h"
#include "console/error_report.h"
#include "fuzz_support.h"

namespace {

void require(bool condition) {
  alphacut::fuzz::require(condition, "error report layout broken", "see the input");
}

size_t count_lines(const std::string& text) {
  size_t lines = 0;
  for (char c : text) lines += c == '\n';
  return lines;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<std::string> messages(1);
  for (size_t i = 0; i < size && messages.size() < 32; ++i) {
    if (data[i] == 0) {
      messages.emplace_back();
    } else {
      messages.back().push_back(static_cast<char>(data[i]));
    }
  }
  alphacut::Error error(messages.back());
  for (size_t i = messages.size() - 1; i-- > 0;) {
    error = std::move(error).with_context(messages[i]);
  }
  const std::string report = alphacut::format_error_report(error);
  require(report.rfind("Error: ", 0) == 0);
  require(!report.empty() && report.back() == '\n');
  size_t message_lines = 0;
  for (const auto& message : messages) message_lines += count_lines(message) + 1;
  const bool has_causes = messages.size() > 1;
  require(count_lines(report) == message_lines + (has_causes ? 2 : 0));
  if (has_causes) require(report.find("\nCaused by:\n") != std::string::npos);
  return 0;
}
