// The cut network as two models run one after the other: the encoder, every node that does not
// depend on the recurrent state (so it may run on a frame before the previous frame is done), and
// the decoder, the rest, which reads what it needs of the encoder's values as inputs.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace alphacut::graph {

struct StageSplit {
  // Serialised; its inputs are `encoder_inputs`, its outputs `boundary`.
  std::string encoder;
  // The cut network's inputs each part reads, in the cut network's order. The state inputs are
  // always the decoder's.
  std::vector<std::string> encoder_inputs;
  std::vector<std::string> decoder_inputs;
  // The encoder's values the decoder reads, in node order.
  std::vector<std::string> boundary;
};

// Splits the serialised cut network `cut_model`, whose recurrent inputs are "r1i".."r4i". Nothing
// (with the reason in `why`) unless the split is exact by structure: nodes in topological order,
// every output computed from the state, constants only from Constant nodes and initializers (copied
// into each part that reads them), and an encoder that computes something.
std::optional<StageSplit> split_stages(std::string_view cut_model, std::string& why);

// Both stages of `split` as they run, given the element type (an ONNX data type code) of each
// boundary value at the same index of `boundary_types`, as a session over `split.encoder` reports
// them. The decoder has the cut network's outputs. A half boundary value crosses in single
// precision, cast at both ends: the runtime computes half operators in single precision between
// casts of its own and drops the pairs that cancel, so in one session such a value is never
// rounded to half between the encoder's operators and the decoder's.
struct StageModels {
  std::string encoder;
  std::string decoder;
  // The encoder's outputs, which the decoder reads as inputs: the boundary values or their
  // single-precision copies, in the order of `split.boundary`.
  std::vector<std::string> boundary;
  bool widened = false;  // some value crosses as such a copy
};
std::optional<StageModels> stage_models(std::string_view cut_model, const StageSplit& split,
                                        std::span<const int32_t> boundary_types, std::string& why);

}  // namespace alphacut::graph
