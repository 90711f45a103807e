/*
 * Converts between typed times and signed 64-bit nanoseconds. Parsing strips the sign, reads the
 * fraction and the colon-separated whole part separately as plain digits, then joins them with
 * overflow checks, so an oversized time is reported and never wraps. Formatting goes the other
 * way, but always writes plain seconds, so clock notation does not survive a round trip.
 */
#include "time_text.h"

#include <optional>
#include <vector>

#include "base/checked.h"

namespace alphacut {
namespace {

constexpr std::string_view kMalformed = "not a time; write seconds (12.5) or [HH:]MM:SS[.fff]";
constexpr std::string_view kTooLarge = "time too large";

// Three outcomes: the value, std::nullopt for an empty text or a non-digit, and -1 for overflow. A
// sign counts as a non-digit, so -1 cannot be mistaken for a parsed value.
std::optional<int64_t> parse_digits(std::string_view digits) {
  if (digits.empty()) return std::nullopt;
  int64_t value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    auto next = checked_mul<int64_t>(value, 10);
    if (next) next = checked_add<int64_t>(*next, c - '0');
    if (!next) return -1;  // overflow, told apart from a malformed text by the caller
    value = *next;
  }
  return value;
}

std::vector<std::string_view> split_colons(std::string_view text) {
  std::vector<std::string_view> parts;
  size_t begin = 0;
  for (;;) {
    const size_t colon = text.find(':', begin);
    // For the last part `colon` is npos, and substr cuts the huge count down to what remains.
    // Empty parts are kept, so "1::2" yields an empty middle part that parse_digits rejects.
    parts.push_back(text.substr(begin, colon - begin));
    if (colon == std::string_view::npos) return parts;
    begin = colon + 1;
  }
}

}  // namespace

std::expected<int64_t, std::string> parse_time_text(std::string_view text) {
  // The sign is kept apart from the digits because "-0.5" has a whole part of zero, which could
  // not carry it.
  const bool negative = text.starts_with('-');
  if (negative) text.remove_prefix(1);
  const size_t point = text.find('.');
  const std::string_view whole = text.substr(0, point);
  int64_t fraction_ns = 0;
  if (point != std::string_view::npos) {
    const std::string_view fraction = text.substr(point + 1);
    if (fraction.size() > 9) {
      return std::unexpected("at most nine digits after the decimal point");
    }
    const std::optional<int64_t> digits = parse_digits(fraction);
    if (!digits || *digits < 0) return std::unexpected(std::string(kMalformed));
    fraction_ns = *digits;
    // Scales the digits to nanoseconds by their place: "5" is multiplied by ten eight times and
    // gives 500000000.
    for (size_t i = fraction.size(); i < 9; ++i) fraction_ns *= 10;
  }
  const std::vector<std::string_view> parts = split_colons(whole);
  if (parts.size() > 3) return std::unexpected(std::string(kMalformed));
  int64_t seconds = 0;
  for (size_t i = 0; i < parts.size(); ++i) {
    // ".5" is half a second: the whole seconds may be left out before a fraction.
    const bool bare_fraction = parts.size() == 1 && parts[i].empty() &&
                               point != std::string_view::npos && point + 1 < text.size();
    const std::optional<int64_t> value = bare_fraction ? 0 : parse_digits(parts[i]);
    if (!value) return std::unexpected(std::string(kMalformed));
    if (*value < 0) return std::unexpected(std::string(kTooLarge));
    // Minutes and seconds that follow a larger unit stay below 60.
    if (i > 0 && *value >= 60) {
      return std::unexpected("minutes and seconds must be below 60 in [HH:]MM:SS");
    }
    // Each part moves the earlier ones up a unit: "1:02:03" runs 1, 62, 3723. The first part has
    // no upper limit of 60, so "90:00" is 5400 seconds.
    auto next = checked_mul<int64_t>(seconds, 60);
    if (next) next = checked_add<int64_t>(*next, *value);
    if (!next) return std::unexpected(std::string(kTooLarge));
    seconds = *next;
  }
  auto total = checked_mul<int64_t>(seconds, kNanosecondsPerSecond);
  if (total) total = checked_add<int64_t>(*total, fraction_ns);
  if (!total) return std::unexpected(std::string(kTooLarge));
  return negative ? -*total : *total;
}

std::string seconds_text(int64_t nanoseconds) {
  const bool negative = nanoseconds < 0;
  // In unsigned arithmetic, so that the most negative value has a magnitude too.
  const uint64_t magnitude = negative ? uint64_t{0} - static_cast<uint64_t>(nanoseconds)
                                      : static_cast<uint64_t>(nanoseconds);
  std::string text = (negative ? "-" : "") + std::to_string(magnitude / kNanosecondsPerSecond);
  uint64_t fraction = magnitude % kNanosecondsPerSecond;
  if (fraction == 0) return text;
  std::string digits = std::to_string(fraction);
  // Restores the leading zeros that to_string drops: 40000000 ns becomes "040000000", then "04"
  // once the trailing zeros go, giving "0.04". The trimming stops in time because the fraction is
  // not zero here.
  digits.insert(0, 9 - digits.size(), '0');
  while (digits.back() == '0') digits.pop_back();
  return text + "." + digits;
}

}  // namespace alphacut
