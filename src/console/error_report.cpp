// Error report layout: outermost message, then the causes, indented or numbered.
#include "console/error_report.h"

#include <string_view>
#include <vector>

#include "base/text.h"

namespace alphacut {
namespace {

// Appends `message` after `first_prefix`, each further line of it after `continuation`. A line
// break of a message is its layout; every other control character, and any text from outside that
// was not made fit for display, is shown escaped, so the report holds only the lines it lays out.
void append_indented(std::string& out, std::string_view first_prefix, std::string_view continuation,
                     std::string_view message) {
  out += first_prefix;
  size_t start = 0;
  while (true) {
    const size_t newline = message.find('\n', start);
    out += display_text(message.substr(start, newline - start));
    out += '\n';
    if (newline == std::string_view::npos) break;
    out += continuation;
    start = newline + 1;
  }
}

}  // namespace

std::string format_error_report(const Error& error) {
  const std::vector<std::string>& chain = error.chain();
  std::string out;
  append_indented(out, "Error: ", "       ", chain.front());
  if (chain.size() == 1) return out;
  out += "\nCaused by:\n";
  if (chain.size() == 2) {
    append_indented(out, "    ", "    ", chain[1]);
    return out;
  }
  for (size_t i = 1; i < chain.size(); ++i) {
    std::string index = std::to_string(i - 1);
    if (index.size() < 5) index.insert(0, 5 - index.size(), ' ');
    append_indented(out, index + ": ", "       ", chain[i]);
  }
  return out;
}

}  // namespace alphacut
