// Text helpers shared by every message: lossy display of native strings and OS errors.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace alphacut {

// Returns `bytes` as one line of UTF-8 fit for the console, so that no text from outside (a path,
// a note, a tag) can start a line or steer a terminal: every ill-formed sequence is replaced by
// U+FFFD, and every control character (U+0000..U+001F, U+007F, U+0080..U+009F) and line or
// paragraph separator (U+2028, U+2029) is shown as an escape: \n, \r and \t, otherwise \u{HEX}
// with the code point in upper-case hexadecimal without leading zeros (ESC as \u{1B}). Everything
// else, backslashes included, is kept: ordinary paths are shown exactly as typed. Applying it twice
// gives the same text as once.
std::string display_text(std::string_view bytes);

// `text` as display_text shows it, followed by one line feed: a console line that is exactly one
// line whatever `text` holds.
std::string console_line(std::string_view text);

// True when `bytes` is well-formed UTF-8.
bool is_valid_utf8(std::string_view bytes);

// An operating-system error of a file operation: "{system message} (os error {code})".
Error os_error(int code);

// Formats a float as the shortest decimal that reads back as the same float, in positional
// notation (no exponent); NaN, inf and -inf for the special values.
std::string shortest_float_text(float value);

}  // namespace alphacut
