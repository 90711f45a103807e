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

// The decoder of `split`: the rest of `cut_model`, with each boundary value an input of the element
// type (an ONNX data type code) at the same index of `boundary_types`, as the encoder's session
// reports them. Same outputs as the cut network.
std::optional<std::string> decoder_model(std::string_view cut_model, const StageSplit& split,
                                         std::span<const int32_t> boundary_types,
                                         std::string& why);

}  // namespace alphacut::graph
