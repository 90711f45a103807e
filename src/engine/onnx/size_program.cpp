/*
 * Interprets a small program of tensor operations on sizes, using the shapes and the ratio it is
 * given. The evaluator walks the steps in order, hands each one pointers to the results of earlier
 * steps and keeps its result for later ones; the last result is the answer. Values are scalars
 * (rank 0) or lists (rank 1), of int64 or of float, and the operations follow ONNX semantics for
 * the cases they accept. Whatever falls outside those cases yields nothing, which ends the whole
 * evaluation, so a caller never gets a partly computed size.
 */
#include "engine/onnx/size_program.h"

#include <algorithm>
#include <cmath>

namespace alphacut {
namespace {

using Value = std::optional<SizeValue>;

SizeValue ints(std::vector<int64_t> values, int rank = 1) {
  SizeValue v;
  v.rank = rank;
  v.ints = std::move(values);
  return v;
}

SizeValue floats(std::vector<float> values, int rank = 1) {
  SizeValue v;
  v.is_float = true;
  v.rank = rank;
  v.floats = std::move(values);
  return v;
}

// An index list from an int tensor, negative entries counted from `length`.
std::optional<std::vector<int64_t>> index_list(const SizeValue& v) {
  // Entries are returned as they stand, negative ones included; each caller resolves them against
  // its own length or axis.
  if (v.is_float) return std::nullopt;
  return v.ints;
}

Value shape_of(const SizeStep& step, const std::vector<std::vector<int64_t>>& shapes) {
  if (step.source >= shapes.size()) return std::nullopt;
  const auto& shape = shapes[step.source];
  const auto n = static_cast<int64_t>(shape.size());
  int64_t start = 0;
  int64_t end = n;
  // Negative bounds count from the end and are then clamped, so an oversized range is cut short
  // rather than refused. With the shape [1, 3, 1080, 1920], start -2 and end 4 become 2 and 4 and
  // give [1080, 1920].
  if (step.has_range) {
    start = std::clamp(step.start < 0 ? step.start + n : step.start, int64_t{0}, n);
    end = std::clamp(step.end < 0 ? step.end + n : step.end, int64_t{0}, n);
  }
  std::vector<int64_t> out;
  for (int64_t i = start; i < end; ++i) out.push_back(shape[static_cast<size_t>(i)]);
  return ints(std::move(out));
}

// Inputs are data, starts, ends and then optionally axes and steps. The data is a plain list, so
// the only axis is 0, also written -1, and only a step of 1 is accepted.
Value slice(const std::vector<const SizeValue*>& in) {
  if (in.size() < 3 || in[0]->rank != 1) return std::nullopt;
  const auto starts = index_list(*in[1]);
  const auto ends = index_list(*in[2]);
  if (!starts || !ends || starts->size() != 1 || ends->size() != 1) return std::nullopt;
  if (in.size() > 3) {
    const auto axes = index_list(*in[3]);
    if (!axes || axes->size() != 1 || ((*axes)[0] != 0 && (*axes)[0] != -1)) return std::nullopt;
  }
  int64_t step = 1;
  if (in.size() > 4) {
    const auto steps = index_list(*in[4]);
    if (!steps || steps->size() != 1 || (*steps)[0] != 1) return std::nullopt;
    step = (*steps)[0];
  }
  const auto n = static_cast<int64_t>(in[0]->size());
  const int64_t start =
      std::clamp((*starts)[0] < 0 ? (*starts)[0] + n : (*starts)[0], int64_t{0}, n);
  // Clamping matters for the common "to the end" slice, whose end is a huge number: on four
  // entries it becomes 4.
  const int64_t end = std::clamp((*ends)[0] < 0 ? (*ends)[0] + n : (*ends)[0], int64_t{0}, n);
  // Copied for its type and rank; the entries are filled in afresh.
  SizeValue out = *in[0];
  out.ints.clear();
  out.floats.clear();
  for (int64_t i = start; i < end; i += step) {
    if (out.is_float) {
      out.floats.push_back(in[0]->floats[static_cast<size_t>(i)]);
    } else {
      out.ints.push_back(in[0]->ints[static_cast<size_t>(i)]);
    }
  }
  return out;
}

Value gather(const SizeValue& data, const SizeValue& indices) {
  if (data.rank != 1 || indices.is_float) return std::nullopt;
  const auto n = static_cast<int64_t>(data.size());
  SizeValue out = data;
  // The result takes the shape of the indices: a scalar index picks a scalar, a one-entry list
  // gives a one-entry list. Later steps that check the rank depend on this.
  out.rank = indices.rank;
  out.ints.clear();
  out.floats.clear();
  for (int64_t index : indices.ints) {
    if (index < 0) index += n;
    // Unlike a slice bound, an index out of range is refused, not clamped. With four entries, -1
    // becomes 3, while -5 becomes -1 and fails.
    if (index < 0 || index >= n) return std::nullopt;
    if (data.is_float) {
      out.floats.push_back(data.floats[static_cast<size_t>(index)]);
    } else {
      out.ints.push_back(data.ints[static_cast<size_t>(index)]);
    }
  }
  return out;
}

Value reshape_axis(const SizeValue& data, const std::vector<int64_t>& axes, bool unsqueeze) {
  if (axes.size() != 1 || (axes[0] != 0 && axes[0] != -1)) return std::nullopt;
  // Only a scalar can become a list, and only a one-entry list can become a scalar. The data is
  // the same in both forms, so changing the rank is all there is to do.
  if (unsqueeze ? data.rank != 0 : (data.rank != 1 || data.size() != 1)) return std::nullopt;
  SizeValue out = data;
  out.rank = unsqueeze ? 1 : 0;
  return out;
}

Value concat(const std::vector<const SizeValue*>& in) {
  if (in.empty()) return std::nullopt;
  SizeValue out = *in[0];
  out.ints.clear();
  out.floats.clear();
  for (const SizeValue* v : in) {
    // Scalars are refused: they have to be unsqueezed to one-entry lists first. As the element
    // types agree, appending both vectors below adds to the one in use.
    if (v->rank != 1 || v->is_float != out.is_float) return std::nullopt;
    out.ints.insert(out.ints.end(), v->ints.begin(), v->ints.end());
    out.floats.insert(out.floats.end(), v->floats.begin(), v->floats.end());
  }
  return out;
}

Value cast(const SizeValue& v, bool to_float) {
  SizeValue out;
  out.rank = v.rank;
  out.is_float = to_float;
  if (to_float) {
    if (v.is_float) return v;
    for (int64_t i : v.ints) out.floats.push_back(static_cast<float>(i));
  } else {
    if (!v.is_float) return v;
    for (float f : v.floats) {
      // Converting a float that int64 can't hold is undefined behaviour in C++, so infinities, NaN
      // and values near 2^63 (about 9.22e18) are stopped first. The conversion then truncates
      // towards zero: 269.9 becomes 269.
      if (!std::isfinite(f) || std::fabs(f) >= 9.2e18f) return std::nullopt;
      out.ints.push_back(static_cast<int64_t>(f));
    }
  }
  return out;
}

template <typename T, typename F>
std::optional<std::vector<T>> broadcast(const std::vector<T>& a, const std::vector<T>& b, F f) {
  // Sizes must match unless one side has a single entry, which is then repeated: [1080, 1920]
  // times [0.25] gives [270, 480]. Empty lists are refused by the caller, so entry 0 exists.
  if (a.size() != b.size() && a.size() != 1 && b.size() != 1) return std::nullopt;
  const size_t n = std::max(a.size(), b.size());
  std::vector<T> out;
  for (size_t i = 0; i < n; ++i)
    out.push_back(f(a[a.size() == 1 ? 0 : i], b[b.size() == 1 ? 0 : i]));
  return out;
}

Value binary(SizeOp op, const SizeValue& a, const SizeValue& b) {
  if (a.is_float != b.is_float || a.size() == 0 || b.size() == 0) return std::nullopt;
  // A scalar combined with a list gives a list; two scalars stay a scalar.
  const int rank = std::max(a.rank, b.rank);
  if (a.is_float) {
    const auto f = [op](float x, float y) -> float {
      switch (op) {
        case SizeOp::Add:
          return x + y;
        case SizeOp::Sub:
          return x - y;
        case SizeOp::Mul:
          return x * y;
        case SizeOp::Div:
          // Division by zero gives an infinity or NaN here instead of failing; a later cast to int
          // refuses it.
          return x / y;
        case SizeOp::Max:
          return std::max(x, y);
        default:
          return std::min(x, y);
      }
    };
    auto out = broadcast(a.floats, b.floats, f);
    if (!out) return std::nullopt;
    return floats(std::move(*out), rank);
  }
  // The lambda has to return a number, so it reports a zero divisor through this flag and the
  // result is thrown away after the broadcast.
  bool divide_by_zero = false;
  const auto f = [op, &divide_by_zero](int64_t x, int64_t y) -> int64_t {
    switch (op) {
      case SizeOp::Add:
        return x + y;
      case SizeOp::Sub:
        return x - y;
      case SizeOp::Mul:
        return x * y;
      case SizeOp::Div:
        if (y == 0) divide_by_zero = true;
        return y == 0 ? 0 : x / y;
      case SizeOp::Max:
        return std::max(x, y);
      default:
        return std::min(x, y);
    }
  };
  // Sizes stay far below the range where the int64 arithmetic could overflow.
  for (const SizeValue* v : {&a, &b}) {
    for (int64_t i : v->ints) {
      // With both operands within 2^31 in magnitude, a product is at most 2^62 and still fits in
      // int64.
      if (i > (int64_t{1} << 31) || i < -(int64_t{1} << 31)) return std::nullopt;
    }
  }
  auto out = broadcast(a.ints, b.ints, f);
  if (!out || divide_by_zero) return std::nullopt;
  return ints(std::move(*out), rank);
}

Value rounding(SizeOp op, const SizeValue& v) {
  if (!v.is_float) return std::nullopt;
  SizeValue out = v;
  // The result stays float, as in ONNX; a program needs a cast step to get integers from it.
  for (float& f : out.floats) f = op == SizeOp::Floor ? std::floor(f) : std::ceil(f);
  return out;
}

Value apply(const SizeStep& step, const std::vector<const SizeValue*>& in,
            const std::vector<std::vector<int64_t>>& shapes, float ratio) {
  switch (step.op) {
    case SizeOp::Constant:
      return step.constant;
    case SizeOp::Shape:
      return shape_of(step, shapes);
    case SizeOp::Ratio:
      // The ratio is a one-entry list, not a scalar, so it can be concatenated or sliced directly.
      return floats({ratio});
    case SizeOp::Slice:
      return slice(in);
    case SizeOp::Gather:
      if (in.size() != 2) return std::nullopt;
      return gather(*in[0], *in[1]);
    case SizeOp::Unsqueeze:
    case SizeOp::Squeeze: {
      const bool unsqueeze = step.op == SizeOp::Unsqueeze;
      // The axes come either with the step itself or as a second input, the two forms ONNX has
      // used for these operators.
      if (step.axes) {
        if (in.size() != 1) return std::nullopt;
        return reshape_axis(*in[0], *step.axes, unsqueeze);
      }
      if (in.size() != 2) return std::nullopt;
      const auto axes = index_list(*in[1]);
      if (!axes) return std::nullopt;
      return reshape_axis(*in[0], *axes, unsqueeze);
    }
    case SizeOp::Concat:
      return concat(in);
    case SizeOp::Cast:
      if (in.size() != 1) return std::nullopt;
      return cast(*in[0], step.to_float);
    case SizeOp::Floor:
    case SizeOp::Ceil:
      if (in.size() != 1) return std::nullopt;
      return rounding(step.op, *in[0]);
    case SizeOp::Identity:
      if (in.size() != 1) return std::nullopt;
      return *in[0];
    case SizeOp::Max:
    case SizeOp::Min: {
      if (in.empty()) return std::nullopt;
      Value acc = *in[0];
      // Folds the inputs from left to right; a single input is returned unchanged. The loop stops
      // at the first failure, before the empty value would be dereferenced.
      for (size_t i = 1; i < in.size() && acc; ++i) acc = binary(step.op, *acc, *in[i]);
      return acc;
    }
    default:
      if (in.size() != 2) return std::nullopt;
      return binary(step.op, *in[0], *in[1]);
  }
}

}  // namespace

std::optional<SizeValue> evaluate(const SizeProgram& program,
                                  const std::vector<std::vector<int64_t>>& shapes, float ratio) {
  std::vector<SizeValue> values;
  values.reserve(program.steps.size());
  for (const SizeStep& step : program.steps) {
    std::vector<const SizeValue*> in;
    for (size_t index : step.inputs) {
      // A step may use only results of steps before it, so the program must be in dependency
      // order; a reference to itself or to a later step fails here.
      if (index >= values.size()) return std::nullopt;
      // These pointers serve the current step only. The append at the end of the loop comes after
      // their last use.
      in.push_back(&values[index]);
    }
    Value v = apply(step, in, shapes, ratio);
    if (!v) return std::nullopt;
    values.push_back(std::move(*v));
  }
  if (values.empty()) return std::nullopt;
  return std::move(values.back());
}

}  // namespace alphacut
