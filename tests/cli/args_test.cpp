// Command-line parser: accepted lines, help, and every error kind with its exact text.
#include "cli/args.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <vector>

namespace alphacut {
namespace {

// Feeds argument vectors to parse_command_line and checks which alternative comes back: Args for
// an accepted line, or CommandLineExit with an exit code and the texts for stdout and stderr. Most
// tests are tables whose rows go through parse(), which puts the program name in front. Rows for
// refused lines are mostly ErrorCase values, which expect_errors compares with the complete text
// built by expected_error. Rows that concern one option usually append it to kBase, a line that is
// already complete, so that nothing else on the line can be the cause of an error.
constexpr char kUsage[] = "Usage: alphacut [OPTIONS] --model-path <MODEL_PATH> <INPUT> <OUTPUT>";

// The parser expects the program name as element 0, so it is inserted before the arguments under
// test. The default has a directory in it while the expected texts say just "alphacut", so rows
// that use the default also check that the directory is dropped. The vector is taken by value,
// which leaves the caller's row unchanged for describe().
std::variant<Args, CommandLineExit> parse(std::vector<std::string> rest,
                                          std::string program = "bin/alphacut") {
  rest.insert(rest.begin(), std::move(program));
  return parse_command_line(rest);
}

// Brackets show where each argument begins and ends, so empty arguments and blanks inside one stay
// visible in a failure message: {"a", ""} becomes "[a] [] ".
std::string describe(const std::vector<std::string>& argv) {
  std::string text;
  for (const auto& a : argv) text += "[" + a + "] ";
  return text;
}

// One accepted line and the fields it must produce. The ratio has no default here, so a row has to
// state it even when the option is absent and 0.25 is expected; ratio_auto can be left out when it
// is false.
struct AcceptCase {
  std::vector<std::string> argv;
  std::string input, output, model_path;
  // Empty means that the option was not given. This differs from 0u, which is what an explicit
  // "--max-dimension 0" yields, so the parser must not fold the two together.
  std::optional<uint32_t> max_dimension;
  float ratio;
  bool ratio_auto = false;
};

// The first bare argument is the input and the second the output, wherever options stand between
// them, and an option takes its value from the next argument or after "=". Ratios outside the (0,
// 1] of the help text, such as 2.5 or -inf, still come back as Args, so code that uses the ratio
// cannot take the range as settled by a successful parse.
TEST(CommandLine, AcceptsWellFormedLines) {
  const float inf = std::numeric_limits<float>::infinity();
  // Numbers are read by value and not by spelling: "+720" gives 720, "007" gives 7 and "-0" gives
  // 0. A ratio beyond the float range does not fail either: "1e40" becomes infinity and "1e-50"
  // becomes zero. For --max-dimension the top accepted value is 4294967295, the largest uint32_t.
  const AcceptCase cases[] = {
      {{"in.mp4", "out.mp4", "--model-path", "m.onnx"}, "in.mp4", "out.mp4", "m.onnx", {}, 0.25f},
      {{"--model-path", "m", "in.mp4", "out.mp4"}, "in.mp4", "out.mp4", "m", {}, 0.25f},
      {{"in.mp4", "--model-path=m", "out.mp4"}, "in.mp4", "out.mp4", "m", {}, 0.25f},
      {{"a", "b", "--model-path", "m", "--max-dimension", "0"}, "a", "b", "m", 0u, 0.25f},
      {{"a", "b", "--model-path", "m", "--max-dimension", "+720"}, "a", "b", "m", 720u, 0.25f},
      {{"a", "b", "--model-path", "m", "--max-dimension=007"}, "a", "b", "m", 7u, 0.25f},
      {{"a", "b", "--model-path", "m", "--max-dimension=-0"}, "a", "b", "m", 0u, 0.25f},
      {{"a", "b", "--model-path", "m", "--max-dimension", "4294967295"},
       "a",
       "b",
       "m",
       4294967295u,
       0.25f},
      {{"a", "b", "--model-path", "m", "--downsample-ratio", ".5"}, "a", "b", "m", {}, 0.5f},
      {{"a", "b", "--model-path", "m", "--downsample-ratio", "5e-1"}, "a", "b", "m", {}, 0.5f},
      {{"a", "b", "--model-path", "m", "--downsample-ratio", "+0.5"}, "a", "b", "m", {}, 0.5f},
      {{"a", "b", "--model-path", "m", "--downsample-ratio", "1."}, "a", "b", "m", {}, 1.0f},
      {{"a", "b", "--model-path", "m", "--downsample-ratio", "0.1"}, "a", "b", "m", {}, 0.1f},
      {{"a", "b", "--model-path", "m", "--downsample-ratio", "2.5E+0"}, "a", "b", "m", {}, 2.5f},
      {{"a", "b", "--model-path", "m", "--downsample-ratio", "1e40"}, "a", "b", "m", {}, inf},
      {{"a", "b", "--model-path", "m", "--downsample-ratio", "1e-50"}, "a", "b", "m", {}, 0.0f},
      {{"a", "b", "--model-path", "m", "--downsample-ratio", "inf"}, "a", "b", "m", {}, inf},
      {{"a", "b", "--model-path", "m", "--downsample-ratio", "InFiNiTy"}, "a", "b", "m", {}, inf},
      {{"a", "b", "--model-path", "m", "--downsample-ratio=-inf"}, "a", "b", "m", {}, -inf},
      // Just above the midpoint between 1 and the next float: rounding through double would land
      // on the midpoint and then go to even (1.0).
      {{"a", "b", "--model-path", "m", "--downsample-ratio", "1.0000000596046447753906250000001"},
       "a",
       "b",
       "m",
       {},
       std::nextafter(1.0f, 2.0f)},
      // "auto" leaves the number at its default and asks the engine to choose.
      {{"a", "b", "--model-path", "m", "--downsample-ratio", "auto"},
       "a",
       "b",
       "m",
       {},
       0.25f,
       true},
      {{"a", "b", "--model-path", "m", "--downsample-ratio=AUTO"}, "a", "b", "m", {}, 0.25f, true},
      {{"--downsample-ratio", "Auto", "--max-dimension", "720", "a", "b", "--model-path", "m"},
       "a",
       "b",
       "m",
       720u,
       0.25f,
       true},
      // "auto" is only a word for the ratio: as a path it is a path.
      {{"auto", "b", "--model-path", "auto"}, "auto", "b", "auto", {}, 0.25f, false},
      // "--" ends options; "-" alone is a value.
      {{"--model-path", "m", "--", "-in.mp4", "--out.mp4"}, "-in.mp4", "--out.mp4", "m", {}, 0.25f},
      {{"-", "out", "--model-path", "-"}, "-", "out", "-", {}, 0.25f},
      {{"a", "b", "--model-path=-m"}, "a", "b", "-m", {}, 0.25f},
      {{"a", "b", "--model-path=x=y"}, "a", "b", "x=y", {}, 0.25f},
      // Paths are raw bytes, not required to be UTF-8.
      {{"in\xff.mp4", "out.mp4", "--model-path", "m\xfe"},
       "in\xff.mp4",
       "out.mp4",
       "m\xfe",
       {},
       0.25f},
  };
  for (const auto& c : cases) {
    auto result = parse(c.argv);
    // std::get throws when the variant holds the other alternative, so this check has to come
    // first and has to be an ASSERT. It leaves the test at the first refused row; the EXPECT lines
    // below let the remaining fields and rows run.
    ASSERT_TRUE(std::holds_alternative<Args>(result)) << describe(c.argv);
    const Args& args = std::get<Args>(result);
    EXPECT_EQ(args.input, c.input) << describe(c.argv);
    EXPECT_EQ(args.output, c.output) << describe(c.argv);
    EXPECT_EQ(args.model_path, c.model_path) << describe(c.argv);
    EXPECT_EQ(args.max_dimension, c.max_dimension) << describe(c.argv);
    // Compared for exact equality, not nearness, because the parsed float must be the correctly
    // rounded one: the row just above the midpoint differs from 1.0 by a single float step. NaN
    // cannot stand in this table, since it never equals itself, and the sign of a zero would go
    // unnoticed.
    EXPECT_EQ(args.downsample_ratio, c.ratio) << describe(c.argv);
    // The flag and the number are separate results. With "auto" the number keeps its default of
    // 0.25, so a reader of Args has to look at the flag before it uses the ratio.
    EXPECT_EQ(args.downsample_ratio_auto, c.ratio_auto) << describe(c.argv);
  }
}

// These values need checks that equality cannot give, so they are kept out of the table above: NaN
// differs from itself, and -0.0f compares equal to 0.0f.
TEST(CommandLine, NanAndNegativeZeroRatiosParse) {
  for (const char* text : {"nan", "NaN", "-nan", "+NAN"}) {
    // The "=" form ties the text to its option. Standing alone, "-nan" would be an argument with a
    // leading dash, which the parser treats differently from a plain value.
    auto result = parse({"a", "b", "--model-path", "m", std::string("--downsample-ratio=") + text});
    ASSERT_TRUE(std::holds_alternative<Args>(result)) << text;
    EXPECT_TRUE(std::isnan(std::get<Args>(result).downsample_ratio)) << text;
  }
  auto zero = parse({"a", "b", "--model-path", "m", "--downsample-ratio=-0"});
  ASSERT_TRUE(std::holds_alternative<Args>(zero));
  EXPECT_EQ(std::get<Args>(zero).downsample_ratio, 0.0f);
  // The comparison above holds for both zeros, so the sign bit is what shows that the minus was
  // kept.
  EXPECT_TRUE(std::signbit(std::get<Args>(zero).downsample_ratio));
}

// Help is an ordinary result and not an error: exit code 0, text for stdout, nothing for stderr.
// The refusals checked by expect_errors are the mirror image, with code 2 and an empty stdout.
TEST(CommandLine, HelpGoesToStdoutWithStatusZero) {
  // Compared byte for byte, so a change to an option, a default or the column layout has to be
  // made here as well. Neighbouring literals are joined by the compiler; an output line ends just
  // where "\n" stands, and a literal that ends in a blank continues on the next source line.
  const std::string help =
      "Run Robust Video Matting over a video and write a mask video\n"
      "\n"
      "Usage: alphacut [OPTIONS] --model-path <MODEL_PATH> <INPUT> <OUTPUT>\n"
      "\n"
      "Arguments:\n"
      "  <INPUT>\n"
      "  <OUTPUT>\n"
      "\n"
      "Options:\n"
      "      --model-path <MODEL_PATH>\n"
      "      --max-dimension <MAX_DIMENSION>\n"
      "      --downsample-ratio <DOWNSAMPLE_RATIO>  The model's downsample ratio, in (0, 1], or "
      "auto [default: 0.25]\n"
      "      --output-kind <OUTPUT_KIND>            [default: mask] [possible values: mask, "
      "cutout, composite]\n"
      "      --background <BACKGROUND>              Composite background: #RRGGBB, green, blue, "
      "black, white, or a PNG or JPEG file [default: green]\n"
      "      --start <TIME>                         Write only the frames from this time on: "
      "seconds (12.5, 2s, 500ms) or [HH:]MM:SS[.fff]\n"
      "      --duration <TIME>                      Write only this much of the input\n"
      "      --to <TIME>                            Write only the frames before this time (not "
      "with --duration)\n"
      "      --progress <PROGRESS>                  How progress is shown [default: protocol] "
      "[possible values: protocol, human]\n"
      "      --segment <K/N>                        Write only piece K of N of the input's frames, "
      "to be joined with --join\n"
      "      --jobs <N|auto>                        Run N consecutive pieces of the frames at once "
      "and join them into OUTPUT\n"
      "      --threads <N>                          Use at most N cores in all [default: the cores "
      "this process may run on]\n"
      "  -n, --no-overwrite                         Fail at once if OUTPUT exists, leaving it as "
      "it is\n"
      "  -y, --overwrite                            Replace an existing OUTPUT (the default)\n"
      "  -q, --quiet                                No INFO or PROGRESS lines; errors and DONE as "
      "always\n"
      "      --check                                Check the command line, the input and the "
      "model, write nothing and exit\n"
      "  -h, --help                                 Print help\n"
      "      --allow-matroska                       Also read Matroska and WebM inputs (.mkv, "
      ".webm)\n"
      "\n"
      "Outputs: a mask video (.mp4, the default), a cutout with alpha and sound (.mov or\n"
      ".webm), or a composite over a background (.mp4); --output-kind chooses.\n"
      "\n"
      "  INPUT            the video to read, .mp4 or .mov\n"
      "  OUTPUT           the file to write: .mp4 (mask, composite), .mov or .webm (cutout)\n"
      "  --model-path     the RVM model, in ONNX format\n"
      "  --max-dimension  scale frames down so that neither side exceeds this many pixels\n"
      "\n"
      "The pieces of a split run (--segment) are joined with 'alphacut --join OUTPUT PIECE...';\n"
      "'alphacut --join --help' describes it.\n";
  // Arguments are judged from left to right and help ends the reading. It therefore wins over
  // missing arguments and over whatever follows it, such as the third path in the row with "a",
  // "b", "c". An error that stands before it wins instead: ShapeErrors has "--bogus --help" as a
  // refusal.
  const std::vector<std::string> cases[] = {
      {"--help"},
      {"-h"},
      {"in.mp4", "--help"},   // required arguments missing
      {"--help", "--bogus"},  // later errors are never reached
      {"--max-dimension=5", "-h", "a", "b", "c"},
      {"-qh"},  // help among grouped flags
  };
  for (const auto& argv : cases) {
    auto result = parse(argv);
    ASSERT_TRUE(std::holds_alternative<CommandLineExit>(result)) << describe(argv);
    const auto& exit = std::get<CommandLineExit>(result);
    EXPECT_EQ(exit.exit_code, 0) << describe(argv);
    EXPECT_EQ(exit.stdout_text, help) << describe(argv);
    EXPECT_EQ(exit.stderr_text, "") << describe(argv);
  }
}

TEST(CommandLine, UsageAndHelpNameTheProgramFile) {
  // The directories go and the extension stays, so "some/where/mask-tool.bin" is shown as
  // "mask-tool.bin".
  auto result = parse({"--help"}, "some/where/mask-tool.bin");
  ASSERT_TRUE(std::holds_alternative<CommandLineExit>(result));
  EXPECT_NE(std::get<CommandLineExit>(result).stdout_text.find("Usage: mask-tool.bin [OPTIONS]"),
            std::string::npos);
  // An empty argument list lacks all required arguments and so yields an error that carries the
  // usage line. The leading "\n" in the searched text makes sure that the usage begins a line of
  // its own.
  auto error = parse({}, "mask-tool");
  ASSERT_TRUE(std::holds_alternative<CommandLineExit>(error));
  EXPECT_NE(std::get<CommandLineExit>(error).stderr_text.find("\nUsage: mask-tool [OPTIONS]"),
            std::string::npos);
  // parse() would insert a program name, so the parser is called directly to give it a vector
  // without even element 0. It must answer with the usual error code and not read past the end.
  auto empty = parse_command_line(std::vector<std::string>{});
  ASSERT_TRUE(std::holds_alternative<CommandLineExit>(empty));
  EXPECT_EQ(std::get<CommandLineExit>(empty).exit_code, 2);
}

// One refused line and the parts of its error text that vary; expected_error adds the fixed parts.
// Leaving out the tip means that no tip may appear, because the whole of stderr is compared.
struct ErrorCase {
  std::vector<std::string> argv;
  std::string message;  // after "error: ", up to the first blank line
  // In these tables a value that an option cannot read goes without the usage line, while unknown,
  // missing, repeated or conflicting arguments have it.
  bool usage;           // shape errors carry the usage line
  std::string tip = {};
};

// Builds the full text in the order error, tip, usage, pointer to help, with a blank line before
// each later part. "--bogus" thus gives "error: unexpected argument '--bogus' found", a blank
// line, the usage line, a blank line and the closing hint. The usage comes from kUsage, which
// names "alphacut", so the result fits just those lines parsed with the default program name of
// parse().
std::string expected_error(const ErrorCase& c) {
  std::string text = "error: " + c.message + "\n";
  if (!c.tip.empty()) text += "\n  tip: " + c.tip + "\n";
  if (c.usage) text += "\n" + std::string(kUsage) + "\n";
  return text + "\nFor more information, try '--help'.\n";
}

// Failures are reported at lines inside this helper, so the described arguments are what
// identifies the row. A failed ASSERT returns from the helper and not from the calling test: the
// remaining rows of that call are skipped, and the test goes on after it.
void expect_errors(const std::vector<ErrorCase>& cases) {
  for (const auto& c : cases) {
    auto result = parse(c.argv);
    ASSERT_TRUE(std::holds_alternative<CommandLineExit>(result)) << describe(c.argv);
    const auto& exit = std::get<CommandLineExit>(result);
    EXPECT_EQ(exit.exit_code, 2) << describe(c.argv);
    EXPECT_EQ(exit.stdout_text, "") << describe(c.argv);
    EXPECT_EQ(exit.stderr_text, expected_error(c)) << describe(c.argv);
  }
}

// The smallest complete line: both paths and the one required option with its value. It ends after
// a finished pair, so whatever is appended is read as a new argument and not as a value left over
// from here.
const std::vector<std::string> kBase = {"a.mp4", "b.mp4", "--model-path", "m"};

// Works on a copy, so kBase stays the same for the next row. Both path places are already filled,
// which means that a bare word left over in the extra arguments is a third path and is reported as
// unexpected.
std::vector<std::string> base_with(std::vector<std::string> extra) {
  std::vector<std::string> argv = kBase;
  argv.insert(argv.end(), extra.begin(), extra.end());
  return argv;
}

// These lines are wrong in their form and not in a value's meaning, so each expected text has the
// usage line. Reading stops at the first problem: "--model m" reports the unknown option, although
// the required arguments are missing too.
TEST(CommandLine, ShapeErrors) {
  const std::string missing = "the following required arguments were not provided:";
  const std::string model_required =
      "a value is required for '--model-path <MODEL_PATH>' but none was supplied";
  // Just the arguments that are really missing are listed, the option before the paths. An
  // argument that looks like an option is not taken as the value of --model-path, and neither is
  // "--"; with "--model-path --help" the missing value is reported and no help is shown. Invalid
  // UTF-8 is refused in the values of --max-dimension and --downsample-ratio, whereas
  // AcceptsWellFormedLines keeps such bytes in paths. In an unknown option name the bad byte is
  // shown as U+FFFD.
  expect_errors({
      {{}, missing + "\n  --model-path <MODEL_PATH>\n  <INPUT>\n  <OUTPUT>", true},
      {{"a", "b"}, missing + "\n  --model-path <MODEL_PATH>", true},
      {{"--model-path", "m", "a"}, missing + "\n  <OUTPUT>", true},
      {{"--bogus", "--help"}, "unexpected argument '--bogus' found", true},
      {{"--version"}, "unexpected argument '--version' found", true},
      {{"-V"}, "unexpected argument '-V' found", true},
      {{"--model", "m"},
       "unexpected argument '--model' found",
       true,
       "a similar argument exists: '--model-path'"},
      {base_with({"--downsample_ratio", "1"}), "unexpected argument '--downsample_ratio' found",
       true, "a similar argument exists: '--downsample-ratio'"},
      {{"a", "b", "c", "--model-path", "m"}, "unexpected argument 'c' found", true},
      {{"--bad\xff"}, "unexpected argument '--bad\xEF\xBF\xBD' found", true},
      // Advice that would only lead to another error is not given: no option takes a negative.
      {base_with({"--max-dimension", "-1"}), "unexpected argument '-1' found", true,
       "'--max-dimension <MAX_DIMENSION>' takes a whole number greater than zero, not '-1'"},
      {base_with({"--start", "-2.5"}), "unexpected argument '-2.5' found", true,
       "'--start <TIME>' takes a time of zero or more, not '-2.5'"},
      {{"-1", "b", "--model-path", "m"},
       "unexpected argument '-1' found",
       true,
       "to pass '-1' as a value, use '-- -1'"},
      {{"a", "b", "--model-path"}, model_required, true},
      {{"a", "b", "--model-path="}, model_required, true},
      {{"a", "b", "--model-path", "--max-dimension", "5"}, model_required, true},
      {{"a", "b", "--model-path", "--help"}, model_required, true},
      {{"--model-path", "--", "a", "b"}, model_required, true},
      {{"", "b", "--model-path", "m"},
       "a value is required for '<INPUT>' but none was supplied",
       true},
      {{"a", "", "--model-path", "m"},
       "a value is required for '<OUTPUT>' but none was supplied",
       true},
      {base_with({"--max-dimension"}),
       "a value is required for '--max-dimension <MAX_DIMENSION>' but none was supplied", true},
      {base_with({"--model-path", "n"}),
       "the argument '--model-path <MODEL_PATH>' cannot be used multiple times", true},
      {base_with({"--max-dimension=1", "--max-dimension", "2"}),
       "the argument '--max-dimension <MAX_DIMENSION>' cannot be used multiple times", true},
      {base_with({"--help=yes"}),
       "unexpected value 'yes' for '--help' found; no more were expected", true},
      {base_with({"--max-dimension=\xff"}), "invalid UTF-8 was detected in one or more arguments",
       true},
      {base_with({"--downsample-ratio", "0.5\xc3"}),
       "invalid UTF-8 was detected in one or more arguments", true},
  });
}

// "--check" and "--allow-matroska" take no value, so the argument after either is a path or
// another option.
TEST(CommandLine, LongFlagsTakeNoValue) {
  const struct {
    std::string flag;
    // A pointer to the member of Args that the flag sets, so that one loop can check both flags;
    // args.*f.field reads that member from the parsed result.
    bool Args::*field;
    std::string typo, tip;
  } flags[] = {{"--check", &Args::check, "--chek", "a similar argument exists: '--check'"},
               {"--allow-matroska", &Args::allow_matroska, "--allow-matroksa",
                "a similar argument exists: '--allow-matroska'"}};
  for (const auto& f : flags) {
    // The flag stands last, first and before another option. If it took a value, the second line
    // would lose "a.mp4" to it and then lack an output. That line names its vector type because a
    // nested bare brace list would keep the compiler from deducing the element type of the loop's
    // list.
    for (const auto& argv :
         {base_with({f.flag}),
          std::vector<std::string>{f.flag, "a.mp4", "--model-path", "m", "b.mp4"},
          base_with({f.flag, "--max-dimension", "5"})}) {
      const auto result = parse(argv);
      ASSERT_TRUE(std::holds_alternative<Args>(result)) << describe(argv);
      const Args& args = std::get<Args>(result);
      EXPECT_TRUE(args.*f.field) << describe(argv);
      EXPECT_EQ(args.input, "a.mp4") << describe(argv);
      EXPECT_EQ(args.output, "b.mp4") << describe(argv);
    }
    // The same member must be false when the flag is absent; otherwise the checks above would pass
    // for a field that is true by default.
    EXPECT_FALSE(std::get<Args>(parse(kBase)).*f.field);
    // The last row puts the flag where a path is due. It is still recognised as an option, so
    // --model-path is left without a value and the flag's name is not used as a file name.
    expect_errors({
        {base_with({f.flag + "=yes"}),
         "unexpected value 'yes' for '" + f.flag + "' found; no more were expected", true},
        {base_with({f.flag, f.flag}), "the argument '" + f.flag + "' cannot be used multiple times",
         true},
        {base_with({f.typo}), "unexpected argument '" + f.typo + "' found", true, f.tip},
        {{"a.mp4", "b.mp4", "--model-path", f.flag},
         "a value is required for '--model-path <MODEL_PATH>' but none was supplied",
         true},
    });
  }
}

TEST(CommandLine, OutputKindAndTheFileThatHoldsIt) {
  // The extension is matched without regard to case: "b.MOV" holds a cutout and "b.Mp4" a
  // composite. The kind is Mask when the option is absent, and then "b.webm" gets through the
  // parser although a named mask may not be written there.
  const std::pair<std::vector<std::string>, OutputKind> accepted[] = {
      {kBase, OutputKind::Mask},
      {{"a.mp4", "b.mp4", "--model-path", "m", "--output-kind", "mask"}, OutputKind::Mask},
      {{"a.mp4", "b.MOV", "--model-path", "m", "--output-kind", "cutout"}, OutputKind::Cutout},
      {{"a.mp4", "b.webm", "--model-path", "m", "--output-kind=cutout"}, OutputKind::Cutout},
      // Without the option the run's own checks judge the output, as they always did.
      {{"a.mp4", "b.webm", "--model-path", "m"}, OutputKind::Mask},
      {{"a.mp4", "b.Mp4", "--model-path", "m", "--output-kind", "composite"},
       OutputKind::Composite},
  };
  for (const auto& [argv, kind] : accepted) {
    auto result = parse(argv);
    ASSERT_TRUE(std::holds_alternative<Args>(result)) << describe(argv);
    EXPECT_EQ(std::get<Args>(result).output_kind, kind) << describe(argv);
  }
  // One rule for a named kind, and one note of what every kind writes.
  const std::string mp4_cutout = "'--output-kind cutout' writes a .mov or .webm file, not ";
  const std::string mp4_mask = "'--output-kind mask' writes an .mp4 file, not ";
  // The same tip goes with each mismatch between kind and file, so it lists what all three kinds
  // accept and not just the kind on the line.
  const std::string each =
      "a mask is written to .mp4, a cutout to .mov or .webm, a composite to .mp4";
  // Kind names are matched exactly, so "Cutout" is refused, unlike "auto" and the colour names,
  // which may be in any case. An unknown or empty kind is a value error without usage. A known
  // kind with the wrong file is a conflict between two arguments and has both usage and tip; a
  // name without an extension, such as "b", counts as a wrong file.
  expect_errors({
      {base_with({"--output-kind", "Cutout"}),
       "invalid value 'Cutout' for '--output-kind <OUTPUT_KIND>'\n  [possible values: mask, "
       "cutout, composite]",
       false},
      {base_with({"--output-kind="}),
       "invalid value '' for '--output-kind <OUTPUT_KIND>'\n  [possible values: mask, cutout, "
       "composite]",
       false},
      {{"a.mp4", "b.mov", "--model-path", "m", "--output-kind", "composite"},
       "'--output-kind composite' writes an .mp4 file, not 'b.mov'",
       true,
       each},
      {base_with({"--output-kind", "cutout"}), mp4_cutout + "'b.mp4'", true, each},
      {{"a.mp4", "b", "--model-path", "m", "--output-kind", "cutout"},
       mp4_cutout + "'b'",
       true,
       each},
      {{"a.mp4", "b.WebM", "--model-path", "m", "--output-kind", "mask"},
       mp4_mask + "'b.WebM'",
       true,
       each},
      {{"a.mp4", "b.mov", "--model-path", "m", "--output-kind", "mask"},
       mp4_mask + "'b.mov'",
       true,
       each},
      {{"a.mp4", "b.avi", "--model-path", "m", "--output-kind", "mask"},
       mp4_mask + "'b.avi'",
       true,
       each},
      {base_with({"--output-kind", "mask", "--output-kind", "mask"}),
       "the argument '--output-kind <OUTPUT_KIND>' cannot be used multiple times", true},
  });
}

// A background is a colour (by name, any case, or #RRGGBB in either case) or a picture file named
// by its extension; green when not given. Anything else is refused in the parser's value form, and
// a background for another kind of output is a usage error.
TEST(CommandLine, BackgroundColoursAndPictures) {
  // Names the composite kind from the start, because a background with another kind is refused
  // whatever its value, and the rows below could then not reach the check of the value itself.
  const std::vector<std::string> composite = {"a.mp4", "b.mp4",         "--model-path",
                                              "m",     "--output-kind", "composite"};
  struct Accepted {
    std::vector<std::string> extra;
    BackgroundChoice want;
  };
  // The last field is the picture's path, empty for a plain colour. A picture leaves the colour at
  // its default, green. "#1a2B3c" is read as pairs of digits, giving 0x1A, 0x2B and 0x3C. In
  // "#hash.jpg" the picture extension decides and not the leading "#", so a file with such a name
  // stays usable.
  const Accepted accepted[] = {
      {{}, {0x00, 0xFF, 0x00, ""}},
      {{"--background", "blue"}, {0x00, 0x00, 0xFF, ""}},
      {{"--background=BLACK"}, {0x00, 0x00, 0x00, ""}},
      {{"--background", "white"}, {0xFF, 0xFF, 0xFF, ""}},
      {{"--background", "#1a2B3c"}, {0x1A, 0x2B, 0x3C, ""}},
      {{"--background", "dir/sky.PNG"}, {0x00, 0xFF, 0x00, "dir/sky.PNG"}},
      {{"--background", "beach.jpeg"}, {0x00, 0xFF, 0x00, "beach.jpeg"}},
      {{"--background", "#hash.jpg"}, {0x00, 0xFF, 0x00, "#hash.jpg"}},
  };
  for (const Accepted& c : accepted) {
    std::vector<std::string> argv = composite;
    argv.insert(argv.end(), c.extra.begin(), c.extra.end());
    auto result = parse(argv);
    ASSERT_TRUE(std::holds_alternative<Args>(result)) << describe(argv);
    const BackgroundChoice& got = std::get<Args>(result).background;
    EXPECT_EQ(got.red, c.want.red) << describe(argv);
    EXPECT_EQ(got.green, c.want.green) << describe(argv);
    EXPECT_EQ(got.blue, c.want.blue) << describe(argv);
    EXPECT_EQ(got.image, c.want.image) << describe(argv);
  }
  const std::string arg = "' for '--background <BACKGROUND>': ";
  const std::string hex = "a colour is # and six hexadecimal digits";
  const std::string neither = "expected #RRGGBB, green, blue, black, white, or a .png or .jpg file";
  // The leading "#" picks the reason: with it the value was meant as a colour and the digits are
  // at fault, without it the whole list of choices is given. "00FF00" therefore gets the general
  // reason, although its digits alone would be a colour.
  const std::pair<std::string, std::string> values[] = {
      {"#12345", hex},  {"#1234567", hex}, {"#12345g", hex},     {"#", hex},
      {"red", neither}, {"", neither},     {"sky.gif", neither}, {"00FF00", neither},
  };
  std::vector<ErrorCase> errors;
  for (const auto& [value, reason] : values) {
    std::vector<std::string> argv = composite;
    // The "=" form can also carry the empty value: "--background=" reaches the value check, where
    // the reason is that of an unknown background.
    argv.push_back("--background=" + value);
    errors.push_back({argv, "invalid value '" + value + arg + reason, false});
  }
  // The value "blue" is valid in both rows that use this text, so the refusal comes from the
  // output kind alone. One row leaves the kind at its default and the other names a cutout.
  const std::string only = "'--background' is used by '--output-kind composite' only";
  errors.push_back({base_with({"--background", "blue"}), only, true});
  errors.push_back(
      {{"a.mp4", "b.mov", "--model-path", "m", "--output-kind", "cutout", "--background", "blue"},
       only,
       true});
  expect_errors(errors);
}

TEST(CommandLine, PartOfTheClipAndProgressStyle) {
  struct Case {
    std::vector<std::string> extra;
    // Whole nanoseconds, so that the comparison is exact. Empty means that the option was not
    // given, which differs from a start of 0.
    std::optional<int64_t> start_ns, duration_ns;
    ProgressStyle progress = ProgressStyle::Protocol;
  };
  // The clock form adds up its fields: "1:02:03.000000001" is 3600 + 120 + 3 seconds and one
  // nanosecond, or 3'723'000'000'001. A unit scales the decimal number: "2.000001ms" is 2'000'001
  // ns, and "0.001us" is a single nanosecond, the smallest step. Digits may be missing on one side
  // of the point, as in ".5" and "3.".
  const Case cases[] = {
      {{}, {}, {}},
      {{"--start", "12"}, 12'000'000'000, {}},
      {{"--start=0"}, 0, {}},
      {{"--start", "7.25", "--duration", ".5"}, 7'250'000'000, 500'000'000},
      {{"--start", "01:30"}, 90'000'000'000, {}},
      {{"--start", "1:02:03.000000001"}, 3'723'000'000'001, {}},
      {{"--duration", "00:00:01.5"}, {}, 1'500'000'000},
      {{"--start=-0"}, 0, {}},
      // Units people type, and a trailing point.
      {{"--start", "2s", "--duration", "500ms"}, 2'000'000'000, 500'000'000},
      {{"--start", "1.5s", "--duration", "90s"}, 1'500'000'000, 90'000'000'000},
      {{"--start", "3.", "--duration", "1:30."}, 3'000'000'000, 90'000'000'000},
      {{"--start", ".25s", "--duration", "2.000001ms"}, 250'000'000, 2'000'001},
      {{"--duration", "250us"}, {}, 250'000},
      {{"--duration", "0.001us"}, {}, 1},
      {{"--start", "0s"}, 0, {}},
      {{"--progress", "human"}, {}, {}, ProgressStyle::Human},
      {{"--progress=protocol"}, {}, {}, ProgressStyle::Protocol},
  };
  for (const auto& c : cases) {
    const auto argv = base_with(c.extra);
    auto result = parse(argv);
    ASSERT_TRUE(std::holds_alternative<Args>(result)) << describe(argv);
    const Args& args = std::get<Args>(result);
    EXPECT_EQ(args.start_ns, c.start_ns) << describe(argv);
    EXPECT_EQ(args.duration_ns, c.duration_ns) << describe(argv);
    EXPECT_EQ(args.progress, c.progress) << describe(argv);
  }
  // Every output kind takes a part of the clip.
  for (const auto& argv : std::vector<std::vector<std::string>>{
           {"a.mp4", "b.mov", "--model-path", "m", "--output-kind", "cutout", "--start", "1"},
           {"a.mp4", "b.mp4", "--model-path", "m", "--output-kind", "composite", "--duration", "1"},
       }) {
    auto result = parse(argv);
    ASSERT_TRUE(std::holds_alternative<Args>(result)) << describe(argv);
    const Args& args = std::get<Args>(result);
    // Each of the two lines gives one end of the part, so this asks whether either optional is
    // set; the values themselves are checked in the table above.
    EXPECT_TRUE(args.start_ns || args.duration_ns) << describe(argv);
  }
  const std::string malformed = "not a time; write seconds (12.5, 2s, 500ms) or [HH:]MM:SS[.fff]";
  // The digit limits follow from the nanosecond: nine decimals of a second, six of a millisecond,
  // three of a microsecond. The size limit is that of int64_t, 9'223'372'036'854'775'807 ns, so
  // 9223372037 seconds and 9223372036855 milliseconds are just too large. Units are lower case and
  // do not combine with the clock form. A well-formed negative time has a reason of its own and is
  // not called malformed.
  const std::pair<std::string, std::string> start_errors[] = {
      {"", malformed},
      {"abc", malformed},
      {"1,5", malformed},
      {"1:2:3:4", malformed},
      {"1::2", malformed},
      {".", malformed},
      {"s", malformed},
      {"ms", malformed},
      {".s", malformed},
      {"1:30s", malformed},
      {"2 s", malformed},
      {"2S", malformed},
      {"2sec", malformed},
      {"1m30s", malformed},
      {"1.5.5s", malformed},
      {"1.0000001ms", "at most six digits after the decimal point in milliseconds"},
      {"1.0001us", "at most three digits after the decimal point in microseconds"},
      {"9223372037s", "time too large"},
      {"9223372036855ms", "time too large"},
      {"1:60", "minutes and seconds must be below 60 in [HH:]MM:SS"},
      {"1:60:00", "minutes and seconds must be below 60 in [HH:]MM:SS"},
      {"0.0000000001", "at most nine digits after the decimal point"},
      {"9223372037", "time too large"},
      {"99999999999999999999", "time too large"},
      {"-1", "the start cannot be negative"},
      {"-00:00.5", "the start cannot be negative"},
  };
  std::vector<ErrorCase> errors;
  for (const auto& [value, reason] : start_errors) {
    errors.push_back({base_with({"--start=" + value}),
                      "invalid value '" + value + "' for '--start <TIME>': " + reason, false});
  }
  // A duration of zero would select nothing, so it shares one message with negative values, while
  // a start of zero is accepted. The loop variable is a std::string because the list holds plain
  // literals, which could not be joined with "+" below.
  for (const std::string value : {"0", "0:00.000", "-3"}) {
    errors.push_back({base_with({"--duration=" + value}),
                      "invalid value '" + value +
                          "' for '--duration <TIME>': the duration must be greater "
                          "than zero",
                      false});
  }
  errors.push_back(
      {base_with({"--progress", "quiet"}),
       "invalid value 'quiet' for '--progress <PROGRESS>'\n  [possible values: protocol, human]",
       false});
  errors.push_back({base_with({"--start", "1", "--start", "2"}),
                    "the argument '--start <TIME>' cannot be used multiple times", true});
  expect_errors(errors);
}

// "--to" ends the part at a time instead of after a length: the run receives the length, whatever
// the order of --start and --to, and the values as typed for its messages.
TEST(CommandLine, LanesAndThreadBudget) {
  struct Case {
    std::vector<std::string> extra;
    // Three states are kept apart: an empty optional when the option is absent, Jobs{} for "auto",
    // and Jobs with a number. Code that reads this must not treat an absent option as "auto".
    std::optional<Jobs> jobs;
    std::optional<uint32_t> threads;
  };
  // The two options do not influence each other in the parser: two jobs with eight threads come
  // back just as given. The largest uint32_t is accepted as a number of jobs, so the parser sets
  // no practical limit.
  const Case cases[] = {
      {{}, {}, {}},
      {{"--jobs", "1"}, Jobs{1u}, {}},
      {{"--jobs=4"}, Jobs{4u}, {}},
      {{"--jobs", "auto"}, Jobs{}, {}},
      {{"--jobs", "AUTO"}, Jobs{}, {}},
      {{"--threads", "3"}, {}, 3u},
      {{"--jobs", "2", "--threads=8"}, Jobs{2u}, 8u},
      {{"--jobs", "4294967295"}, Jobs{4294967295u}, {}},
  };
  for (const auto& c : cases) {
    const auto argv = base_with(c.extra);
    auto result = parse(argv);
    ASSERT_TRUE(std::holds_alternative<Args>(result)) << describe(argv);
    EXPECT_EQ(std::get<Args>(result).jobs, c.jobs) << describe(argv);
    EXPECT_EQ(std::get<Args>(result).threads, c.threads) << describe(argv);
  }
  struct Refused {
    std::vector<std::string> extra;
    std::string message;
  };
  const std::string jobs_reason = "expected a whole number of at least 1, or auto";
  const std::string threads_reason = "expected a whole number of at least 1";
  // Zero, negative, fractional and too large numbers share one reason per option; 4294967296 is
  // one more than uint32_t can hold. "auto" is a word for --jobs alone, so --threads refuses it,
  // and "autos" shows that the whole value must match.
  const Refused refused[] = {
      {{"--jobs", "0"}, "invalid value '0' for '--jobs <N|auto>': " + jobs_reason},
      {{"--jobs=-1"}, "invalid value '-1' for '--jobs <N|auto>': " + jobs_reason},
      {{"--jobs", "2.5"}, "invalid value '2.5' for '--jobs <N|auto>': " + jobs_reason},
      {{"--jobs", "autos"}, "invalid value 'autos' for '--jobs <N|auto>': " + jobs_reason},
      {{"--jobs", "4294967296"},
       "invalid value '4294967296' for '--jobs <N|auto>': " + jobs_reason},
      {{"--threads", "0"}, "invalid value '0' for '--threads <N>': " + threads_reason},
      {{"--threads", "auto"}, "invalid value 'auto' for '--threads <N>': " + threads_reason},
      {{"--jobs", "2", "--jobs", "3"},
       "the argument '--jobs <N|auto>' cannot be used multiple times"},
  };
  for (const auto& c : refused) {
    const auto argv = base_with(c.extra);
    auto result = parse(argv);
    ASSERT_TRUE(std::holds_alternative<CommandLineExit>(result)) << describe(argv);
    const auto& exit = std::get<CommandLineExit>(result);
    EXPECT_EQ(exit.exit_code, 2) << describe(argv);
    // Just the first line is compared, because the table mixes value errors with a repeated
    // option, and these differ in whether a usage line follows.
    EXPECT_EQ(exit.stderr_text.substr(0, exit.stderr_text.find('\n')), "error: " + c.message)
        << describe(argv);
  }
}

TEST(CommandLine, EndOfThePartAsATime) {
  struct Case {
    std::vector<std::string> extra;
    std::optional<int64_t> start_ns, duration_ns;
    // What was typed for the start and the end, and the name of the option that gave the end. It
    // is held apart from the times because a computed duration no longer shows whether --to or
    // --duration was used.
    TypedPart typed;
  };
  // The end becomes a length by subtracting the start: 1:30 minus 1:00 is 90 - 60 = 30 seconds,
  // and 501ms minus 500ms is 1'000'000 ns. Without --start the length counts from zero, and the
  // start stays empty instead of becoming 0. The third row gives --to first, so the subtraction
  // has to wait until the whole line has been read.
  const Case cases[] = {
      {{"--to", "3"}, {}, 3'000'000'000, {"", "--to", "3"}},
      {{"--start", "1", "--to", "3"}, 1'000'000'000, 2'000'000'000, {"1", "--to", "3"}},
      {{"--to=1:30", "--start", "1:00"}, 60'000'000'000, 30'000'000'000, {"1:00", "--to", "1:30"}},
      {{"--start", "500ms", "--to", "501ms"}, 500'000'000, 1'000'000, {"500ms", "--to", "501ms"}},
      {{"--start", "2.", "--duration", "1.5s"},
       2'000'000'000,
       1'500'000'000,
       {"2.", "--duration", "1.5s"}},
  };
  for (const auto& c : cases) {
    const auto argv = base_with(c.extra);
    auto result = parse(argv);
    ASSERT_TRUE(std::holds_alternative<Args>(result)) << describe(argv);
    const Args& args = std::get<Args>(result);
    EXPECT_EQ(args.start_ns, c.start_ns) << describe(argv);
    EXPECT_EQ(args.duration_ns, c.duration_ns) << describe(argv);
    // The typed text is compared as it stood on the line: "2." keeps its point and "500ms" its
    // unit, although both have been converted to nanoseconds.
    EXPECT_EQ(args.part_as_typed.start, c.typed.start) << describe(argv);
    EXPECT_EQ(args.part_as_typed.end_option, c.typed.end_option) << describe(argv);
    EXPECT_EQ(args.part_as_typed.end, c.typed.end) << describe(argv);
  }
  const std::string to = "' for '--to <TIME>': ";
  // The end must lie strictly after the start, so equal times are refused as well. Times are
  // compared by value across notations: "1:5" is 65 seconds and therefore later than "1". A
  // negative end after "=" is a value error, while "-1" as an argument of its own is an unexpected
  // argument with a tip. --duration and --to both set the length, so they exclude each other.
  expect_errors({
      {base_with({"--start", "2", "--to", "2"}),
       "invalid value '2" + to + "the end must be later than --start 2", false},
      {base_with({"--to", "1", "--start", "1:5"}),
       "invalid value '1" + to + "the end must be later than --start 1:5", false},
      {base_with({"--start", "65.0", "--to", "1:00"}),
       "invalid value '1:00" + to + "the end must be later than --start 65", false},
      {base_with({"--to", "0"}), "invalid value '0" + to + "the end must be greater than zero",
       false},
      {base_with({"--to=-1"}), "invalid value '-1" + to + "the end must be greater than zero",
       false},
      {base_with({"--to", "1x"}),
       "invalid value '1x" + to + "not a time; write seconds (12.5, 2s, 500ms) or [HH:]MM:SS[.fff]",
       false},
      {base_with({"--to", "-1"}), "unexpected argument '-1' found", true,
       "'--to <TIME>' takes a time after the start, not '-1'"},
      {base_with({"--duration", "1", "--to", "2"}),
       "the argument '--duration <TIME>' cannot be used with '--to <TIME>'", true},
      {base_with({"--to", "2", "--to", "3"}),
       "the argument '--to <TIME>' cannot be used multiple times", true},
  });
}

// The flags: short and long forms, grouped short forms, and the pairs that exclude each other.
TEST(CommandLine, OverwriteAndQuietFlags) {
  struct Case {
    std::vector<std::string> extra;
    bool no_overwrite, quiet;
  };
  // Letters can be grouped behind one dash, so "-nq" sets both fields. "-y" asks for the default
  // behaviour and thus leaves no_overwrite false, just as if it had not been given.
  const Case cases[] = {
      {{}, false, false},
      {{"-n"}, true, false},
      {{"--no-overwrite"}, true, false},
      {{"-y"}, false, false},
      {{"--overwrite", "-q"}, false, true},
      {{"--quiet"}, false, true},
      {{"-nq"}, true, true},
      {{"-qy"}, false, true},
  };
  for (const auto& c : cases) {
    const auto argv = base_with(c.extra);
    auto result = parse(argv);
    ASSERT_TRUE(std::holds_alternative<Args>(result)) << describe(argv);
    EXPECT_EQ(std::get<Args>(result).no_overwrite, c.no_overwrite) << describe(argv);
    EXPECT_EQ(std::get<Args>(result).quiet, c.quiet) << describe(argv);
  }
  // Flags stay flags anywhere on the line: before the paths and after a path.
  auto before = parse({"-q", "--model-path", "m", "a.mp4", "-n", "b.mp4"});
  ASSERT_TRUE(std::holds_alternative<Args>(before));
  EXPECT_EQ(std::get<Args>(before).output, "b.mp4");
  // Each flag stands directly before something it could have swallowed, "-q" before an option and
  // "-n" before the output path. Both flags are set and the output is still "b.mp4".
  EXPECT_TRUE(std::get<Args>(before).no_overwrite && std::get<Args>(before).quiet);

  // Short and long forms are one option: "-q --quiet" is a repetition, and so is "-nn". The text
  // for the excluded pair names --no-overwrite first in either order. One unknown letter makes the
  // whole group "-nx" unexpected. After "--" the text "-n" is no longer a flag but a third path,
  // and is refused as such.
  expect_errors({
      {base_with({"-n", "-y"}), "the argument '--no-overwrite' cannot be used with '--overwrite'",
       true},
      {base_with({"--overwrite", "--no-overwrite"}),
       "the argument '--no-overwrite' cannot be used with '--overwrite'", true},
      {base_with({"-q", "--progress", "human"}),
       "the argument '--quiet' cannot be used with '--progress <PROGRESS>'", true},
      {base_with({"-q", "--quiet"}), "the argument '--quiet' cannot be used multiple times", true},
      {base_with({"-nn"}), "the argument '--no-overwrite' cannot be used multiple times", true},
      {base_with({"--quiet=yes"}),
       "unexpected value 'yes' for '--quiet' found; no more were expected", true},
      {base_with({"-nx"}), "unexpected argument '-nx' found", true},
      {base_with({"-V"}), "unexpected argument '-V' found", true},
      {base_with({"--quite"}), "unexpected argument '--quite' found", true,
       "a similar argument exists: '--quiet'"},
      // A flag where a value is due leaves the option without one.
      {{"a", "b", "--model-path", "-q"},
       "a value is required for '--model-path <MODEL_PATH>' but none was supplied",
       true},
      {base_with({"--start", "-nq"}),
       "a value is required for '--start <TIME>' but none was supplied", true},
      {base_with({"--", "-n"}), "unexpected argument '-n' found", true},
  });
}

TEST(CommandLine, MaxDimensionValueErrors) {
  // The middle of the message, from the quote that closes the value up to the reason; each row
  // puts its value before it and its reason after it.
  const std::string arg = "' for '--max-dimension <MAX_DIMENSION>': ";
  // The reasons show two steps: the text is read as a signed 64-bit number and then checked
  // against 0..=4294967295. So 9223372036854775807 is read and found out of range, while one more
  // is already too large to read. Digits are taken from the left, and in "99999999999999999999x"
  // the overflow is met before the bad letter. A sign without digits is a bad digit and not an
  // empty string.
  const std::pair<std::string, std::string> cases[] = {
      {"", "cannot parse integer from empty string"},
      {"12a", "invalid digit found in string"},
      {" 1", "invalid digit found in string"},
      {"1 ", "invalid digit found in string"},
      {"1.5", "invalid digit found in string"},
      {"1_000", "invalid digit found in string"},
      {"+", "invalid digit found in string"},
      {"-", "invalid digit found in string"},
      {"+-1", "invalid digit found in string"},
      {"9223372036854775808", "number too large to fit in target type"},
      {"99999999999999999999x", "number too large to fit in target type"},
      {"-9223372036854775809", "number too small to fit in target type"},
      {"9223372036854775807", "9223372036854775807 is not in 0..=4294967295"},
      {"4294967296", "4294967296 is not in 0..=4294967295"},
      {"-1", "-1 is not in 0..=4294967295"},
      {"-9223372036854775808", "-9223372036854775808 is not in 0..=4294967295"},
  };
  std::vector<ErrorCase> errors;
  for (const auto& [value, reason] : cases) {
    // Joined with "=", the empty value and the negative ones reach the number check. As a separate
    // argument, "-1" would be refused earlier as unexpected, with a different text.
    errors.push_back(
        {base_with({"--max-dimension=" + value}), "invalid value '" + value + arg + reason, false});
  }
  expect_errors(errors);
}

TEST(CommandLine, DownsampleRatioValueErrors) {
  const std::string arg = "' for '--downsample-ratio <DOWNSAMPLE_RATIO>': ";
  // The whole value must be a decimal number or one of the accepted words. Blanks at the front,
  // hexadecimal floats and "nan(1)" are refused although the C function strtof would read them, so
  // it cannot simply take over here. An exponent needs digits on both sides: "e5" and "1e" fail,
  // while 5e-1 is accepted elsewhere. "infinit" and "autox" show that neither part of a word nor a
  // longer one will do.
  const std::pair<std::string, std::string> cases[] = {
      {"", "cannot parse float from empty string"},
      {"0,5", "invalid float literal"},
      {".", "invalid float literal"},
      {"+", "invalid float literal"},
      {"e5", "invalid float literal"},
      {"1e", "invalid float literal"},
      {"1e+", "invalid float literal"},
      {".e1", "invalid float literal"},
      {" 0.5", "invalid float literal"},
      {"0.5 ", "invalid float literal"},
      {"0x1p-2", "invalid float literal"},
      {"in", "invalid float literal"},
      {"infinit", "invalid float literal"},
      {"nan(1)", "invalid float literal"},
      {"++1", "invalid float literal"},
      {"1_0", "invalid float literal"},
      {"autox", "invalid float literal"},
      {"auto ", "invalid float literal"},
      {"-auto", "invalid float literal"},
      {"automatic", "invalid float literal"},
  };
  std::vector<ErrorCase> errors;
  for (const auto& [value, reason] : cases) {
    errors.push_back({base_with({"--downsample-ratio=" + value}),
                      "invalid value '" + value + arg + reason, false});
  }
  // The first problem on the line wins.
  errors.push_back({{"--downsample-ratio", "x", "--bogus"},
                    "invalid value 'x" + arg + "invalid float literal",
                    false});
  // The added row has neither the paths nor the model, yet the bad ratio is what gets reported: a
  // value is checked as it is read, before the check for missing arguments.
  expect_errors(errors);
}

}  // namespace
}  // namespace alphacut
