// Text helpers shared by every message: lossy display of native strings and OS errors.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace alphacut {

// Returns `bytes` as UTF-8 with every ill-formed sequence replaced by U+FFFD (paths are shown
// exactly as typed otherwise).
std::string display_text(std::string_view bytes);

// True when `bytes` is well-formed UTF-8.
bool is_valid_utf8(std::string_view bytes);

// An operating-system error of a file operation: "{system message} (os error {code})".
Error os_error(int code);

// Formats a float as the shortest decimal that reads back as the same float, in positional
// notation (no exponent); NaN, inf and -inf for the special values.
std::string shortest_float_text(float value);

}  // namespace alphacut
