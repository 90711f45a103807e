#include "cli/time_text.h"

#include <array>
#include <charconv>
#include <optional>
#include <vector>

#include "base/checked.h"

namespace alphacut {
namespace {

constexpr std::string_view kMalformed =
    "not a time; write seconds (12.5, 2s, 500ms) or [HH:]MM:SS[.fff]";
constexpr std::string_view kTooLarge = "time too large";

// A unit a plain number may end in, with the decimals that still fit whole nanoseconds.
struct TimeUnit {
  std::string_view suffix;
  int64_t nanoseconds;
  size_t max_decimals;
  std::string_view too_many_decimals;
};
// "ms" and "us" before "s", which ends them too.
constexpr TimeUnit kUnits[] = {
    {"ms", 1'000'000, 6, "at most six digits after the decimal point in milliseconds"},
    {"us", 1'000, 3, "at most three digits after the decimal point in microseconds"},
    {"s", kNanosecondsPerSecond, 9, "at most nine digits after the decimal point"},
};
constexpr size_t kSecondsUnit = 2;  // a number without a unit counts seconds
static_assert(kUnits[kSecondsUnit].suffix == "s");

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
    parts.push_back(text.substr(begin, colon - begin));
    if (colon == std::string_view::npos) return parts;
    begin = colon + 1;
  }
}

// Removes a unit suffix from `text` and returns its unit; null when there is none.
const TimeUnit* take_unit(std::string_view& text) {
  for (const TimeUnit& unit : kUnits) {
    if (text.ends_with(unit.suffix)) {
      text.remove_suffix(unit.suffix.size());
      return &unit;
    }
  }
  return nullptr;
}

// The fraction's digits (possibly none, as in "3.") in nanoseconds: a unit of 10^n nanoseconds
// takes n decimals.
std::expected<int64_t, std::string> parse_fraction(std::string_view fraction,
                                                   const TimeUnit& unit) {
  if (fraction.size() > unit.max_decimals) {
    return std::unexpected(std::string(unit.too_many_decimals));
  }
  int64_t value = 0;
  if (!fraction.empty()) {
    const std::optional<int64_t> digits = parse_digits(fraction);
    if (!digits || *digits < 0) return std::unexpected(std::string(kMalformed));
    value = *digits;
  }
  for (size_t i = fraction.size(); i < unit.max_decimals; ++i) value *= 10;
  return value;
}

// The whole units before the decimal point: a number, or [HH:]MM:SS in seconds.
std::expected<int64_t, std::string> parse_whole(std::string_view whole, bool has_fraction) {
  const std::vector<std::string_view> parts = split_colons(whole);
  if (parts.size() > 3) return std::unexpected(std::string(kMalformed));
  int64_t value = 0;
  for (size_t i = 0; i < parts.size(); ++i) {
    // ".5" is half a second: the whole seconds may be left out before a fraction.
    const bool bare_fraction = parts.size() == 1 && parts[i].empty() && has_fraction;
    const std::optional<int64_t> part = bare_fraction ? 0 : parse_digits(parts[i]);
    if (!part) return std::unexpected(std::string(kMalformed));
    if (*part < 0) return std::unexpected(std::string(kTooLarge));
    // Minutes and seconds that follow a larger unit stay below 60.
    if (i > 0 && *part >= 60) {
      return std::unexpected("minutes and seconds must be below 60 in [HH:]MM:SS");
    }
    auto next = checked_mul<int64_t>(value, 60);
    if (next) next = checked_add<int64_t>(*next, *part);
    if (!next) return std::unexpected(std::string(kTooLarge));
    value = *next;
  }
  return value;
}

}  // namespace

std::expected<int64_t, std::string> parse_time_text(std::string_view text) {
  const bool negative = text.starts_with('-');
  if (negative) text.remove_prefix(1);
  const TimeUnit* suffix = take_unit(text);
  const TimeUnit& unit = suffix != nullptr ? *suffix : kUnits[kSecondsUnit];
  const size_t point = text.find('.');
  const std::string_view whole = text.substr(0, point);
  const std::string_view fraction =
      point == std::string_view::npos ? std::string_view() : text.substr(point + 1);
  // A unit follows a plain number only; a number has a digit before or after its point.
  if (suffix != nullptr && whole.find(':') != std::string_view::npos) {
    return std::unexpected(std::string(kMalformed));
  }
  if (whole.empty() && fraction.empty()) return std::unexpected(std::string(kMalformed));
  const auto fraction_ns = parse_fraction(fraction, unit);
  if (!fraction_ns) return std::unexpected(fraction_ns.error());
  const auto units = parse_whole(whole, !fraction.empty());
  if (!units) return std::unexpected(units.error());
  auto total = checked_mul<int64_t>(*units, unit.nanoseconds);
  if (total) total = checked_add<int64_t>(*total, *fraction_ns);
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
  digits.insert(0, 9 - digits.size(), '0');
  while (digits.back() == '0') digits.pop_back();
  return text + "." + digits;
}

bool is_plain_seconds(std::string_view text) {
  if (text.starts_with('-')) text.remove_prefix(1);
  const size_t point = text.find('.');
  const std::string_view whole = text.substr(0, point);
  const std::string_view fraction =
      point == std::string_view::npos ? std::string_view() : text.substr(point + 1);
  const auto digits = [](std::string_view part) {
    return part.find_first_not_of("0123456789") == std::string_view::npos;
  };
  if (!digits(whole) || !digits(fraction)) return false;
  return point == std::string_view::npos ? !whole.empty() : !fraction.empty();
}

std::string time_echo(std::string_view typed, int64_t nanoseconds) {
  return is_plain_seconds(typed) ? seconds_text(nanoseconds) : std::string(typed);
}

std::string format_seconds(double seconds) {
  // Large enough for every finite double in fixed notation with two decimals.
  std::array<char, 400> buffer;
  const auto result = std::to_chars(buffer.data(), buffer.data() + buffer.size(), seconds,
                                    std::chars_format::fixed, 2);
  if (result.ec != std::errc()) return "NaN";
  return std::string(buffer.data(), result.ptr);
}

}  // namespace alphacut
