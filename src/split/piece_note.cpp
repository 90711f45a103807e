// The piece note's text form, read strictly: every field checked, every option known.
#include "split/piece_note.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <vector>

#include "base/text.h"
#include "base/time_units.h"

namespace alphacut {
namespace {

// The trailing space belongs to the tag: piece_note_text writes it and parse_piece_note strips
// exactly this length, leaving "K/N" at the front.
constexpr std::string_view kTag = "alphacut piece ";

template <typename T>
std::optional<T> parse_number(std::string_view text) {
  T value{};
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The whole text must be the number. from_chars accepts a minus for signed types, and "inf" or
  // "nan" for floats, so callers check the range themselves.
  if (text.empty() || error != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// Cuts `text` at the first `separator`: what precedes it is returned, `text` keeps the rest.
std::string_view take(std::string_view& text, std::string_view separator) {
  const size_t at = text.find(separator);
  const std::string_view head = text.substr(0, at);
  // When the separator is missing the head is all of the text and nothing remains. Parsers can
  // therefore chain calls without checking each one: a missing part reads as empty and fails where
  // it is parsed.
  text = at == std::string_view::npos ? std::string_view{} : text.substr(at + separator.size());
  return head;
}

// "NAME VALUE" with the expected name; the value, or nothing.
std::optional<std::string_view> field(std::string_view part, std::string_view name) {
  // The size test comes before the index, which would otherwise run past the end. The space after
  // the name keeps "framesX 1" from passing as "frames".
  if (!part.starts_with(name) || part.size() <= name.size() || part[name.size()] != ' ') {
    return std::nullopt;
  }
  return part.substr(name.size() + 1);
}

std::string timestamp_text(const MediaTimestamp& time) {
  // Ticks and clock are written as they are, since seconds could lose precision: 3003 ticks at
  // 90000 become "3003/90000", which parse_timestamp reads back exactly.
  return std::to_string(time.ticks()) + "/" + std::to_string(time.timescale());
}

std::optional<MediaTimestamp> parse_timestamp(std::string_view text) {
  // Must run before the next line: `take` cuts the ticks and the slash off `text` and leaves the
  // scale.
  const std::optional<int64_t> ticks = parse_number<int64_t>(take(text, "/"));
  const std::optional<int32_t> scale = parse_number<int32_t>(text);
  if (!ticks || !scale || *scale <= 0) return std::nullopt;
  auto time = MediaTimestamp::create(*ticks, *scale);
  if (!time) {
    drop_hint_error(std::move(time));
    return std::nullopt;
  }
  return *time;
}

// The time in 100-ns units, as the join places sound, when it fits 64 bits.
std::optional<__int128> in_hundred_ns(const MediaTimestamp& time) {
  // Rounded toward zero: 1/90000 s is 111.1 units and becomes 111. A length under one unit becomes
  // 0, which check_sound refuses as not positive.
  const __int128 units = time.in_units(kHundredNsPerSecond, Rounding::TowardZero);
  if (units > INT64_MAX || units < INT64_MIN) return std::nullopt;
  return units;
}

// The sound window of a part: from the input's start or later, for a positive length, and its
// end within 64-bit times.
Status check_sound(const PartSound& sound) {
  const std::optional<__int128> from = in_hundred_ns(sound.from);
  if (!from || *from < 0) return fail("sound-from is before the input's start or out of range");
  // No length means the sound runs to the end, so there is no window end to check.
  if (!sound.length) return {};
  const std::optional<__int128> length = in_hundred_ns(*sound.length);
  if (!length || *length <= 0) return fail("sound-length is not a positive time in range");
  // Each term fits 64 bits, so their 128-bit sum cannot overflow before it is compared.
  if (*from + *length > INT64_MAX) return fail("the sound's window ends out of range");
  return {};
}

bool is_colour(std::string_view text) {
  // Lower case only, as run_options_text writes the colour with %02x.
  return text.size() == 6 && text.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

// One "key=value" of the options into `options`; fails for an unknown key or a malformed value.
Status read_option(std::string_view key, std::string_view value, PieceOptions& options,
                   std::optional<MediaTimestamp>& sound_from,
                   std::optional<MediaTimestamp>& sound_length) {
  const auto malformed = [&] { return fail("option " + display_text(key) + " is malformed"); };
  // The ratio and the maximum dimension are checked but not stored in `options`; their values stay
  // in the note's options text.
  if (key == "ratio") {
    if (value == "auto") return {};
    const std::optional<float> ratio = parse_number<float>(value);
    // isfinite is needed for NaN, which compares false with everything and would pass both range
    // tests.
    if (!ratio || !std::isfinite(*ratio) || *ratio <= 0 || *ratio > 1) return malformed();
  } else if (key == "max-dimension") {
    if (value == "none") return {};
    if (!parse_number<uint32_t>(value)) return malformed();
  } else if (key == "background") {
    // 8 is the length of "picture:". What follows must be a full file identity, so the older
    // 16-digit form is refused here.
    const bool picture = value.starts_with("picture:") && is_file_identity(value.substr(8));
    if (!picture && !is_colour(value)) return malformed();
    options.background = std::string(value);
  } else if (key == "start-ns" || key == "duration-ns") {
    const std::optional<int64_t> ns = parse_number<int64_t>(value);
    // A part may start at 0 but may not have length 0.
    if (!ns || *ns < 0 || (key == "duration-ns" && *ns == 0)) return malformed();
    (key == "start-ns" ? options.start_ns : options.duration_ns) = *ns;
  } else if (key == "sound-from" || key == "sound-length") {
    // The two sound times go to the caller's variables, not into `options`: a PartSound needs its
    // start, and the keys may come in either order.
    const std::optional<MediaTimestamp> time = parse_timestamp(value);
    if (!time) return malformed();
    (key == "sound-from" ? sound_from : sound_length) = *time;
  } else {
    // An unknown key fails, because skipping it would hide a setting that the pieces were made
    // with.
    return fail("option " + display_text(key) + " is unknown");
  }
  return {};
}

std::optional<OutputKind> parse_kind(std::string_view text) {
  if (text == "kind=mask") return OutputKind::Mask;
  if (text == "kind=cutout") return OutputKind::Cutout;
  if (text == "kind=composite") return OutputKind::Composite;
  return std::nullopt;
}

// "kind=K,ratio=R,max-dimension=D[,background=B][,start-ns=S][,duration-ns=L]
// [,sound-from=T/S[,sound-length=T/S]]", each key once, and only where it belongs.
Result<PieceOptions> parse_options(std::string_view text) {
  PieceOptions options;
  // The kind must come first; it is cut off here, so a second "kind=" in the loop below counts as
  // an unknown option.
  const std::optional<OutputKind> kind = parse_kind(take(text, ","));
  if (!kind) return fail("the options name no output kind");
  options.kind = *kind;
  std::vector<std::string_view> seen;
  std::optional<MediaTimestamp> sound_from, sound_length;
  while (!text.empty()) {
    std::string_view value = take(text, ",");
    const std::string_view key = take(value, "=");
    // Without this check a repeated key would silently replace the earlier value.
    if (std::ranges::find(seen, key) != seen.end()) {
      return fail("option " + display_text(key) + " is given twice");
    }
    seen.push_back(key);
    AC_TRY(read_option(key, value, options, sound_from, sound_length));
  }
  // These two leave no trace in `options`, so `seen` is the only record that they were given.
  if (std::ranges::find(seen, "ratio") == seen.end() ||
      std::ranges::find(seen, "max-dimension") == seen.end()) {
    return fail("the options lack the ratio or the maximum dimension");
  }
  // Fails both ways: a composite without a background, and a mask or cutout with one.
  if (options.background.has_value() != (options.kind == OutputKind::Composite)) {
    return fail("a background is given for a composite, and only for one");
  }
  if (sound_length && !sound_from) return fail("sound-length is given without sound-from");
  // A part is named by a start, a duration or both. This check waits until all keys are read, so
  // their order does not matter.
  if (sound_from && (!options.names_a_part() || options.kind == OutputKind::Mask)) {
    return fail("a sound window belongs only to a cutout or composite piece of a part");
  }
  if (sound_from) {
    options.sound = PartSound{*sound_from, sound_length};
    // Checked only once both times are known, as the end of the window depends on the two
    // together.
    AC_TRY(check_sound(*options.sound));
  }
  return options;
}

// Bytes a path keeps as they are in the note; every other byte, "%" included, is written as %XX,
// so that no path can end a field (";"), an option ("," "="), the line, or the note's UTF-8.
bool kept_in_path(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         std::string_view("/._-~+").find(c) != std::string_view::npos;
}

std::string escaped_path(std::string_view path) {
  constexpr std::string_view kHex = "0123456789ABCDEF";
  std::string text;
  for (const char c : path) {
    if (kept_in_path(c)) {
      text += c;
      continue;
    }
    // `char` may be signed. Without the cast a byte above 0x7F could be negative, and the shift
    // would index outside `kHex`. A space becomes "%20", and the bytes C3 A9 become "%C3%A9".
    const auto byte = static_cast<unsigned char>(c);
    text += '%';
    text += kHex[byte >> 4];
    text += kHex[byte & 0xF];
  }
  return text;
}

std::optional<int> hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  // Upper case only, matching the digits escaped_path writes.
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return std::nullopt;
}

// The path escaped_path wrote: nothing but kept bytes and %XX (upper-case digits), not empty.
std::optional<std::string> unescaped_path(std::string_view text) {
  std::string path;
  for (size_t i = 0; i < text.size(); ++i) {
    if (kept_in_path(text[i])) {
      path += text[i];
      continue;
    }
    // Both digits must lie inside the text: "%20" passes with i = 0 and size 3, while a path
    // ending in "%2" is refused.
    if (text[i] != '%' || i + 2 >= text.size()) return std::nullopt;
    const std::optional<int> high = hex_digit(text[i + 1]);
    const std::optional<int> low = hex_digit(text[i + 2]);
    if (!high || !low) return std::nullopt;
    path += static_cast<char>(*high * 16 + *low);
    // Skips the two digits; the loop's own step skips the "%".
    i += 2;
  }
  if (path.empty()) return std::nullopt;
  return path;
}

Status check_identity(std::string_view identity, const std::string& what) {
  if (is_file_identity(identity)) return {};
  // The older form is recognised only to give a message that says what to do; it fails like any
  // other malformed identity.
  if (is_first_mib_identity(identity)) {
    return fail("it names its " + what +
                " by its first MiB only, as older versions did: write the pieces again with this "
                "version");
  }
  return fail("its " + what + "'s identity is malformed");
}

}  // namespace

std::string piece_note_text(const PieceNote& note) {
  // The order here is the order parse_piece_note demands. The end is exclusive: piece 2/3 of 10
  // frames starts "alphacut piece 2/3; frames 3-6 of 10". Only the path is escaped, so the input,
  // model and options texts must not contain "; ", which would split them into extra fields.
  return std::string(kTag) + std::to_string(note.segment.index) + "/" +
         std::to_string(note.segment.count) + "; frames " + std::to_string(note.frames.first) +
         "-" + std::to_string(note.frames.end) + " of " + std::to_string(note.frame_count) +
         "; input " + note.input + "; model " + note.model + "; options " + note.options +
         (note.input_path ? "; path " + escaped_path(*note.input_path) : std::string());
}

bool looks_like_piece_note(std::string_view text) {
  // Tests the tag alone, so a damaged note is still recognised as one and parse_piece_note can say
  // what is wrong with it.
  return text.starts_with(kTag);
}

Result<PieceNote> parse_piece_note(std::string_view text) {
  if (!looks_like_piece_note(text)) return fail("it carries no piece note");
  text.remove_prefix(kTag.size());
  PieceNote note;
  // Each `take` shortens `text` by one field, so this line and the three after it must stay in the
  // order the note is written.
  note.segment = AC_TRY_CONTEXT(parse_segment(take(text, "; ")), "its piece number is malformed");
  const auto frames = field(take(text, "; "), "frames");
  const auto input = field(take(text, "; "), "input");
  const auto model = field(take(text, "; "), "model");
  // The path, when there is one, is the last field.
  const size_t path_at = text.find("; ");
  const auto options = field(text.substr(0, path_at), "options");
  const auto path =
      path_at == std::string_view::npos ? std::nullopt : field(text.substr(path_at + 2), "path");
  // If anything follows the options it must be a path, so an unknown trailing field fails here.
  if (!frames || !input || !model || !options || (path_at != std::string_view::npos && !path)) {
    return fail("its fields are not in order");
  }
  if (path) {
    note.input_path = unescaped_path(*path);
    if (!note.input_path) return fail("its input path is malformed");
  }
  std::string_view range = *frames;
  // For "3-6 of 10" the three steps read 3, then 6, then 10; each works on what the step before
  // left in `range`.
  const auto first = parse_number<uint64_t>(take(range, "-"));
  const auto end = parse_number<uint64_t>(take(range, " of "));
  const auto count = parse_number<uint64_t>(range);
  if (!first || !end || !count) return fail("its frames are malformed or out of range");
  // The end is exclusive, so it may equal the count, as it does for the last piece; equal first
  // and end would be an empty range.
  if (*first >= *end || *end > *count) {
    return fail("its frames " + std::to_string(*first) + "-" + std::to_string(*end) +
                " are not a range within the " + std::to_string(*count) + " counted");
  }
  AC_TRY(check_identity(*input, "input"));
  AC_TRY(check_identity(*model, "model"));
  note.frames = {*first, *end};
  note.frame_count = *count;
  // The fields are views into the caller's text; assigning them to the note's strings copies them,
  // so the note can outlive that text.
  note.input = *input;
  note.model = *model;
  note.options = *options;
  // Read from the same text that `note.options` keeps, so the two agree.
  note.settings = AC_TRY(parse_options(*options));
  return note;
}

std::string run_options_text(const Args& args, const std::string& picture_identity) {
  // Pieces of one run share this text, so its order and spelling matter: a change makes new pieces
  // differ from those already written. The kind comes first because parse_options expects it
  // there.
  std::string text = args.output_kind == OutputKind::Cutout      ? "kind=cutout"
                     : args.output_kind == OutputKind::Composite ? "kind=composite"
                                                                 : "kind=mask";
  text += ",ratio=";
  text += args.downsample_ratio_auto ? "auto" : shortest_float_text(args.downsample_ratio);
  text += ",max-dimension=";
  text += args.max_dimension ? std::to_string(*args.max_dimension) : "none";
  if (args.output_kind == OutputKind::Composite) {
    std::array<char, 8> colour{};
    std::snprintf(colour.data(), colour.size(), "%02x%02x%02x", args.background.red,
                  args.background.green, args.background.blue);
    // A picture is named by the identity of its content, not by its path, so a copy kept elsewhere
    // gives the same text.
    text += args.background.image.empty() ? ",background=" + std::string(colour.data())
                                          : ",background=picture:" + picture_identity;
  }
  // A part of the clip: its pieces join only with pieces of the same part.
  if (args.start_ns) text += ",start-ns=" + std::to_string(*args.start_ns);
  // Written only when given, since read_option has no word for an absent start or duration.
  if (args.duration_ns) text += ",duration-ns=" + std::to_string(*args.duration_ns);
  return text;
}

std::string part_sound_text(const PartSound& sound) {
  // Starts with a comma because it is appended to the text of run_options_text. The length follows
  // only after a start, as parse_options refuses it alone.
  std::string text = ",sound-from=" + timestamp_text(sound.from);
  if (sound.length) text += ",sound-length=" + timestamp_text(*sound.length);
  return text;
}

}  // namespace alphacut
