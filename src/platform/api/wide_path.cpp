/*
 * Converts paths between native bytes and UTF-16, in one pass each way. Going wide, a strict UTF-8
 * decoder yields code points, and a byte it refuses becomes one escape unit. Coming back, pairs
 * and plain units are encoded again and escapes turn back into bytes. The decoder must refuse any
 * sequence the encoder would not write, or the bytes would come back changed.
 */
#include "platform/api/wide_path.h"

#include <cstdint>

namespace alphacut::platform {
namespace {

constexpr char16_t kEscapeBase = 0xDC00;

// Length of the well-formed UTF-8 sequence at `at`, with its code point; 0 when ill-formed.
size_t decode_utf8(std::string_view text, size_t at, char32_t* code) {
  const auto byte = [&](size_t i) { return static_cast<uint8_t>(text[i]); };
  const uint8_t lead = byte(at);
  if (lead < 0x80) {
    *code = lead;
    return 1;
  }
  size_t length = 0;
  char32_t value = 0;
  char32_t minimum = 0;
  if ((lead & 0xE0) == 0xC0) {
    length = 2, value = lead & 0x1F, minimum = 0x80;
  } else if ((lead & 0xF0) == 0xE0) {
    length = 3, value = lead & 0x0F, minimum = 0x800;
  } else if ((lead & 0xF8) == 0xF0) {
    length = 4, value = lead & 0x07, minimum = 0x10000;
  } else {
    return 0;
  }
  // The caller keeps at below the size, so the subtraction cannot wrap; a sequence cut off by the
  // end counts as ill-formed.
  if (text.size() - at < length) return 0;
  for (size_t i = 1; i < length; ++i) {
    if ((byte(at + i) & 0xC0) != 0x80) return 0;
    value = (value << 6) | (byte(at + i) & 0x3F);
  }
  // Refuses overlong forms, surrogates and values past the Unicode range. C0 AF would give 0x2F,
  // below the minimum of 0x80, and would return as the single byte 2F.
  if (value < minimum || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return 0;
  *code = value;
  return length;
}

void append_utf8(std::string& out, char32_t code) {
  if (code < 0x80) {
    out += static_cast<char>(code);
  } else if (code < 0x800) {
    out += static_cast<char>(0xC0 | (code >> 6));
    out += static_cast<char>(0x80 | (code & 0x3F));
  } else if (code < 0x10000) {
    out += static_cast<char>(0xE0 | (code >> 12));
    out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (code & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (code >> 18));
    out += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (code & 0x3F));
  }
}

}  // namespace

std::u16string wide_from_native(std::string_view native) {
  std::u16string wide;
  wide.reserve(native.size());
  size_t at = 0;
  while (at < native.size()) {
    char32_t code = 0;
    const size_t length = decode_utf8(native, at, &code);
    if (length == 0) {
      // Only this byte is escaped and decoding resumes at the next, so 0xFF becomes 0xDCFF. Bytes
      // below 0x80 always decode, which keeps escapes within 0xDC80 to 0xDCFF.
      wide += static_cast<char16_t>(kEscapeBase + static_cast<uint8_t>(native[at]));
      ++at;
      continue;
    }
    if (code < 0x10000) {
      wide += static_cast<char16_t>(code);
    } else {
      // U+1F600 leaves 0xF600 here, which gives 0xD83D and 0xDE00.
      code -= 0x10000;
      wide += static_cast<char16_t>(0xD800 + (code >> 10));
      wide += static_cast<char16_t>(0xDC00 + (code & 0x3FF));
    }
    at += length;
  }
  return wide;
}

std::optional<std::string> native_from_wide(std::u16string_view wide) {
  std::string native;
  native.reserve(wide.size());
  for (size_t i = 0; i < wide.size(); ++i) {
    const char16_t unit = wide[i];
    // Pairs are tested first, because the low half of a real pair can itself lie in the escape
    // range.
    if (unit >= 0xD800 && unit <= 0xDBFF && i + 1 < wide.size() && wide[i + 1] >= 0xDC00 &&
        wide[i + 1] <= 0xDFFF) {
      append_utf8(native, 0x10000 + ((char32_t{unit} - 0xD800) << 10) + (wide[i + 1] - 0xDC00));
      ++i;
    } else if (unit >= 0xDC80 && unit <= 0xDCFF) {
      native += static_cast<char>(unit - kEscapeBase);
    } else if (unit >= 0xD800 && unit <= 0xDFFF) {
      return std::nullopt;
    } else {
      append_utf8(native, unit);
    }
  }
  return native;
}

}  // namespace alphacut::platform
