/*
 * Walks bytes one UTF-8 sequence at a time to make outside text printable, and builds the text of
 * system errors and floats. display_text and is_valid_utf8 share one loop: utf8_sequence_length
 * judges the front of the remaining bytes and its result is how far to advance, while zero makes
 * the first substitute a mark and the second give up. code_point and is_control see only sequences
 * that passed that check.
 */
#include "base/text.h"

#include <array>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>

namespace alphacut {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// Length of the well-formed UTF-8 sequence at the start of `s`, or 0 when it is ill-formed.
size_t utf8_sequence_length(std::string_view s) {
  // `s` must not be empty; both callers loop only while bytes remain.
  const auto b0 = static_cast<uint8_t>(s[0]);
  if (b0 < 0x80) return 1;
  size_t length;
  uint8_t low = 0x80, high = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    length = 2;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    length = 3;
    // A second byte below 0xA0 after 0xE0 would spell a value under U+0800 in too many bytes; one
    // above 0x9F after 0xED would give a surrogate.
    if (b0 == 0xE0) low = 0xA0;
    if (b0 == 0xED) high = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    length = 4;
    // These bounds keep four-byte values between U+10000 and U+10FFFF.
    if (b0 == 0xF0) low = 0x90;
    if (b0 == 0xF4) high = 0x8F;
  } else {
    return 0;
  }
  if (s.size() < length) return 0;
  for (size_t i = 1; i < length; ++i) {
    const auto b = static_cast<uint8_t>(s[i]);
    if (b < (i == 1 ? low : 0x80) || b > (i == 1 ? high : 0xBF)) return 0;
  }
  return length;
}

// The code point of the well-formed sequence `s` (1 to 4 bytes).
char32_t code_point(std::string_view s) {
  const auto b0 = static_cast<uint8_t>(s[0]);
  if (s.size() == 1) return b0;
  // The shift leaves the lead byte's payload bits: 0x0F for three bytes. E2 80 A8 goes 0x2, 0x80,
  // 0x2028.
  char32_t value = b0 & (0x7F >> s.size());
  for (size_t i = 1; i < s.size(); ++i) value = (value << 6) | (static_cast<uint8_t>(s[i]) & 0x3F);
  return value;
}

// Characters that start a line, move the cursor or steer a terminal.
bool is_control(char32_t c) {
  return c < 0x20 || (c >= 0x7F && c <= 0x9F) || c == 0x2028 || c == 0x2029;
}

void append_escape(std::string& out, char32_t c) {
  if (c == '\n') {
    out += "\\n";
  } else if (c == '\r') {
    out += "\\r";
  } else if (c == '\t') {
    out += "\\t";
  } else {
    // Eight hexadecimal digits hold any 32-bit value, so to_chars cannot run out of room.
    std::array<char, 8> hex{};
    const auto end =
        std::to_chars(hex.data(), hex.data() + hex.size(), static_cast<uint32_t>(c), 16);
    std::string digits(hex.data(), end.ptr);
    for (char& d : digits) d = static_cast<char>(std::toupper(static_cast<unsigned char>(d)));
    out += "\\u{" + digits + "}";
  }
}

}  // namespace

std::string display_text(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  while (!bytes.empty()) {
    const size_t length = utf8_sequence_length(bytes);
    if (length == 0) {
      out += kReplacement;
      // Only one byte is dropped, so a valid character right after a broken lead byte survives. A
      // cut-off E2 82 gives two marks.
      bytes.remove_prefix(1);
      continue;
    }
    const std::string_view sequence = bytes.substr(0, length);
    if (const char32_t c = code_point(sequence); is_control(c)) {
      append_escape(out, c);
    } else {
      out += sequence;
    }
    bytes.remove_prefix(length);
  }
  return out;
}

std::string console_line(std::string_view text) {
  return display_text(text) + "\n";
}

bool is_valid_utf8(std::string_view bytes) {
  while (!bytes.empty()) {
    const size_t length = utf8_sequence_length(bytes);
    if (length == 0) return false;
    bytes.remove_prefix(length);
  }
  return true;
}

Error os_error(int code) {
  return Error(std::string(std::strerror(code)) + " (os error " + std::to_string(code) + ")");
}

std::string shortest_float_text(float value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  // Shortest digits come from the scientific form; the fixed form would print every exact digit
  // of large values (340282346638528859811704183484516925440 instead of 340282350000...).
  char buffer[64];
  const auto result =
      std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
  const std::string_view text(buffer, static_cast<size_t>(result.ptr - buffer));
  const size_t e = text.find('e');
  std::string_view mantissa = text.substr(0, e);
  std::string out;
  if (mantissa.front() == '-') {
    out = "-";
    mantissa.remove_prefix(1);
  }
  std::string digits;
  for (char c : mantissa) {
    if (c != '.') digits += c;
  }
  int exponent = 0;
  const std::string_view exponent_text = text.substr(e + 1);
  // from_chars accepts a minus but no plus, so the plus is stepped over.
  std::from_chars(exponent_text.data() + (exponent_text.front() == '+' ? 1 : 0),
                  exponent_text.data() + exponent_text.size(), exponent);
  // Digits before the decimal point.
  const int point = exponent + 1;
  const int count = static_cast<int>(digits.size());
  // 0.0025 is 2.5e-03: point is -2, giving "0." + "00" + "25". 1500 is 1.5e+03: point is 4, so
  // "15" gains two zeros. 12.5 has point 2 and is split after "12".
  if (point <= 0) {
    out += "0." + std::string(static_cast<size_t>(-point), '0') + digits;
  } else if (point >= count) {
    out += digits + std::string(static_cast<size_t>(point - count), '0');
  } else {
    out += digits.substr(0, static_cast<size_t>(point)) + "." +
           digits.substr(static_cast<size_t>(point));
  }
  return out;
}

}  // namespace alphacut
