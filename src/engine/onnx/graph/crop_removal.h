// The decoder's crops that cut nothing at one working resolution, taken out of the cut network: an
// upsampled feature map is cropped to the size of the skip tensor it is concatenated with, and
// where the sizes divide evenly the crop only copies its input.
#pragma once

#include <onnx/onnx_pb.h>

#include <cstddef>
#include <cstdint>
#include <string>

namespace alphacut::graph {

// Takes out of the cut network `cut_model` its crops that cut nothing when its image input
// `image_input` is [1, 3, height, width] and "downsample_ratio" is `ratio`. A crop is a Slice from
// 0 in steps of 1 whose ends are worked out from the shape of a tensor that the Concat it feeds
// (directly or through further such Slices) also reads, over single-precision values (the runtime
// computes a half network's operators in single precision where their neighbours do, so a Concat
// without its half crop would no longer round its inputs); it cuts nothing when its input's extent
// on every sliced axis equals the end, on the first frame (state "r1i".."r4i" [1, 1, 1, 1]) and on
// every later one (the state shaped as "r1o".."r4o", which must then keep their shapes). A crop's
// readers read its input instead; nodes left unread go with it. Returns how many Slices went;
// none (the network unchanged, the reason in `why`) when the shapes are not worked out or no crop
// is proven to cut nothing.
size_t remove_no_op_crops(onnx::ModelProto& cut_model, const std::string& image_input,
                          int64_t height, int64_t width, float ratio, std::string& why);

}  // namespace alphacut::graph
