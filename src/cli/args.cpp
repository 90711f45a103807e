// Table-driven command-line parser: long options (value separate or after "="), positionals in any
// order, "--" ends options, -h/--help. Errors follow the usual "error: ..." layout with exit 2.
#include "cli/args.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <expected>
#include <limits>
#include <string_view>
#include <vector>

#include "base/checked.h"
#include "base/path_extension.h"
#include "base/text.h"
#include "cli/time_text.h"

namespace alphacut {
namespace {

// Selects the branch of Parser::assign that reads the value, the default note in help_text and the
// wording in value_rule. assign treats whatever its explicit branches leave over as a ratio, so a
// new kind needs a branch of its own there.
enum class ValueKind {
  Path,
  Dimension,
  Ratio,
  Kind,
  Background,
  Start,
  Duration,
  To,
  Progress,
  Segment,
  Jobs,
  Threads
};

// A long option that takes a value. Its position in kOptions is its identity: the parser turns a
// pointer to the entry into an index into seen_.
struct OptionSpec {
  std::string_view long_name;
  std::string_view value_name;
  ValueKind kind;
  std::string_view help;  // help text, may be empty
  // help_text has notes of its own for Kind, Background and Progress; another kind that sets this
  // gets the ratio's default, so it needs a note there first.
  bool shows_default;     // help shows the Args default next to the option
};

constexpr std::string_view kRatioHelp = "The model's downsample ratio, in (0, 1], or auto";
constexpr std::string_view kBackgroundHelp =
    "Composite background: #RRGGBB, green, blue, black, white, or a PNG or JPEG file";
// Written out by hand, unlike the ratio's note, which is read from Args; a change of the default
// colour has to be made here too.
constexpr std::string_view kBackgroundNote = "[default: green]";
// The colours a background may name (any mix of upper and lower case).
struct NamedColour {
  std::string_view name;
  uint8_t red, green, blue;
};
constexpr NamedColour kNamedColours[] = {
    {"green", 0x00, 0xFF, 0x00},
    {"blue", 0x00, 0x00, 0xFF},
    {"black", 0x00, 0x00, 0x00},
    {"white", 0xFF, 0xFF, 0xFF},
};
// The word that asks for the ratio to follow the frame size (any mix of upper and lower case).
constexpr std::string_view kAutoRatio = "auto";

constexpr std::string_view kSegmentHelp =
    "Write only piece K of N of the input's frames, to be joined with --join";

// The options in the order of the Args fields; help and usage list them in this order too.
constexpr std::array<OptionSpec, 12> kOptions = {{
    {"model-path", "MODEL_PATH", ValueKind::Path, {}, false},
    {"max-dimension", "MAX_DIMENSION", ValueKind::Dimension, {}, false},
    {"downsample-ratio", "DOWNSAMPLE_RATIO", ValueKind::Ratio, kRatioHelp, true},
    {"output-kind", "OUTPUT_KIND", ValueKind::Kind, {}, true},
    {"background", "BACKGROUND", ValueKind::Background, kBackgroundHelp, true},
    {"start", "TIME", ValueKind::Start,
     "Write only the frames from this time on: seconds (12.5, 2s, 500ms) or [HH:]MM:SS[.fff]",
     false},
    {"duration", "TIME", ValueKind::Duration, "Write only this much of the input", false},
    {"to", "TIME", ValueKind::To, "Write only the frames before this time (not with --duration)",
     false},
    {"progress", "PROGRESS", ValueKind::Progress, "How progress is shown", true},
    {"segment", "K/N", ValueKind::Segment, kSegmentHelp, false},
    {"jobs", "N|auto", ValueKind::Jobs,
     "Run N consecutive pieces of the frames at once and join them into OUTPUT", false},
    {"threads", "N", ValueKind::Threads,
     "Use at most N cores in all [default: the cores this process may run on]", false},
}};
// Options without a value, each with a short form.
struct FlagSpec {
  // 'h' must stay free: the group handling takes it as help before it looks in this table.
  char short_name;
  std::string_view long_name;
  std::string_view help;
};
constexpr std::array<FlagSpec, 3> kFlags = {{
    {'n', "no-overwrite", "Fail at once if OUTPUT exists, leaving it as it is"},
    {'y', "overwrite", "Replace an existing OUTPUT (the default)"},
    {'q', "quiet", "No INFO or PROGRESS lines; errors and DONE as always"},
}};
// These positions must follow the order of kFlags, since set_flag and conflicts use them to tell
// the flags apart.
constexpr size_t kNoOverwriteFlag = 0;
constexpr size_t kOverwriteFlag = 1;
constexpr size_t kQuietFlag = 2;

// What each output kind writes: the one rule for an output file named with --output-kind.
struct KindFiles {
  OutputKind kind;
  std::string_view name;
  std::string_view files;
  // A pointer to member, so that output_kind_mismatch can ask a file extension whether it suits
  // the kind without a switch over kinds.
  bool MediaExtension::*writes;
};
constexpr KindFiles kKindFiles[] = {
    {OutputKind::Mask, "mask", "an .mp4 file", &MediaExtension::mask_output},
    {OutputKind::Cutout, "cutout", "a .mov or .webm file", &MediaExtension::cutout_output},
    {OutputKind::Composite, "composite", "an .mp4 file", &MediaExtension::composite_output},
};
constexpr std::string_view kWhatEachKindWrites =
    "a mask is written to .mp4, a cutout to .mov or .webm, a composite to .mp4";

// Shown in the help and in the error for a wrong value; the words must match those that assign
// compares with.
constexpr std::string_view kOutputKinds = "[possible values: mask, cutout, composite]";
constexpr std::string_view kProgressStyles = "[possible values: protocol, human]";
// Command-line order: index 0 fills the input and index 1 the output, and the size is the limit on
// how many paths are accepted.
constexpr std::array<std::string_view, 2> kPositionals = {"INPUT", "OUTPUT"};
constexpr std::string_view kAbout = "Run Robust Video Matting over a video and write a mask video";
constexpr std::string_view kHelpText = "Print help";
// The options without a value and without a short form, besides help; the help lists the second
// after help itself.
struct LongFlagSpec {
  std::string_view name;
  std::string_view help;
  // set_long_flag also reads this member to notice a repeated flag, so it must start out false in
  // Args.
  bool Args::*field;
};
constexpr LongFlagSpec kCheckFlag{
    "check", "Check the command line, the input and the model, write nothing and exit",
    &Args::check};
constexpr LongFlagSpec kMatroskaFlag{
    "allow-matroska", "Also read Matroska and WebM inputs (.mkv, .webm)", &Args::allow_matroska};
// Lookup and the suggestions walk this list, but help_text adds the rows by name to fit help
// between them, so a new flag needs a row there as well.
constexpr std::array<const LongFlagSpec*, 2> kLongFlags = {&kCheckFlag, &kMatroskaFlag};

// Gives for example "--to <TIME>", the one form used in the usage line, the help and the errors.
std::string option_display(const OptionSpec& option) {
  return "--" + std::string(option.long_name) + " <" + std::string(option.value_name) + ">";
}

std::string positional_display(size_t index) {
  return "<" + std::string(kPositionals[index]) + ">";
}

// Names only the option at index 0, the same one that missing_arguments insists on; the other
// options are covered by [OPTIONS].
std::string usage_line(const std::string& program) {
  std::string line = "Usage: " + program + " [OPTIONS] " + option_display(kOptions[0]);
  for (size_t i = 0; i < kPositionals.size(); ++i) line += " " + positional_display(i);
  return line;
}

// After the options: the paths and the two options the table leaves without a text, the three
// kinds of output, and the join command, which has a help of its own.
std::string after_help(const std::string& program) {
  return "Outputs: a mask video (.mp4, the default), a cutout with alpha and sound (.mov or\n"
         ".webm), or a composite over a background (.mp4); --output-kind chooses.\n"
         "\n"
         "  INPUT            the video to read, .mp4 or .mov\n"
         "  OUTPUT           the file to write: .mp4 (mask, composite), .mov or .webm (cutout)\n"
         "  --model-path     the RVM model, in ONNX format\n"
         "  --max-dimension  scale frames down so that neither side exceeds this many pixels\n"
         "\n"
         "The pieces of a split run (--segment) are joined with '" +
         program + " --join OUTPUT PIECE...';\n'" + program + " --join --help' describes it.\n";
}

// Collects the left and right columns as rows first, because the padding depends on the longest
// left part, and only then joins them into text.
std::string help_text(const std::string& program) {
  // Taken from a default-constructed Args, so the help follows a change of the default by itself.
  const std::string ratio_note = "[default: " + shortest_float_text(Args{}.downsample_ratio) + "]";
  const std::string kind_note = "[default: mask] " + std::string(kOutputKinds);
  const std::string progress_note = "[default: protocol] " + std::string(kProgressStyles);
  std::vector<std::pair<std::string, std::string>> rows;
  for (const auto& option : kOptions) {
    const std::string note = option.kind == ValueKind::Kind         ? kind_note
                             : option.kind == ValueKind::Background ? std::string(kBackgroundNote)
                             : option.kind == ValueKind::Progress   ? progress_note
                                                                    : ratio_note;
    std::string right(option.help);
    // An option without help text starts with its note, with no space before it, as --output-kind
    // does.
    if (option.shows_default) right += (right.empty() ? "" : " ") + note;
    rows.emplace_back("      " + option_display(option), std::move(right));
  }
  for (const auto& flag : kFlags) {
    rows.emplace_back(
        "  -" + std::string(1, flag.short_name) + ", --" + std::string(flag.long_name),
        std::string(flag.help));
  }
  rows.emplace_back("      --" + std::string(kCheckFlag.name), std::string(kCheckFlag.help));
  rows.emplace_back("  -h, --help", kHelpText);
  rows.emplace_back("      --" + std::string(kMatroskaFlag.name), std::string(kMatroskaFlag.help));
  size_t width = 0;
  for (const auto& row : rows) width = std::max(width, row.first.size());

  std::string text = std::string(kAbout) + "\n\n" + usage_line(program) + "\n\nArguments:\n";
  for (size_t i = 0; i < kPositionals.size(); ++i) text += "  " + positional_display(i) + "\n";
  text += "\nOptions:\n";
  for (const auto& [left, right] : rows) {
    text += left;
    // The longest left part, --downsample-ratio with its indent, is 43 characters and gets two
    // spaces; "      --to <TIME>" has 17 and gets 28. A row without text gets no trailing spaces.
    if (!right.empty()) text += std::string(width - left.size() + 2, ' ') + right;
    text += "\n";
  }
  return text + "\n" + after_help(program);
}

// Edit distance, for suggesting an option that was probably meant.
size_t edit_distance(std::string_view a, std::string_view b) {
  // A single row of the distance table is kept: after round i, row[j] is the distance from the
  // first i characters of `a` to the first j of `b`. Before any round that is j insertions.
  std::vector<size_t> row(b.size() + 1);
  for (size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (size_t i = 1; i <= a.size(); ++i) {
    // The previous row's value one column to the left. row[j - 1] has already been overwritten by
    // then, which is why `above` is saved before each write.
    size_t diagonal = row[0];
    row[0] = i;
    for (size_t j = 1; j <= b.size(); ++j) {
      const size_t above = row[j];
      // The cheapest of dropping a character of `a`, adding one of `b`, or pairing the two.
      // Swapped neighbours cost two, so "strat" is at distance 2 from "start" and is still
      // suggested.
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] == b[j - 1] ? 0 : 1)});
      diagonal = above;
    }
  }
  return row[b.size()];
}

// Returns the first candidate that is close enough, in table order, not the closest one. An empty
// result makes error_text leave out the tip.
std::string similar_option_tip(std::string_view name) {
  std::vector<std::string_view> candidates;
  for (const auto& option : kOptions) candidates.push_back(option.long_name);
  for (const auto& flag : kFlags) candidates.push_back(flag.long_name);
  for (const LongFlagSpec* flag : kLongFlags) candidates.push_back(flag->name);
  candidates.push_back("help");
  for (auto candidate : candidates) {
    // A beginning of three or more characters counts however much is left out: "down" finds
    // downsample-ratio at a distance of 12. Shorter names have to pass on distance alone.
    const bool prefix = name.size() >= 3 && candidate.starts_with(name);
    if (prefix || edit_distance(name, candidate) <= 2) {
      return "a similar argument exists: '--" + std::string(candidate) + "'";
    }
  }
  return {};
}

// Accepts one optional sign and decimal digits, nothing else: a space or a lone sign is an invalid
// digit. The errors are string literals, so the returned views stay valid.
std::expected<int64_t, std::string_view> parse_i64(std::string_view text) {
  if (text.empty()) return std::unexpected("cannot parse integer from empty string");
  const bool negative = text[0] == '-';
  if (text[0] == '+' || text[0] == '-') text.remove_prefix(1);
  if (text.empty()) return std::unexpected("invalid digit found in string");
  int64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::unexpected("invalid digit found in string");
    const auto digit = static_cast<int64_t>(c - '0');
    // Negative numbers are built by subtracting each digit instead of negating at the end, because
    // -9223372036854775808 has no positive counterpart in 64 bits. An overflow in either step
    // leaves `next` empty.
    auto next = checked_mul<int64_t>(value, 10);
    if (next) next = negative ? checked_sub(*next, digit) : checked_add(*next, digit);
    if (!next) {
      return std::unexpected(negative ? "number too small to fit in target type"
                                      : "number too large to fit in target type");
    }
    value = *next;
  }
  return value;
}

// Goes through 64 bits so that a number such as 4294967296 or -1 is answered with the permitted
// range instead of a complaint about its digits.
std::expected<uint32_t, std::string> parse_dimension(std::string_view text) {
  const auto value = parse_i64(text);
  if (!value) return std::unexpected(std::string(value.error()));
  if (*value < 0 || *value > int64_t{std::numeric_limits<uint32_t>::max()}) {
    return std::unexpected(std::to_string(*value) + " is not in 0..=4294967295");
  }
  return static_cast<uint32_t>(*value);
}

// Folds only A to Z, by arithmetic, so the result does not depend on the locale; other bytes must
// match exactly. Texts of different length are unequal.
bool equals_ignoring_ascii_case(std::string_view a, std::string_view b) {
  return std::ranges::equal(a, b, [](char x, char y) {
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
    return lower(x) == lower(y);
  });
}

// Counts the run of digits that begins at `at`; a position at the end of the text gives 0, which
// is_decimal_literal relies on after a final dot.
size_t count_digits(std::string_view text, size_t at) {
  size_t n = 0;
  while (at + n < text.size() && text[at + n] >= '0' && text[at + n] <= '9') ++n;
  return n;
}

// True when `body` (the literal after its sign) is digits with an optional fraction and exponent.
bool is_decimal_literal(std::string_view body) {
  size_t at = 0;
  const size_t whole = count_digits(body, at);
  at += whole;
  size_t fraction = 0;
  if (at < body.size() && body[at] == '.') {
    fraction = count_digits(body, at + 1);
    at += 1 + fraction;
  }
  // One digit on either side of the dot is enough: "5." and ".5" pass, while "." and "e5" stop
  // here.
  if (whole + fraction == 0) return false;
  if (at < body.size() && (body[at] == 'e' || body[at] == 'E')) {
    ++at;
    if (at < body.size() && (body[at] == '+' || body[at] == '-')) ++at;
    const size_t exponent = count_digits(body, at);
    // Once an "e" is there, digits must follow: "1e" and "1e+" are refused.
    if (exponent == 0) return false;
    at += exponent;
  }
  // Anything left over refuses the text: "1.2.3" stops at its second dot, with `at` at 3 of 5.
  return at == body.size();
}

// Takes the sign off, tries the words for infinity and NaN, then checks the grammar before
// converting. The words give values, not errors. Without the grammar check strtof would also take
// leading spaces and hexadecimal.
std::expected<float, std::string_view> parse_f32(std::string_view text) {
  if (text.empty()) return std::unexpected("cannot parse float from empty string");
  std::string_view body = text;
  const bool negative = body[0] == '-';
  if (body[0] == '+' || body[0] == '-') body.remove_prefix(1);
  const float sign = negative ? -1.0f : 1.0f;
  if (equals_ignoring_ascii_case(body, "inf") || equals_ignoring_ascii_case(body, "infinity")) {
    return std::copysign(std::numeric_limits<float>::infinity(), sign);
  }
  if (equals_ignoring_ascii_case(body, "nan")) {
    return std::copysign(std::numeric_limits<float>::quiet_NaN(), sign);
  }
  if (!is_decimal_literal(body)) return std::unexpected("invalid float literal");
  // The grammar is checked above, so strtof sees only plain decimal text; it rounds correctly to
  // float and gives infinity (or a denormal, or zero) outside the range instead of failing.
  const std::string owned(text);
  char* end = nullptr;
  // strtof sets errno when a value is out of range; that is not an error here, so the caller's
  // errno is put back.
  const int saved_errno = errno;
  const float value = std::strtof(owned.c_str(), &end);
  errno = saved_errno;
  // strtof uses the locale's decimal point. Where that is a comma it would stop at the dot, and
  // this turns the cut-off value into an error.
  if (end != owned.c_str() + owned.size()) return std::unexpected("invalid float literal");
  return value;
}

// What an option's value must be, for the tip on a value that looks like an option.
std::string_view value_rule(ValueKind kind) {
  // Asked only by short_option, for an option still waiting when something like "-5" arrives. The
  // default covers the kinds whose value is not a plain number or time.
  switch (kind) {
    case ValueKind::Dimension:
      return "a whole number greater than zero";
    case ValueKind::Ratio:
      return "a number in (0, 1], or auto";
    case ValueKind::Start:
      return "a time of zero or more";
    case ValueKind::Duration:
      return "a time greater than zero";
    case ValueKind::To:
      return "a time after the start";
    default:
      return "a value that does not begin with a hyphen";
  }
}

constexpr size_t kKindOption = 3;  // index of "output-kind" in kOptions
// Ties the index to the name: reordering kOptions fails to compile instead of making the checks
// read another option's mark.
static_assert(kOptions[kKindOption].long_name == "output-kind");
constexpr size_t kBackgroundOption = 4;
static_assert(kOptions[kBackgroundOption].long_name == "background");
constexpr size_t kDurationOption = 6;
static_assert(kOptions[kDurationOption].long_name == "duration");
constexpr size_t kToOption = 7;
static_assert(kOptions[kToOption].long_name == "to");
constexpr size_t kProgressOption = 8;
static_assert(kOptions[kProgressOption].long_name == "progress");

// The result points into kFlags itself; set_flag works out the index from that address, so a copy
// of the entry would not do.
const FlagSpec* find_flag(std::string_view name) {
  for (const auto& flag : kFlags) {
    if (flag.long_name == name) return &flag;
  }
  return nullptr;
}

const FlagSpec* find_short_flag(char name) {
  for (const auto& flag : kFlags) {
    if (flag.short_name == name) return &flag;
  }
  return nullptr;
}

// "-q", "-nq", "-qh": short flags given together (help among them).
bool is_short_flag_group(std::string_view arg) {
  // A lone "-" and anything with two hyphens are no group. One unknown letter disqualifies the
  // whole argument, so "-qx" sets nothing and is reported as a unit.
  if (arg.size() < 2 || arg[0] != '-' || arg[1] == '-') return false;
  return std::ranges::all_of(arg.substr(1),
                             [](char c) { return c == 'h' || find_short_flag(c) != nullptr; });
}

// Returns -1 for a character that is no hexadecimal digit; callers test the sign before they use
// the value.
int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A background as typed: "#RRGGBB", a colour's name, or a path ending in .png, .jpg or .jpeg.
std::expected<BackgroundChoice, std::string> parse_background(std::string_view text) {
  // The extension is looked at first, so "#112233.png" and "green.png" are files, not colours.
  BackgroundChoice choice;
  const std::optional<std::string> extension = path_extension(text);
  if (extension == "png" || extension == "jpg" || extension == "jpeg") {
    choice.image = std::string(text);
    return choice;
  }
  for (const NamedColour& colour : kNamedColours) {
    if (equals_ignoring_ascii_case(text, colour.name)) {
      return BackgroundChoice{colour.red, colour.green, colour.blue, {}};
    }
  }
  if (!text.starts_with('#')) {
    return std::unexpected("expected #RRGGBB, green, blue, black, white, or a .png or .jpg file");
  }
  uint8_t channels[3] = {};
  for (size_t i = 0; i < 3; ++i) {
    // The length is tested before either character is read, so a short text is not indexed past
    // its end. In "#1A2B3C" the second round reads '2' and 'B' at 3 and 4 and gives 2 * 16 + 11 =
    // 43.
    const int high = text.size() == 7 ? hex_digit(text[1 + 2 * i]) : -1;
    const int low = text.size() == 7 ? hex_digit(text[2 + 2 * i]) : -1;
    if (high < 0 || low < 0) return std::unexpected("a colour is # and six hexadecimal digits");
    channels[i] = static_cast<uint8_t>(high * 16 + low);
  }
  return BackgroundChoice{channels[0], channels[1], channels[2], {}};
}

// Reads one command line and is then spent: step feeds each argument into the shared fields, and
// the checks in parse run once all are in. A Step holds the exit that ends parsing; an empty one
// means carry on.
class Parser {
 public:
  explicit Parser(std::string program) : program_(std::move(program)) {}

  // The first exit wins. Help before a faulty argument therefore prints the help, and after it the
  // error is reported; later arguments are not looked at in either case.
  std::variant<Args, CommandLineExit> parse(std::span<const std::string> arguments) {
    for (const auto& argument : arguments) {
      if (auto exit = step(argument)) return std::move(*exit);
    }
    // The order matters from here on: conflicts rules out --duration together with --to before
    // resolve_end writes the duration, and missing_arguments makes sure there is an output path
    // before output_kind_mismatch examines it.
    if (pending_) return value_required(option_display(*pending_));
    if (auto exit = conflicts()) return std::move(*exit);
    if (auto exit = missing_arguments()) return std::move(*exit);
    if (auto exit = resolve_end()) return std::move(*exit);
    if (auto exit = output_kind_mismatch()) return std::move(*exit);
    return std::move(args_);
  }

 private:
  using Step = std::optional<CommandLineExit>;

  Step step(const std::string& argument) {
    const std::string_view arg = argument;
    // An option waiting for its value takes the next argument unless that looks like an option:
    // a known one leaves it without a value, an unknown one is reported as unexpected below.
    // ("--" cannot follow a waiting option: it counts as known.)
    if (pending_) {
      if (looks_like_known_flag(arg)) return value_required(option_display(*pending_));
      // A lone "-" is an ordinary value. Anything else with a hyphen falls through with pending_
      // still set, so that short_option can name the waiting option; each such path ends in an
      // error, so the option is not forgotten.
      if (!arg.starts_with('-') || arg == "-") {
        const OptionSpec& option = *pending_;
        pending_ = nullptr;
        return assign(option, arg);
      }
    }
    // After "--" even "-q" or "--help" is a path.
    if (options_ended_) return positional(arg);
    if (arg == "--") {
      options_ended_ = true;
      return std::nullopt;
    }
    if (arg.starts_with("--")) return long_option(arg.substr(2));
    // A lone "-" is too short to be an option and is taken as a path.
    if (arg.starts_with('-') && arg.size() > 1) return short_option(arg);
    return positional(arg);
  }

  // Decides whether an option waiting for its value has been left without one. A name counts with
  // or without "=", so "--start --to=5" reports that --start needs a value.
  bool looks_like_known_flag(std::string_view arg) const {
    if (arg == "--" || is_short_flag_group(arg)) return true;
    if (!arg.starts_with("--")) return false;
    // For "--start=5" the "=" is at 7, which leaves a length of 5. Without "=" the length becomes
    // huge and substr cuts it at the end of the text.
    const std::string_view name = arg.substr(2, arg.find('=', 2) - 2);
    return name == "help" || find_long_flag(name) != nullptr || find_option(name) != nullptr ||
           find_flag(name) != nullptr;
  }

  static const LongFlagSpec* find_long_flag(std::string_view name) {
    for (const LongFlagSpec* flag : kLongFlags) {
      if (flag->name == name) return flag;
    }
    return nullptr;
  }

  // Returns a pointer into kOptions, which long_option turns back into an index and pending_ may
  // hold until the next argument.
  static const OptionSpec* find_option(std::string_view name) {
    for (const auto& option : kOptions) {
      if (option.long_name == name) return &option;
    }
    return nullptr;
  }

  // `text` comes without its two hyphens. Help and the flags refuse a value after "="; an option
  // takes it, or waits for the next argument.
  Step long_option(std::string_view text) {
    const size_t equals = text.find('=');
    const std::string_view name = text.substr(0, equals);
    const OptionSpec* option = find_option(name);
    const FlagSpec* flag = find_flag(name);
    if (name == "help" || flag != nullptr) {
      if (equals != std::string_view::npos) {
        // The value is whatever was typed and is escaped; the name needs no escaping, since it
        // equals a known one here.
        return usage_error("unexpected value '" + display_text(text.substr(equals + 1)) +
                               "' for '--" + std::string(name) + "' found; no more were expected",
                           {});
      }
      if (flag != nullptr) return set_flag(*flag);
      return CommandLineExit{kExitHelp, help_text(program_), {}};
    }
    if (const LongFlagSpec* long_flag = find_long_flag(name)) {
      return set_long_flag(*long_flag, text, equals);
    }
    if (option == nullptr) {
      return usage_error("unexpected argument '--" + display_text(name) + "' found",
                         similar_option_tip(name));
    }
    const auto index = static_cast<size_t>(option - kOptions.data());
    // The mark is set on the name, before a value is read, so "--start 1 --start" is reported as a
    // repeat and not as a missing value.
    if (seen_[index]) {
      return usage_error(
          "the argument '" + option_display(*option) + "' cannot be used multiple times", {});
    }
    seen_[index] = true;
    if (equals == std::string_view::npos) {
      pending_ = option;
      return std::nullopt;
    }
    // After "=" the value may begin with a hyphen or be empty: "--start=-5" gets as far as the
    // time checks, while "--start -5" does not.
    return assign(*option, text.substr(equals + 1));
  }

  Step set_flag(const FlagSpec& flag) {
    // `flag` must be an element of kFlags for the subtraction to give its index. Short and long
    // forms meet here, so "-q --quiet" counts as a repeat.
    const auto index = static_cast<size_t>(&flag - kFlags.data());
    if (flag_seen_[index]) {
      return usage_error(
          "the argument '--" + std::string(flag.long_name) + "' cannot be used multiple times", {});
    }
    flag_seen_[index] = true;
    // --overwrite changes nothing in args_, being the default; its mark serves the conflict with
    // --no-overwrite.
    if (index == kNoOverwriteFlag) args_.no_overwrite = true;
    if (index == kQuietFlag) args_.quiet = true;
    return std::nullopt;
  }

  // `equals` is the position of "=" in `text`, or npos, as long_option found it.
  Step set_long_flag(const LongFlagSpec& flag, std::string_view text, size_t equals) {
    const std::string shown = "--" + std::string(flag.name);
    if (equals != std::string_view::npos) {
      return usage_error("unexpected value '" + display_text(text.substr(equals + 1)) + "' for '" +
                             shown + "' found; no more were expected",
                         {});
    }
    if (args_.*flag.field) {
      return usage_error("the argument '" + shown + "' cannot be used multiple times", {});
    }
    args_.*flag.field = true;
    return std::nullopt;
  }

  Step short_option(std::string_view arg) {
    // Letters act from left to right: "-qh" prints the help, while "-qqh" fails on the second q
    // before it gets there.
    if (is_short_flag_group(arg)) {
      for (const char name : arg.substr(1)) {
        if (name == 'h') return CommandLineExit{kExitHelp, help_text(program_), {}};
        // The lookup cannot come back empty: the group check accepted each letter, and 'h' has
        // already returned.
        if (auto exit = set_flag(*find_short_flag(name))) return exit;
      }
      return std::nullopt;
    }
    std::string tip;
    const char first = arg[1];
    // The argument looks like a negative number. For "--start -5" the tip reads: '--start <TIME>'
    // takes a time of zero or more, not '-5'.
    if ((first >= '0' && first <= '9') || first == '.') {
      // After an option waiting for its value, "--" would make the number a third path, and
      // attaching it would only trade this error for another: no option takes a negative value.
      tip = pending_
                ? "'" + option_display(*pending_) + "' takes " +
                      std::string(value_rule(pending_->kind)) + ", not '" + display_text(arg) + "'"
                : "to pass '" + display_text(arg) + "' as a value, use '-- " + display_text(arg) +
                      "'";
    }
    return usage_error("unexpected argument '" + display_text(arg) + "' found", tip);
  }

  Step positional(std::string_view arg) {
    if (positional_count_ >= kPositionals.size()) {
      return usage_error("unexpected argument '" + display_text(arg) + "' found", {});
    }
    const size_t index = positional_count_++;
    // An empty argument, such as an unset shell variable in quotes, is reported as a missing path
    // instead of being stored.
    if (arg.empty()) return value_required(positional_display(index));
    (index == 0 ? args_.input : args_.output) = std::string(arg);
    return std::nullopt;
  }

  // Stores one value, whether it came after "=" or as the next argument. Paths are handled before
  // the UTF-8 check because Linux file names may hold other bytes; the values after it must be
  // well-formed.
  Step assign(const OptionSpec& option, std::string_view value) {
    const std::string shown = option_display(option);
    if (option.kind == ValueKind::Path) {
      if (value.empty()) return value_required(shown);
      args_.model_path = std::string(value);
      return std::nullopt;
    }
    if (option.kind == ValueKind::Background) {
      // A picture's path is taken as typed, as the other paths are.
      auto parsed = parse_background(value);
      // Tested only once parsing has failed: a picture's path with other bytes is accepted, and
      // ill-formed text is not echoed in the message.
      if (!parsed && !is_valid_utf8(value)) {
        return usage_error("invalid UTF-8 was detected in one or more arguments", {});
      }
      if (!parsed) return invalid_value(value, shown, parsed.error());
      args_.background = std::move(*parsed);
      return std::nullopt;
    }
    if (!is_valid_utf8(value)) {
      return usage_error("invalid UTF-8 was detected in one or more arguments", {});
    }
    if (option.kind == ValueKind::Segment) {
      auto parsed = parse_segment(value);
      if (!parsed) return invalid_value(value, shown, parsed.error().message());
      args_.segment = *parsed;
      return std::nullopt;
    }
    if (option.kind == ValueKind::Jobs) {
      auto parsed = parse_jobs(value);
      if (!parsed) return invalid_value(value, shown, parsed.error().message());
      args_.jobs = *parsed;
      return std::nullopt;
    }
    if (option.kind == ValueKind::Threads) {
      auto parsed = parse_thread_budget(value);
      if (!parsed) return invalid_value(value, shown, parsed.error().message());
      args_.threads = *parsed;
      return std::nullopt;
    }
    if (option.kind == ValueKind::Kind) {
      // Compared exactly: "Mask" is refused, unlike the colour names and auto, which ignore case.
      if (value == "mask" || value == "cutout" || value == "composite") {
        args_.output_kind = value == "mask"     ? OutputKind::Mask
                            : value == "cutout" ? OutputKind::Cutout
                                                : OutputKind::Composite;
        return std::nullopt;
      }
      // Built with error_text directly, because the list of possible values goes on a line of its
      // own where invalid_value would put a reason.
      return error_text("invalid value '" + std::string(value) + "' for '" + shown + "'\n  " +
                            std::string(kOutputKinds),
                        {}, false);
    }
    if (option.kind == ValueKind::Progress) {
      if (value == "protocol" || value == "human") {
        args_.progress = value == "protocol" ? ProgressStyle::Protocol : ProgressStyle::Human;
        return std::nullopt;
      }
      return error_text("invalid value '" + std::string(value) + "' for '" + shown + "'\n  " +
                            std::string(kProgressStyles),
                        {}, false);
    }
    if (option.kind == ValueKind::Start || option.kind == ValueKind::Duration ||
        option.kind == ValueKind::To) {
      return assign_time(option.kind, value, shown);
    }
    if (option.kind == ValueKind::Dimension) {
      auto parsed = parse_dimension(value);
      if (!parsed) return invalid_value(value, shown, parsed.error());
      args_.max_dimension = *parsed;
    } else if (equals_ignoring_ascii_case(value, kAutoRatio)) {
      // Only the flag is set; downsample_ratio keeps its default, so whoever reads Args has to
      // look at the flag first.
      args_.downsample_ratio_auto = true;
    } else {
      auto parsed = parse_f32(value);
      if (!parsed) return invalid_value(value, shown, std::string(parsed.error()));
      args_.downsample_ratio = *parsed;
    }
    return std::nullopt;
  }

  // Keeps each time twice: in nanoseconds for the run, and as typed for messages. A start of zero
  // is accepted, a duration of zero is not.
  Step assign_time(ValueKind kind, std::string_view value, const std::string& shown) {
    const auto parsed = parse_time_text(value);
    if (!parsed) return invalid_value(value, shown, parsed.error());
    TypedPart& typed = args_.part_as_typed;
    if (kind == ValueKind::Start) {
      if (*parsed < 0) return invalid_value(value, shown, "the start cannot be negative");
      args_.start_ns = *parsed;
      typed.start = std::string(value);
    } else if (kind == ValueKind::Duration) {
      if (*parsed <= 0)
        return invalid_value(value, shown, "the duration must be greater than zero");
      args_.duration_ns = *parsed;
      // --duration and --to share these two fields, so with both on the line the later one would
      // overwrite the other; conflicts ends parsing in that case.
      typed.end_option = "--duration";
      typed.end = std::string(value);
    } else {
      // Checked against the start, which may still follow, once the whole line is read.
      to_ns_ = *parsed;
      typed.end_option = "--to";
      typed.end = std::string(value);
    }
    return std::nullopt;
  }

  // "--to" as the part's duration: its end less the start, which it must follow.
  Step resolve_end() {
    // Runs after all arguments, as --start may follow --to. A start of 10 s and an end of 12.5 s
    // give 12,500,000,000 - 10,000,000,000 = 2,500,000,000 ns. Without a start the end itself is
    // the duration.
    if (!to_ns_) return std::nullopt;
    const int64_t start = args_.start_ns.value_or(0);
    const TypedPart& typed = args_.part_as_typed;
    if (*to_ns_ <= start) {
      // Without --start there is nothing typed to quote, so the message names zero instead.
      const std::string reason =
          args_.start_ns ? "the end must be later than --start " + time_echo(typed.start, start)
                         : std::string("the end must be greater than zero");
      return invalid_value(typed.end, option_display(kOptions[kToOption]), reason);
    }
    // No overflow: 0 <= start < to.
    args_.duration_ns = *to_ns_ - start;
    return std::nullopt;
  }

  // Options that exclude each other, reported whatever their order on the line.
  Step conflicts() const {
    // Works from the marks of what was typed, not from the values: --quiet with --progress is
    // refused even when the style given is the default one.
    struct Conflict {
      bool both;
      std::string first, second;
    };
    const Conflict pairs[] = {
        {flag_seen_[kNoOverwriteFlag] && flag_seen_[kOverwriteFlag], "--no-overwrite",
         "--overwrite"},
        {seen_[kDurationOption] && seen_[kToOption], option_display(kOptions[kDurationOption]),
         option_display(kOptions[kToOption])},
        {flag_seen_[kQuietFlag] && seen_[kProgressOption], "--quiet",
         option_display(kOptions[kProgressOption])},
    };
    // Only the first pair found is reported, in the order of the table.
    for (const Conflict& pair : pairs) {
      if (pair.both) {
        return usage_error(
            "the argument '" + pair.first + "' cannot be used with '" + pair.second + "'", {});
      }
    }
    return std::nullopt;
  }

  Step missing_arguments() const {
    // Gathers everything that is missing into one message. Paths fill in order, so those from
    // positional_count_ on are the absent ones: with one path given, only <OUTPUT> is listed.
    std::string list;
    if (!seen_[0]) list += "\n  " + option_display(kOptions[0]);
    for (size_t i = positional_count_; i < kPositionals.size(); ++i) {
      list += "\n  " + positional_display(i);
    }
    if (list.empty()) return std::nullopt;
    return usage_error("the following required arguments were not provided:" + list, {});
  }

  // A named output kind and an output file that cannot hold it. Only a kind given on the command
  // line is checked here: without the option, the run's own extension checks apply as before.
  Step output_kind_mismatch() const {
    // Looks at the resulting kind, so --background without --output-kind is judged against the
    // default kind.
    if (seen_[kBackgroundOption] && args_.output_kind != OutputKind::Composite) {
      return usage_error("'--background' is used by '--output-kind composite' only", {});
    }
    if (!seen_[kKindOption]) return std::nullopt;
    const MediaExtension* extension = media_extension(args_.output);
    for (const KindFiles& kind : kKindFiles) {
      if (kind.kind != args_.output_kind) continue;
      // media_extension may give null, so that is tested before the member is read; a null ends in
      // the same error as an extension that does not suit the kind.
      if (extension != nullptr && extension->*kind.writes) return std::nullopt;
      return usage_error("'--output-kind " + std::string(kind.name) + "' writes " +
                             std::string(kind.files) + ", not '" + display_text(args_.output) + "'",
                         std::string(kWhatEachKindWrites));
    }
    return std::nullopt;
  }

  // Serves options and paths alike: `shown` is already in its displayed form, such as "--to
  // <TIME>" or "<INPUT>".
  CommandLineExit value_required(const std::string& shown) const {
    return usage_error("a value is required for '" + shown + "' but none was supplied", {});
  }

  // A value that does not parse: no usage line, since the command line's shape is fine.
  CommandLineExit invalid_value(std::string_view value, const std::string& shown,
                                const std::string& reason) const {
    return error_text("invalid value '" + std::string(value) + "' for '" + shown + "': " + reason,
                      {}, false);
  }

  // For a command line whose shape is wrong, so the usage line is added; an empty `tip` is left
  // out.
  CommandLineExit usage_error(const std::string& message, const std::string& tip) const {
    return error_text(message, tip, true);
  }

  // Each error the parser reports is put together here, which keeps the layout in one place:
  // message, optional tip, optional usage, then the pointer to --help. Errors fill the third field
  // of the exit, the help text the second.
  CommandLineExit error_text(const std::string& message, const std::string& tip,
                             bool with_usage) const {
    std::string text = "error: " + message + "\n";
    if (!tip.empty()) text += "\n  tip: " + tip + "\n";
    if (with_usage) text += "\n" + usage_line(program_) + "\n";
    text += "\nFor more information, try '--help'.\n";
    return CommandLineExit{kExitUsage, {}, std::move(text)};
  }

  std::string program_;
  Args args_;
  // In the order of kOptions; set as soon as an option is named, even before its value has been
  // read.
  std::array<bool, kOptions.size()> seen_{};
  // In the order of kFlags; also the only record that --overwrite was given.
  std::array<bool, kFlags.size()> flag_seen_{};
  std::optional<int64_t> to_ns_;  // "--to", until the start is known
  // Paths taken so far, and so the index of the next one.
  size_t positional_count_ = 0;
  // The option waiting for its value, pointing into kOptions; null except between an option given
  // without "=" and the argument after it.
  const OptionSpec* pending_ = nullptr;
  bool options_ended_ = false;
};

// The file name of argv[0], as usage and help show the program.
std::string program_name(std::span<const std::string> argv) {
  // A program may be started with no arguments at all, not even its own name.
  if (argv.empty() || argv[0].empty()) return "alphacut";
  const std::string_view path = argv[0];
  const size_t slash = path.find_last_of('/');
  const auto name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  // A path that ends in a slash leaves no name. The name goes into help and errors, so it is
  // escaped like other outside text.
  return name.empty() ? "alphacut" : display_text(name);
}

// Takes digits only, as from_chars reads neither a plus nor spaces, nor a minus for an unsigned
// type. Ten characters fit 4294967295; longer texts are refused even if they only add leading
// zeros. A ten-digit number beyond the range fails in from_chars.
std::optional<uint32_t> parse_count(std::string_view text) {
  if (text.empty() || text.size() > 10) return std::nullopt;
  uint32_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return value;
}

}  // namespace

std::variant<Args, CommandLineExit> parse_command_line(std::span<const std::string> argv) {
  Parser parser(program_name(argv));
  // The first element is the program's name and is skipped; an empty span is passed on as it is,
  // since subspan(1) on it would be undefined.
  return parser.parse(argv.empty() ? argv : argv.subspan(1));
}

Result<Segment> parse_segment(std::string_view text) {
  const size_t slash = text.find('/');
  if (slash == std::string_view::npos) return fail("expected K/N, for example 2/8");
  const std::optional<uint32_t> index = parse_count(text.substr(0, slash));
  // Split at the first slash: "2/8/3" leaves "8/3" here, which parse_count refuses because it must
  // use up the whole text.
  const std::optional<uint32_t> count = parse_count(text.substr(slash + 1));
  if (!index || !count) return fail("expected K/N with whole numbers, for example 2/8");
  // Pieces are counted from 1, so "8/8" is the last piece and "0/8" and "9/8" are refused.
  if (*count == 0 || *index == 0 || *index > *count) {
    return fail("K must be at least 1 and at most N");
  }
  return Segment{*index, *count};
}

Result<Jobs> parse_jobs(std::string_view text) {
  // A default-constructed Jobs stands for auto; a number is stored as given, and zero is refused.
  if (equals_ignoring_ascii_case(text, "auto")) return Jobs{};
  const std::optional<uint32_t> count = parse_count(text);
  if (!count || *count == 0) return fail("expected a whole number of at least 1, or auto");
  return Jobs{*count};
}

Result<uint32_t> parse_thread_budget(std::string_view text) {
  // There is no word for the default here: it applies when --threads is left out, and zero is an
  // error instead of a way to ask for it.
  const std::optional<uint32_t> count = parse_count(text);
  if (!count || *count == 0) return fail("expected a whole number of at least 1");
  return *count;
}

}  // namespace alphacut
