// A file's identity by its whole content, which survives copying and renaming: what a piece note
// records of the input, the model and a background picture.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace alphacut {

// "LENGTH:HASH": the file's length in bytes and the 128-bit XXH3 hash of all of its bytes, as 32
// lowercase hex digits. Reads the file once, in large blocks. Fails with the OS error when the
// file cannot be opened or read.
Result<std::string> file_identity(const std::string& path);

// Whether `text` has the form file_identity writes.
bool is_file_identity(std::string_view text);

// Whether `text` has the form of older versions' identities ("LENGTH:HASH" with 16 hex digits, of
// the first MiB only).
bool is_first_mib_identity(std::string_view text);

// The length an identity records, when it has the form file_identity writes.
std::optional<uint64_t> identity_length(std::string_view identity);

}  // namespace alphacut
