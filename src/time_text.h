// Times as people type them for a media tool: seconds with an optional fraction ("12", "7.25"), or
// clock notation [HH:]MM:SS[.fff] ("01:30", "1:02:03.5").
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "base/time_units.h"

namespace alphacut {

// The time `text` names, in nanoseconds. An optional leading "-" gives a negative time. Fails with
// the reason the text is not a time: a malformed text, minutes or seconds of 60 or more in clock
// notation, more than nine digits after the decimal point, or a time beyond 64-bit nanoseconds.
std::expected<int64_t, std::string> parse_time_text(std::string_view text);

// Seconds in plain decimal with no trailing zeros after the point ("12", "7.25", "0.04").
std::string seconds_text(int64_t nanoseconds);

}  // namespace alphacut
