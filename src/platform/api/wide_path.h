// Paths as the platform's URL calls take them: NUL-terminated UTF-16. Native paths are bytes, so
// bytes that are not well-formed UTF-8 travel as lone low surrogates (0xDC80 + byte) and come back
// unchanged: every native path survives the round trip.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace alphacut::platform {

using WCHAR = char16_t;

// The UTF-16 form of a native path; never fails.
std::u16string wide_from_native(std::string_view native);

// The native bytes of a UTF-16 path made by wide_from_native; nothing for a UTF-16 string with
// any other lone surrogate, which names no native path.
std::optional<std::string> native_from_wide(std::u16string_view wide);

}  // namespace alphacut::platform
