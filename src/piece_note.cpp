// The piece note's text form and the identities it records.
#include "piece_note.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <vector>

#include "base/text.h"
#include "base/unique_fd.h"
#include "segment.h"

namespace alphacut {
namespace {

// Written and parsed from this one constant, so the two sides cannot drift apart.
constexpr std::string_view kTag = "alphacut piece ";
// Changing this changes the identity of files longer than the smaller of the two sizes, so it
// would no longer equal the one in an existing note.
constexpr size_t kIdentityBytes = size_t{1} << 20;

std::unexpected<Error> file_error(const std::string& what, int code) {
  return fail(os_error(code).with_context(what));
}

// 64-bit FNV-1a: XOR before multiply, wrapping on overflow. Empty input returns the caller's
// starting hash unchanged.
uint64_t fnv1a(std::span<const uint8_t> bytes, uint64_t hash) {
  for (const uint8_t byte : bytes) {
    hash ^= byte;
    hash *= 0x100000001b3ULL;
  }
  return hash;
}

std::optional<uint64_t> parse_u64(std::string_view text) {
  uint64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // from_chars stops quietly at the first character it cannot use, so the end check is what
  // refuses "12x"; a number too large for 64 bits arrives as an error.
  if (text.empty() || error != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// Cuts `text` at the first `separator`: what precedes it is returned, `text` keeps the rest.
std::string_view take(std::string_view& text, std::string_view separator) {
  const size_t at = text.find(separator);
  const std::string_view head = text.substr(0, at);
  // Without a separator the whole text is returned and nothing is left, so a later take yields an
  // empty part, which field refuses.
  text = at == std::string_view::npos ? std::string_view{} : text.substr(at + separator.size());
  return head;
}

// "NAME VALUE" with the expected name; the value, or nothing.
std::optional<std::string_view> field(std::string_view part, std::string_view name) {
  // The size test comes before the index, which keeps part[name.size()] in range. "frames " passes
  // with an empty value, while "frames" alone does not.
  if (!part.starts_with(name) || part.size() <= name.size() || part[name.size()] != ' ') {
    return std::nullopt;
  }
  return part.substr(name.size() + 1);
}

}  // namespace

// Produces, for example, "alphacut piece 2/4; frames 100-200 of 400; input ...; model ...; options
// ...". parse_piece_note reads the parts by position, so their order and separators must change in
// both places.
std::string piece_note_text(const PieceNote& note) {
  return std::string(kTag) + std::to_string(note.segment.index) + "/" +
         std::to_string(note.segment.count) + "; frames " + std::to_string(note.frames.first) +
         "-" + std::to_string(note.frames.end) + " of " + std::to_string(note.frame_count) +
         "; input " + note.input + "; model " + note.model + "; options " + note.options;
}

Result<PieceNote> parse_piece_note(std::string_view text) {
  const auto not_a_note = [] { return fail("it carries no piece note"); };
  if (!text.starts_with(kTag)) return not_a_note();
  text.remove_prefix(kTag.size());
  PieceNote note;
  const auto segment = parse_segment(take(text, "; "));
  if (!segment) return not_a_note();
  note.segment = *segment;
  // Each take advances text, so these statements must stay in the order the note is written.
  const auto frames = field(take(text, "; "), "frames");
  const auto input = field(take(text, "; "), "input");
  const auto model = field(take(text, "; "), "model");
  // The options are last and take all that remains, so they may hold "; " themselves; input and
  // model may not.
  const auto options = field(text, "options");
  if (!frames || !input || !model || !options) return not_a_note();
  std::string_view range = *frames;
  const auto first = parse_u64(take(range, "-"));
  const auto end = parse_u64(take(range, " of "));
  const auto count = parse_u64(range);
  // The range is half-open and must hold a frame: "0-400 of 400" is accepted, "100-100 of 400" is
  // refused.
  if (!first || !end || !count || *first >= *end || *end > *count) return not_a_note();
  note.frames = {*first, *end};
  note.frame_count = *count;
  note.input = *input;
  note.model = *model;
  note.options = *options;
  return note;
}

// The identity is the file's size in decimal, a colon, and 16 hex digits hashed from at most its
// first MiB. An empty file gives "0:cbf29ce484222325".
Result<std::string> file_identity(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return file_error("failed to open " + display_text(path), errno);
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0)
    return file_error("failed to read " + display_text(path), errno);
  std::vector<uint8_t> head(kIdentityBytes);
  size_t filled = 0;
  // One read may return fewer bytes than asked for, so reading goes on until the buffer is full or
  // the file ends; an interrupted read is tried again.
  while (filled < head.size()) {
    const ssize_t got = ::read(fd.get(), head.data() + filled, head.size() - filled);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return file_error("failed to read " + display_text(path), errno);
    if (got == 0) break;
    filled += static_cast<size_t>(got);
  }
  const uint64_t hash = fnv1a(std::span(head).first(filled), 0xcbf29ce484222325ULL);
  std::array<char, 17> hex{};
  std::snprintf(hex.data(), hex.size(), "%016llx", static_cast<unsigned long long>(hash));
  // The size is the whole file's, so files that share their first MiB but differ in length still
  // get different identities.
  return std::to_string(static_cast<uint64_t>(info.st_size)) + ":" + hex.data();
}

// The options are written in a fixed order, so equal settings give equal text. "kind" comes first,
// which means each later key has a comma before it; the searches below depend on that.
std::string run_options_text(const Args& args) {
  std::string text = args.output_kind == OutputKind::Cutout      ? "kind=cutout"
                     : args.output_kind == OutputKind::Composite ? "kind=composite"
                                                                 : "kind=mask";
  text += ",ratio=";
  text += args.downsample_ratio_auto ? "auto" : shortest_float_text(args.downsample_ratio);
  text += ",max-dimension=";
  text += args.max_dimension ? std::to_string(*args.max_dimension) : "none";
  // The background is recorded for composites alone, so it makes no difference to the text of
  // other kinds.
  if (args.output_kind == OutputKind::Composite) {
    // A picture's identity is the file's, which only the caller can read.
    std::array<char, 8> colour{};
    std::snprintf(colour.data(), colour.size(), "%02x%02x%02x", args.background.red,
                  args.background.green, args.background.blue);
    text += args.background.image.empty() ? ",background=" + std::string(colour.data())
                                          : std::string(",background=picture");
  }
  // A part of the clip: its pieces join only with pieces of the same part.
  if (args.start_ns) text += ",start-ns=" + std::to_string(*args.start_ns);
  if (args.duration_ns) text += ",duration-ns=" + std::to_string(*args.duration_ns);
  return text;
}

// A start of 0 that was given still counts, because run_options_text writes the key whenever the
// value is present.
bool options_name_a_part(std::string_view options) {
  return options.find(",start-ns=") != std::string_view::npos ||
         options.find(",duration-ns=") != std::string_view::npos;
}

namespace {

std::string timestamp_text(const MediaTimestamp& time) {
  return std::to_string(time.ticks()) + "/" + std::to_string(time.timescale());
}

// "TICKS/SCALE" after `name=` in the options, up to the next comma.
std::optional<MediaTimestamp> timestamp_field(std::string_view options, std::string_view name) {
  // The comma and equals sign make the match a whole key, not the tail or beginning of a longer
  // one.
  const std::string key = "," + std::string(name) + "=";
  const size_t at = options.find(key);
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view value = options.substr(at + key.size());
  // For the last option find returns npos, and substr then keeps the rest of the text.
  value = value.substr(0, value.find(','));
  const size_t slash = value.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  int64_t ticks = 0;
  int32_t scale = 0;
  const std::string_view left = value.substr(0, slash), right = value.substr(slash + 1);
  const auto [left_end, left_error] =
      std::from_chars(left.data(), left.data() + left.size(), ticks);
  const auto [right_end, right_error] =
      std::from_chars(right.data(), right.data() + right.size(), scale);
  // Both numbers must use up their side of the slash, so "5/", "/5" and "1/2x" are all refused, as
  // is a scale beyond 32 bits.
  if (left.empty() || right.empty() || left_error != std::errc{} || right_error != std::errc{} ||
      left_end != left.data() + left.size() || right_end != right.data() + right.size()) {
    return std::nullopt;
  }
  auto time = MediaTimestamp::create(ticks, scale);
  if (!time) {
    // A pair that MediaTimestamp refuses reads as an absent field; its error goes no further.
    drop_hint_error(std::move(time));
    return std::nullopt;
  }
  return *time;
}

}  // namespace

// The leading comma lets this text be appended to the options and found again by timestamp_field.
std::string part_sound_text(const PartSound& sound) {
  std::string text = ",sound-from=" + timestamp_text(sound.from);
  if (sound.length) text += ",sound-length=" + timestamp_text(*sound.length);
  return text;
}

std::optional<PartSound> parse_part_sound(std::string_view options) {
  const std::optional<MediaTimestamp> from = timestamp_field(options, "sound-from");
  if (!from) return std::nullopt;
  // Only the start is required: a length that is missing or does not parse leaves the field empty.
  return PartSound{*from, timestamp_field(options, "sound-length")};
}

}  // namespace alphacut
