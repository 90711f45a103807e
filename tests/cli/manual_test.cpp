// The manual page and the bash completion against the parser: every option the help lists must be
// documented and completed, so that a new option cannot ship without either.
#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "cli/args.h"

namespace alphacut {
namespace {

// Takes the option names from the parser's own --help text and looks each one up in the roff page,
// the README's usage section and the bash completion script, all read as plain text from the
// source tree. One test compares the extracted list with a literal one, which keeps the loops over
// it from passing on an empty or shortened list. ALPHACUT_SOURCE_DIR and ALPHACUT_VERSION must be
// string literals supplied from outside this code. A file that cannot be opened fails the test but
// does not stop it, and its text is then empty.
std::string read_source_file(const std::string& relative) {
  std::ifstream file(std::string(ALPHACUT_SOURCE_DIR) + "/" + relative);
  EXPECT_TRUE(file) << relative;
  std::ostringstream text;
  text << file.rdbuf();
  return text.str();
}

// The options of the help's "Options:" section (up to its blank line), long and short forms alike.
std::vector<std::string> options_in_help() {
  const std::vector<std::string> argv = {"alphacut", "--help"};
  const auto result = parse_command_line(argv);
  // std::get throws if the parser answers --help with anything but a CommandLineExit, so that
  // fails the calling test.
  const std::string help = std::get<CommandLineExit>(result).stdout_text;
  // The + 1 skips the newline before the heading; left in, it would read as a blank line and end
  // the loop below at once.
  const std::string section = help.substr(help.find("\nOptions:\n") + 1);
  std::vector<std::string> options;
  // A name counts only at the start or after a space or comma, so the inner hyphen of
  // "--max-dimension" starts no match. Group 2 leaves that separator out.
  const std::regex option(R"((^|[ ,])(--?[a-z][a-z-]*))");
  std::istringstream lines(section);
  for (std::string line; std::getline(lines, line);) {
    const size_t start = line.find_first_not_of(' ');
    if (start == std::string::npos) break;
    // Two spaces end the names: "  -q, --quiet  Text" gives "-q, --quiet". Without them find
    // returns npos and substr takes the rest of the line.
    const std::string names = line.substr(start, line.find("  ", start) - start);  // not the help
    for (std::sregex_iterator it(names.begin(), names.end(), option), end; it != end; ++it) {
      options.push_back((*it)[2]);
    }
  }
  return options;
}

// The manual page's text with roff's escaped hyphens ("\-") as plain ones.
std::string manual_text() {
  std::string text = read_source_file("docs/alphacut.1");
  // Only the backslash is erased, so "\-\-jobs" becomes "--jobs" and the search resumes at the
  // hyphen kept.
  for (size_t at = 0; (at = text.find("\\-", at)) != std::string::npos;) text.erase(at, 1);
  return text;
}

TEST(Manual, HelpListsTheOptionsThisTestLooksFor) {
  const std::vector<std::string> expected = {"--model-path",
                                             "--max-dimension",
                                             "--downsample-ratio",
                                             "--output-kind",
                                             "--background",
                                             "--start",
                                             "--duration",
                                             "--to",
                                             "--progress",
                                             "--segment",
                                             "--jobs",
                                             "--threads",
                                             "-n",
                                             "--no-overwrite",
                                             "-y",
                                             "--overwrite",
                                             "-q",
                                             "--quiet",
                                             "--check",
                                             "-h",
                                             "--help",
                                             "--allow-matroska"};
  // Order and repeats count too, so moving an option in the help means moving it in this list.
  EXPECT_EQ(options_in_help(), expected);
}

TEST(Manual, PageDocumentsEveryOptionUnderOptions) {
  const std::string text = manual_text();
  const size_t options = text.find("\n.SH OPTIONS\n");
  ASSERT_NE(options, std::string::npos);
  // Searching from options + 1 keeps the heading from matching itself, which would leave the
  // section empty. If no heading follows, substr stops at the end of the text.
  const std::string section = text.substr(options, text.find("\n.SH ", options + 1) - options);
  for (const std::string& option : options_in_help()) {
    EXPECT_NE(section.find(option), std::string::npos) << option;
  }
  EXPECT_NE(section.find(".B auto"), std::string::npos);
}

TEST(Manual, ReadmeUsageTableListsEveryOption) {
  const std::string readme = read_source_file("README.md");
  const size_t usage = readme.find("\n## Usage\n");
  ASSERT_NE(usage, std::string::npos);
  const std::string section = readme.substr(usage, readme.find("\n## ", usage + 1) - usage);
  for (const std::string& option : options_in_help()) {
    // Only the opening backtick is required, so an argument may follow the name inside the same
    // code span.
    EXPECT_NE(section.find("`" + option), std::string::npos) << option;
  }
}

// The page's NAME line and the help name every kind of output, not the mask alone.
TEST(Manual, NameAndHelpNameTheThreeOutputKinds) {
  const std::string text = manual_text();
  const size_t name = text.find("\n.SH NAME\n");
  ASSERT_NE(name, std::string::npos);
  const std::string name_line = text.substr(name, text.find("\n.SH ", name + 1) - name);
  const std::vector<std::string> argv = {"alphacut", "--help"};
  const std::string help = std::get<CommandLineExit>(parse_command_line(argv)).stdout_text;
  const size_t outputs = help.find("\nOutputs: ");
  ASSERT_NE(outputs, std::string::npos);
  const std::string outputs_text = help.substr(outputs, help.find("\n\n", outputs) - outputs);
  for (const char* kind : {"mask", "cutout", "composite"}) {
    EXPECT_NE(name_line.find(kind), std::string::npos) << kind;
    EXPECT_NE(outputs_text.find(kind), std::string::npos) << kind;
  }
  EXPECT_NE(help.find("alphacut --join OUTPUT PIECE..."), std::string::npos);
  EXPECT_NE(help.find("'alphacut --join --help'"), std::string::npos);
}

TEST(Manual, PagesCarryTheProgramVersion) {
  // The version is joined in at compile time, so both pages must change with it. Here .TH has to
  // follow an earlier line, while the other page must open with it.
  EXPECT_NE(manual_text().find("\n.TH ALPHACUT 1 \"\" \"alphacut " ALPHACUT_VERSION "\""),
            std::string::npos);
  EXPECT_TRUE(read_source_file("docs/alphacut-slurm.1")
                  .starts_with(".TH ALPHACUT-SLURM 1 \"\" \"alphacut " ALPHACUT_VERSION "\""));
}

TEST(Manual, PageHasEveryExitStatus) {
  const std::string text = manual_text();
  const size_t statuses = text.find("\n.SH EXIT STATUS\n");
  ASSERT_NE(statuses, std::string::npos);
  // The newlines on both sides demand a whole line, so ".B 10" would not pass for status 1.
  for (const char* status : {"\n.B 0\n", "\n.B 1\n", "\n.B 2\n"}) {
    EXPECT_NE(text.find(status, statuses), std::string::npos) << status;
  }
}

TEST(Manual, CompletionOffersEveryOptionAndTheAutomaticRatio) {
  const std::string completion = read_source_file("packaging/bash-completion/alphacut");
  for (const std::string& option : options_in_help()) {
    // The delimiters make this a whole-word match: "--no-overwrite" does not satisfy "-n". Names
    // go into the pattern unescaped, which works because they hold only lowercase letters and
    // hyphens.
    EXPECT_TRUE(std::regex_search(completion, std::regex("[\" ]" + option + "[\" )]"))) << option;
  }
  EXPECT_TRUE(std::regex_search(completion, std::regex("\"auto ")));
}

}  // namespace
}  // namespace alphacut
