/*
 * Carries native path bytes into UTF-16 and back without losing those that are not UTF-8.
 * Well-formed sequences convert as usual, while a stray byte becomes a lone low surrogate, which
 * the way back recognises and turns into the same byte.
 */
#include "base/text.h"
#include "platform/sink_writer.h"

namespace alphacut::platform {
namespace {

// The ranges pick the shortest encoding, from one to four bytes: U+20AC falls in the third and
// gives E2 82 AC.
void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

// Length of the well-formed UTF-8 sequence at the start of `s`, or 0.
size_t sequence_length(std::string_view s) {
  for (size_t length = 1; length <= 4 && length <= s.size(); ++length) {
    if (is_valid_utf8(s.substr(0, length))) return length;
  }
  return 0;
}

// Needs a sequence that sequence_length accepted, since only the length is looked at here. C3 A9
// gives (3 << 6) | 0x29 = U+00E9. The cast through uint8_t stops a signed char from spreading its
// sign bit.
char32_t decode_utf8(std::string_view s) {
  const auto b = [&](size_t i) { return static_cast<char32_t>(static_cast<uint8_t>(s[i])); };
  switch (s.size()) {
    case 1:
      return b(0);
    case 2:
      return ((b(0) & 0x1F) << 6) | (b(1) & 0x3F);
    case 3:
      return ((b(0) & 0x0F) << 12) | ((b(1) & 0x3F) << 6) | (b(2) & 0x3F);
    default:
      return ((b(0) & 0x07) << 18) | ((b(1) & 0x3F) << 12) | ((b(2) & 0x3F) << 6) | (b(3) & 0x3F);
  }
}

}  // namespace

std::u16string utf16_from_native_path(std::string_view path) {
  std::u16string out;
  while (!path.empty()) {
    const size_t length = sequence_length(path);
    if (length == 0) {
      // ASCII is valid on its own, so only bytes 80 to FF get here, and FF becomes DCFF. Dropping
      // a single byte lets well-formed text right after it still be decoded.
      out += static_cast<char16_t>(0xDC00 + static_cast<uint8_t>(path[0]));
      path.remove_prefix(1);
      continue;
    }
    const char32_t c = decode_utf8(path.substr(0, length));
    path.remove_prefix(length);
    if (c < 0x10000) {
      out += static_cast<char16_t>(c);
    } else {
      // Splits the 20 bits above 0x10000 into two halves: U+1F600 leaves F600, giving D83D and
      // DE00.
      out += static_cast<char16_t>(0xD800 + ((c - 0x10000) >> 10));
      out += static_cast<char16_t>(0xDC00 + ((c - 0x10000) & 0x3FF));
    }
  }
  return out;
}

std::optional<std::string> native_path_from_utf16(std::u16string_view path) {
  std::string out;
  for (size_t i = 0; i < path.size(); ++i) {
    const char16_t unit = path[i];
    if (unit >= 0xD800 && unit < 0xDC00 && i + 1 < path.size() && path[i + 1] >= 0xDC00 &&
        path[i + 1] < 0xE000) {
      append_utf8(out, 0x10000 + ((char32_t{unit} - 0xD800) << 10) + (path[i + 1] - 0xDC00));
      // Skips the low half, which may lie between DC80 and DCFF and would otherwise be taken for a
      // stray byte.
      ++i;
    } else if (unit >= 0xDC80 && unit < 0xDD00) {
      out += static_cast<char>(unit - 0xDC00);  // a byte that was not UTF-8
    } else if (unit >= 0xD800 && unit < 0xE000) {
      // Other lone surrogates stand for no byte, so the whole path is refused rather than altered.
      return std::nullopt;
    } else {
      append_utf8(out, unit);
    }
  }
  return out;
}

}  // namespace alphacut::platform
