// The real stages of this build: the platform decoder, the ONNX engine and the platform encoder.
#include "app/stage_wiring.h"

#include "base/path_extension.h"
#include "decoder/container_timing.h"
#include "decoder/mediafoundation/video_decoder.h"
#include "encoder/mediafoundation/cutout_encoder.h"
#include "encoder/mediafoundation/video_encoder.h"
#include "engine/engine_selection.h"

namespace alphacut {

// Only stores callables; no decoder, engine or encoder is opened until one is called. The
// frame-time reader is the exception in being chosen here, once, from args.input: a Matroska path
// without allow_matroska still gets read_frame_times.
Stages default_stages(const Args& args) {
  Stages stages;
  // The flag is copied into the closure, as the paths and the output kind are below, so the stages
  // stay usable after args is gone.
  stages.open_decoder = [matroska = args.allow_matroska](const std::string& input,
                                                         std::optional<uint32_t> max_dimension) {
    return open_video_decoder(input, max_dimension, matroska);
  };
  stages.create_encoder =
      [kept = std::vector<std::string>{args.input, args.model_path}](const std::string& output) {
        return create_video_encoder_keeping(output, kept);
      };
  stages.detect_engine_kind = detect_engine_kind;
  stages.create_engine = create_engine;
  // Only the model path is captured, because the input path arrives with each call, unlike in
  // create_encoder, which receives just the output and so captures both.
  stages.create_cutout_encoder = [model = args.model_path](const std::string& output,
                                                           const std::string& input) {
    return create_cutout_encoder(output, input, {model});
  };
  stages.create_composite_encoder = [model = args.model_path](const std::string& output,
                                                              const std::string& input,
                                                              const BackgroundChoice& background) {
    return create_composite_encoder(output, input, {model}, background);
  };
  // A Matroska file has no sample table: its blocks' times, read without decoding, serve.
  stages.frame_times = args.allow_matroska && is_matroska_path(args.input)
                           ? read_matroska_frame_times
                           : read_frame_times;
  stages.check_output_folder = [kind = args.output_kind](const std::string& output) {
    // A mask has its own folder check. Other kinds share the cutout check, whose flag is true only
    // for a composite.
    if (kind == OutputKind::Mask) return check_mask_output_folder(output);
    return check_cutout_output_folder(output, kind == OutputKind::Composite);
  };
  return stages;
}

}  // namespace alphacut
