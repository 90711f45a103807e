#include "engine/engine_selection.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/regular_file.h"
#include "base/text.h"
#include "base/unique_fd.h"
#include "engine/onnx/ort_support.h"
#include "engine/onnx/rvm_onnx_engine.h"

namespace alphacut {
namespace {

constexpr char kMetalMagic[8] = {'R', 'V', 'M', 'M', 'E', 'T', 'A', 'L'};

// One read request of up to 8 bytes; the byte count, or -1 with errno set.
ssize_t read_header(const UniqueFd& file, char (&header)[8]) {
  return ::read(file.get(), header, sizeof header);
}

}  // namespace

Result<EngineKind> detect_engine_kind(const std::string& model_path) {
  const RegularFile file = AC_TRY(open_regular_file(
      model_path, "failed to open model for format detection: " + display_text(model_path)));
  char header[8] = {};
  // One read request only: a short read is a short file, and a short file is not a Metal model.
  const ssize_t got = read_header(file.fd, header);
  if (got < 0) {
    return fail(
        os_error(errno).with_context("failed to read model header: " + display_text(model_path)));
  }
  const bool metal = got == static_cast<ssize_t>(sizeof header) &&
                     std::memcmp(header, kMetalMagic, sizeof header) == 0;
  return metal ? EngineKind::Metal : EngineKind::Onnx;
}

void disable_model_runtime_telemetry() {
  ort::disable_telemetry();
}

Result<std::unique_ptr<SegmentationEngine>> create_engine(EngineConfig config) {
  const EngineKind kind = AC_TRY(detect_engine_kind(config.model_path));
  if (kind == EngineKind::Metal) {
    // The refusal's text is fixed (users and scripts match it). No build of this program runs
    // these models: the build option it names is not one of this program's; the way on is the
    // model in ONNX format.
    return fail("the .rvmmetal engine is only available on macOS with --features engine-metal");
  }
  const std::optional<float> ratio =
      config.downsample_ratio_auto ? kAutomaticDownsampleRatio : config.downsample_ratio;
  auto engine = AC_TRY(RvmOnnxEngine::create(config.model_path, ratio, config.foreground,
                                             config.frame_size, config.max_cores.value_or(0)));
  if (config.fraction_planes) engine->hand_on_fractions();
  return std::unique_ptr<SegmentationEngine>(std::move(engine));
}

}  // namespace alphacut
