// Each stage comes from its own function so that wiring in an implementation touches one place.
// A stage this build lacks fails with a message naming it; nothing pretends to succeed.
#include "stage_wiring.h"

#include "engine/engine_selection.h"

namespace alphacut {
namespace {

Result<std::unique_ptr<VideoDecoder>> open_decoder(const std::string& /*input*/,
                                                   std::optional<uint32_t> /*max_dimension*/) {
  return fail("video decoder is not available in this build");
}

Result<std::unique_ptr<VideoEncoder>> create_encoder(const std::string& /*output*/) {
  return fail("video encoder is not available in this build");
}

}  // namespace

Stages default_stages() {
  Stages stages;
  stages.open_decoder = open_decoder;
  stages.create_encoder = create_encoder;
  stages.detect_engine_kind = detect_engine_kind;
  stages.create_engine = create_engine;
  return stages;
}

}  // namespace alphacut
