// A file's length and the XXH3-128 hash of its bytes, read in large blocks.
#include "split/file_identity.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <xxhash.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <memory>
#include <optional>
#include <vector>

#include "base/text.h"
#include "base/unique_fd.h"

namespace alphacut {
namespace {

// 4 MiB per read. The size affects only the number of reads, not the identity.
constexpr size_t kBlockBytes = size_t{4} << 20;
// 128 bits at four bits a digit. file_identity writes this many and is_file_identity demands them.
constexpr size_t kHashDigits = 32;
constexpr size_t kOlderHashDigits = 16;

// The state comes from XXH3_createState and must go back through XXH3_freeState, not through
// `delete`.
struct HashStateDeleter {
  void operator()(XXH3_state_t* state) const { XXH3_freeState(state); }
};
using HashState = std::unique_ptr<XXH3_state_t, HashStateDeleter>;

std::unexpected<Error> file_error(const std::string& what, int code) {
  return fail(os_error(code).with_context(what));
}

// Upper case is refused because file_identity writes lower case. Empty text passes, so the caller
// checks the length.
bool is_hex(std::string_view text) {
  return std::ranges::all_of(
      text, [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

bool is_decimal(std::string_view text) {
  // 20 digits is the length of the largest 64-bit value; a 20-digit number above it passes here
  // and is refused by identity_length.
  return !text.empty() && text.size() <= 20 &&
         std::ranges::all_of(text, [](char c) { return c >= '0' && c <= '9'; });
}

// "LENGTH:HEX" with `digits` hex digits.
bool has_identity_form(std::string_view text, size_t digits) {
  const size_t colon = text.find(':');
  if (colon == std::string_view::npos) return false;
  // A second colon would land in the hash part and fail is_hex.
  const std::string_view hash = text.substr(colon + 1);
  return is_decimal(text.substr(0, colon)) && hash.size() == digits && is_hex(hash);
}

}  // namespace

Result<std::string> file_identity(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return file_error("failed to open " + display_text(path), errno);
  HashState state(XXH3_createState());
  if (!state || XXH3_128bits_reset(state.get()) != XXH_OK) {
    return fail("failed to start hashing " + display_text(path));
  }
  std::vector<uint8_t> block(kBlockBytes);
  uint64_t length = 0;
  for (;;) {
    const ssize_t got = ::read(fd.get(), block.data(), block.size());
    // A signal interrupted the read before any data came; the same read is tried again.
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return file_error("failed to read " + display_text(path), errno);
    if (got == 0) break;
    (void)XXH3_128bits_update(state.get(), block.data(), static_cast<size_t>(got));
    // Counted from the bytes hashed, so the length and the hash describe the same data.
    length += static_cast<uint64_t>(got);
  }
  const XXH128_hash_t hash = XXH3_128bits_digest(state.get());
  std::array<char, kHashDigits + 1> hex{};
  // Zero padding keeps each half at 16 digits, the high half first, so a hash with leading zeros
  // still has 32.
  std::snprintf(hex.data(), hex.size(), "%016llx%016llx",
                static_cast<unsigned long long>(hash.high64),
                static_cast<unsigned long long>(hash.low64));
  return std::to_string(length) + ":" + hex.data();
}

bool is_file_identity(std::string_view text) {
  // The form allows a length beyond 64 bits, so the number is parsed as well.
  return has_identity_form(text, kHashDigits) && identity_length(text).has_value();
}

bool is_first_mib_identity(std::string_view text) {
  return has_identity_form(text, kOlderHashDigits);
}

std::optional<uint64_t> identity_length(std::string_view identity) {
  const std::string_view digits = identity.substr(0, identity.find(':'));
  if (!is_decimal(digits)) return std::nullopt;
  uint64_t length = 0;
  for (const char c : digits) {
    const auto digit = static_cast<uint64_t>(c - '0');
    // Tested before multiplying, as the product could wrap. After 1844674407370955161 a digit 5
    // still fits and gives the 64-bit maximum, while a 6 is refused.
    if (length > (UINT64_MAX - digit) / 10) return std::nullopt;
    length = length * 10 + digit;
  }
  return length;
}

}  // namespace alphacut
