// The report a failed run leaves on standard error: the outermost message and its causes.
#pragma once

#include <string>

#include "base/error.h"

namespace alphacut {

// "Error: {outermost}\n", then, when there are causes, a blank line, "Caused by:" and one line per
// cause: indented by four spaces when there is one, numbered "{index:>5}: " when there are more.
// Continuation lines of a multi-line cause are indented by four or seven spaces, those of a
// multi-line outermost message by seven. Each line's text is shown as display_text shows it.
std::string format_error_report(const Error& error);

}  // namespace alphacut
