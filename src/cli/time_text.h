// Times as people type them for a media tool: seconds with an optional fraction ("12", "7.25",
// "3."), with a unit ("2s", "500ms", "1.5s"), or clock notation [HH:]MM:SS[.fff] ("01:30",
// "1:02:03.5").
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "base/time_units.h"

namespace alphacut {

// The time `text` names, in nanoseconds. An optional leading "-" gives a negative time; a plain
// number may end in "s", "ms" or "us". Fails with the reason the text is not a time: a malformed
// text, minutes or seconds of 60 or more in clock notation, more digits after the decimal point
// than nanoseconds hold (nine for seconds), or a time beyond 64-bit nanoseconds.
std::expected<int64_t, std::string> parse_time_text(std::string_view text);

// Seconds in plain decimal with no trailing zeros after the point ("12", "7.25", "0.04").
std::string seconds_text(int64_t nanoseconds);

// Whether `text` is a plain number of seconds: digits, at most one decimal point with a digit
// after it, and an optional leading "-" (no unit, no clock notation, no trailing point).
bool is_plain_seconds(std::string_view text);

// A time as a message quotes it: a plain number of seconds ("65", "7.250", ".5") in the form
// seconds_text gives, any other form exactly as `typed` ("1:05", "2s", "3.").
std::string time_echo(std::string_view typed, int64_t nanoseconds);

// The options of a part of the clip as they were typed, for messages that quote them.
struct TypedPart {
  std::string start;       // the value of "--start"; empty when it was not given
  std::string end_option;  // "--duration" or "--to"; empty when neither was given
  std::string end;         // that option's value
};

// Seconds with exactly two decimals, correctly rounded from the double (halfway cases to even):
// the times of PROGRESS lines and of messages.
std::string format_seconds(double seconds);

}  // namespace alphacut
