/*
 * Turns the text and raw frames that child ffprobe and ffmpeg processes produce into values the
 * tests can compare. The probing functions share one path: a query yields "key=value" lines, these
 * are split into pairs, and the caller picks its keys out, with an empty optional when the query
 * fails. The fixture gives each test two sibling directories, one where the program runs and one
 * for the probes' raw files, so that a listing of the first shows only what the run left.
 */
#include "e2e_support.h"

#include <algorithm>
#include <cctype>
#include <fstream>
#include <sstream>

namespace alphacut::e2e {
namespace {

fs::path fixture_dir() {
  return fs::path(ALPHACUT_FIXTURE_DIR) / "e2e";
}

// Lines "key=value" of ffprobe's default writer without section wrappers.
std::vector<std::pair<std::string, std::string>> key_values(const std::string& text) {
  std::vector<std::pair<std::string, std::string>> pairs;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    const size_t eq = line.find('=');
    // Splits at the first '=', so a value may itself contain one; other lines are dropped.
    if (eq != std::string::npos) pairs.emplace_back(line.substr(0, eq), line.substr(eq + 1));
  }
  return pairs;
}

std::optional<std::string> ffprobe(const fs::path& path, const std::string& entries,
                                   const fs::path& scratch) {
  const Outcome o = run_process({"ffprobe", "-v", "error", "-select_streams", "v:0",
                                 "-show_entries", entries, "-of", "default=nw=1", path.string()},
                                scratch, scratch);
  if (o.exit_code != 0 || o.out.empty()) return std::nullopt;
  return o.out;
}

std::optional<int64_t> integer(const std::string& text) {
  try {
    size_t used = 0;
    const long long value = std::stoll(text, &used);
    // The whole text must be a number: "25" gives 25, while "25x" and "N/A" give nothing.
    if (used == text.size()) return value;
  } catch (const std::exception&) {
  }
  return std::nullopt;
}

}  // namespace

fs::path clip(const std::string& name) {
  return fixture_dir() / name;
}
fs::path model(const std::string& file_name) {
  return fixture_dir() / "models" / file_name;
}
fs::path program() {
  return fs::path(ALPHACUT_BINARY_DIR) / "src" / "alphacut";
}

std::optional<StreamInfo> probe_stream(const fs::path& path, const fs::path& scratch) {
  const auto text = ffprobe(
      path, "stream=codec_name,pix_fmt,width,height,has_b_frames:format_tags=major_brand", scratch);
  if (!text) return std::nullopt;
  StreamInfo info;
  for (const auto& [key, value] : key_values(*text)) {
    if (key == "codec_name") info.codec_name = value;
    if (key == "pix_fmt") info.pix_fmt = value;
    if (key == "TAG:major_brand") info.major_brand = value;
    if (key == "width") info.width = integer(value).value_or(0);
    if (key == "height") info.height = integer(value).value_or(0);
    // ffprobe reports a reorder depth here, not a flag, so 2 also means true.
    if (key == "has_b_frames") info.has_b_frames = integer(value).value_or(0) > 0;
  }
  return info;
}

std::optional<Timeline> frame_times(const fs::path& path, const fs::path& scratch) {
  const auto text = ffprobe(path, "stream=time_base:frame=pts", scratch);
  if (!text) return std::nullopt;
  Timeline timeline;
  // The time base may come before or after the frames, so it is checked once all pairs are read.
  bool has_time_base = false;
  for (const auto& [key, value] : key_values(*text)) {
    if (key == "pts") {
      const auto pts = integer(value);
      if (!pts) return std::nullopt;  // a frame without a time
      timeline.pts.push_back(*pts);
    } else if (key == "time_base") {
      has_time_base = std::sscanf(value.c_str(), "%ld/%ld", &timeline.num, &timeline.den) == 2 &&
                      timeline.num > 0 && timeline.den > 0;
    }
  }
  if (!has_time_base) return std::nullopt;
  return timeline;
}

std::vector<int64_t> in_100ns_units(const Timeline& timeline) {
  std::vector<int64_t> units;
  for (const int64_t pts : timeline.pts) {
    // In 64 bits the product would overflow once pts * num passes about 9.2e11.
    const __int128 scaled = __int128{pts} * timeline.num * 10'000'000;
    // Division truncates toward zero, so the half takes the sign of the value. With time base
    // 1/30000, pts 1001 gives (10010000000 + 15000) / 30000 = 333667, and -1001 gives -333667.
    const __int128 half = scaled < 0 ? -(timeline.den / 2) : timeline.den / 2;
    units.push_back(static_cast<int64_t>((scaled + half) / timeline.den));
  }
  return units;
}

std::vector<std::vector<uint8_t>> luma_planes(const fs::path& path, int width, int height,
                                              const fs::path& scratch) {
  const fs::path raw = scratch / "frames.yuv";
  const Outcome o =
      run_process({"ffmpeg", "-nostdin", "-v", "error", "-y", "-i", path.string(), "-fps_mode",
                   "passthrough", "-f", "rawvideo", "-pix_fmt", "yuv420p", raw.string()},
                  scratch, scratch);
  if (o.exit_code != 0) return {};
  const std::string bytes = read_file(raw);
  // Y is followed by two quarter-size chroma planes: 64x48 has 3072 luma bytes in a 4608-byte
  // frame. The 3/2 holds for even sizes.
  const size_t luma = static_cast<size_t>(width) * height, frame = luma * 3 / 2;
  std::vector<std::vector<uint8_t>> planes;
  // A zero frame size would never advance the loop; an incomplete last frame is dropped.
  for (size_t at = 0; frame > 0 && at + frame <= bytes.size(); at += frame) {
    planes.emplace_back(bytes.begin() + at, bytes.begin() + at + luma);
  }
  return planes;
}

std::vector<std::string> entries(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) {
    names.push_back(entry.path().filename().string());
  }
  // Directory iteration has no specified order.
  std::sort(names.begin(), names.end());
  return names;
}

std::string param_name(const std::string& text) {
  std::string name = text;
  for (char& ch : name) {
    // GoogleTest rejects punctuation in parameter names and needs them unique, so texts differing
    // only in punctuation would clash.
    if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
  }
  return name;
}

void RunTest::SetUp() {
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  std::string name = std::string(info->test_suite_name()) + "." + info->name();
  // Parameterized suite and test names contain '/', which would otherwise nest directories.
  std::replace(name.begin(), name.end(), '/', '_');
  const fs::path root = fs::path(ALPHACUT_BINARY_DIR) / "e2e_runs" / name;
  // A failed earlier run leaves its files behind.
  fs::remove_all(root);
  dir_ = root / "run";
  scratch_ = root / "probe";
  fs::create_directories(dir_);
  fs::create_directories(scratch_);
}

void RunTest::TearDown() {
  // The parent holds both directories, so a failed test keeps its output and probe files until its
  // next run.
  if (!HasFailure()) fs::remove_all(dir_.parent_path());
}

Outcome RunTest::run(const std::vector<std::string>& args) const {
  std::vector<std::string> argv = {program().string()};
  argv.insert(argv.end(), args.begin(), args.end());
  return run_process(argv, dir_, scratch_);
}

}  // namespace alphacut::e2e
