// Texts from outside on the console: paths, piece notes and the runtime's messages can hold line
// breaks, terminal escapes, C1 controls or bytes that are not UTF-8, and a calling program must
// still see only the lines the run means, with those characters shown escaped.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "e2e_support.h"

namespace alphacut::e2e {
namespace {

struct Hostile {
  const char* name;
  std::string raw;    // as put into a file name or a note
  std::string shown;  // as the console must show it
};

const Hostile kHostile[] = {
    {"newline_done", "o\nDONE\n", "o\\nDONE\\n"},
    {"terminal_escapes", "\x1b[2J\x1b]0;t\x07", "\\u{1B}[2J\\u{1B}]0;t\\u{7}"},
    {"not_utf8", "\xff\xfe", "\xEF\xBF\xBD\xEF\xBF\xBD"},
    {"c1_and_return",
     "\xC2\x9B"
     "2J\rDONE",
     "\\u{9B}2J\\rDONE"},  // no '/': names a file
};

void PrintTo(const Hostile& h, std::ostream* os) {
  *os << h.name;
}

bool is_progress(const std::string& line) {
  static const std::regex progress(R"(PROGRESS: (\d+\.\d\d|NaN)/(\d+\.\d\d|NaN) \d+)");
  return std::regex_match(line, progress);
}

// Every line of `err` is one the protocol allows: INFO, PROGRESS and DONE lines, or one error
// report (its first line, then blank, "Caused by:", cause and continuation lines) at the end; no
// byte is a control character other than the line feeds.
void expect_only_protocol_lines(const std::string& err) {
  ASSERT_TRUE(err.empty() || err.back() == '\n') << err;
  for (const char c : err) {
    const auto byte = static_cast<unsigned char>(c);
    ASSERT_TRUE(c == '\n' || (byte >= 0x20 && byte != 0x7F)) << "control byte in " << err;
  }
  static const std::regex cause(R"(( {4}|( {4}\d| {3}\d\d): | {7}).*)");
  bool in_report = false, done = false;
  size_t start = 0;
  for (size_t end; (end = err.find('\n', start)) != std::string::npos; start = end + 1) {
    const std::string line = err.substr(start, end - start);
    EXPECT_FALSE(done) << "a line after DONE: " << line;
    if (in_report) {
      EXPECT_TRUE(line.empty() || line == "Caused by:" || std::regex_match(line, cause)) << line;
    } else if (line.starts_with("Error: ")) {
      in_report = true;
    } else if (line == "DONE") {
      done = true;
    } else {
      EXPECT_TRUE(line.starts_with("INFO: ") || is_progress(line)) << line;
    }
  }
}

class ConsoleTextTest : public RunTest, public ::testing::WithParamInterface<Hostile> {};

TEST_P(ConsoleTextTest, RunShowsOutsideTextsEscapedInItsInfoLines) {
  const Hostile& h = GetParam();
  const std::string input = "in" + h.raw + ".mp4", output = "mask" + h.raw + ".mp4",
                    model_file = "m" + h.raw + ".onnx";
  fs::copy_file(clip("rate_25.mp4"), dir_ / input);
  fs::copy_file(model("mean.onnx"), dir_ / model_file);
  const Outcome o = run({input, output, "--model-path", model_file});
  EXPECT_EQ(o.exit_code, 0) << o.err;
  expect_only_protocol_lines(o.err);
  const std::string info = "INFO: Using ONNX engine from model \"m" + h.shown +
                           ".onnx\"\n"
                           "INFO: Generating segmentation mask for file \"in" +
                           h.shown +
                           ".mp4\"\n"
                           "INFO: Writing output file \"mask" +
                           h.shown + ".mp4\"\n";
  EXPECT_NE(o.err.find(info), std::string::npos) << o.err;
  EXPECT_TRUE(fs::exists(dir_ / output));
}

// A model that does not load: the path is shown in the report's first line and in its cause, and
// the runtime's own message cannot bring the raw path back.
TEST_P(ConsoleTextTest, ErrorReportShowsOutsideTextsEscapedInEveryMessage) {
  const Hostile& h = GetParam();
  const std::string model_file = "m" + h.raw + ".onnx", shown = "m" + h.shown + ".onnx";
  std::ofstream(dir_ / model_file, std::ios::binary) << "not a model";
  const Outcome o = run({clip("rate_25.mp4").string(), "mask.mp4", "--model-path", model_file});
  EXPECT_EQ(o.exit_code, 1);
  expect_only_protocol_lines(o.err);
  EXPECT_NE(o.err.find("Error: failed to initialize segmentation engine for " + shown +
                       "\n\nCaused by:\n    0: failed to load RVM model: " + shown + "\n    1: "),
            std::string::npos)
      << o.err;
}

// A piece whose note was rewritten to carry hostile options, under a hostile name: the join refuses
// the note, naming the piece escaped, and the options never reach the console raw.
TEST_P(ConsoleTextTest, JoinShowsAForgedPieceEscaped) {
  const Hostile& h = GetParam();
  for (const char* k : {"1", "2"}) {
    const Outcome o =
        run({clip("bframes.mp4").string(), std::string("piece-") + k + ".mp4", "--model-path",
             model("mean.onnx").string(), "--segment", std::string(k) + "/2"});
    ASSERT_EQ(o.exit_code, 0) << o.err;
  }
  const Outcome tags =
      run_process({"ffprobe", "-v", "error", "-show_entries", "format_tags=comment", "-of",
                   "default=nw=1:nk=1", (dir_ / "piece-2.mp4").string()},
                  scratch_, scratch_);
  ASSERT_EQ(tags.exit_code, 0) << tags.err;
  ASSERT_TRUE(tags.out.ends_with("options kind=mask,ratio=0.25,max-dimension=none\n")) << tags.out;
  const std::string note = tags.out.substr(0, tags.out.size() - 1) + h.raw;
  const std::string forged = "forged-2" + h.raw + ".mp4";
  const Outcome remux =
      run_process({"ffmpeg", "-v", "error", "-i", (dir_ / "piece-2.mp4").string(), "-c", "copy",
                   "-metadata", "comment=" + note, "-f", "mp4", (dir_ / forged).string()},
                  scratch_, scratch_);
  ASSERT_EQ(remux.exit_code, 0) << remux.err;
  const Outcome o = run({"--join", "joined.mp4", "piece-1.mp4", forged});
  EXPECT_EQ(o.exit_code, 1);
  expect_only_protocol_lines(o.err);
  EXPECT_NE(
      o.err.find("Error: piece forged-2" + h.shown + ".mp4 carries a note that does not hold\n"),
      std::string::npos)
      << o.err;
}

INSTANTIATE_TEST_SUITE_P(Texts, ConsoleTextTest, ::testing::ValuesIn(kHostile),
                         [](const auto& info) { return std::string(info.param.name); });

// A model path that names no regular file fails at once, before anything is announced: a named
// pipe without a writer does not block the run, a link to /dev/zero is not read.
TEST_F(RunTest, ModelThatIsNoRegularFileIsRefusedAtOnce) {
  ASSERT_EQ(::mkfifo((dir_ / "pipe.onnx").c_str(), 0600), 0);
  fs::create_symlink("/dev/zero", dir_ / "zero.onnx");
  const std::pair<const char*, const char*> cases[] = {
      {"pipe.onnx", "a named pipe"},
      {"zero.onnx", "a character device"},
  };
  for (const auto& [name, kind] : cases) {
    // Bounded: a regression that waits or reads for ever is ended and fails the test.
    const Outcome o = run_process({"timeout", "60", program().string(),
                                   clip("rate_25.mp4").string(), "mask.mp4", "--model-path", name},
                                  dir_, scratch_);
    EXPECT_EQ(o.exit_code, 1) << name;
    EXPECT_EQ(o.err, "Error: failed to open model for format detection: " + std::string(name) +
                         "\n\nCaused by:\n    the path names " + kind + ", not a regular file\n");
    EXPECT_FALSE(fs::exists(dir_ / "mask.mp4"));
  }
}

}  // namespace
}  // namespace alphacut::e2e
