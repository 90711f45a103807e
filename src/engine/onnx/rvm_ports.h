// The RVM model's named inputs and outputs, listed once: the contract checked when the model loads
// and the names every run passes.
#pragma once

#include <cstddef>
#include <span>

namespace alphacut::rvm {

// Inputs, in the order every run passes them: the image, the four recurrent states, the ratio.
inline constexpr const char* kInputNames[] = {"src", "r1i", "r2i",
                                              "r3i", "r4i", "downsample_ratio"};
inline constexpr size_t kInputCount = std::size(kInputNames);
inline constexpr const char* kImageInput = kInputNames[0];
inline constexpr std::span<const char* const, 4> kStateInputs{kInputNames + 1, 4};
inline constexpr const char* kRatioInput = kInputNames[5];

// Outputs: the alpha, then the recurrent states in the order of the inputs they feed next.
inline constexpr const char* kOutputNames[] = {"pha", "r1o", "r2o", "r3o", "r4o"};
inline constexpr const char* kAlphaOutput = kOutputNames[0];
inline constexpr std::span<const char* const, 4> kStateOutputs{kOutputNames + 1, 4};
// The subject's own colours, which only a cutout run asks for.
inline constexpr const char* kForegroundOutput = "fgr";

}  // namespace alphacut::rvm
