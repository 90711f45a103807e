// The little shape arithmetic of a model graph (Shape, Slice, Cast, Mul, Floor, Concat, ...) that
// works out a Resize's sizes or scales, lifted out of the graph so that the engine can evaluate it
// per frame without the graph. Values are 0-D or 1-D tensors of int64 or float, computed with the
// same single-precision rounding the runtime's kernels use.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace alphacut {

// A small tensor: `ints` for int64 values, `floats` for float values; rank 0 or 1.
struct SizeValue {
  bool is_float = false;
  int rank = 1;
  std::vector<int64_t> ints;
  std::vector<float> floats;

  size_t size() const { return is_float ? floats.size() : ints.size(); }
};

enum class SizeOp {
  Constant,  // `constant`
  Shape,     // the shape of the tensor `source`, sliced by [start, end) when `has_range`
  Ratio,     // the downsample ratio input, float [1]
  Slice,     // inputs: data, starts, ends[, axes[, steps]]
  Gather,    // inputs: data, indices (axis 0)
  Unsqueeze,
  Squeeze,
  Concat,  // axis 0
  Cast,    // to `to_float` or int64
  Add,
  Sub,
  Mul,
  Div,
  Floor,
  Ceil,
  Max,
  Min,
  Identity,
};

struct SizeStep {
  SizeOp op = SizeOp::Constant;
  std::vector<size_t> inputs;  // indices of earlier steps
  SizeValue constant;
  size_t source = 0;  // Shape: which tensor's shape
  bool has_range = false;
  int64_t start = 0;
  int64_t end = 0;
  bool to_float = false;
  // Unsqueeze/Squeeze with the axes as an attribute; otherwise inputs[1] holds them.
  std::optional<std::vector<int64_t>> axes;
};

// Steps in evaluation order; the last one is the result.
struct SizeProgram {
  std::vector<SizeStep> steps;
  bool empty() const { return steps.empty(); }
};

// Evaluates `program` with the shapes of the tensors it may ask for and the ratio. Returns nothing
// when an operation does not apply to its operands (wrong types or sizes, an index out of range).
std::optional<SizeValue> evaluate(const SizeProgram& program,
                                  const std::vector<std::vector<int64_t>>& shapes, float ratio);

}  // namespace alphacut
